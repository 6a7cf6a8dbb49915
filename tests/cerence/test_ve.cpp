// The engine library: real synthesis through Flite, marks, parameters, bad input.
#include "testsupport.h"
#include "ve.h"

#include <atomic>
#include <cmath>
#include <functional>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

// Folder of the language data kept with the sources; every Engine uses it unless a test passes
// another folder.
std::string languagesDir()
{
    return nelvo::test::sourceDir() + "/data/opt/nelvo/ve/languages";
}

// Collects what the engine hands out, lending buffers like the adapter does.
struct Collector
{
    // Byte size lent for PCM on each buffer request; tests lower it (64, 0) before speaking to
    // force small blocks or no output at all.
    size_t pcmBytes = 102400;
    // Byte size of the lent mark list, room for 100 entries; setting it to 0 asks for audio
    // without marks.
    size_t markBytes = 100 * sizeof(VE_MRKINFO);
    // Backing store for the lent PCM, sized from pcmBytes when the Collector is built, so lowering
    // pcmBytes afterwards only lends the front part of it.
    std::vector<char> pcm = std::vector<char>(pcmBytes);
    std::vector<VE_MRKINFO> markBuf = std::vector<VE_MRKINFO>(100);
    std::vector<uint32_t> messages;
    // PCM byte count of each finished block, in delivery order, so block sizes can be checked.
    std::vector<size_t> blockBytes;
    std::vector<int16_t> samples;
    std::vector<VE_MRKINFO> marks;
    // Optional hook run after each finished block, on the thread that speaks; the stop test uses
    // it to learn that audio is flowing.
    std::function<void()> onBlock;

    // Output callback registered through ve_ttsSetOutDevice with this Collector as the user
    // pointer. A buffer request is answered by lending pcm and markBuf with their byte sizes; a
    // finished buffer is appended to samples and marks. Every message is recorded first, so the
    // order of messages can be checked.
    static VE_RESULT callback(VE_HSAFE, void* user, VE_CALLBACKMSG* msg)
    {
        auto* c = static_cast<Collector*>(user);
        c->messages.push_back(msg->eMessage);
        auto* out = static_cast<VE_OUTDATA*>(msg->pParam);
        if (msg->eMessage == VE_MSG_OUTBUFREQ && out) {
            out->pOutPcmBuf = c->pcm.data();
            out->cntPcmBufLen = static_cast<uint32_t>(c->pcmBytes);
            out->pMrkList = c->markBuf.data();
            out->cntMrkListLen = static_cast<uint32_t>(c->markBytes);
        } else if (msg->eMessage == VE_MSG_OUTBUFDONE && out) {
            c->blockBytes.push_back(out->cntPcmBufLen);
            const auto* s = static_cast<const int16_t*>(out->pOutPcmBuf);
            // On a finished buffer the PCM length is the number of bytes filled, halved to get
            // 16-bit samples (25600 bytes give 12800 samples), while the mark length is read as a
            // count of entries.
            c->samples.insert(c->samples.end(), s, s + out->cntPcmBufLen / 2);
            c->marks.insert(c->marks.end(), out->pMrkList, out->pMrkList + out->cntMrkListLen);
            // The hook runs only after the block is stored, so it sees the new samples.
            if (c->onBlock)
                c->onBlock();
        }
        return 0;
    }

    // Keeps only word marks, in delivery order; sentence and other marks are left out.
    std::vector<VE_MRKINFO> words() const
    {
        std::vector<VE_MRKINFO> w;
        for (const auto& m : marks)
            if (m.eMrkType == VE_MRK_WORD)
                w.push_back(m);
        return w;
    }
};

VE_PARAM stringParam(uint32_t id, const std::string& value)
{
    VE_PARAM p{};
    p.eID = id;
    // p{} zeroes the whole field and strncpy copies at most its size minus one byte, so the last
    // byte stays zero and an overlong name is cut rather than left unterminated.
    std::strncpy(p.uValue.szStringValue, value.c_str(), sizeof p.uValue.szStringValue - 1);
    return p;
}

// Numeric parameter; the same helper also builds the request passed to ve_ttsGetParamList.
VE_PARAM numberParam(uint32_t id, uint16_t value)
{
    VE_PARAM p{};
    p.eID = id;
    p.uValue.usValue = value;
    return p;
}

