// The eSpeak NG adapter with the real synthesiser: marks naming the words
// heard, voices and parameters, conversion to MP3, playback into a null sink,
// and bad input.
#include "espeaktts.h"
#include "speechtestkit.h"
#include "testsupport.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

using namespace nelvo::test;

namespace {

const QString kEsc(QChar(0x1B));

// Exposes the callback path for events made up by the test.
class ProbeTts : public espeaktts
{
public:
    using espeaktts::espeaktts;
    void prime(const QString& text)
    {
        stop();
        beginUtterance(text);
        m_engineText = EspeakText(text);
        m_lastMarkStart = -1;
        m_bCancel = false;
    }
};

class EspeakTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        layer = TtsAudioLayer::instance(&owner, 22050);
        ASSERT_NE(layer, nullptr);
        tts = std::make_unique<ProbeTts>(QStringLiteral("eng"), QStringLiteral("en"), 22050, -1, -1, nullptr, &layer);
        tts->connectToAudioLayer();
        spy = std::make_unique<TtsSpy>(tts.get());
    }
    void TearDown() override
    {
        tts.reset();
        delete TtsAudioLayer::m_pTtsAudioLayer.load();
    }
    QByteArray synthesise(NelvoTts& engine, const QString& text)
    {
        return synthesiseToMemory(layer, engine, text, [&] { return static_cast<espeaktts&>(engine).isFinished(); });
    }
    QStringList markedWords(const QString& text) { return nelvo::test::markedWords(text, tts->marks()); }

    QObject owner;
    TtsAudioLayer* layer = nullptr;
    std::unique_ptr<ProbeTts> tts;
    std::unique_ptr<TtsSpy> spy;
};

TEST_F(EspeakTest, MarksNameTheWordsOfTheText)
{
    struct Case
    {
        QString voice;
        QString text;
        QStringList words;
    };
    const QString spelled = QStringLiteral("Call ") + kEsc + QStringLiteral("\\tn=spell\\12345") + kEsc +
                            QStringLiteral("\\tn=normal\\ now.");
    const std::vector<Case> cases = {
        {"en", "Hello big world.", {"Hello", "big", "world"}},
        {"en", "   First words count.", {"First", "words", "count"}},
        {"fr", "Élève à l'école.", {"Élève", "à", "l'école"}},
        {"en", spelled, {"Call", "1", "2", "3", "4", "5", "now"}},
        // A number read as several words stays one word, highlighted once.
        {"en", "It costs 12345 dollars, 3.5 each.", {"It", "costs", "12345", "dollars", "3.5", "each"}},
        {"de", "Größe \"Maß\" (groß).", {"Größe", "Maß", "groß"}},
        // Several clauses: positions stay counted from the start of the text.
        // eSpeak NG gives no event for some unstressed words ("the" before
        // "tray") nor for the dash: they are never highlighted.
        {"en",
         "The machine speaks every page aloud. It waits for the tray; then it photographs the page (quickly!) and "
         "reads: \"Chapter one\". Dr. Smith paid 12 dollars on 3 May 2021 \u2014 a good deal. Finally, the end.",
         {"The",     "machine", "speaks", "every",       "page", "aloud",   "It",      "waits", "for",
          "tray",    "then",    "it",     "photographs", "the",  "page",    "quickly", "and",   "reads",
          "Chapter", "one",     "Dr",     "Smith",       "paid", "12",      "dollars", "on",    "3",
          "May",     "2021",    "a",      "good",        "deal", "Finally", "the",     "end"}},
    };
    for (const Case& c : cases) {
        ProbeTts voice(QStringLiteral("xxx"), c.voice, 22050, -1, -1, nullptr, &layer);
        voice.connectToAudioLayer();
        synthesise(voice, c.text);
        PositionMapper m;
        m.setText(c.text);
        const QString plain = withoutEscapes(c.text);
        QStringList words;
        quint32 lastSample = 0;
        for (const VE_MARKINFO& mark : voice.marks()) {
            EXPECT_EQ(mark.eMrkType, 2u);
            EXPECT_GE(mark.cntDestPos, lastSample);
            lastSample = mark.cntDestPos;
            words << plain.mid(m.position(int(mark.cntSrcPos)), int(mark.cntSrcTextLen));
        }
        EXPECT_EQ(words.join('|'), c.words.join('|')) << c.text.toStdString();
    }
}

