// Synthesis of one chunk with Flite, streamed, with the start time of each word.
#include "ve_internal.h"

extern "C" {
#include <flite/flite.h>
// Constructors of the linked voices; voiceOf calls each with a null voice directory and keeps what
// it returns.
cst_voice* register_cmu_us_slt(const char* voxdir);
cst_voice* register_cmu_us_rms(const char* voxdir);
cst_voice* register_cmu_us_awb(const char* voxdir);
cst_voice* register_cmu_us_kal16(const char* voxdir);
}

#include <cstring>
#include <mutex>

namespace ve {

namespace {

// One synthesizer voice that can be asked for by name. The voice field starts null and is filled
// on first use under g_fliteMutex, and it is not released in this code.
struct Synthesizer
{
    const char* name;
    cst_voice* (*registerVoice)(const char*);
    bool clustergen; // pitch through f0_shift rather than the intonation target
    cst_voice* voice;
};

// The names listed here are the only ones synthesizerKnown accepts. Only cmu_us_kal16 takes pitch
// through the intonation target.
Synthesizer g_synthesizers[] = {
    {"cmu_us_slt", register_cmu_us_slt, true, nullptr},
    {"cmu_us_rms", register_cmu_us_rms, true, nullptr},
    {"cmu_us_awb", register_cmu_us_awb, true, nullptr},
    {"cmu_us_kal16", register_cmu_us_kal16, false, nullptr},
};

// Flite shares its voices and lexicon between callers: one synthesis at a time.
std::mutex g_fliteMutex;
// Set under g_fliteMutex so flite_init runs once, before the first voice is registered.
bool g_fliteReady = false;

// Exact-name linear search. It takes no lock because the names and functions in the table are
// never written.
Synthesizer* find(const std::string& name)
{
    for (Synthesizer& s : g_synthesizers)
        if (name == s.name)
            return &s;
    return nullptr;
}

// Needs g_fliteMutex.
cst_voice* voiceOf(Synthesizer& s)
{
    if (!g_fliteReady) {
        flite_init();
        g_fliteReady = true;
    }
    // A null registration result is not kept, so the next call tries again.
    if (!s.voice)
        s.voice = s.registerVoice(nullptr);
    return s.voice;
}

// Lives on synthesizeChunk's stack while utt_synth runs; onAudio reaches it through asi->userdata.
struct StreamContext
{
    const ChunkSink* sink;
    cst_utterance* utt;
    const std::string* text;
    bool wordsSent = false;
    bool stopped = false;
};

// The end time of the segment before the word's first segment, which is when that segment starts.
float wordStart(const cst_item* word)
{
    return ffeature_float(word, "R:SylStructure.daughter1.daughter1.R:Segment.p.end");
}

// Words by token: a token spoken as several words ("1987") is one word here,
// found in the chunk by its text, in order.
std::vector<ChunkWord> collectWords(cst_utterance* utt, const std::string& text)
{
    std::vector<ChunkWord> words;
    cst_relation* tokens = utt_relation(utt, "Token");
    size_t cursor = 0;
    // The cursor makes repeated words match successive occurrences. For the chunk "In 1987 we",
    // the tokens are found at 0, 3 and 8. A token whose name is not found is dropped and leaves
    // the cursor where it is.
    for (const cst_item* tok = tokens ? relation_head(tokens) : nullptr; tok; tok = item_next(tok)) {
        const cst_item* firstWord = item_daughter(tok);
        // Tokens without a syllable-structured first word have no segment to time, so they get no
        // entry.
        if (!firstWord || !item_as(firstWord, "SylStructure"))
            continue;
        const char* name = item_feat_string(tok, "name");
        if (!name || !*name)
            continue;
        const size_t at = text.find(name, cursor);
        if (at == std::string::npos)
            continue;
        const size_t len = std::strlen(name);
        words.push_back({at, len, static_cast<double>(wordStart(firstWord))});
        cursor = at + len;
    }
    return words;
}

// Flite calls this for each block of the wave as it is made. The words go out on the first call,
// before any samples, as ChunkSink promises.
int onAudio(const cst_wave* w, int start, int size, int, cst_audio_streaming_info* asi)
{
    auto* ctx = static_cast<StreamContext*>(asi->userdata);
    if (!ctx->wordsSent) {
        ctx->wordsSent = true;
        if (ctx->sink->words)
            ctx->sink->words(collectWords(ctx->utt, *ctx->text));
    }
    // A false return from the sink ends synthesis. synthesizeChunk then reports success through
    // ctx.stopped.
    if (size > 0 && ctx->sink->samples && !ctx->sink->samples(w->samples + start, static_cast<size_t>(size))) {
        ctx->stopped = true;
        return CST_AUDIO_STREAM_STOP;
    }
    return CST_AUDIO_STREAM_CONT;
}

} // namespace

bool synthesizerKnown(const std::string& name)
{
    return find(name) != nullptr;
}

int synthesizerRate(const std::string& name)
{
    Synthesizer* s = find(name);
    if (!s)
        return 0;
    std::lock_guard<std::mutex> lock(g_fliteMutex);
    cst_voice* v = voiceOf(*s);
    // Falls back to 16000 when the voice declares no sample_rate.
    return v ? get_param_int(v->features, "sample_rate", 16000) : 0;
}

bool synthesizeChunk(const std::string& voiceName, const std::string& text, const ChunkSettings& settings,
                     const ChunkSink& sink)
{
    Synthesizer* s = find(voiceName);
    if (!s)
        return false;
    std::lock_guard<std::mutex> lock(g_fliteMutex);
    cst_voice* voice = voiceOf(*s);
    if (!voice)
        return false;

    cst_utterance* utt = new_utterance();
    utt_set_input_text(utt, text.c_str());
    utt_init(utt, voice);
    feat_set_float(utt->features, "duration_stretch", static_cast<float>(settings.durationStretch));
    // Clustergen voices shift f0 by the factor. Otherwise the target mean and spread are scaled:
    // factor 1.2 with the defaults gives a mean of 120 and a stddev of 14.4.
    if (s->clustergen) {
        feat_set_float(utt->features, "f0_shift", static_cast<float>(settings.pitchFactor));
    } else {
        const float mean = get_param_float(voice->features, "int_f0_target_mean", 100.0f);
        const float stddev = get_param_float(voice->features, "int_f0_target_stddev", 12.0f);
        feat_set_float(utt->features, "int_f0_target_mean", mean * static_cast<float>(settings.pitchFactor));
        feat_set_float(utt->features, "int_f0_target_stddev", stddev * static_cast<float>(settings.pitchFactor));
    }

    StreamContext ctx{&sink, utt, &text};
    cst_audio_streaming_info* asi = new_audio_streaming_info();
    asi->asc = onAudio;
    asi->min_buffsize = 1024;
    asi->userdata = &ctx;
    feat_set(utt->features, "streaming_info", audio_streaming_info_val(asi)); // freed with the utterance

    // Runs in this thread, and onAudio is called from inside it.
    const bool ok = utt_synth(utt) != nullptr;
    if (ok && !ctx.wordsSent && sink.words) // nothing to say in this chunk
        sink.words({});
    delete_utterance(utt);
    // A stop asked for by the sink counts as success whatever utt_synth returned.
    return ok || ctx.stopped;
}

} // namespace ve