// One engine class and instance over a language folder.
class Engine
{
public:
    // Runs the bring-up in order: platform interfaces, engine class, one instance, then the output
    // device pointing at collector. Each result code is stored instead of asserted, so tests can
    // check the step that fails; open and output setup run only when the step before gave VE_OK.
    explicit Engine(const std::string& folder = languagesDir(), uint16_t installVersion = VPLATFORM_INSTALL_VERSION)
        : m_folder(folder)
    {
        const char* folders[] = {m_folder.c_str()};
        m_resources = {VPLATFORM_RESOURCES_VERSION, 1, folders, 0};
        m_install.fmtVersion = installVersion;
        platformRc = vplatform_GetInterfaces(&m_install, &m_resources);
        // folders points at a local array that ends with the constructor, so the pointer is
        // cleared once vplatform_GetInterfaces has read it.
        m_resources.folders = nullptr;
        initRc = ve_ttsInitialize(&m_install, &hClass);
        if (initRc == VE_OK)
            openRc = ve_ttsOpen(hClass, m_install.hHeap, m_install.hLog, &hInst);
        if (openRc == VE_OK) {
            // The engine keeps the address of collector; tests reset it by assigning a new
            // Collector in place, which keeps that address valid.
            VE_OUTDEVINFO out{&collector, &Collector::callback};
            ve_ttsSetOutDevice(hInst, &out);
        }
    }
    // The instance is closed before the class, since ve_ttsUnInitialize gives VE_ERR_BUSY while an
    // instance is open; each handle is only released when its data pointer is set.
    ~Engine()
    {
        if (hInst.pHandleData)
            ve_ttsClose(hInst);
        if (hClass.pHandleData)
            ve_ttsUnInitialize(hClass);
        vplatform_ReleaseInterfaces(&m_install);
    }

    VE_RESULT setVoice(const std::string& name)
    {
        VE_PARAM p = stringParam(VE_PARAM_VOICE, name);
        return ve_ttsSetParamList(hInst, &p, 1);
    }
    VE_RESULT set(uint32_t id, uint16_t value)
    {
        VE_PARAM p = numberParam(id, value);
        return ve_ttsSetParamList(hInst, &p, 1);
    }
    uint16_t get(uint32_t id)
    {
        VE_PARAM p = numberParam(id, 0);
        EXPECT_EQ(ve_ttsGetParamList(hInst, &p, 1), VE_OK);
        // A failed read fails the test through EXPECT_EQ but still returns whatever the field then
        // holds.
        return p.uValue.usValue;
    }
    VE_RESULT speak(const std::string& text)
    {
        // The text goes in with its byte length, so it needs no terminating zero.
        VE_INTEXT in{VE_TEXTFORMAT_PLAIN, static_cast<uint32_t>(text.size()), text.data()};
        return ve_ttsProcessText2Speech(hInst, &in);
    }

    VPLATFORM_RESULT platformRc = 0;
    VE_RESULT initRc = 0;
    // Starts as an error, so a failed initialization leaves it non-OK and the output device is
    // never set.
    VE_RESULT openRc = VE_ERR_NULL_HANDLE;
    VE_HSAFE hClass{};
    VE_HSAFE hInst{};
    Collector collector;

private:
    std::string m_folder;
    VPLATFORM_INSTALL m_install{};
    VPLATFORM_RESOURCES m_resources{};
};

// Byte offsets of the words of a text (split at spaces).
std::vector<std::pair<uint32_t, uint32_t>> wordsOf(const std::string& text)
{
    // Splits at spaces and strips trailing . , ! ? ; : from each word, so "Good morning." gives
    // (0,4) and (5,7): for "morning." e stops at 13 and end backs off the period to 12. A token
    // made only of punctuation gives no entry; leading punctuation stays in the word.
    std::vector<std::pair<uint32_t, uint32_t>> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ')
            ++i;
        size_t e = i;
        while (e < text.size() && text[e] != ' ')
            ++e;
        size_t end = e;
        while (end > i && std::strchr(".,!?;:", text[end - 1]))
            --end;
        if (end > i)
            out.emplace_back(uint32_t(i), uint32_t(end - i));
        // Scanning resumes at e, past any stripped punctuation, not at end.
        i = e;
    }
    return out;
}

double rms(const std::vector<int16_t>& s)
{
    double sum = 0;
    for (int16_t v : s)
        sum += double(v) * v;
    // Empty input gives 0 instead of a division by zero.
    return s.empty() ? 0 : std::sqrt(sum / s.size());
}

