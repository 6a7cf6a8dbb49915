#pragma once
// The user's settings file "/home/pi/NelvoSettings.xml" (OpenCV XML storage).
#include <optional>
#include <string>

struct NelvoSettings
{
    std::optional<int> nCurrentLangaugeSettingIndx;
    std::optional<bool> bUseCameraFlash;
    std::optional<float> fExposureStep;
    std::optional<int> nSpeechRate;
    std::optional<bool> bKeyLock;
};

std::string settingsFilePath();

// Reads the present keys of a well-formed file; a missing file gives no keys.
// A file the storage cannot parse is removed (and the removal synced), keeping
// what was read before the failure. Keys of the wrong type are logged and skipped.
NelvoSettings readSettingsFile(const std::string& path = std::string());

// Writes every key that has a value, in file order; nSpeechRate only when
// above 0. Replaces the old file atomically, then runs "sync".
bool writeSettingsFile(const NelvoSettings& settings, const std::string& path = std::string());
