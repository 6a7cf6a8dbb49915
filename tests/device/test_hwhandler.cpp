// The device handler's loops against the simulated board, a pty keypad, a
// socket-pair Bluetooth keypad and a scripted camera.
#include "hwhandler.h"
#include "rfcomm.h"
#include "simulatedboard.h"
#include "simulateddevice.h"
#include "simulatedkeypad.h"
#include "testsupport.h"

#include <QCoreApplication>
#include <QThreadPool>
#include <atomic>
#include <deque>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <opencv2/imgcodecs.hpp>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using nelvo::device::SimulatedBoard;
using nelvo::device::SimulatedUsbKeypad;
using nelvo::test::waitFor;

namespace {

// Plays back a list of frame results, then reports "arm closed".
class ScriptedCamera : public nelvo::device::CameraPort
{
public:
    // State shared between the test and every camera the factory makes, so scripts, snapshots and
    // counters hold whichever camera instance the handler creates.
    struct Shared
    {
        std::mutex mutex;
        std::deque<int> script;
        std::atomic<bool> armOpen{false};
        std::atomic<int> ledOnCount{0};
        std::atomic<bool> initialised{false};
        cv::Mat fullRes;
    };
    explicit ScriptedCamera(std::shared_ptr<Shared> s) : m_s(std::move(s)) {}
    int initCamera() override
    {
        m_s->initialised = true;
        return 0;
    }
    // Hands out the scripted results in order under the mutex, then -1 once the script is used up.
    int AcquireFrameStep() override
    {
        std::lock_guard<std::mutex> lock(m_s->mutex);
        if (m_s->script.empty())
            return -1;
        const int r = m_s->script.front();
        m_s->script.pop_front();
        return r;
    }
    cv::Mat GetPreviewImg() override { return cv::Mat(4, 4, CV_8UC1, cv::Scalar(9)); }
    cv::Mat GetImageForOcr() override { return cv::Mat(8, 8, CV_8UC1, cv::Scalar(3)); }
    std::string getQrCode() override { return "LANG=en"; }
    // Returns the snapshot the test set; once it is released, saveImage fails in MemorySlots.
    cv::Mat GetFullResRawImg(int) override
    {
        std::lock_guard<std::mutex> lock(m_s->mutex);
        return m_s->fullRes;
    }
    void setArmPosition(bool open) override { m_s->armOpen = open; }
    // Only switching the LED on is counted, which is what waitUntilPolling and the arm test look
    // at.
    void setLed(bool on) override
    {
        if (on)
            ++m_s->ledOnCount;
    }

private:
    std::shared_ptr<Shared> m_s;
};

// Everything the handler emits, recorded in the emitting thread.
struct Events
{
    // The vectors are guarded by mutex because the slots run in the handler's threads; the plain
    // counters are atomic instead.
    std::mutex mutex;
    std::vector<std::pair<int, bool>> buttons, keys;
    std::vector<int> gestures, btBattery, registered;
    std::vector<bool> usbKey, usbKp;
    std::vector<std::pair<int, int>> battery;
    std::vector<QString> errors, qr;
    std::vector<std::pair<cv::Mat, bool>> images;
    std::atomic<int> previews{0}, ready{0}, notFound{0}, shutdowns{0};

    // count and copy read under the lock, so a test thread never sees a vector in the middle of an
    // append.
    template <class T> size_t count(const std::vector<T>& v)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return v.size();
    }
    template <class T> std::vector<T> copy(const std::vector<T>& v)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return v;
    }
};

class HWHandlerTest : public ::testing::Test
{
protected:
    // The simulated board becomes the process bus, and the camera factory hands out ScriptedCamera
    // over the shared state. The connector gives out socket pairs and closes any earlier keypad
    // end, so btPeer always belongs to the newest connection.
    void SetUp() override
    {
        board->install();
        nelvo::device::setCameraFactory([cam = camera] { return std::make_unique<ScriptedCamera>(cam); });
        nelvo::device::setRfcommConnector([this](const std::string&) {
            ++btAttempts;
            int sv[2];
            if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
                return -1;
            std::lock_guard<std::mutex> lock(peerMutex);
            if (btPeer >= 0)
                close(btPeer);
            btPeer = sv[1];
            return sv[0];
        });
    }
    void TearDown() override
    {
        // The handler goes first, so its loops have stopped before the board, camera and connector
        // seams are taken away.
        handler.reset();
        SimulatedBoard::uninstall();
        nelvo::device::setCameraFactory({});
        nelvo::device::setRfcommConnector({});
        if (btPeer >= 0)
            close(btPeer);
    }