TEST(VeEngine, RealUtteranceGivesAudioAndOneMarkPerWordInOrder)
{
    Engine e;
    ASSERT_EQ(e.platformRc, VPLATFORM_OK);
    ASSERT_EQ(e.initRc, VE_OK);
    ASSERT_EQ(e.openRc, VE_OK);
    ASSERT_EQ(e.setVoice("Sally"), VE_OK);
    const std::string text = "Good morning. The reading machine speaks every word, one after another!";
    ASSERT_EQ(e.speak(text), VE_OK);
    const Collector& c = e.collector;

    // At least a begin, one buffer request, one finished buffer and an end message.
    ASSERT_GE(c.messages.size(), 4u);
    EXPECT_EQ(c.messages.front(), VE_MSG_BEGINPROCESS);
    EXPECT_EQ(c.messages.back(), VE_MSG_ENDPROCESS);
    // The first block is a quarter of the lent buffer, so speech starts sooner;
    // after it only the last one is short.
    ASSERT_GE(c.blockBytes.size(), 3u);
    // With the 102400-byte buffer that first block is 25600 bytes.
    EXPECT_EQ(c.blockBytes.front(), c.pcmBytes / 4);
    // Blocks between the first and the last must fill the lent buffer completely.
    for (size_t i = 1; i + 1 < c.blockBytes.size(); ++i)
        EXPECT_EQ(c.blockBytes[i], c.pcmBytes);
    EXPECT_LE(c.blockBytes.back(), c.pcmBytes);
    // About 4 to 8 seconds of real speech at 22050 Hz.
    EXPECT_GT(c.samples.size(), 22050u * 3);
    EXPECT_LT(c.samples.size(), 22050u * 10);
    // An RMS above 300 tells real speech from silence or near-silent output.
    EXPECT_GT(rms(c.samples), 300.0);

    const auto expected = wordsOf(text);
    const auto words = c.words();
    // Exactly one word mark per entry of wordsOf, matched by source byte offset and length.
    ASSERT_EQ(words.size(), expected.size());
    uint32_t lastSample = 0;
    for (size_t i = 0; i < words.size(); ++i) {
        EXPECT_EQ(words[i].cntSrcPos, expected[i].first) << i;
        EXPECT_EQ(words[i].cntSrcTextLen, expected[i].second) << i;
        // Audio positions of word marks never go backwards and stay inside the delivered samples.
        EXPECT_GE(words[i].cntDestPos, lastSample) << i;
        EXPECT_LT(words[i].cntDestPos, c.samples.size()) << i;
        lastSample = words[i].cntDestPos;
    }
    // The last word starts in the second half of the audio, so marks are spread over the speech,
    // not bunched at its start.
    EXPECT_GT(words.back().cntDestPos, c.samples.size() / 2);
    // Two sentence marks, one per sentence.
    EXPECT_EQ(c.marks.size() - words.size(), 2u);
}

TEST(VeEngine, MarksFollowBytesOfAccentedTextAndSpelledDigits)
{
    Engine e;
    ASSERT_EQ(e.setVoice("Ross"), VE_OK);
    struct Case { std::string text; std::vector<std::string> words; };
    const std::string esc = "\x1b";
    // The first text has words holding bytes above 0x7f, so byte offsets run ahead of character
    // counts; the second switches to spelling with escape sequences, so 123 gives one mark per
    // digit and the escape text itself gets none.
    const Case cases[] = {
        {"Caf\xc3\xa9 d\xc3\xa9j\xc3\xa0 vu, na\xc3\xafve.", {"Caf\xc3\xa9", "d\xc3\xa9j\xc3\xa0", "vu", "na\xc3\xafve"}},
        {"Call " + esc + "\\tn=spell\\123" + esc + "\\tn=normal\\ now", {"Call", "1", "2", "3", "now"}},
    };
    for (const auto& c : cases) {
        // Fresh buffers and lists for each case, assigned in place so the address the engine holds
        // stays valid.
        e.collector = Collector();
        ASSERT_EQ(e.speak(c.text), VE_OK);
        const auto words = e.collector.words();
        ASSERT_EQ(words.size(), c.words.size()) << c.text;
        size_t from = 0;
        for (size_t i = 0; i < words.size(); ++i) {
            // Searching from the end of the previous word ties each expected word to its own
            // occurrence, so the digits are found after the escape text.
            const size_t at = c.text.find(c.words[i], from);
            EXPECT_EQ(words[i].cntSrcPos, at) << c.text << " word " << i;
            EXPECT_EQ(words[i].cntSrcTextLen, c.words[i].size()) << c.text << " word " << i;
            from = at + c.words[i].size();
        }
    }
}

