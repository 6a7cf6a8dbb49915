// The audio layer and the engine base against a real sound server (a
// PulseAudio null sink), with a tone engine whose marks are known.
#include "speechtestkit.h"
#include "testsupport.h"

#include <QFile>
#include <QPointer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace nelvo::test;

namespace {

// Each test gets a fresh layer at 22050 Hz owned by `owner`. TearDown deletes it, so the next
// test's `instance` call is a first creation again.
class LayerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // On a first creation a real parent is required; the NoParentOnFirstCreationGivesNoLayer
        // test shows a null owner yields no layer.
        layer = TtsAudioLayer::instance(&owner, 22050);
        ASSERT_NE(layer, nullptr);
    }
    void TearDown() override
    {
        // An empty query drops any lambda a test installed. Without this, a lambda capturing that
        // test's locals would outlive them.
        TtsAudioLayer::setBtDeviceQuery({});
        // Deleting through the atomic pointer is enough to reset the singleton: the next line
        // expects the destructor itself to set the pointer back to null.
        delete TtsAudioLayer::m_pTtsAudioLayer.load();
        EXPECT_EQ(TtsAudioLayer::m_pTtsAudioLayer.load(), nullptr);
    }
    QObject owner;
    TtsAudioLayer* layer = nullptr;
};

TEST_F(LayerTest, InstanceIsReplacedOnlyForAnotherRate)
{
    // The same rate hands back the existing layer, whether or not an owner is passed again.
    EXPECT_EQ(TtsAudioLayer::instance(&owner, 22050), layer);
    EXPECT_EQ(TtsAudioLayer::instance(nullptr, 22050), layer);
    // QPointer turns null when its object is deleted. A different rate must therefore destroy the
    // old layer and build a new one, which keeps the first owner.
    QPointer<QObject> old(layer);
    TtsAudioLayer* other = TtsAudioLayer::instance(&owner, 16000);
    EXPECT_TRUE(old.isNull());
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->getSampleRate(), 16000);
    EXPECT_EQ(other->parent(), &owner);
    QPointer<QObject> before(other);
    // Reset(-1) rebuilds at the current rate (16000 here), keeps the owner and republishes the new
    // object in the singleton pointer. A positive rate rebuilds at that rate instead.
    TtsAudioLayer* reset = TtsAudioLayer::Reset(-1);
    EXPECT_TRUE(before.isNull());
    EXPECT_EQ(reset->getSampleRate(), 16000);
    EXPECT_EQ(reset->parent(), &owner);
    EXPECT_EQ(TtsAudioLayer::m_pTtsAudioLayer.load(), reset);
    EXPECT_EQ(TtsAudioLayer::Reset(11025)->getSampleRate(), 11025);
    // Its settings: 16 KiB output buffer, 50 ms ticks, mono 16-bit.
    TtsAudioLayer* l = TtsAudioLayer::m_pTtsAudioLayer.load();
    EXPECT_EQ(l->notifyInterval(), 50);
    EXPECT_EQ(l->format().channelCount(), 1);
    EXPECT_EQ(l->format().sampleSize(), 16);
    EXPECT_EQ(l->buffer()->capacity(), CircularBuffer::kCapacity);
}

TEST_F(LayerTest, NoParentOnFirstCreationGivesNoLayer)
{
    // After this delete, both calls find no layer. With a null owner nothing is created and Reset
    // has nothing to rebuild. Only the call with `owner` creates one, which TearDown then removes.
    delete TtsAudioLayer::m_pTtsAudioLayer.load();
    EXPECT_EQ(TtsAudioLayer::instance(nullptr, 22050), nullptr);
    EXPECT_EQ(TtsAudioLayer::Reset(-1), nullptr);
    EXPECT_NE(TtsAudioLayer::instance(&owner, 22050), nullptr);
}