    void create()
    {
        handler = std::make_unique<HWHandler>();
        // Short timings keep the USB watch and the Bluetooth start and retry waits inside the
        // tests' time limits.
        HWHandler::Timing t;
        t.usbWatchPeriodMs = 100;
        t.btStartDelayMs = 20;
        t.btRetryMs = 50;
        handler->setTiming(t);
        auto* h = handler.get();
        // Every signal is connected directly, so the lambdas run in whichever handler thread
        // emits; this is why they record through add under ev.mutex.
        auto direct = Qt::DirectConnection;
        QObject::connect(
            h, &HWHandler::onButton, h,
            [this](int b, bool d) {
                add(ev.buttons, {b, d});
            },
            direct);
        QObject::connect(
            h, &HWHandler::onBtButton, h,
            [this](int b, bool d) {
                add(ev.keys, {b, d});
            },
            direct);
        QObject::connect(
            h, &HWHandler::onGesture, h, [this](int g) { add(ev.gestures, g); }, direct);
        QObject::connect(
            h, &HWHandler::onBtBattery, h, [this](int v) { add(ev.btBattery, v); }, direct);
        QObject::connect(
            h, &HWHandler::onBtKpRegistered, h, [this](bool s) { add(ev.registered, int(s)); }, direct);
        QObject::connect(
            h, &HWHandler::usbKeyInsert, h, [this](bool b) { add(ev.usbKey, b); }, direct);
        QObject::connect(
            h, &HWHandler::usbKpConnect, h, [this](bool b) { add(ev.usbKp, b); }, direct);
        QObject::connect(
            h, &HWHandler::batteryLevel, h,
            [this](int l, int r) {
                add(ev.battery, {l, r});
            },
            direct);
        QObject::connect(
            h, &HWHandler::displayError, h, [this](QString e) { add(ev.errors, e); }, direct);
        QObject::connect(
            h, &HWHandler::QrCodeFound, h, [this](QString c) { add(ev.qr, c); }, direct);
        QObject::connect(
            h, &HWHandler::imageReceived, h,
            [this](cv::Mat m, bool s) {
                add(ev.images, {m, s});
            },
            direct);
        QObject::connect(
            h, &HWHandler::previewImgUpdate, h, [this](cv::Mat) { ++ev.previews; }, direct);
        QObject::connect(
            h, &HWHandler::readerReady, h, [this] { ++ev.ready; }, direct);
        QObject::connect(
            h, &HWHandler::targetNotFound, h, [this] { ++ev.notFound; }, direct);
        QObject::connect(
            h, &HWHandler::onShuttingDown, h, [this] { ++ev.shutdowns; }, direct);
    }
    void createAndStart()
    {
        create();
        ASSERT_TRUE(handler->init());
        handler->start();
    }
    // The board loop is past the arm wait.
    void waitUntilPolling()
    {
        // The LED is switched on once the arm wait is over, and two more state polls after that
        // show the poll loop is running.
        ASSERT_TRUE(waitFor([&] { return camera->ledOnCount > 0; }, 3000));
        const int before = board->commandCount(0x40);
        ASSERT_TRUE(waitFor([&] { return board->commandCount(0x40) >= before + 2; }, 3000));
    }
    template <class T> void add(std::vector<T>& v, T value)
    {
        std::lock_guard<std::mutex> lock(ev.mutex);
        v.push_back(value);
    }
    void settle(int ms = 250)
    {
        // A predicate that is never true makes waitFor simply wait the given time.
        waitFor([] { return false; }, ms);
    }

    nelvo::test::TempRoot root;
    nelvo::test::FakeTools tools;
    std::shared_ptr<SimulatedBoard> board = SimulatedBoard::create();
    std::shared_ptr<ScriptedCamera::Shared> camera = std::make_shared<ScriptedCamera::Shared>();
    std::unique_ptr<HWHandler> handler;
    Events ev;
    std::atomic<int> btAttempts{0};
    std::mutex peerMutex;
    int btPeer = -1;
};

TEST_F(HWHandlerTest, InitNeedsAnAnsweringBoard)
{
    create();
    EXPECT_TRUE(handler->init());
    // init sends 0xD0 once to reach the board; with a silent board, init fails.
    EXPECT_EQ(board->commandCount(0xD0), 1);
    board->setResponding(false);
    EXPECT_FALSE(handler->init());
}