TEST(VeEngine, VoiceNamesAndParameterRanges)
{
    Engine e;
    ASSERT_EQ(e.openRc, VE_OK);
    char list[256];
    // The voice list is read through the class handle, not the instance.
    ASSERT_EQ(ve_ttsGetVoiceList(e.hClass, list, sizeof list), VE_OK);
    for (const char* v : {"Sally", "Ross", "Alan-ml", "Kal"})
        EXPECT_NE(std::string(list).find(v), std::string::npos) << v;

    // Names must match whole: a prefix of Alan-ml is not a voice.
    EXPECT_EQ(e.setVoice("Alan"), VE_ERR_UNKNOWN_VOICE);
    EXPECT_EQ(e.setVoice("Alan-ml"), VE_OK);
    EXPECT_EQ(e.setVoice("sally"), VE_OK); // names match without case
    EXPECT_EQ(e.setVoice(std::string(127, 'x')), VE_ERR_UNKNOWN_VOICE);
    VE_PARAM unterminated{};
    unterminated.eID = VE_PARAM_VOICE;
    // Every byte of the name field is set and none is zero, so the value has no terminator and is
    // refused as a bad argument rather than an unknown voice.
    std::memset(unterminated.uValue.szStringValue, 'y', sizeof unterminated.uValue.szStringValue);
    EXPECT_EQ(ve_ttsSetParamList(e.hInst, &unterminated, 1), VE_ERR_INVALID_ARG);

    struct Case { uint32_t id; uint16_t value; VE_RESULT rc; };
    const Case cases[] = {
        {VE_PARAM_SPEECHRATE, 49, VE_ERR_PARAM_RANGE}, {VE_PARAM_SPEECHRATE, 50, VE_OK},
        {VE_PARAM_SPEECHRATE, 400, VE_OK},             {VE_PARAM_SPEECHRATE, 401, VE_ERR_PARAM_RANGE},
        {VE_PARAM_VOLUME, 0, VE_OK},                   {VE_PARAM_VOLUME, 100, VE_OK},
        {VE_PARAM_VOLUME, 101, VE_ERR_PARAM_RANGE},    {VE_PARAM_VOLUME, 65535, VE_ERR_PARAM_RANGE},
        {VE_PARAM_PITCH, 49, VE_ERR_PARAM_RANGE},      {VE_PARAM_PITCH, 200, VE_OK},
        {VE_PARAM_PITCH, 201, VE_ERR_PARAM_RANGE},     {VE_PARAM_FREQUENCY, 3, VE_ERR_PARAM_RANGE},
        {VE_PARAM_FREQUENCY, 2, VE_OK},                {VE_PARAM_MARKS, 2, VE_ERR_PARAM_RANGE},
        {VE_PARAM_MARKS, 1, VE_OK},                    {77, 1, VE_ERR_PARAM_ID},
    };
    for (const auto& c : cases) {
        // Id 77 has no value to read, and get would fail its own EXPECT on it.
        const uint16_t before = c.id == 77 ? 0 : e.get(c.id);
        EXPECT_EQ(e.set(c.id, c.value), c.rc) << c.id << "=" << c.value;
        if (c.id != 77) {
            // A refused value leaves the earlier one in place; an accepted one reads back exactly.
            EXPECT_EQ(e.get(c.id), c.rc == VE_OK ? c.value : before) << c.id << "=" << c.value;
        }
    }

    // A list with one bad entry changes nothing.
    VE_PARAM both[2] = {numberParam(VE_PARAM_SPEECHRATE, 120), numberParam(VE_PARAM_PITCH, 20)};
    // Rate 120 is valid but pitch 20 is below 49, so the whole list is refused.
    EXPECT_EQ(ve_ttsSetParamList(e.hInst, both, 2), VE_ERR_PARAM_RANGE);
    // 400 is the last rate the table accepted (401 was refused), so 120 from the failed list was
    // not applied.
    EXPECT_EQ(e.get(VE_PARAM_SPEECHRATE), 400);
    VE_PARAM name = numberParam(VE_PARAM_VOICE, 0);
    ASSERT_EQ(ve_ttsGetParamList(e.hInst, &name, 1), VE_OK);
    // The voice was last set as "sally"; it reads back in the listed spelling, and the refused
    // names after it did not replace it.
    EXPECT_STREQ(name.uValue.szStringValue, "Sally");
}

