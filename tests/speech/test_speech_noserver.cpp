// Without any sound server the device must still go on: every utterance ends
// with sayFinished (the reading flow would otherwise wait in silence), nothing
// hangs or crashes.
#include "espeaktts.h"
#include "speechtestkit.h"
#include "testsupport.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <cstdlib>
#include <gtest/gtest.h>

using namespace nelvo::test;

namespace {

// Before anything touches the audio backend: a server address that cannot answer.
const bool kNoServer = [] {
    static QTemporaryDir runtime;
    setenv("PULSE_SERVER", "unix:/nonexistent/nelvo-no-pulse", 1);
    setenv("XDG_RUNTIME_DIR", runtime.path().toUtf8().constData(), 1);
    return true;
}();

class NoServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(kNoServer);
        layer = TtsAudioLayer::instance(&owner, 22050);
        ASSERT_NE(layer, nullptr);
        // The asked format stands: files and word marks depend on its rate.
        ASSERT_EQ(layer->getSampleRate(), 22050);
    }
    void TearDown() override { delete TtsAudioLayer::m_pTtsAudioLayer.load(); }
    QObject owner;
    TtsAudioLayer* layer = nullptr;
};

TEST_F(NoServerTest, EveryUtteranceStillEndsWithSayFinished)
{
    ToneTts tts(nullptr, &layer);
    tts.connectToAudioLayer();
    TtsSpy spy(&tts);
    tts.log = &spy.events;
    tts.say(QStringLiteral("one two"), 0);
    ASSERT_TRUE(waitFor([&] { return spy.finished == 1; }, 10000)) << spy.events.join(',').toStdString();
    EXPECT_FALSE(tts.isSpeaking());
    // Queued texts follow, each with its own end.
    tts.sayAfter(QStringLiteral("three"));
    tts.sayAfter(QStringLiteral("four"));
    ASSERT_TRUE(waitFor([&] { return spy.finished == 3; }, 15000)) << spy.events.join(',').toStdString();
    EXPECT_EQ(tts.said, (QStringList{"one two", "three", "four"}));
    // Pause and resume of a dead output change nothing.
    tts.pause();
    tts.resume();
    EXPECT_FALSE(tts.isPaused());
    // A stop ends an utterance without sayFinished, even here.
    tts.say(QStringLiteral("five six"), 5000);
    tts.stop();
    waitFor([] { return false; }, 300);
    EXPECT_EQ(spy.finished, 3);
}

TEST_F(NoServerTest, EspeakStillEndsAndConverts)
{
    espeaktts tts(QStringLiteral("eng"), QStringLiteral("en"), 22050, -1, -1, nullptr, &layer);
    tts.connectToAudioLayer();
    TtsSpy spy(&tts);
    tts.say(QStringLiteral("Nobody hears this sentence."), 0);
    ASSERT_TRUE(waitFor([&] { return spy.finished == 1; }, 10000));
    tts.say(QString(), 0);
    ASSERT_TRUE(waitFor([&] { return spy.finished == 2; }, 10000));
    // Book conversion needs no sound server.
    QTemporaryDir dir;
    QStringList done;
    QObject::connect(&tts, &espeaktts::savingAudioDone, &owner, [&](const QString& f) { done << f; });
    tts.convertTextToAudio(QStringLiteral("Saved without sound."), dir.filePath(QStringLiteral("p.mp3")));
    ASSERT_TRUE(waitFor([&] { return done.size() == 1; }, 10000));
    int rate = 0;
    const QByteArray decoded = decodeMp3(done[0], &rate);
    EXPECT_EQ(rate, 22050);
    EXPECT_GT(decoded.size(), 22050);
    // Word marks count samples at that rate.
    const QVector<VE_MARKINFO> marks = tts.marks();
    ASSERT_GE(marks.size(), 2);
    EXPECT_GT(marks.last().cntDestPos, 0u);
    EXPECT_LT(marks.last().cntDestPos, quint32(decoded.size() / 2));
}

} // namespace