TEST_F(HWHandlerTest, KeypadAddressIsKnownRightAfterInit)
{
    create();
    // Before init no address is known. init reads the file, and reloadKpConfig picks up a later
    // hand edit.
    EXPECT_EQ(handler->kpConfig(), "");
    root.writeFile("/home/pi/keypad_config.txt", "40:F5:20:47:01:02");
    handler->init();
    EXPECT_EQ(handler->kpConfig(), "40:F5:20:47:01:02");
    // A hand entry is taken over on request.
    root.writeFile("/home/pi/keypad_config.txt", "40:F5:20:47:0A:0B");
    EXPECT_TRUE(handler->reloadKpConfig());
    EXPECT_EQ(handler->kpConfig(), "40:F5:20:47:0A:0B");
}

TEST_F(HWHandlerTest, SerialNumberAndFirmwareVersion)
{
    board->setSerialNumber(0xABCD);
    board->setFirmwareVersion(9);
    createAndStart();
    // Serial number and firmware stay -1 until the board loop has read them.
    ASSERT_TRUE(waitFor([&] { return handler->m_nSerialNumber != -1; }, 3000));
    EXPECT_EQ(handler->m_nSerialNumber, 0xABCD);
    EXPECT_EQ(handler->m_nFirmwareVersion, 9);
    EXPECT_GE(board->commandCount(0xD0), 4); // init and three at the loop's start
}

TEST_F(HWHandlerTest, TwoButtonsInOnePollGiveOneEventWithBothBits)
{
    createAndStart();
    waitUntilPolling();
    // 0x01 and 0x10 pressed together arrive as one event with 0x11. Later, a press of 0x80 and a
    // release of 0x01 are expected as two separate events, press first.
    board->pressButtons(0x01 | 0x10);
    ASSERT_TRUE(waitFor([&] { return ev.count(ev.buttons) >= 1; }, 2000));
    board->releaseButtons(0x10);
    ASSERT_TRUE(waitFor([&] { return ev.count(ev.buttons) >= 2; }, 2000));
    board->pressButtons(0x80);
    board->releaseButtons(0x01);
    ASSERT_TRUE(waitFor([&] { return ev.count(ev.buttons) >= 4; }, 2000));
    settle(150);
    const std::vector<std::pair<int, bool>> expected{{0x11, true}, {0x10, false}, {0x80, true}, {0x01, false}};
    EXPECT_EQ(ev.copy(ev.buttons), expected);
}

TEST_F(HWHandlerTest, StateIsOnlyAcceptedWhenTheBoardRepeatsIt)
{
    createAndStart();
    waitUntilPolling();
    // Two replies with unequal bytes, 0x25 and 0x24, are not accepted, so no event fires and the
    // state stays at the idle 0x20. The next matching pair 0x24 is taken, and 0x24 against 0x20
    // gives the changed bit 0x04 as a press.
    board->queueReply(0x40, 0x25, 0x24);
    board->queueReply(0x40, 0x25, 0x24);
    settle(300);
    EXPECT_EQ(ev.count(ev.buttons), 0u);
    EXPECT_EQ(handler->buttonState(), 0x20);
    // The next clean poll decides.
    board->queueReply(0x40, 0x24, 0x24);
    ASSERT_TRUE(waitFor([&] { return ev.count(ev.buttons) >= 1; }, 2000));
    EXPECT_EQ(ev.copy(ev.buttons).front(), std::make_pair(0x04, true));
}

TEST_F(HWHandlerTest, ThreeShutdownRequestsDoNotStopFourDo)
{
    createAndStart();
    waitUntilPolling();
    // Three queued 0x40, 0x12 replies must not stop the handler, and the press that follows shows
    // the loop still polls.
    for (int i = 0; i < 3; ++i)
        board->queueReply(0x40, 0x40, 0x12);
    settle(400);
    EXPECT_EQ(ev.shutdowns, 0);
    board->pressButtons(0x02);
    ASSERT_TRUE(waitFor([&] { return ev.count(ev.buttons) >= 1; }, 2000)) << "still polling";

    const int before = board->commandCount(0x40);
    // A lasting shutdown request must give exactly one onShuttingDown, after at least four polls,
    // and no poll after it.
    board->setShutdownRequest(true);
    ASSERT_TRUE(waitFor([&] { return ev.shutdowns == 1; }, 2000));
    settle(100);
    const int polls = board->commandCount(0x40);
    EXPECT_GE(polls - before, 4);
    settle(300);
    EXPECT_EQ(board->commandCount(0x40), polls) << "nothing polled after the shutdown";
    EXPECT_EQ(ev.shutdowns, 1);
}