TEST_F(LayerTest, RefusedRateFallsBackToTheNearestFormat)
{
    if (!soundServerRunning())
        GTEST_SKIP() << "no sound server";
    // 400000 Hz is refused by the server, so the layer settles on a rate the device accepts. The
    // test only demands a positive rate different from the one asked.
    TtsAudioLayer* l = TtsAudioLayer::instance(&owner, 400000);
    ASSERT_NE(l, nullptr);
    EXPECT_NE(l->getSampleRate(), 400000);
    EXPECT_GT(l->getSampleRate(), 0);
    // And it plays.
    const QByteArray tone = sine(l->getSampleRate(), 200);
    l->appendSample(tone.constData(), unsigned(tone.size()));
    l->startTimer(0);
    EXPECT_TRUE(waitFor([&] { return l->state() == QAudio::IdleState; }, 5000));
}

TEST_F(LayerTest, AppendsGoToTheRingOrTheFileBuffer)
{
    const QByteArray tone = sine(22050, 10);
    // Null data or a zero length is ignored, so the ring stays empty.
    layer->appendSample(nullptr, 10);
    layer->appendSample(tone.constData(), 0);
    EXPECT_EQ(layer->buffer()->unread(), 0);
    layer->appendSample(tone.constData(), unsigned(tone.size()));
    EXPECT_EQ(layer->buffer()->unread(), tone.size());
    layer->clear();
    EXPECT_EQ(layer->buffer()->unread(), 0);

    // In file mode samples pile up in fileData in call order, so a 4-byte partial append is simply
    // concatenated and the ring gets nothing.
    layer->m_bToFile = true;
    layer->appendSample(tone.constData(), unsigned(tone.size()));
    layer->appendSample(tone.constData(), 4);
    EXPECT_EQ(layer->buffer()->unread(), 0);
    EXPECT_EQ(layer->fileData(), tone + tone.left(4));
    // File mode never plays.
    layer->startTimer(0);
    EXPECT_FALSE(layer->isTimerActive());
    // clear empties the file buffer just as it empties the ring.
    layer->clear();
    EXPECT_TRUE(layer->fileData().isEmpty());
}

TEST_F(LayerTest, BluetoothRouteWithoutDevicePlaysNothing)
{
    bool connected = false;
    // The query reads `connected` by reference, so flipping it later changes the answer without
    // installing a new query.
    TtsAudioLayer::setBtDeviceQuery([&] { return connected; });
    layer->m_bLocalOutput = false;
    const QByteArray tone = sine(22050, 300);
    layer->appendSample(tone.constData(), unsigned(tone.size()));
    layer->startTimer(0);
    // With no Bluetooth device the timer gives up on its own. The extra 200 ms catches any late
    // start; the output must stay Stopped with every byte still unread in the ring.
    EXPECT_TRUE(waitFor([&] { return !layer->isTimerActive(); }, 2000));
    waitFor([] { return false; }, 200);
    EXPECT_EQ(layer->state(), QAudio::StoppedState);
    EXPECT_EQ(layer->buffer()->unread(), tone.size());
    if (!soundServerRunning())
        return;
    // The same unread samples play out once a device is reported, leaving the ring empty.
    connected = true;
    layer->startTimer(0);
    EXPECT_TRUE(waitFor([&] { return layer->state() == QAudio::IdleState; }, 5000));
    EXPECT_EQ(layer->buffer()->unread(), 0);
}

TEST_F(LayerTest, ALateStartRequestDoesNotRestartPlayback)
{
    if (!soundServerRunning())
        GTEST_SKIP() << "no sound server";
    const QByteArray tone = sine(22050, 1500);
    layer->appendSample(tone.constData(), unsigned(tone.size()));
    layer->startTimer(0);
    // Well past what a freshly opened output takes in at once.
    ASSERT_TRUE(waitFor([&] { return layer->processedUSecs() > 900000; }, 5000));
    const qint64 before = layer->processedUSecs();
    // A second start request during playback must not reopen the output. A reopened output would
    // count processedUSecs from zero again, dropping below `before`.
    layer->startTimer(0);
    waitFor([] { return false; }, 100);
    EXPECT_GE(layer->processedUSecs(), before) << "the output was opened anew";
    EXPECT_NE(layer->state(), QAudio::StoppedState);
    layer->stop();
}

