// The handler with the real camera code on the simulated tray camera: a page
// laid on the tray becomes a snapshot without any other input.
#include "hwhandler.h"
#include "nelvocamera.h"
#include "simulatedboard.h"
#include "simulatedcamera.h"
#include "testsupport.h"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>

using nelvo::device::SimulatedBoard;
using nelvo::test::waitFor;

namespace {

// The board and camera are simulated and registered before HWHandler is built, so the handler
// finds a camera (checked below); the test then opens the arm, waits for readerReady, lays a page
// and expects exactly one snapshot.
TEST(HWHandlerCamera, PageLaidOnTheTrayIsSnappedAfterTheArmOpens)
{
    nelvo::test::TempRoot root;
    root.installData();
    nelvo::test::FakeTools tools;
    auto board = SimulatedBoard::create();
    board->setArmOpen(false);
    board->install();
    auto sim = std::make_shared<SimulatedCamera>();
    // A 5 ms frame period keeps frames coming often enough for the waits below to see many of
    // them.
    sim->setFramePeriodMs(5);
    setDefaultCameraHardware(sim, sim->gpio());

    // The slots run with DirectConnection on whichever thread emits, so the counters are atomic
    // and the image list is guarded by the mutex.
    std::atomic<int> ready{0}, previews{0};
    std::mutex mutex;
    std::vector<std::pair<cv::Mat, bool>> images;
    {
        HWHandler handler;
        ASSERT_NE(handler.camera().nelvoCamera(), nullptr);
        QObject::connect(
            &handler, &HWHandler::readerReady, &handler, [&] { ++ready; }, Qt::DirectConnection);
        QObject::connect(
            &handler, &HWHandler::previewImgUpdate, &handler, [&](cv::Mat) { ++previews; }, Qt::DirectConnection);
        QObject::connect(
            &handler, &HWHandler::imageReceived, &handler,
            [&](cv::Mat m, bool s) {
                std::lock_guard<std::mutex> lock(mutex);
                // cv::Mat copies share pixel data, so clone keeps the stored image from changing
                // if the emitter reuses its buffer.
                images.emplace_back(m.clone(), s);
            },
            Qt::DirectConnection);
        ASSERT_TRUE(handler.init());
        handler.start();
        // Arm closed: nothing is captured and the light stays off.
        waitFor([] { return false; }, 300);
        EXPECT_EQ(previews, 0);
        EXPECT_FALSE(sim->lightOn());

        board->setArmOpen(true);
        ASSERT_TRUE(waitFor([&] { return ready >= 1; }, 20000)) << "tray target never seen";
        EXPECT_TRUE(sim->lightOn());
        ASSERT_TRUE(sim->placePage(nelvo::test::sourceDir() + "/tests/data/ocr/en_print_turnscrew_p85.png"));
        ASSERT_TRUE(waitFor(
            [&] {
                std::lock_guard<std::mutex> lock(mutex);
                return !images.empty();
            },
            30000));
        // The handler is stopped and then destroyed at the end of the block, before the board and
        // camera hardware are removed, so it never runs without them.
        handler.stop();
    }
    SimulatedBoard::uninstall();
    setDefaultCameraHardware(nullptr, nullptr);
    // Exactly one image: the page gives a single snapshot, not one per frame.
    ASSERT_EQ(images.size(), 1u);
    EXPECT_TRUE(images[0].second) << "with the shutter sound";
    // The snapshot is full size, not the preview size.
    EXPECT_EQ(images[0].first.cols, NelvoCamera::kFullWidth);
    EXPECT_EQ(images[0].first.rows, NelvoCamera::kFullHeight);
}

} // namespace