TEST_F(HWHandlerTest, BatteryLevelZeroIsFull)
{
    // With the arm closed no battery has been read, so the first report is the pair -1, 0. Once
    // the arm opens, a board level of 0 is stored as 255.
    board->setArmOpen(false);
    board->setBatteryLevel(0);
    createAndStart();
    ASSERT_TRUE(waitFor([&] { return ev.count(ev.battery) >= 1; }, 2000));
    EXPECT_EQ(ev.copy(ev.battery).front(), std::make_pair(-1, 0)) << "nothing read yet";
    board->setArmOpen(true);
    ASSERT_TRUE(waitFor([&] { return handler->m_fBatteryLevel > 0; }, 3000));
    EXPECT_EQ(handler->m_fBatteryLevel, 255.0f);
    ASSERT_TRUE(waitFor([&] { return ev.copy(ev.battery).back().first == 255; }, 3000));
}

TEST_F(HWHandlerTest, BatteryLevelIsReadAtTheFirstRoundAndEvery40th)
{
    board->setBatteryLevel(131);
    createAndStart();
    ASSERT_TRUE(waitFor([&] { return handler->m_fBatteryLevel == 131.0f; }, 3000));
    const int polls = board->commandCount(0x40);
    ASSERT_TRUE(waitFor([&] { return board->commandCount(0x40) >= polls + 45; }, 8000));
    const auto cmds = board->commands();
    // Between two battery reads there are 40 state polls.
    std::vector<size_t> at;
    // The board's command log is kept in order; exactly 40 state polls with 0x40 must lie between
    // the first two 0x80 battery reads.
    for (size_t i = 0; i < cmds.size(); ++i)
        if (cmds[i] == 0x80)
            at.push_back(i);
    ASSERT_GE(at.size(), 2u);
    int statePolls = 0;
    for (size_t i = at[0] + 1; i < at[1]; ++i)
        statePolls += cmds[i] == 0x40;
    EXPECT_EQ(statePolls, 40);
}

TEST_F(HWHandlerTest, BatteryReplyWithTheWrongByteIsACountedErrorAndTheLoopGoesOn)
{
    // The queued battery reply starts with 0x40 where 0x80 is expected. It must come out through
    // displayError with the prefix checked below, leave the level at -1, and let the board loop go
    // on handling buttons.
    board->queueReply(0x80, 0x40, 0x80);
    board->setBatteryLevel(90);
    createAndStart();
    ASSERT_TRUE(waitFor([&] { return ev.count(ev.errors) >= 1; }, 3000));
    EXPECT_TRUE(ev.copy(ev.errors).front().startsWith("Battery read error: "))
        << ev.copy(ev.errors).front().toStdString();
    EXPECT_EQ(handler->m_fBatteryLevel, -1.0f) << "a wrong reply stores nothing";
    board->pressButtons(0x08);
    ASSERT_TRUE(waitFor([&] { return ev.count(ev.buttons) >= 1; }, 2000));
}

TEST_F(HWHandlerTest, NothingHappensBeforeTheArmOpens)
{
    board->setArmOpen(false);
    board->pressButtons(0x01);
    createAndStart();
    // With the arm closed the loop polls the state, but it reports no buttons, reads no battery
    // and leaves the camera's arm and LED alone.
    ASSERT_TRUE(waitFor([&] { return board->commandCount(0x40) >= 4; }, 3000));
    board->pressButtons(0x02);
    settle(300);
    EXPECT_EQ(ev.count(ev.buttons), 0u);
    EXPECT_EQ(board->commandCount(0x80), 0);
    EXPECT_FALSE(camera->armOpen);
    EXPECT_EQ(camera->ledOnCount, 0);

    board->setArmOpen(true);
    // Opening the arm switches the LED on once and tells the camera. Buttons already held then,
    // 0x01 and 0x02, become the starting state, so only the release of 0x01 is reported.
    ASSERT_TRUE(waitFor([&] { return camera->ledOnCount == 1; }, 2000));
    EXPECT_TRUE(camera->armOpen);
    settle(200);
    EXPECT_EQ(ev.count(ev.buttons), 0u) << "bits set at the opening are not presses";
    board->releaseButtons(0x01);
    ASSERT_TRUE(waitFor([&] { return ev.count(ev.buttons) >= 1; }, 2000));
    EXPECT_EQ(ev.copy(ev.buttons).front(), std::make_pair(0x01, false));
}