TEST_F(EspeakTest, CallbackTurnsWordEventsIntoMarks)
{
    tts->prime(QStringLiteral("one two three four"));
    layer->m_bToFile = true;
    short pcm[64] = {1, 2, 3};
    espeak_EVENT ev[4] = {};
    ev[0].type = espeakEVENT_WORD;
    ev[0].text_position = 1;
    ev[0].length = 3;
    ev[0].audio_position = 1500;
    ev[0].user_data = tts.get();
    ev[1] = ev[0];
    ev[1].text_position = 5;
    ev[1].length = 0; // no mark
    ev[2] = ev[0];
    ev[2].text_position = 9;
    ev[2].audio_position = 200000;
    ev[3].type = espeakEVENT_LIST_TERMINATED;
    ev[3].user_data = tts.get();
    EXPECT_EQ(callBack(pcm, 64, ev), 0);
    const QVector<VE_MARKINFO> marks = tts->marks();
    ASSERT_EQ(marks.size(), 2);
    EXPECT_EQ(marks[0].cntSrcPos, 0u);
    EXPECT_EQ(marks[0].cntSrcTextLen, 3u);
    EXPECT_EQ(marks[0].cntDestPos, 33075u);
    EXPECT_EQ(marks[1].cntSrcPos, 8u);
    EXPECT_EQ(marks[1].cntSrcTextLen, 5u);
    EXPECT_EQ(marks[1].cntDestPos, 4410000u);
    EXPECT_EQ(layer->fileData().size(), 128);
    // A block with no events still carries its samples (eSpeak NG sends such
    // blocks when a word runs longer than its buffer); no events, no samples: nothing.
    EXPECT_EQ(callBack(pcm, 64, &ev[3]), 0);
    EXPECT_EQ(layer->fileData().size(), 256);
    EXPECT_EQ(callBack(nullptr, 0, &ev[3]), 0);
    EXPECT_EQ(callBack(pcm, 64, nullptr), 0);
    EXPECT_EQ(layer->fileData().size(), 256);
    // An event behind the newest mark is not marked again.
    ev[0].text_position = 2;
    callBack(pcm, 0, ev);
    EXPECT_EQ(tts->marks().size(), 2);
}

TEST_F(EspeakTest, VoicesAreSelectedLazilyAndRatesFollow)
{
    ProbeTts french(QStringLiteral("fra"), QStringLiteral("fr"), 16000, 120, 30, nullptr, &layer);
    ProbeTts english(QStringLiteral("eng"), QStringLiteral("en"), 22050, -1, -1, nullptr, &layer);
    french.connectToAudioLayer();
    EXPECT_EQ(espeaktts::m_curr_voice, QStringLiteral("fr"));
    EXPECT_EQ(layer->getSampleRate(), 16000);
    EXPECT_EQ(layer, TtsAudioLayer::m_pTtsAudioLayer.load());
    EXPECT_EQ(french.getVolume(), 120);
    // The same voice again: no re-selection, so a pitch set since stays.
    french.setPitch(80);
    french.disconnectFromAudioLayer();
    french.connectToAudioLayer();
    EXPECT_EQ(french.getPitch(), 80);
    // Another voice recreates the layer at its rate; a negative pitch leaves the engine's.
    english.connectToAudioLayer();
    EXPECT_EQ(espeaktts::m_curr_voice, QStringLiteral("en"));
    EXPECT_EQ(layer->getSampleRate(), 22050);
    EXPECT_EQ(english.getPitch(), 80);
    french.connectToAudioLayer();
    EXPECT_EQ(layer->getSampleRate(), 16000);
    // Marks follow the layer's rate.
    synthesise(french, QStringLiteral("Bonjour tout le monde."));
    const QVector<VE_MARKINFO> marks = french.marks();
    ASSERT_GE(marks.size(), 2);
    EXPECT_EQ(marks[0].cntDestPos, 0u);
    EXPECT_LT(marks.last().cntDestPos, 16000u * 3);
    struct Param
    {
        void (espeaktts::*set)(int);
        int (espeaktts::*get)();
        int value;
    };
    for (const Param& p : {Param{&espeaktts::setSpeechRate, &espeaktts::getSpeechRate, 230},
                           Param{&espeaktts::setVolume, &espeaktts::getVolume, 60},
                           Param{&espeaktts::setPitch, &espeaktts::getPitch, 20}}) {
        (french.*p.set)(p.value);
        EXPECT_EQ((french.*p.get)(), p.value);
    }
    french.setSpeechRate(175);
    tts->connectToAudioLayer();
}