TEST(VeEngine, RateVolumeAndFrequencyShapeTheAudio)
{
    Engine e;
    ASSERT_EQ(e.setVoice("Kal"), VE_OK);
    const std::string text = "Seven slow words are spoken here today.";
    // Each run resets the collector and returns that run's samples, so runs under different
    // settings compare directly.
    auto run = [&] {
        e.collector = Collector();
        EXPECT_EQ(e.speak(text), VE_OK);
        return e.collector.samples;
    };
    const auto normal = run();
    ASSERT_EQ(e.set(VE_PARAM_SPEECHRATE, 200), VE_OK);
    const auto fast = run();
    // Rate 200 must make the utterance shorter than 70% of the first run.
    EXPECT_LT(fast.size(), normal.size() * 0.7);
    // Later runs are measured against the first, so the rate goes back to 100 before them.
    ASSERT_EQ(e.set(VE_PARAM_SPEECHRATE, 100), VE_OK);
    ASSERT_EQ(e.set(VE_PARAM_VOLUME, 0), VE_OK);
    // Volume 0 must give exact zeros, not just quiet audio.
    EXPECT_EQ(rms(run()), 0.0);
    ASSERT_EQ(e.set(VE_PARAM_VOLUME, 40), VE_OK);
    const auto quiet = run();
    // Volume 40 must give half of the first run's RMS, within 5% of that RMS: a first RMS of 2000
    // means a result between 900 and 1100.
    EXPECT_NEAR(rms(quiet), rms(normal) / 2, rms(normal) * 0.05);
    ASSERT_EQ(e.set(VE_PARAM_FREQUENCY, 1), VE_OK);
    const auto at16k = run();
    // Frequency setting 1 must scale the sample count by 16000/22050 within 100 samples: 100000
    // samples in the first run would give about 72562. Volume is still 40 here; it changes
    // amplitude, not length.
    EXPECT_NEAR(double(at16k.size()), normal.size() * 16000.0 / 22050.0, 100.0);
    ASSERT_EQ(e.set(VE_PARAM_MARKS, 0), VE_OK);
    run();
    // run() reset the collector before speaking, so marks holds this run's marks only.
    EXPECT_TRUE(e.collector.marks.empty());
}

TEST(VeEngine, StopFromAnotherThreadEndsProcessingEarly)
{
    Engine e;
    ASSERT_EQ(e.setVoice("Sally"), VE_OK);
    std::string text;
    // 40 copies of the sentence make a text long enough for the stop to land while it is still
    // being spoken.
    for (int i = 0; i < 40; ++i)
        text += "This sentence is one of many that would take a long time to read aloud. ";
    std::atomic<bool> started{false};
    // Set from the speaking thread on the first finished block; atomic because the main thread
    // polls it.
    e.collector.onBlock = [&] { started = true; };
    VE_RESULT rc = VE_OK;
    // rc is written by the worker and read only after join.
    std::thread worker([&] { rc = e.speak(text); });
    while (!started)
        std::this_thread::yield();
    EXPECT_EQ(ve_ttsClose(e.hInst), VE_ERR_BUSY); // never freed under a running text
    VE_INTEXT again{VE_TEXTFORMAT_PLAIN, 2, "Hi"};
    // A second text on the same instance is refused while one is running.
    EXPECT_EQ(ve_ttsProcessText2Speech(e.hInst, &again), VE_ERR_BUSY);
    EXPECT_EQ(ve_ttsStop(e.hInst), VE_OK);
    EXPECT_EQ(ve_ttsStop(e.hInst), VE_OK); // twice is harmless
    worker.join();
    EXPECT_EQ(rc, VE_ERR_STOPPED);
    // Fewer than 60 seconds of samples at 22050 Hz shows the stop cut the text short.
    EXPECT_LT(e.collector.samples.size(), 22050u * 60);
    // A stopped text still ends with the end message.
    EXPECT_EQ(e.collector.messages.back(), VE_MSG_ENDPROCESS);

    // The next text is not affected by the earlier stop.
    EXPECT_EQ(ve_ttsStop(e.hInst), VE_OK);
    e.collector = Collector();
    // No stop state carries over: this short text has to finish with VE_OK and audio.
    EXPECT_EQ(e.speak("Again."), VE_OK);
    EXPECT_FALSE(e.collector.samples.empty());
}