TEST_F(HWHandlerTest, BadBoardRepliesKeepTheLoopRunning)
{
    createAndStart();
    waitUntilPolling();
    // Silence, stray bytes, short reads and all-ones replies follow one another. Any events they
    // cause are cleared before the final press is looked for.
    board->setResponding(false);
    settle(300);
    board->setResponding(true);
    board->insertStrayBytes({0x13, 0x37, 0x00});
    board->setShortReads(3, 1);
    settle(300);
    board->setAllOnes(true);
    settle(200);
    board->setAllOnes(false);
    settle(200);
    {
        std::lock_guard<std::mutex> lock(ev.mutex);
        ev.buttons.clear();
    }
    // The link is back in step: a press is a press.
    board->pressButtons(0x04);
    const bool seen = waitFor(
        [&] {
            for (const auto& b : ev.copy(ev.buttons))
                if (b == std::make_pair(0x04, true))
                    return true;
            return false;
        },
        2000);
    EXPECT_TRUE(seen);
}

TEST_F(HWHandlerTest, StartAfterStopRestartsEndedLoops)
{
    createAndStart();
    waitUntilPolling();
    // After stop, the poll count must stay still. start brings the board loop back, and a second
    // start while it runs must not add a loop, so one press gives one event.
    handler->stop();
    settle(300);
    const int polls = board->commandCount(0x40);
    settle(200);
    ASSERT_EQ(board->commandCount(0x40), polls);
    handler->start();
    ASSERT_TRUE(waitFor([&] { return board->commandCount(0x40) > polls + 2; }, 3000));
    handler->start(); // live loops are left alone
    board->pressButtons(0x40);
    ASSERT_TRUE(waitFor([&] { return ev.count(ev.buttons) >= 1; }, 2000));
    settle(200);
    EXPECT_EQ(ev.count(ev.buttons), 1u) << "one loop, one event";
}

TEST_F(HWHandlerTest, QuickStopStartCyclesLeaveEveryLoopRunningOnce)
{
    createAndStart();
    waitUntilPolling();
    for (int i = 0; i < 30; ++i) {
        handler->stop();
        // Sleeps of 0 to 59 ms, from (i * 7) % 60, make stop and start land at different points in
        // the loops' lives.
        std::this_thread::sleep_for(std::chrono::milliseconds((i * 7) % 60));
        handler->start();
    }
    // A board loop that did end starts over with the arm wait, which takes what
    // is pressed then as its starting state; let it get through.
    settle(600);
    // Board loop: one event per change, so exactly one loop polls.
    board->pressButtons(0x01);
    ASSERT_TRUE(waitFor([&] { return ev.count(ev.buttons) >= 1; }, 2000));
    settle(200);
    EXPECT_EQ(ev.count(ev.buttons), 1u);
    // Camera loop.
    {
        std::lock_guard<std::mutex> lock(camera->mutex);
        // The camera loop must still pick up a new script entry: the single result 2 is expected
        // to give one readerReady.
        camera->script = {2};
    }
    ASSERT_TRUE(waitFor([&] { return ev.ready == 1; }, 2000));
    // USB watch.
    root.writeFile("/dev/sdb", "");
    ASSERT_TRUE(waitFor([&] { return ev.count(ev.usbKey) == 1; }, 2000));
    settle(300);
    EXPECT_EQ(ev.count(ev.usbKey), 1u);
}

TEST_F(HWHandlerTest, StartWhileTheBoardLoopIsEndingBringsItBack)
{
    create();
    // Called in the board thread on its very way out.
    QObject::connect(
        handler.get(), &HWHandler::onShuttingDown, handler.get(),
        [this] {
            board->setShutdownRequest(false);
            handler->start();
        },
        Qt::DirectConnection);
    ASSERT_TRUE(handler->init());
    handler->start();
    waitUntilPolling();
    board->setShutdownRequest(true);
    ASSERT_TRUE(waitFor([&] { return ev.shutdowns == 1; }, 2000));
    settle(600);
    board->pressButtons(0x40);
    ASSERT_TRUE(waitFor([&] { return ev.count(ev.buttons) >= 1; }, 2000)) << "board loop is back";
}