TEST_F(EspeakTest, ReplacingTheLayerWithAStartPendingIsSafe)
{
    // The start request of this utterance is still queued when the layer is
    // replaced; the old layer's backend runs the event loop while it closes.
    tts->say(QStringLiteral("Pending start."), 0);
    while (!tts->isFinished())
        QThread::msleep(1);
    layer = TtsAudioLayer::Reset(-1);
    ASSERT_NE(layer, nullptr);
    QCoreApplication::processEvents();
    tts->connectToAudioLayer();
    EXPECT_EQ(layer->buffer()->unread(), 0) << "nothing reached the new layer";
    tts->say(QStringLiteral("And on."), 0);
    EXPECT_TRUE(waitFor([&] { return tts->isFinished() && layer->buffer()->bytesAvailable() > 0; }, 5000) ||
                spy->finished > 0);
    tts->stop();
}

TEST_F(EspeakTest, FasterRateGivesShorterAudio)
{
    tts->setSpeechRate(175);
    const int normal = synthesise(*tts, QStringLiteral("The reading machine speaks every word.")).size();
    tts->setSpeechRate(350);
    const int fast = synthesise(*tts, QStringLiteral("The reading machine speaks every word.")).size();
    tts->setSpeechRate(175);
    EXPECT_LT(fast, normal * 3 / 4);
}

TEST_F(EspeakTest, ConversionWritesAnMp3AndReportsIt)
{
    QTemporaryDir dir;
    const QString text = QStringLiteral("This page is saved as audio for later listening.");
    const QByteArray pcm = synthesise(*tts, text);
    ASSERT_GT(pcm.size(), 22050);
    QStringList done;
    QObject::connect(tts.get(), &espeaktts::savingAudioDone, &owner, [&](const QString& f) { done << f; });
    const QString file = dir.filePath(QStringLiteral("page 1.mp3"));
    tts->convertTextToAudio(text, file);
    ASSERT_TRUE(waitFor([&] { return !done.isEmpty(); }, 30000));
    EXPECT_EQ(done, QStringList{file});
    EXPECT_FALSE(tts->outputToFile());
    EXPECT_FALSE(layer->m_bToFile);
    EXPECT_EQ(spy->started, 0);
    int rate = 0;
    const QByteArray decoded = decodeMp3(file, &rate);
    ASSERT_EQ(rate, 22050);
    EXPECT_NEAR(decoded.size() / 2, pcm.size() / 2, 22050 / 5);
    EXPECT_GT(peak(decoded), 3000);
    // A conversion stopped half-way writes nothing and plays again afterwards.
    const QString stopped = dir.filePath(QStringLiteral("stopped.mp3"));
    tts->convertTextToAudio(QString(40000, QChar('a')).replace(QStringLiteral("aaaa"), QStringLiteral("word ")),
                            stopped);
    EXPECT_TRUE(tts->outputToFile());
    tts->stop();
    EXPECT_FALSE(tts->outputToFile());
    EXPECT_FALSE(layer->m_bToFile);
    waitFor([] { return false; }, 200);
    EXPECT_FALSE(QFile::exists(stopped));
    EXPECT_EQ(done.size(), 1);
}