TEST(VeEngine, BadHandlesAndTextsAreErrorsNeverCrashes)
{
    Engine e;
    ASSERT_EQ(e.setVoice("Kal"), VE_OK);
    const VE_HSAFE null{};
    // Same data pointer with a check value one off, so only the check tells it apart from the real
    // handle.
    VE_HSAFE forged{e.hInst.pHandleData, e.hInst.u32Check + 1};
    VE_PARAM p = numberParam(VE_PARAM_PITCH, 100);
    VE_INTEXT text{VE_TEXTFORMAT_PLAIN, 2, "Hi"};
    VE_OUTDEVINFO out{nullptr, nullptr};
    // Each instance call is tried with a null handle, a forged one and the class handle; any
    // handle with data but the wrong check or kind gives VE_ERR_BAD_HANDLE, the null one
    // VE_ERR_NULL_HANDLE.
    for (const VE_HSAFE& h : {null, forged, e.hClass}) {
        const VE_RESULT want = h.pHandleData ? VE_ERR_BAD_HANDLE : VE_ERR_NULL_HANDLE;
        EXPECT_EQ(ve_ttsSetParamList(h, &p, 1), want);
        EXPECT_EQ(ve_ttsGetParamList(h, &p, 1), want);
        EXPECT_EQ(ve_ttsSetOutDevice(h, &out), want);
        EXPECT_EQ(ve_ttsProcessText2Speech(h, &text), want);
        EXPECT_EQ(ve_ttsStop(h), want);
        EXPECT_EQ(ve_ttsClose(h), want);
    }
    VE_HSAFE dummy{};
    EXPECT_EQ(ve_ttsOpen(null, nullptr, nullptr, &dummy), VE_ERR_NULL_HANDLE);
    // ve_ttsOpen needs a class handle; an instance handle in its place is refused.
    EXPECT_EQ(ve_ttsOpen(e.hInst, nullptr, nullptr, &dummy), VE_ERR_BAD_HANDLE);
    EXPECT_EQ(ve_ttsUnInitialize(null), VE_ERR_NULL_HANDLE);
    EXPECT_EQ(ve_ttsUnInitialize(e.hClass), VE_ERR_BUSY); // an instance is open
    EXPECT_EQ(ve_ttsInitialize(nullptr, &dummy), VE_ERR_INVALID_ARG);
    // An unknown code gives a null pointer rather than some default text.
    EXPECT_EQ(ve_ttsGetErrorString(0x12345678u), nullptr);
    EXPECT_STREQ(ve_ttsGetErrorString(VE_ERR_UNKNOWN_VOICE), "unknown voice");

    struct Case { VE_INTEXT in; VE_RESULT rc; };
    // 1 << 20 is 1048576 bytes, refused as too large.
    static std::string huge(1 << 20, 'a');
    // A zero length with a null pointer is accepted, a non-zero length with null is not; texts
    // holding only blanks or stray escape bytes still succeed.
    const Case cases[] = {
        {{VE_TEXTFORMAT_PLAIN, uint32_t(huge.size()), huge.data()}, VE_ERR_TOO_LARGE},
        {{7, 2, "Hi"}, VE_ERR_TEXT_FORMAT},
        {{VE_TEXTFORMAT_PLAIN, 5, nullptr}, VE_ERR_INVALID_ARG},
        {{VE_TEXTFORMAT_PLAIN, 0, nullptr}, VE_OK},
        {{VE_TEXTFORMAT_PLAIN, 9, "   \n\t  \x1b"}, VE_OK},
        {{VE_TEXTFORMAT_PLAIN, 12, "\x1b\\\\\x1b\\tn=\xff\\\xc3"}, VE_OK},
    };
    for (const auto& c : cases) {
        e.collector = Collector();
        EXPECT_EQ(ve_ttsProcessText2Speech(e.hInst, &c.in), c.rc);
        // A refused text still ends with the end message: callers wait for it.
        ASSERT_GE(e.collector.messages.size(), 2u);
        EXPECT_EQ(e.collector.messages.front(), VE_MSG_BEGINPROCESS);
        EXPECT_EQ(e.collector.messages.back(), VE_MSG_ENDPROCESS);
    }
    // A null text pointer is refused; its messages are not checked here.
    EXPECT_EQ(ve_ttsProcessText2Speech(e.hInst, nullptr), VE_ERR_INVALID_ARG);

    // A caller that lends no buffer gets an error, not a write through null.
    e.collector = Collector();
    // A zero-byte PCM buffer ends the text with VE_ERR_NO_OUTPUT.
    e.collector.pcmBytes = 0;
    EXPECT_EQ(e.speak("Nothing to write into."), VE_ERR_NO_OUTPUT);
    // Without a mark buffer the audio still comes.
    e.collector = Collector();
    e.collector.markBytes = 0;
    EXPECT_EQ(e.speak("Audio without marks."), VE_OK);
    EXPECT_FALSE(e.collector.samples.empty());
    EXPECT_TRUE(e.collector.marks.empty());
    // A tiny buffer: many full blocks, every mark still delivered.
    e.collector = Collector();
    // 64 bytes are 32 samples a block and the mark list holds one entry, yet all five word marks
    // of the text arrive across the blocks.
    e.collector.pcmBytes = 64;
    e.collector.markBytes = sizeof(VE_MRKINFO);
    EXPECT_EQ(e.speak("Small blocks carry every word."), VE_OK);
    EXPECT_EQ(e.collector.words().size(), 5u);
}