TEST_F(HWHandlerTest, CameraLoopTurnsFrameResultsIntoSignals)
{
    {
        std::lock_guard<std::mutex> lock(camera->mutex);
        // The shutter image must be the 8-row Mat from GetImageForOcr, and the QR text is
        // ScriptedCamera's fixed "LANG=en".
        camera->script = {0, 0, 1, 2, 3, 4, 5, 6, -1, 0};
    }
    createAndStart();
    ASSERT_TRUE(waitFor([&] { return ev.previews == 3 && ev.count(ev.qr) == 1; }, 3000));
    EXPECT_TRUE(camera->initialised);
    EXPECT_EQ(ev.notFound, 1);
    EXPECT_EQ(ev.ready, 1);
    const auto images = ev.copy(ev.images);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_TRUE(images[0].second);
    EXPECT_EQ(images[0].first.rows, 8);
    EXPECT_EQ(ev.copy(ev.gestures), (std::vector<int>{1, 2}));
    EXPECT_EQ(ev.copy(ev.qr).front(), "LANG=en");
    // The loop keeps running without holding a thread of the shared pool.
    EXPECT_EQ(QThreadPool::globalInstance()->activeThreadCount(), 0);
}

TEST_F(HWHandlerTest, MemorySlots)
{
    // A random 32 by 24 snapshot, so the round trip through the bitmap file can be compared pixel
    // for pixel.
    cv::Mat raw(24, 32, CV_8UC1);
    cv::randu(raw, 0, 255);
    {
        std::lock_guard<std::mutex> lock(camera->mutex);
        camera->fullRes = raw;
    }
    create();
    ASSERT_TRUE(handler->saveImage(3));
    ASSERT_TRUE(root.exists("/home/pi/RawImage_3.bmp"));
    ASSERT_TRUE(handler->recallSavedImage(3));
    EXPECT_EQ(cv::norm(handler->getRecallImg(), raw, cv::NORM_INF), 0.0);
    // readRecallImage emits imageReceived with the shutter flag false. The count is checked at
    // once because the direct connection runs the slot in this thread.
    handler->readRecallImage();
    ASSERT_EQ(ev.count(ev.images), 1u);
    EXPECT_FALSE(ev.copy(ev.images).front().second);

    // A slot that was never saved fails and leaves the recall image empty. A file that is not a
    // real bitmap fails too, and a full path is accepted in place of a slot number.
    EXPECT_FALSE(handler->recallSavedImage(4)) << "never saved";
    EXPECT_TRUE(handler->getRecallImg().empty());
    root.writeFile("/home/pi/RawImage_5.bmp", "BM not really a bitmap");
    EXPECT_FALSE(handler->recallSavedImage(5));
    EXPECT_TRUE(handler->recallSavedImage(root("/home/pi/RawImage_3.bmp")));

    {
        std::lock_guard<std::mutex> lock(camera->mutex);
        camera->fullRes.release();
    }
    EXPECT_FALSE(handler->saveImage(6)) << "no snapshot yet";
}

TEST_F(HWHandlerTest, UsbKeyPresentAtStartIsReportedInTheFirstRound)
{
    // A key that is already present when the handler starts must be reported in the watch's first
    // round, well inside one second with the 100 ms period.
    root.writeFile("/dev/sda", "");
    createAndStart();
    ASSERT_TRUE(waitFor([&] { return ev.count(ev.usbKey) >= 1; }, 1000));
    EXPECT_TRUE(handler->m_bUsbKeyPresent);
    std::filesystem::remove(root("/dev/sda"));
    ASSERT_TRUE(waitFor([&] { return ev.count(ev.usbKey) >= 2; }, 1000));
    EXPECT_EQ(ev.copy(ev.usbKey), (std::vector<bool>{true, false}));
}

