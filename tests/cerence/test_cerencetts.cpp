// The CerenceTTS adapter on the real engine library and voice data: opening
// voices, the output callback (lending, padding, mark filtering), real
// utterances with one highlighted word per spoken word, MP3 conversion and playback.
#include "cerencetts.h"
#include "paths.h"
#include "speechtestkit.h"
#include "testsupport.h"
#include "ttsaudiolayer.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <cstring>
#include <memory>

using namespace nelvo::test;

namespace {

// Exposes what the tests watch of a running utterance.
class ProbeTts : public CerenceTTS
{
public:
    using CerenceTTS::CerenceTTS;
    // m_future is the adapter's running synthesis; finished() lets the tests poll for the end of
    // an utterance.
    bool finished() const { return m_future.isFinished(); }
    QString voice() const
    {
        // Reads one parameter of the engine instance back by its ID; the voice test compares the
        // string with the voice the engine actually opened.
        VE_PARAM p{};
        p.eID = 2;
        ve_ttsGetParamList(m_hTtsInst, &p, 1);
        return QString::fromUtf8(p.uValue.szStringValue);
    }
};

// Delivers a message to the output callback as the engine would, with the adapter as user data, so
// lending, padding and mark filtering can be tested without synthesis.
VE_RESULT send(CerenceTTS& tts, uint32_t type, VE_OUTDATA* data)
{
    VE_CALLBACKMSG msg{type, 0, data};
    return vout_Write(tts.instanceHandle(), &tts, &msg);
}

class CerenceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Language data must be installed before any adapter is built; the layer starts at 22050
        // Hz, the rate the adapters are made with.
        root.installData();
        layer = TtsAudioLayer::instance(&owner, 22050);
        ASSERT_NE(layer, nullptr);
    }
    void TearDown() override
    {
        // The adapter is destroyed before the layer singleton it refers to.
        tts.reset();
        delete TtsAudioLayer::m_pTtsAudioLayer;
    }
    ProbeTts& make(const QString& voice, int volume = -1, int pitch = -1)
    {
        // The adapter gets the address of the fixture's layer pointer, so when connectToAudioLayer
        // replaces the layer the fixture sees the new one. A volume or pitch of -1 keeps the
        // engine's defaults.
        tts = std::make_unique<ProbeTts>(voice, 22050, volume, pitch, nullptr, &layer);
        tts->connectToAudioLayer();
        return *tts;
    }
    QByteArray synthesise(const QString& text)
    {
        // Collects into memory the audio the layer receives, until the adapter's synthesis has
        // finished.
        return synthesiseToMemory(layer, *tts, text, [&] { return tts->finished(); });
    }
    // Maps the word marks of the last utterance back to words of the text.
    QStringList markedWords(const QString& text) { return nelvo::test::markedWords(text, tts->marks()); }

    TempRoot root;
    QObject owner;
    TtsAudioLayer* layer = nullptr;
    std::unique_ptr<ProbeTts> tts;
};

TEST_F(CerenceTest, OpensVoicesWithTheMlRetryAndRefusesUnknownOnes)
{
    struct Case { QString name; bool ok; QString engineVoice; };
    // "Alan" exists only as "Alan-ml", so it tests the retry with that suffix; a 200-character
    // name and an empty name are refused like an unknown voice.
    const Case cases[] = {
        {QStringLiteral("Sally"), true, QStringLiteral("Sally")},
        {QStringLiteral("Alan"), true, QStringLiteral("Alan-ml")}, // only the "-ml" form exists
        {QStringLiteral("Alan-ml"), true, QStringLiteral("Alan-ml")},
        {QStringLiteral("Nobody"), false, QString()},
        {QString(200, QChar('v')), false, QString()},
        {QString(), false, QString()},
    };
    for (const auto& c : cases) {
        ProbeTts& t = make(c.name);
        EXPECT_EQ(t.m_bInitialized, c.ok) << c.name.toStdString();
        if (c.ok) {
            // voice() shows which engine voice was opened, not just the name asked for.
            EXPECT_EQ(t.voice(), c.engineVoice);
        }
    }
}