TEST_F(LayerTest, WaveFileHoldsHeaderAndSamples)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("page.wav"));
    // With an empty file buffer the WAV writer fails without creating the file.
    EXPECT_FALSE(layer->writeToWave(path.toUtf8().constData())) << "empty buffer";
    EXPECT_FALSE(QFile::exists(path));
    layer->m_bToFile = true;
    // The odd trailing byte makes the length odd. The header's data size counts it, and the bytes
    // after the 44-byte header are the buffer verbatim.
    const QByteArray pcm = sine(22050, 100) + QByteArray(1, '\x01');
    layer->appendSample(pcm.constData(), unsigned(pcm.size()));
    ASSERT_TRUE(layer->writeToWave(path.toUtf8().constData()));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray all = f.readAll();
    EXPECT_EQ(all.left(44), nelvo::audiofile::wavHeader(22050, 16, 1, quint32(pcm.size())));
    EXPECT_EQ(all.mid(44), pcm);
    // The writer leaves the buffer and the mode to the engine base.
    EXPECT_TRUE(layer->m_bToFile);
    EXPECT_EQ(layer->fileData(), pcm);
    // A path inside a missing directory makes both writers fail.
    EXPECT_FALSE(layer->writeToWave(dir.filePath(QStringLiteral("no/such/dir.wav")).toUtf8().constData()));
    EXPECT_FALSE(layer->writeToMp3(dir.filePath(QStringLiteral("no/such/dir.mp3")).toUtf8().constData()));
}

TEST_F(LayerTest, Mp3DecodesToTheSameDuration)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("page.mp3"));
    struct Case
    {
        int rate;
        int ms;
    };
    for (const Case& c : {Case{22050, 2000}, Case{16000, 700}}) {
        // A new rate replaces the layer, so each case writes from a layer at its own rate.
        // TearDown deletes whichever layer is current.
        layer = TtsAudioLayer::instance(&owner, c.rate);
        layer->m_bToFile = true;
        const QByteArray pcm = sine(c.rate, c.ms);
        layer->appendSample(pcm.constData(), unsigned(pcm.size()));
        ASSERT_TRUE(layer->writeToMp3(path.toUtf8().constData()));
        int rate = 0;
        const QByteArray decoded = decodeMp3(path, &rate);
        ASSERT_FALSE(decoded.isEmpty()) << "mpg123 could not decode";
        EXPECT_EQ(rate, c.rate);
        // Mono 16-bit is two bytes per sample. For example, 2000 ms at 22050 Hz decodes to 88200
        // bytes, and 1000 × 88200 / 2 / 22050 = 2000 ms.
        const double ms = 1000.0 * decoded.size() / 2 / rate;
        // LAME adds at most a frame or two of delay and padding.
        EXPECT_NEAR(ms, c.ms, 150) << c.rate;
        // The peak shows the tone survived encoding. The non-silent span, measured above amplitude
        // 2000, ignores the encoder's silent padding, so it must match within a tighter 100 ms.
        EXPECT_GT(peak(decoded), 4000);
        const PcmSpan span = nonSilentSpan(decoded, rate, 2000);
        EXPECT_NEAR(span.spanMs(), c.ms, 100);
    }
}

// ---------------------------------------------------------------- engine base

