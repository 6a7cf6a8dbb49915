#pragma once
// Every absolute path the device uses goes through here, so that a test or the
// simulation can move the whole file system view under a private folder by
// setting NELVO_ROOT ("/proc" and "/dev" included).
#include <string>
#include <string_view>

namespace nelvo {

// The prefix from NELVO_ROOT without a trailing '/', or "" on the device.
std::string rootPrefix();

// The absolute device path `abs` (must start with '/') under the current root.
std::string path(std::string_view abs);

// Well-known places of the device, unprefixed; pass them through path().
namespace paths {
inline constexpr std::string_view kHome = "/home/pi";
inline constexpr std::string_view kDistribData = "/opt/nelvo/Distrib/Data";
inline constexpr std::string_view kVeLanguages = "/opt/nelvo/ve/languages";
inline constexpr std::string_view kVersionFile = "/tmp/nelvo_version.txt";
inline constexpr std::string_view kBtErrorMarker = "/home/pi/BtError.txt";
inline constexpr std::string_view kMedia = "/home/pi/media";
inline constexpr std::string_view kProc = "/proc";
inline constexpr std::string_view kDev = "/dev";
} // namespace paths

} // namespace nelvo