TEST_F(CerenceTest, VolumeAndPitchAtOpeningAndParameterChanges)
{
    ProbeTts& defaults = make(QStringLiteral("Ross"));
    EXPECT_EQ(defaults.getVolume(), VE_VOLUME_DEFAULT); // negative values leave the engine's own
    EXPECT_EQ(defaults.getPitch(), VE_PITCH_DEFAULT);
    ProbeTts& t = make(QStringLiteral("Ross"), 50, 120);
    EXPECT_EQ(t.getVolume(), 50);
    EXPECT_EQ(t.getPitch(), 120);

    struct Case { void (CerenceTTS::*set)(int); int (CerenceTTS::*get)(); int value; int expect; };
    // Each case pairs a setter with its getter through member pointers; a refused value keeps the
    // previous one, so the expected value repeats the last one accepted.
    const Case cases[] = {
        {&CerenceTTS::setSpeechRate, &CerenceTTS::getSpeechRate, 150, 150},
        {&CerenceTTS::setSpeechRate, &CerenceTTS::getSpeechRate, 1000, 150}, // refused: the old value stays
        {&CerenceTTS::setSpeechRate, &CerenceTTS::getSpeechRate, -10, 150},
        {&CerenceTTS::setVolume, &CerenceTTS::getVolume, 90, 90},
        {&CerenceTTS::setVolume, &CerenceTTS::getVolume, 101, 90},
        {&CerenceTTS::setPitch, &CerenceTTS::getPitch, 60, 60},
        {&CerenceTTS::setPitch, &CerenceTTS::getPitch, 10, 60},
    };
    for (const auto& c : cases) {
        (t.*c.set)(c.value);
        EXPECT_EQ((t.*c.get)(), c.expect) << c.value;
    }
}

TEST_F(CerenceTest, WithoutLanguageDataTheAdapterFailsButNeverHangs)
{
    TempRoot bare; // no data installed here
    // The adapter is built while a second TempRoot with no language data exists, so opening the
    // voice fails.
    ProbeTts t(QStringLiteral("Sally"), 22050, 40, 90, nullptr, &layer);
    EXPECT_FALSE(t.m_bInitialized);
    EXPECT_EQ(t.getSpeechRate(), 0);
    t.setSpeechRate(120);
    int saved = 0;
    QObject::connect(&t, &CerenceTTS::savingAudioDone, &owner, [&](const QString&) { ++saved; });
    QTemporaryDir dir;
    t.convertTextToAudio(QStringLiteral("Nothing will be said."), dir.filePath(QStringLiteral("x.mp3")));
    // Even without a voice, a conversion reports savingAudioDone once within 10 s, so a book
    // conversion waiting on it goes on, but no file is written and file output is not left on.
    EXPECT_TRUE(waitFor([&] { return saved == 1; }, 10000)); // the book conversion goes on
    EXPECT_FALSE(t.outputToFile());
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("x.mp3"))));
    // say and stop on a failed adapter must return without blocking.
    t.say(QStringLiteral("Silence."), 0);
    t.stop();
}

TEST_F(CerenceTest, BufferRequestLendsBothBuffers)
{
    ProbeTts& t = make(QStringLiteral("Kal"));
    VE_OUTDATA data{};
    data.eAudioFormat = 77;
    // A buffer request lends the 102400-byte PCM buffer and the mark buffer and leaves the other
    // fields as they were.
    EXPECT_EQ(send(t, VE_MSG_OUTBUFREQ, &data), 0u);
    EXPECT_EQ(data.eAudioFormat, 77u); // not touched
    EXPECT_EQ(data.pOutPcmBuf, t.buffer());
    EXPECT_EQ(data.cntPcmBufLen, 102400u);
    EXPECT_EQ(static_cast<void*>(data.pMrkList), static_cast<void*>(t.markBuffer()));
    EXPECT_EQ(data.cntMrkListLen, 3200u);
    // A message without a data record returns 0 and changes nothing, whatever its type, including
    // the unlisted 4 and 32.
    for (uint32_t type : {uint32_t(VE_MSG_OUTBUFREQ), uint32_t(VE_MSG_OUTBUFDONE), uint32_t(VE_MSG_BEGINPROCESS),
                          uint32_t(VE_MSG_ENDPROCESS), 4u, 32u})
        EXPECT_EQ(send(t, type, nullptr), 0u); // no record: nothing happens
    EXPECT_EQ(vout_Write(VE_HSAFE{}, nullptr, nullptr), 0u);
}