TEST_F(HWHandlerTest, UsbKeypadKeysAndAddress)
{
    SimulatedUsbKeypad keypad;
    ASSERT_TRUE(keypad.plug());
    createAndStart();
    ASSERT_TRUE(waitFor([&] { return ev.count(ev.usbKp) >= 1; }, 2000));
    // Raw text frames: "1x07x" is expected to give key 7 down and "2x10x" key 10 up, and the blank
    // \r line between them gives nothing.
    ASSERT_TRUE(keypad.sendRaw("1x07x\n\r\n2x10x\n"));
    ASSERT_TRUE(waitFor([&] { return ev.count(ev.keys) >= 2; }, 2000));
    EXPECT_EQ(ev.copy(ev.keys), (std::vector<std::pair<int, bool>>{{7, true}, {10, false}}));

    // Hand-entered upper case differs from the keypad's own: the first address frame replaces it.
    root.writeFile("/home/pi/keypad_config.txt", "40:F5:20:47:AB:CD");
    // The file takes the keypad's lower-case form, the registered signal carries 1, and kpConfig
    // follows the file.
    ASSERT_TRUE(keypad.sendRaw("6064245032071171205x\n"));
    ASSERT_TRUE(waitFor([&] { return ev.count(ev.registered) >= 1; }, 2000));
    EXPECT_EQ(ev.copy(ev.registered).front(), 1);
    EXPECT_EQ(root.readFile("/home/pi/keypad_config.txt"), "40:f5:20:47:ab:cd");
    EXPECT_EQ(handler->kpConfig(), "40:f5:20:47:ab:cd");
    // The Bluetooth loop comes up with it (and connects to the socket pair).
    ASSERT_TRUE(waitFor([&] { return btAttempts >= 1; }, 2000));

    // Once per run: another keypad's address is not taken over.
    ASSERT_TRUE(keypad.sendAddress("40:f5:20:47:00:11"));
    ASSERT_TRUE(keypad.pressKey(3));
    ASSERT_TRUE(waitFor([&] { return ev.count(ev.keys) >= 3; }, 2000));
    EXPECT_EQ(ev.count(ev.registered), 1u);
    EXPECT_EQ(root.readFile("/home/pi/keypad_config.txt"), "40:f5:20:47:ab:cd");

    // While the USB keypad is in, Bluetooth keys are not reported.
    {
        std::lock_guard<std::mutex> lock(peerMutex);
        // A frame written to the Bluetooth peer while the USB keypad is in must not add to the
        // three keys.
        const unsigned char frame[2] = {1, 5};
        ASSERT_EQ(write(btPeer, frame, 2), 2);
    }
    settle(200);
    EXPECT_EQ(ev.count(ev.keys), 3u);

    // Pulled out, even in the middle of a frame.
    keypad.sendRaw("1x0");
    keypad.unplug();
    ASSERT_TRUE(waitFor([&] { return ev.count(ev.usbKp) >= 2; }, 2000));
    EXPECT_EQ(ev.copy(ev.usbKp), (std::vector<bool>{true, false}));
    EXPECT_EQ(ev.count(ev.keys), 3u);
}

TEST_F(HWHandlerTest, BrokenAddressFrameIsNotStored)
{
    SimulatedUsbKeypad keypad;
    ASSERT_TRUE(keypad.plug());
    createAndStart();
    ASSERT_TRUE(waitFor([&] { return ev.count(ev.usbKp) >= 1; }, 2000));
    // This altered address frame is refused, leaving no file and no registration; the key press
    // after it shows the line was read.
    ASSERT_TRUE(keypad.sendRaw("6999245032071171205x\n"));
    ASSERT_TRUE(keypad.pressKey(1));
    ASSERT_TRUE(waitFor([&] { return ev.count(ev.keys) >= 1; }, 2000));
    EXPECT_FALSE(root.exists("/home/pi/keypad_config.txt"));
    EXPECT_EQ(ev.count(ev.registered), 0u);
}

TEST_F(HWHandlerTest, BluetoothKeypadKeysBatteryAndReconnection)
{
    // The address line ends in a newline, which the address reader accepts.
    root.writeFile("/home/pi/keypad_config.txt", "40:F5:20:47:AB:CD\n");
    createAndStart();
    ASSERT_TRUE(waitFor([&] { return btAttempts == 1; }, 2000));
    EXPECT_TRUE(handler->btThreadStarted());
    // Writes one two-byte frame to the current keypad end under peerMutex, and gives false while
    // btPeer is -1.
    auto send = [&](unsigned char a, unsigned char b) {
        std::lock_guard<std::mutex> lock(peerMutex);
        const unsigned char frame[2] = {a, b};
        return write(btPeer, frame, 2) == 2;
    };
    // Types 1 and 2 give a press and a release of key 6, and type 3 reports battery 77 through
    // onBtBattery.
    ASSERT_TRUE(send(1, 6));
    ASSERT_TRUE(send(2, 6));
    ASSERT_TRUE(send(3, 77));
    ASSERT_TRUE(waitFor([&] { return ev.count(ev.keys) >= 2 && ev.count(ev.btBattery) >= 1; }, 2000));
    EXPECT_EQ(ev.copy(ev.keys), (std::vector<std::pair<int, bool>>{{6, true}, {6, false}}));
    EXPECT_EQ(ev.copy(ev.btBattery).front(), 77);

    // The keypad closes the link: the loop connects again.
    {
        std::lock_guard<std::mutex> lock(peerMutex);
        close(btPeer);
        btPeer = -1;
    }
    ASSERT_TRUE(waitFor([&] { return btAttempts == 2; }, 2000));
    // The connector counts an attempt before it makes the socket pair, so the new peer may not
    // exist yet; the send is retried until it does.
    ASSERT_TRUE(waitFor([&] { return send(1, 9); }, 1000));
    ASSERT_TRUE(waitFor([&] { return ev.count(ev.keys) >= 3; }, 2000));
}