class BaseTest : public LayerTest
{
protected:
    void SetUp() override
    {
        LayerTest::SetUp();
        ptr = layer;
        // The engine receives the address of `ptr`, not the layer, and reaches the layer through
        // that field. `log` points at the spy's list, so the engine's own "say:" entries
        // interleave with the spy's "started" and "finished".
        tts = std::make_unique<ToneTts>(nullptr, &ptr);
        tts->connectToAudioLayer();
        spy = std::make_unique<TtsSpy>(tts.get());
        tts->log = &spy->events;
    }
    void TearDown() override
    {
        // The engine goes first, while the layer it is connected to still exists.
        tts.reset();
        LayerTest::TearDown();
    }
    TtsAudioLayer* ptr = nullptr;
    std::unique_ptr<ToneTts> tts;
    std::unique_ptr<TtsSpy> spy;
};

TEST_F(BaseTest, OneNotificationPerTickForTheNewestPassedMark)
{
    // A tick reports at most one word: the newest mark whose time is at or before the tick. At 350
    // the marks at 100, 200 and 300 have passed, and only the third is sent.
    tts->setMarks({100, 200, 300, 400, 5000});
    tts->tick(50);
    EXPECT_TRUE(spy->words.empty()) << "before the first mark";
    tts->tick(350);
    ASSERT_EQ(spy->words.size(), 1u);
    EXPECT_EQ(spy->words[0], std::make_pair(4, 1)) << "third mark";
    // Ticks at or before an already reported mark send nothing.
    tts->tick(350);
    tts->tick(399);
    EXPECT_EQ(spy->words.size(), 1u) << "never twice";
    // 400 reports the fourth mark. 100000 then jumps straight to the fifth mark at 5000 in one
    // notification.
    tts->tick(400);
    tts->tick(100000);
    ASSERT_EQ(spy->words.size(), 3u);
    EXPECT_EQ(spy->words[2], std::make_pair(8, 1));
    // A new utterance counts from its first mark again.
    tts->say(QStringLiteral("again"), 1000);
    tts->stop();
    tts->setMarks({0, 10});
    tts->tick(0);
    ASSERT_EQ(spy->words.size(), 4u);
    EXPECT_EQ(spy->words[3], std::make_pair(0, 1));
}

TEST_F(BaseTest, ReportedPositionsSkipEscapeSequences)
{
    const QString esc(QChar(0x1B));
    const QString text =
        QStringLiteral("Call ") + esc + QStringLiteral("\\tn=spell\\12345") + esc + QStringLiteral("\\tn=normal\\ now");
    tts->say(text, 60000); // never plays in this test
    // Synthesis runs asynchronously, so the test waits for all three marks before ticking past
    // every one of them.
    ASSERT_TRUE(waitFor([&] { return tts->markCount() == 3; }, 5000));
    tts->tick(1000000);
    ASSERT_EQ(spy->words.size(), 1u);
    // The tone engine marks "now" at its engine offset 33: it is at 11 without escapes.
    EXPECT_EQ(spy->words[0], std::make_pair(11, 3));
    tts->stop();
}

TEST_F(BaseTest, SayAfterQueuesBehindPlaybackInCallOrder)
{
    if (!soundServerRunning())
        GTEST_SKIP() << "no sound server";
    // The controller's slots ask the engine for its state from inside these signals.
    QStringList seen;
    // `owner` is the context object. The lambdas ask for the engine's state inside the signals, so
    // the state must already read speaking at sayStarted and stopped at sayFinished.
    QObject::connect(tts.get(), &NelvoTts::sayStarted, &owner,
                     [&] { seen << (tts->isSpeaking() ? "speaking" : "not speaking"); });
    QObject::connect(tts.get(), &NelvoTts::sayFinished, &owner,
                     [&] { seen << (tts->isStoppedSpeaking() ? "stopped" : "not stopped"); });
    // Nothing plays and the queue is empty: spoken at once.
    tts->sayAfter(QStringLiteral("one two"));
    EXPECT_EQ(tts->said, QStringList{QStringLiteral("one two")});
    // Waiting until speaking makes the next two sayAfter calls queue instead of speaking at once.
    ASSERT_TRUE(waitFor([&] { return tts->isSpeaking(); }, 5000));
    tts->sayAfter(QStringLiteral("three"));
    tts->sayAfter(QStringLiteral("four five"));
    EXPECT_EQ(tts->queuedCount(), 2);
    ASSERT_TRUE(waitFor([&] { return spy->finished == 3; }, 10000)) << spy->events.join(",").toStdString();
    // The extra wait lets any stray late event show up in the comparison below.
    waitFor([] { return false; }, 200);
    EXPECT_EQ(spy->events, (QStringList{"say:one two", "started", "finished", "say:three", "started", "finished",
                                        "say:four five", "started", "finished"}));
    EXPECT_EQ(tts->queuedCount(), 0);
    EXPECT_TRUE(tts->isStoppedSpeaking());
    EXPECT_EQ(seen, (QStringList{"speaking", "stopped", "speaking", "stopped", "speaking", "stopped"}));
    // Word marks reached the highlight for each utterance.
    EXPECT_GE(spy->words.size(), 3u);
}