TEST_F(CerenceTest, ShortBlocksArePaddedToOneOutputBuffer)
{
    ProbeTts& t = make(QStringLiteral("Kal"));
    ASSERT_EQ(layer->bufferSize(), 16384);
    layer->m_bToFile = true;
    struct Case { uint32_t bytes; int appended; };
    // Blocks shorter than the layer's 16384-byte buffer are padded with zeros: 1000 bytes become
    // 1000 bytes of 0x55 followed by 15384 zeros. Longer blocks pass unchanged up to 102400, the
    // lent size, and larger ones are cut to it; an empty block appends nothing.
    const Case cases[] = {{1000, 16384}, {16384, 16384}, {20000, 20000}, {102400, 102400}, {500000, 102400}, {0, 0}};
    for (const auto& c : cases) {
        layer->clearFileData();
        // Filling with 0x55 tells copied bytes apart from zero padding.
        std::memset(t.buffer(), 0x55, t.bufferSize());
        VE_OUTDATA data{};
        data.cntPcmBufLen = c.bytes;
        data.pOutPcmBuf = t.buffer();
        send(t, VE_MSG_OUTBUFDONE, &data);
        const QByteArray got = layer->fileData();
        ASSERT_EQ(got.size(), c.appended) << c.bytes;
        const int kept = std::min<int>(int(c.bytes), got.size());
        EXPECT_EQ(got.left(kept), QByteArray(kept, 0x55)) << c.bytes;
        EXPECT_EQ(got.mid(kept), QByteArray(got.size() - kept, '\0')) << c.bytes;
    }
    layer->m_bToFile = false;
}

TEST_F(CerenceTest, OnlyWordMarksAreKept)
{
    ProbeTts& t = make(QStringLiteral("Kal"));
    int added = 0;
    // DirectConnection updates the count inside the callback, without an event loop.
    QObject::connect(&t, &NelvoTts::wordMarksAdded, &owner, [&] { ++added; }, Qt::DirectConnection);
    layer->m_bToFile = true;
    VE_MARKINFO* m = t.markBuffer();
    // Only records whose first field is 2 are kept. The first record, with 1, is dropped, and the
    // fourth lies beyond the count of 3 and is never read.
    m[0] = VE_MARKINFO{1, 0, 10, 0, {}};
    m[1] = VE_MARKINFO{2, 0, 4, 100, {}};
    m[2] = VE_MARKINFO{2, 5, 5, 900, {}};
    m[3] = VE_MARKINFO{2, 11, 3, 2000, {}}; // beyond the count given
    VE_OUTDATA data{};
    data.pOutPcmBuf = t.buffer();
    data.cntPcmBufLen = 2000;
    data.pMrkList = reinterpret_cast<VE_MRKINFO*>(m);
    data.cntMrkListLen = 3;
    send(t, VE_MSG_OUTBUFDONE, &data);
    // The signal is counted once for each kept mark.
    EXPECT_EQ(added, 2);
    ASSERT_EQ(t.markCount(), 2);
    EXPECT_EQ(t.marks()[1].cntDestPos, 900u);

    data.cntPcmBufLen = 0; // no audio: no marks either
    // A block without audio adds no marks, even though the mark list is still passed.
    send(t, VE_MSG_OUTBUFDONE, &data);
    EXPECT_EQ(t.markCount(), 2);

    for (int i = 0; i < CerenceTTS::kMarkRecords; ++i)
        m[i] = VE_MARKINFO{2, uint32_t(i), 1, uint32_t(i), {}};
    data.cntPcmBufLen = 2;
    // Reading stops at kMarkRecords, the number of records lent, so every lent record is added and
    // none beyond.
    data.cntMrkListLen = 5000; // more than lent: only the lent records are read
    send(t, VE_MSG_OUTBUFDONE, &data);
    EXPECT_EQ(t.markCount(), 2 + CerenceTTS::kMarkRecords);
    layer->m_bToFile = false;
}