TEST(VeEngine, BrokenLanguageDataIsRefused)
{
    nelvo::test::TempDir dir;
    // Writes relative to the temporary folder in binary mode, so the bytes land exactly as given.
    auto write = [&](const std::string& rel, const std::string& content) {
        std::ofstream(dir.path() + "/" + rel, std::ios::binary) << content;
    };
    { // missing and empty folders: no voices
        // A missing folder and a folder without headers both end in VE_ERR_NO_VOICES at
        // initialization.
        Engine missing(dir.path() + "/missing");
        EXPECT_EQ(missing.initRc, VE_ERR_NO_VOICES);
        Engine empty(dir.path());
        EXPECT_EQ(empty.initRc, VE_ERR_NO_VOICES);
    }
    { // install record of another version
        // Only the install record's version differs from the working default.
        Engine other(languagesDir(), 0x0521);
        EXPECT_EQ(other.initRc, VE_ERR_VERSION);
    }
    // A header whose voice section follows non-text bytes; sizeof minus one keeps the zero bytes
    // inside and drops only the final terminator.
    static const char kBinary[] = "\x7f" "ELF\x02\x01\x01\0\0\0[voice]\nname=Bin\n";
    write("bin.hdr", std::string(kBinary, sizeof kBinary - 1));
    // The file stops in the middle of a key and has no data line, so Cut is not listed.
    write("cut.hdr", "[voice]\nname=Cut\nlanguage=eng\ndat");
    // Several voices in one header: Bad and the 200-character name point to enu/bad, Path to a
    // path that climbs out of the folder, Gone to an id with no file, Good to valid data, Twin to
    // an id with two files.
    write("bad.hdr", "[voice]\nname=Bad\ndata=enu/bad\n[voice]\nname=Path\ndata=../../etc/passwd\n"
                     "[voice]\nname=Gone\ndata=enu/gone\n[voice]\nname=" + std::string(200, 'n') + "\ndata=enu/bad\n"
                     "[voice]\nname=Good\ndata=enu/good\n[voice]\nname=Twin\ndata=enu/twin\n");
    // Data files are found by broker id: ENU_Bad.dat becomes enu/bad.
    write("ENU_Bad.dat", "NELVO-VE-VOICE 1\nsynthesizer=no_such_voice\n");
    write("ENU_Good.dat", "NELVO-VE-VOICE 1\nsynthesizer=cmu_us_kal16\nrate=1.0\n");
    mkdir((dir.path() + "/a").c_str(), 0755);
    mkdir((dir.path() + "/b").c_str(), 0755);
    // Twin has a garbage copy and a valid copy in sibling folders, so its result depends on the
    // walk order.
    write("a/ENU_Twin.dat", std::string("\0\0garbage", 9));
    write("b/ENU_Twin.dat", "NELVO-VE-VOICE 1\nsynthesizer=cmu_us_kal16\n");

    Engine e(dir.path());
    ASSERT_EQ(e.initRc, VE_OK);
    ASSERT_EQ(e.openRc, VE_OK);
    char list[512];
    ASSERT_EQ(ve_ttsGetVoiceList(e.hClass, list, sizeof list), VE_OK);
    EXPECT_EQ(std::string(list).find(std::string(200, 'n')), std::string::npos); // cannot be asked for anyway
    EXPECT_EQ(std::string(list).find("Path"), std::string::npos);
    EXPECT_EQ(std::string(list).find("Cut"), std::string::npos);

    EXPECT_EQ(e.setVoice("Bin"), VE_ERR_UNKNOWN_VOICE);
    EXPECT_EQ(e.setVoice("Cut"), VE_ERR_UNKNOWN_VOICE);
    EXPECT_EQ(e.setVoice("Path"), VE_ERR_UNKNOWN_VOICE);
    // Listed voices with unusable data fail on selection with VE_ERR_VOICE_DATA, whereas unlisted
    // ones are unknown voices.
    EXPECT_EQ(e.setVoice("Bad"), VE_ERR_VOICE_DATA);
    EXPECT_EQ(e.setVoice("Gone"), VE_ERR_VOICE_DATA);
    // Whichever copy the walk met first is the one used: either refused or working.
    const VE_RESULT twin = e.setVoice("Twin");
    EXPECT_TRUE(twin == VE_OK || twin == VE_ERR_VOICE_DATA);
    // After those failures a good voice still loads and speaks.
    EXPECT_EQ(e.setVoice("Good"), VE_OK);
    EXPECT_EQ(e.speak("Still speaking."), VE_OK);
    EXPECT_FALSE(e.collector.samples.empty());
}