TEST_F(EspeakTest, SpeaksIntoTheSinkWithTheHeardWordHighlighted)
{
    if (!soundServerRunning())
        GTEST_SKIP() << "no sound server";
    const QString text = QStringLiteral("Hello, this reading machine speaks every single word aloud.");
    const QByteArray pcm = synthesise(*tts, text);
    const PcmSpan expected = nonSilentSpan(pcm, 22050);
    SinkRecorder rec;
    ASSERT_TRUE(rec.start());
    tts->say(text, 0);
    ASSERT_TRUE(waitFor([&] { return spy->finished == 1; }, 20000));
    waitFor([] { return false; }, 300);
    const QByteArray heard = rec.stop();
    EXPECT_EQ(spy->started, 1);
    const PcmSpan got = nonSilentSpan(heard, 22050);
    EXPECT_GT(peak(heard), 3000);
    EXPECT_NEAR(got.spanMs(), expected.spanMs(), expected.spanMs() * 0.15 + 100)
        << "heard " << got.spanMs() << " ms of " << expected.spanMs();
    // Every highlight is a word of the text, moving forwards, starting with the first.
    ASSERT_GE(spy->words.size(), 4u);
    EXPECT_EQ(spy->words[0], std::make_pair(0, 5));
    const QStringList words = text.split(QRegularExpression(QStringLiteral("[ ,.]+")), Qt::SkipEmptyParts);
    for (size_t i = 0; i < spy->words.size(); ++i) {
        EXPECT_TRUE(words.contains(text.mid(spy->words[i].first, spy->words[i].second)))
            << text.mid(spy->words[i].first, spy->words[i].second).toStdString();
        if (i > 0) {
            EXPECT_GT(spy->words[i].first, spy->words[i - 1].first);
        }
    }
    EXPECT_EQ(text.mid(spy->words.back().first, spy->words.back().second), QStringLiteral("aloud"));
    EXPECT_TRUE(tts->isStoppedSpeaking());
}

TEST_F(EspeakTest, BadInputNeverHangs)
{
    if (!soundServerRunning())
        GTEST_SKIP() << "no sound server";
    // Empty text still ends with sayFinished: the reading flow goes on.
    tts->say(QString(), 0);
    EXPECT_TRUE(waitFor([&] { return spy->finished == 1; }, 10000));

    // NUL and lone surrogates neither cut the text short nor crash.
    QString odd = QStringLiteral("first");
    odd += QChar(0);
    odd += QStringLiteral(" second ");
    odd += QChar(0xDC01);
    odd += QStringLiteral(" third");
    synthesise(*tts, odd);
    EXPECT_EQ(markedWords(odd), (QStringList{"first", "second", "third"}));

    // Twice in a row fast: only the second is heard, with one sayFinished.
    spy->finished = 0;
    spy->words.clear();
    tts->say(QStringLiteral("This first sentence is replaced at once."), 0);
    tts->say(QStringLiteral("Second one."), 0);
    ASSERT_TRUE(waitFor([&] { return spy->finished == 1; }, 10000));
    waitFor([] { return false; }, 300);
    EXPECT_EQ(spy->finished, 1);
    EXPECT_EQ(markedWords(QStringLiteral("Second one.")), (QStringList{"Second", "one"}));

    // 1 MB of text: the ring overflows (its excess dropped); stop still ends it at once.
    QString big;
    big.reserve(1 << 20);
    while (big.size() < (1 << 20))
        big += QStringLiteral("Lorem ipsum dolor sit amet, ünïcödé 42. ");
    spy->finished = 0;
    tts->say(big, 0);
    ASSERT_TRUE(waitFor([&] { return spy->started >= 1 && tts->isSpeaking(); }, 20000));
    ASSERT_TRUE(waitFor([&] { return layer->buffer()->unread() > 1000000; }, 20000));
    tts->stop();
    EXPECT_TRUE(tts->isFinished());
    EXPECT_TRUE(tts->isStoppedSpeaking());
    waitFor([] { return false; }, 200);
    EXPECT_EQ(spy->finished, 0);

    // And the engine still speaks afterwards.
    tts->say(QStringLiteral("Still here."), 0);
    EXPECT_TRUE(waitFor([&] { return spy->finished == 1; }, 10000));
}

} // namespace
