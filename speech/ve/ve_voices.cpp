// Language headers (the broker text) and voice data files.
#include "ve_internal.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace ve {

namespace {

std::string trim(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
        --e;
    return s.substr(b, e - b);
}

std::string lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Calls f(key, value) for each "key = value" line; "[section]" lines as ("[", section).
template <typename F> void forEachLine(const char* text, size_t length, F f)
{
    // Lines are split on '\n' only, and trim removes a CR. Blank lines, '#' lines and lines
    // without '=' are skipped. Keys and section names are lowercased; values keep their case and
    // are split at the first '='.
    size_t pos = 0;
    while (pos < length) {
        size_t end = pos;
        while (end < length && text[end] != '\n')
            ++end;
        const std::string line = trim(std::string(text + pos, end - pos));
        pos = end + 1;
        if (line.empty() || line[0] == '#')
            continue;
        if (line.front() == '[' && line.back() == ']') {
            f(std::string("["), lower(trim(line.substr(1, line.size() - 2))));
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        f(lower(trim(line.substr(0, eq))), trim(line.substr(eq + 1)));
    }
}

// Bytes below 0x20 and DEL fail; bytes of 0x80 and above pass.
bool printable(const std::string& s)
{
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

// The whole string must parse and fall in [lo, hi]; "1.5x", an empty string and NaN all fail.
bool parseNumber(const std::string& s, double lo, double hi, double& out)
{
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    if (end == s.c_str() || *end != '\0' || !(v >= lo && v <= hi))
        return false;
    out = v;
    return true;
}

// A data id is looked up as a broker id, never opened as a path.
bool validDataId(const std::string& s)
{
    // Characters such as '.', '\\' and space fail. An empty id passes here and is refused in
    // flush.
    for (unsigned char c : s)
        if (!(std::islower(c) || std::isdigit(c) || c == '/' || c == '-'))
            return false;
    return true;
}

} // namespace

// Only [voice] sections count: keys elsewhere are ignored, and a repeated key keeps its last
// value. The data id is lowercased before it is checked, and the name must leave at least one byte
// spare in VE_PARAM::uValue.
std::vector<VoiceEntry> parseBrokerText(const char* text)
{
    std::vector<VoiceEntry> voices;
    if (!text)
        return voices;
    bool inVoice = false;
    VoiceEntry current;
    auto flush = [&] {
        if (inVoice && !current.name.empty() && !current.dataId.empty() &&
            current.name.size() < sizeof(VE_PARAM::uValue) && printable(current.name) && validDataId(current.dataId))
            voices.push_back(current);
        current = VoiceEntry();
    };
    forEachLine(text, std::strlen(text), [&](const std::string& key, const std::string& value) {
        if (key == "[") {
            // A header first stores the voice being built, if it is complete.
            flush();
            inVoice = value == "voice";
        } else if (!inVoice) {
            return;
        } else if (key == "name") {
            current.name = value;
        } else if (key == "language") {
            current.language = value;
        } else if (key == "data") {
            current.dataId = lower(value);
        }
    });
    flush();
    return voices;
}

bool parseVoiceData(const std::string& content, VoiceData& out)
{
    static const char kMagic[] = "NELVO-VE-VOICE 1";
    if (content.compare(0, sizeof kMagic - 1, kMagic) != 0)
        return false;
    // An embedded NUL would stop strtod early yet still satisfy its '\0' end check, letting
    // trailing bytes through.
    if (content.find('\0') != std::string::npos)
        return false;
    VoiceData data;
    // Once a number fails, ok stays false. out is written only on full success and is otherwise
    // left as it was. Unknown keys are ignored.
    bool ok = true;
    forEachLine(content.c_str() + sizeof kMagic - 1, content.size() - (sizeof kMagic - 1),
                [&](const std::string& key, const std::string& value) {
                    if (key == "synthesizer")
                        data.synthesizer = value;
                    else if (key == "rate")
                        ok = ok && parseNumber(value, 0.25, 4.0, data.rate);
                    else if (key == "pitch")
                        ok = ok && parseNumber(value, 0.25, 4.0, data.pitch);
                    else if (key == "gain")
                        ok = ok && parseNumber(value, 0.0, 4.0, data.gain);
                });
    if (!ok || !synthesizerKnown(data.synthesizer))
        return false;
    out = data;
    return true;
}

VE_RESULT loadVoiceData(const VPLATFORM_INSTALL& install, const std::string& dataId, VoiceData& out)
{
    const VPLATFORM_DATA_TABLE* io = install.pIDataStream;
    if (!io || !install.pDataClass)
        return VE_ERR_VOICE_DATA;
    void* stream = nullptr;
    // The id is opened through the install's data stream table; every failure returns
    // VE_ERR_VOICE_DATA.
    if (io->pfOpen(install.pDataClass, install.hHeap, dataId.c_str(), "rb", &stream) != VPLATFORM_OK || !stream)
        return VE_ERR_VOICE_DATA;
    const size_t size = io->pfGetSize(stream);
    std::string content;
    // Empty or oversized streams are refused before any allocation. A short read fails, and the
    // stream is closed on every path after it opens.
    bool ok = size > 0 && size <= kMaxVoiceDataBytes;
    if (ok) {
        content.resize(size);
        ok = io->pfRead(&content[0], 1, size, stream) == static_cast<long>(size);
    }
    io->pfClose(stream);
    if (!ok || !parseVoiceData(content, out))
        return VE_ERR_VOICE_DATA;
    return VE_OK;
}

} // namespace ve