TEST_F(CerenceTest, RealUtterancesMarkEverySpokenWordInOrder)
{
    make(QStringLiteral("Sally"));
    ASSERT_TRUE(tts->m_bInitialized);
    const QString esc(QChar(0x1B));
    struct Case { QString text; QStringList words; };
    const Case cases[] = {
        {QStringLiteral("The page is read aloud, word by word."),
         QStringList{"The", "page", "is", "read", "aloud", "word", "by", "word"}},
        // Accented letters are two bytes for the engine, one unit for the controller.
        {QString::fromUtf8("D\xc3\xa9j\xc3\xa0 vu: the na\xc3\xafve caf\xc3\xa9 r\xc3\xa9sum\xc3\xa9 is here."),
         QStringList{QString::fromUtf8("D\xc3\xa9j\xc3\xa0"), "vu", "the", QString::fromUtf8("na\xc3\xafve"),
                     QString::fromUtf8("caf\xc3\xa9"), QString::fromUtf8("r\xc3\xa9sum\xc3\xa9"), "is", "here"}},
        {"Dial " + esc + "\\tn=spell\\12345" + esc + "\\tn=normal\\ today.",
         QStringList{"Dial", "1", "2", "3", "4", "5", "today"}},
    };
    for (const auto& c : cases) {
        const QByteArray pcm = synthesise(c.text);
        // More than 22050 × 2 bytes of 16-bit samples is over a second at 22050 Hz; a peak above
        // 3000 shows it is not silence.
        EXPECT_GT(pcm.size(), 22050 * 2) << c.text.toStdString(); // over a second of speech
        EXPECT_GT(peak(pcm), 3000.0);
        EXPECT_EQ(markedWords(c.text), c.words) << c.text.toStdString();
        const auto marks = tts->marks();
        // Marks strictly increase in audio position, and the last one lies inside the audio, whose
        // sample count is half its byte count.
        for (int i = 1; i < marks.size(); ++i)
            EXPECT_GT(marks[i].cntDestPos, marks[i - 1].cntDestPos);
        ASSERT_FALSE(marks.isEmpty());
        EXPECT_LT(marks.last().cntDestPos, uint32_t(pcm.size() / 2));
    }
    // A character outside the basic plane counts two units before the words after it.
    const QString emoji = QString::fromUtf8("\xf0\x9f\x98\x80 Fine words");
    synthesise(emoji);
    const QStringList words = markedWords(emoji);
    ASSERT_GE(words.size(), 2);
    // Only the last two words are compared, since what is marked for the emoji itself is left
    // open.
    EXPECT_EQ(words.mid(words.size() - 2), (QStringList{"Fine", "words"}));
}