TEST_F(HWHandlerTest, NoKeypadAddressEndsTheBluetoothLoop)
{
    createAndStart();
    waitUntilPolling();
    settle(200);
    // Without an address file the Bluetooth thread never starts and the connector is never called.
    EXPECT_FALSE(handler->btThreadStarted());
    EXPECT_EQ(btAttempts, 0);
}

TEST_F(HWHandlerTest, SpeakerSettingGoesThroughTheBoardLink)
{
    createAndStart();
    waitUntilPolling();
    // Preset 2 puts 0x06 in register 6, where init's preset 4 left 0x10. Preset 6 is refused, and
    // the board loop must keep polling after this use of the link.
    EXPECT_TRUE(handler->setSpeakerSetting(2));
    EXPECT_EQ(board->amplifierRegisters()[6], 0x06);
    EXPECT_FALSE(handler->setSpeakerSetting(6));
    board->pressButtons(0x01);
    ASSERT_TRUE(waitFor([&] { return ev.count(ev.buttons) >= 1; }, 2000)) << "board still selected";
}

TEST_F(HWHandlerTest, QueuedSignalsCarryImagesToTheMainThread)
{
    {
        std::lock_guard<std::mutex> lock(camera->mutex);
        camera->script = {3};
    }
    create();
    QObject receiver;
    cv::Mat got;
    bool shutter = false;
    // The queued slot runs in this thread's event loop, so got is only filled once the call is
    // delivered here; the pixel value 3 comes from GetImageForOcr's fill.
    QObject::connect(
        handler.get(), &HWHandler::imageReceived, &receiver,
        [&](cv::Mat m, bool s) {
            got = m;
            shutter = s;
        },
        Qt::QueuedConnection);
    handler->start();
    ASSERT_TRUE(waitFor([&] { return !got.empty(); }, 3000));
    EXPECT_TRUE(shutter);
    EXPECT_EQ(got.at<uchar>(0, 0), 3);
}

} // namespace

namespace {

// The control channel's view: the simulation's one board and USB keypad.
TEST(SimulatedDevice, DrivesTheHandlerLikeTheHardware)
{
    nelvo::test::TempRoot root;
    nelvo::test::FakeTools tools;
    // SimulatedDevice is one instance for the process. The test removes its board with
    // SimulatedBoard::uninstall after the handler has been destroyed at the end of the inner
    // scope.
    auto& device = nelvo::device::SimulatedDevice::instance();
    device.install();
    std::mutex mutex;
    std::vector<std::pair<int, bool>> buttons, keys;
    {
        HWHandler handler;
        HWHandler::Timing t;
        t.usbWatchPeriodMs = 100;
        handler.setTiming(t);
        QObject::connect(
            &handler, &HWHandler::onButton, &handler,
            [&](int b, bool d) {
                std::lock_guard<std::mutex> lock(mutex);
                buttons.emplace_back(b, d);
            },
            Qt::DirectConnection);
        QObject::connect(
            &handler, &HWHandler::onBtButton, &handler,
            [&](int b, bool d) {
                std::lock_guard<std::mutex> lock(mutex);
                keys.emplace_back(b, d);
            },
            Qt::DirectConnection);
        ASSERT_TRUE(handler.init());
        handler.start();
        ASSERT_TRUE(waitFor([&] { return handler.buttonState() >= 0; }, 3000));
        device.buttonDown(0x02);
        ASSERT_TRUE(device.keyDown(4));
        ASSERT_TRUE(device.keyUp(4));
        ASSERT_TRUE(waitFor(
            [&] {
                std::lock_guard<std::mutex> lock(mutex);
                return buttons.size() >= 1 && keys.size() >= 2;
            },
            3000));
        device.unplugUsbKeypad();
        device.buttonUp(0x02);
    }
    SimulatedBoard::uninstall();
    // Only the first button event and the two key events are checked, because the unplug and the
    // release may or may not be seen before the handler is destroyed.
    EXPECT_EQ(buttons.front(), std::make_pair(0x02, true));
    EXPECT_EQ(keys, (std::vector<std::pair<int, bool>>{{4, true}, {4, false}}));
}

} // namespace
