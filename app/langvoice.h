#pragma once
// Language/voice combinations: voices.xml, the QR configuration text and the
// searches over the enabled combinations. Main thread only.
#include <QString>
#include <cstdint>
#include <string>
#include <vector>

// One voice of a combination.
struct LangVoice
{
    int32_t nEngine = 0;        // 0 Cerence, 1 eSpeak NG, anything else: no engine
    int32_t nSampleRate = 22050;
    int32_t nVolume = -1;       // -1: the engine's default
    int32_t nPitch = -1;        // -1: the engine's default
    QString sLanguage;          // three-letter code, "eng"
    QString sName;              // voice name as the engine knows it
};

// One language/voice combination; its first voice is the default voice.
struct LangVoiceComb
{
    bool bEnabled = false;
    std::vector<LangVoice> vVoices;
    uint64_t nOcrLangMask = 0;      // rebuilt by FillLanguages
    std::vector<int32_t> vEngineIndx; // one per voice, index into the engine list
};

extern std::vector<LangVoiceComb> g_vLangVoiceSettings;
// Each distinct voice (by name) once, in order of first appearance.
extern std::vector<LangVoice> LANGUAGES;

// The device's voices.xml under the current root.
std::string voicesXmlPath();

// Fills `list` from voices.xml (or `path`); false when the file cannot be read
// or has no "Voices" node (the list is then empty).
bool ReadLangVoiceSettings(std::vector<LangVoiceComb>& list, const std::string& path = std::string());
// Writes the list as voices.xml; false when it could not be written.
bool WriteLangVoiceSettings(const std::vector<LangVoiceComb>& list, const std::string& path);
// Turns a QR configuration text into voices.xml; false for an empty text.
bool WriteLangVoiceSettings(const std::string& qrText, const std::string& path);
// The voices.xml document of a QR text (exposed for tests).
std::string qrTextToVoicesXml(const std::string& qrText);

// Pieces between the matches of `pattern` (ECMAScript); a leading empty piece
// is kept, a trailing one dropped.
std::vector<std::string> tokenize(const std::string& text, const std::string& pattern);

// Rebuilds `languages`, and every nOcrLangMask and vEngineIndx of `list`.
void FillLanguages(std::vector<LangVoiceComb>& list, std::vector<LangVoice>& languages);

// First enabled combination from `start` on, cyclically; -1 when none.
int FirstEnabledVoiceIndex(int start, const std::vector<LangVoiceComb>& list = g_vLangVoiceSettings);
// Next enabled combination after `current`, cyclically (itself last); -1 when none.
int NextEnabledVoiceIndex(int current, const std::vector<LangVoiceComb>& list = g_vLangVoiceSettings);
// True when combination i is enabled and the only enabled one.
bool isLastEnabledVoice(int i, const std::vector<LangVoiceComb>& list = g_vLangVoiceSettings);
// First combination that has at least one voice; -1 when none.
int FirstVoicedIndex(const std::vector<LangVoiceComb>& list = g_vLangVoiceSettings);

// The OCR language bit of a three-letter code; 0 for unknown codes.
uint64_t ocrLanguageBit(const QString& code);

// Longest QR text accepted: a QR code carries at most 7089 characters.
inline constexpr size_t kMaxQrTextLength = 7089;