TEST_F(CerenceTest, ConversionWritesADecodableMp3AndReportsIt)
{
    make(QStringLiteral("Ross"));
    QTemporaryDir dir;
    // The accented file name checks that the path reaches the encoder intact.
    const QString file = dir.filePath(QString::fromUtf8("page_\xc3\xa9t\xc3\xa9.mp3"));
    QStringList reported;
    QObject::connect(tts.get(), &CerenceTTS::savingAudioDone, &owner, [&](const QString& f) { reported << f; });
    tts->convertTextToAudio(QStringLiteral("This page becomes a sound file for later."), file);
    ASSERT_TRUE(waitFor([&] { return !reported.isEmpty(); }, 30000));
    // Exactly one report arrives, carrying the requested path; afterwards the adapter and the
    // layer are both back in playback mode.
    EXPECT_EQ(reported, QStringList{file});
    EXPECT_FALSE(tts->outputToFile());
    EXPECT_FALSE(layer->m_bToFile);
    int rate = 0;
    const QByteArray pcm = decodeMp3(file, &rate);
    EXPECT_EQ(rate, 22050);
    EXPECT_GT(pcm.size(), 22050 * 2);
    EXPECT_GT(peak(pcm), 3000.0);

    // An interrupted conversion writes nothing and hands the layer back to playback.
    reported.clear();
    QString longText;
    for (int i = 0; i < 30; ++i)
        longText += QStringLiteral("A long page that is interrupted before its end. ");
    const QString second = dir.filePath(QStringLiteral("second.mp3"));
    tts->convertTextToAudio(longText, second);
    // Waiting for more than three marks ensures synthesis is under way before stop().
    ASSERT_TRUE(waitFor([&] { return tts->markCount() > 3; }, 30000));
    tts->stop();
    // processEvents delivers any queued savingAudioDone before the check that none came.
    QCoreApplication::processEvents();
    EXPECT_TRUE(reported.isEmpty());
    EXPECT_FALSE(QFile::exists(second));
    EXPECT_FALSE(tts->outputToFile());
    EXPECT_FALSE(layer->m_bToFile);
}

TEST_F(CerenceTest, ConnectingRecreatesALayerOfAnotherRate)
{
    // This layer has the wrong rate; make() connects the adapter, which replaces it with a 22050
    // Hz layer that becomes both the singleton and the fixture's pointer.
    layer = TtsAudioLayer::instance(&owner, 16000);
    ASSERT_EQ(layer->getSampleRate(), 16000);
    make(QStringLiteral("Kal"));
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(layer->getSampleRate(), 22050);
    EXPECT_EQ(layer, TtsAudioLayer::m_pTtsAudioLayer);
    TtsAudioLayer* same = layer;
    tts->connectToAudioLayer();
    EXPECT_EQ(layer, same); // already at the rate: kept
}

TEST_F(CerenceTest, SayReplacesTheUtteranceAndStopIsImmediateAndRepeatable)
{
    make(QStringLiteral("Sally"));
    layer->m_bToFile = true;
    QString longText;
    for (int i = 0; i < 40; ++i)
        longText += QStringLiteral("Reading goes on and on through a very long page of text. ");
    for (int round = 0; round < 3; ++round) {
        tts->say(longText, 0);
        // The second say replaces the first at once: once finished, the marks name only "Short".
        // Three rounds show this holds each time.
        tts->say(QStringLiteral("Short."), 0); // replaces the long one at once
        ASSERT_TRUE(waitFor([&] { return tts->finished(); }, 30000));
        EXPECT_EQ(markedWords(QStringLiteral("Short.")), QStringList{"Short"});
    }
    tts->say(longText, 0);
    tts->stop();
    // A second stop does nothing more, and right after stop the synthesis has already finished.
    tts->stop();
    EXPECT_TRUE(tts->finished());
    layer->m_bToFile = false;
}

TEST_F(CerenceTest, PlaysIntoTheSoundServerWithWordNotifications)
{
    if (!soundServerRunning())
        GTEST_SKIP() << "no sound server";
    make(QStringLiteral("Kal"));
    // TtsSpy counts the started and finished signals and records each word notification as a
    // position and length in the text.
    TtsSpy spy(tts.get());
    const QString text = QStringLiteral("One two three four five six.");
    tts->say(text, 0);
    ASSERT_TRUE(waitFor([&] { return spy.finished == 1; }, 30000));
    EXPECT_EQ(spy.started, 1);
    ASSERT_GE(spy.words.size(), 3u);
    int last = -1;
    for (const auto& [pos, len] : spy.words) {
        // Word positions strictly increase, and each span covers one of the six words.
        EXPECT_GT(pos, last);
        last = pos;
        EXPECT_TRUE(QStringList({"One", "two", "three", "four", "five", "six"}).contains(text.mid(pos, len)))
            << text.mid(pos, len).toStdString();
    }
}

} // namespace