TEST_F(BaseTest, SayAfterDuringThePreBufferQueuesToo)
{
    // Before this utterance starts playing, a sayAfter still queues rather than speaking, so
    // `said` holds only "first".
    tts->say(QStringLiteral("first"), 60000);
    tts->sayAfter(QStringLiteral("second"));
    EXPECT_EQ(tts->said, QStringList{QStringLiteral("first")});
    EXPECT_EQ(tts->queuedCount(), 1);
    tts->stop();
}

TEST_F(BaseTest, PauseHoldsPlaybackAndResumeFinishes)
{
    if (!soundServerRunning())
        GTEST_SKIP() << "no sound server";
    // Eight words at kWordMs each. The check after resume expects that many microseconds
    // processed, minus 50 ms of slack.
    tts->say(QStringLiteral("a b c d e f g h"), 0); // 1.2 s
    ASSERT_TRUE(waitFor([&] { return spy->started == 1; }, 5000));
    waitFor([] { return false; }, 200);
    tts->pause();
    EXPECT_TRUE(tts->isPaused());
    EXPECT_FALSE(tts->isSpeaking());
    // While paused, the output's processed time must not advance over 400 ms, and no finish may
    // arrive.
    const qint64 at = ptr->processedUSecs();
    waitFor([] { return false; }, 400);
    EXPECT_EQ(ptr->processedUSecs(), at);
    EXPECT_EQ(spy->finished, 0);
    tts->resume();
    EXPECT_TRUE(waitFor([&] { return tts->isSpeaking(); }, 2000));
    ASSERT_TRUE(waitFor([&] { return spy->finished == 1; }, 5000));
    EXPECT_GE(ptr->processedUSecs(), 8 * ToneTts::kWordMs * 1000 - 50000);
    // Words were reported in order, positions never going back.
    for (size_t i = 1; i < spy->words.size(); ++i)
        EXPECT_GT(spy->words[i].first, spy->words[i - 1].first);
}

TEST_F(BaseTest, AnOutputThatNeverGoesIdleStillEnds)
{
    if (!soundServerRunning())
        GTEST_SKIP() << "no sound server";
    // Playback starts on an empty ring after a second without samples; the
    // server then waits for more than this short word before it plays, and
    // the output would stay Active for ever.
    tts->lateAudioMs = 1300;
    tts->say(QStringLiteral("short"), 0);
    ASSERT_TRUE(waitFor([&] { return spy->started == 1; }, 5000));
    // The fixture only waits for the finish. Despite the output staying Active, sayFinished must
    // still come within 10 s.
    EXPECT_TRUE(waitFor([&] { return spy->finished == 1; }, 10000));
    EXPECT_TRUE(tts->isStoppedSpeaking());
}