TEST(VeEngine, TextsMadeOfOddPiecesNeverBreakTheEngine)
{
    Engine e;
    ASSERT_EQ(e.setVoice("Kal"), VE_OK);
    // Pieces mix words, numbers, punctuation, control bytes, escape sequences, multi-byte and
    // broken byte sequences and a 250-byte run.
    const std::vector<std::string> pieces = {
        "a", "word", "12345", "3.14", "1,000", "$", "%", "--", "'", "\"", "(", ".", "!", "?", ";", ":", " ", "\n",
        "\t", "\r", "\x01", "\x1b", "\\", "\x1b\\tn=spell\\", "\x1b\\tn=normal\\", "\x1b\\x\\", "\xc3\xa9",
        "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xff", "\xc3", "\x80", "Mr.", "http://x.org", "a@b.com", "XIV", "10:30",
        "12/25/2020", "#", "&", "<", "_", std::string(250, 'm')};
    // Fixed seed, so every run builds the same 60 texts.
    std::mt19937 rng(20261215);
    for (int n = 0; n < 60; ++n) {
        std::string text;
        // 0 to 39 pieces per text; 0 gives an empty text.
        for (int k = int(rng() % 40); k > 0; --k)
            text += pieces[rng() % pieces.size()];
        e.collector = Collector();
        ASSERT_EQ(e.speak(text), VE_OK) << n;
        for (const VE_MRKINFO& m : e.collector.marks) {
            // Widened to 64 bits so offset plus length cannot wrap before the comparison; every
            // mark must lie inside the text and inside the audio.
            ASSERT_LE(uint64_t(m.cntSrcPos) + m.cntSrcTextLen, text.size()) << n;
            ASSERT_LE(m.cntDestPos, e.collector.samples.size()) << n;
        }
    }
}

TEST(VeEngine, InstancesOfOneClassSpeakAtTheSameTime)
{
    Engine a;
    ASSERT_EQ(a.setVoice("Kal"), VE_OK);
    VE_HSAFE second{};
    // A second instance on the same class, with null heap and log handles and a collector of its
    // own.
    ASSERT_EQ(ve_ttsOpen(a.hClass, nullptr, nullptr, &second), VE_OK);
    Collector other;
    VE_OUTDEVINFO out{&other, &Collector::callback};
    ASSERT_EQ(ve_ttsSetOutDevice(second, &out), VE_OK);
    VE_PARAM voice = stringParam(VE_PARAM_VOICE, "Kal");
    ASSERT_EQ(ve_ttsSetParamList(second, &voice, 1), VE_OK);
    const std::string text = "Two voices at once must not disturb each other.";
    VE_INTEXT in{VE_TEXTFORMAT_PLAIN, uint32_t(text.size()), text.data()};
    // Both instances speak the same text with the same voice at once; identical samples show that
    // neither run changed the other.
    std::thread t([&] { EXPECT_EQ(ve_ttsProcessText2Speech(second, &in), VE_OK); });
    EXPECT_EQ(a.speak(text), VE_OK);
    t.join();
    EXPECT_EQ(a.collector.samples, other.samples);
    // Closed here because the Engine destructor closes only its own instance and then the class;
    // closing it again is refused as a bad handle.
    EXPECT_EQ(ve_ttsClose(second), VE_OK);
    EXPECT_EQ(ve_ttsClose(second), VE_ERR_BAD_HANDLE);
}

} // namespace
