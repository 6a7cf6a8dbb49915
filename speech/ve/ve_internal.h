#pragma once
// Engine internals shared by its sources.
#include "ve.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ve {

// Longest text one call accepts (about 45 minutes of speech).
constexpr size_t kMaxTextBytes = 256 * 1024;
// Longest voice data file read.
constexpr size_t kMaxVoiceDataBytes = 64 * 1024;

// One voice as a language header declares it.
struct VoiceEntry
{
    std::string name;
    std::string language;
    std::string dataId; // broker id of its data file
};

// Parses the broker text (all .hdr files one after another). Records without a
// name or data id, or with a name that does not fit a parameter entry, are skipped.
std::vector<VoiceEntry> parseBrokerText(const char* text);

// What a voice's data file says.
struct VoiceData
{
    std::string synthesizer; // Flite voice, e.g. cmu_us_slt
    double rate = 1.0;       // duration factor of the voice at rate 100
    double pitch = 1.0;      // pitch factor of the voice at pitch 100
    double gain = 1.0;
};

// Parses a voice data file; false when it is not one or names no known synthesizer voice.
bool parseVoiceData(const std::string& content, VoiceData& out);
// Reads and parses the data file `dataId` through the platform's data streams.
VE_RESULT loadVoiceData(const VPLATFORM_INSTALL& install, const std::string& dataId, VoiceData& out);

// Input text made ready for the synthesizer: escape sequences out, spelled
// stretches split into characters, control characters blanked. origin[i] is the
// byte offset in the caller's text of clean[i].
struct PreparedText
{
    std::string clean;
    std::vector<uint32_t> origin;
};
PreparedText prepareText(const char* utf8, size_t length);

// Stretches [begin, end) of the clean text to synthesise one after another:
// sentences, long ones cut at a space. Blank stretches are left out.
std::vector<std::pair<size_t, size_t>> splitChunks(const std::string& clean, size_t maxBytes);

// Settings that apply to one chunk.
struct ChunkSettings
{
    double durationStretch = 1.0;
    double pitchFactor = 1.0;
};

// A word found in a chunk, as a byte range of the chunk and the time its sound starts.
struct ChunkWord
{
    size_t begin;
    size_t length;
    double startSeconds;
};

// Synthesis of one chunk; callbacks run in the calling thread.
struct ChunkSink
{
    // Once, before the first samples, with the chunk's words in order.
    std::function<void(const std::vector<ChunkWord>&)> words;
    // Native-rate samples as they are made; false stops synthesis.
    std::function<bool(const int16_t* samples, size_t count)> samples;
};

// Known synthesizer voice names, and the native sample rate of one (0 when unknown).
bool synthesizerKnown(const std::string& name);
int synthesizerRate(const std::string& name);
// Synthesises `text` (0-terminated) with the voice; false when the synthesizer failed.
bool synthesizeChunk(const std::string& voiceName, const std::string& text, const ChunkSettings& settings,
                     const ChunkSink& sink);

} // namespace ve