TEST_F(BaseTest, IdleEndsTheUtteranceOnlyOnceAllIsSynthesisedAndPulled)
{
    tts->lateAudioMs = 300;
    tts->say(QStringLiteral("one two three"), 60000); // played by hand below
    // Idle arriving while synthesis is still running must not end the utterance.
    emit ptr->stateChanged(QAudio::IdleState);
    EXPECT_EQ(spy->finished, 0) << "synthesis still running";
    ASSERT_TRUE(waitFor([&] { return tts->markCount() == 3; }, 5000));
    waitFor([] { return false; }, 50);
    // A server underrun while the ring still holds samples is no end.
    emit ptr->stateChanged(QAudio::IdleState);
    EXPECT_EQ(spy->finished, 0);
    // After clear, one odd byte is left in the ring. That is less than a 16-bit sample, so the
    // ring counts as empty, and this Idle ends the utterance once and stops the timer.
    ptr->clear();
    // A stray odd byte is no sample: it never holds the end back.
    ptr->appendSample("x", 1);
    emit ptr->stateChanged(QAudio::IdleState);
    EXPECT_EQ(spy->finished, 1);
    EXPECT_FALSE(ptr->isTimerActive());
}

TEST_F(BaseTest, StopEndsWithoutSayFinished)
{
    if (!soundServerRunning())
        GTEST_SKIP() << "no sound server";
    tts->say(QStringLiteral("a b c d e f"), 0);
    ASSERT_TRUE(waitFor([&] { return tts->isSpeaking(); }, 5000));
    // Stop takes effect at once, and no sayFinished follows even after 300 ms.
    tts->stop();
    EXPECT_TRUE(tts->isStoppedSpeaking());
    waitFor([] { return false; }, 300);
    EXPECT_EQ(spy->finished, 0);
}

TEST_F(BaseTest, FileConversionEndsInPlaybackModeWhateverTheWriterSays)
{
    QTemporaryDir dir;
    // The failing path comes first. Whatever the writer returns, the next round must start in
    // playback mode with an empty file buffer.
    for (bool good : {false, true}) {
        const QString file = dir.filePath(good ? QStringLiteral("ok.mp3") : QStringLiteral("missing/x.mp3"));
        // Conversion switches both the engine and the layer to file mode and records the file
        // name. Synthesis fills fileData while the playback timer never starts.
        tts->convertTextToAudio(QStringLiteral("one two three"), file);
        EXPECT_TRUE(tts->outputToFile());
        EXPECT_EQ(tts->getAudioOutFileName(), file);
        EXPECT_TRUE(ptr->m_bToFile);
        ASSERT_TRUE(waitFor([&] { return tts->markCount() == 3 && ptr->fileData().size() > 0; }, 5000));
        waitFor([] { return false; }, 100);
        EXPECT_FALSE(ptr->isTimerActive());
        // The engine's writer returns whether the file could be written, then always leaves file
        // mode and empties the buffer. The layer's own writer, in the earlier WAV test, keeps
        // both.
        EXPECT_EQ(tts->writeToMp3(file.toUtf8().constData()), good);
        EXPECT_FALSE(tts->outputToFile());
        EXPECT_FALSE(ptr->m_bToFile);
        EXPECT_TRUE(ptr->fileData().isEmpty());
        EXPECT_EQ(QFile::exists(file), good);
    }
    // Conversion never emits sayStarted.
    EXPECT_EQ(spy->started, 0);
}

TEST_F(BaseTest, ConnectionFollowsTheLayer)
{
    // Once disconnected, the layer's notify no longer reaches the engine, so the mark at 0 is not
    // reported.
    tts->disconnectFromAudioLayer();
    tts->setMarks({0});
    emit ptr->notify();
    EXPECT_TRUE(spy->words.empty());
    tts->connectToAudioLayer();
    tts->connectToAudioLayer(); // twice: still one connection
    // One state change gives exactly one sayStarted, so the second connect call added no duplicate
    // connection.
    emit ptr->stateChanged(QAudio::ActiveState);
    EXPECT_EQ(spy->started, 1);
}

} // namespace
