// A device that misbehaves: the camera logs, answers as documented and
// keeps stepping; nothing crashes.
#include "camerafixture.h"

#include <atomic>
#include <filesystem>
#include <thread>

using R = NelvoCamera::FrameResult;

TEST_F(CameraFixture, DeviceThatCannotBeOpenedOrIsNoCamera)
{
    // The same checks run twice: once with a device whose open fails, once with one that opens but
    // is not a capture device. Each pass replaces sim before makeCamera so the new camera is built
    // on the faulty simulation.
    for (bool notCapture : {false, true}) {
        sim = std::make_shared<SimulatedCamera>();
        sim->setFramePeriodMs(0);
        if (notCapture)
            sim->setNotCaptureDevice(true);
        else
            sim->setFailOpen(true);
        makeCamera();
        camera->setArmPosition(true);
        // Both failures give -1 from initCamera, where start() asserts 0.
        EXPECT_EQ(camera->initCamera(), -1);
        EXPECT_FALSE(camera->isOpen());
        // The loop goes on, paced, and every request fails cleanly.
        EXPECT_EQ(step(2), std::vector<int>(2, R::PreviewFrame));
        // Requests to a device that never opened answer -1.
        EXPECT_EQ(camera->getExposure(), -1);
        EXPECT_EQ(camera->setGain(10), -1);
        // A snapshot asked for without a device must not change the next result: it stays a
        // preview frame.
        camera->snapImage();
        EXPECT_EQ(step(1), std::vector<int>{R::PreviewFrame});
        // The camera is dropped inside the loop so the second pass builds a fresh one; TearDown
        // resets what is left.
        camera.reset();
    }
}

TEST_F(CameraFixture, ArmClosedCapturesNothing)
{
    // The arm is never opened here, unlike in start(), so initCamera succeeds but each step
    // reports ArmClosed.
    makeCamera();
    ASSERT_EQ(camera->initCamera(), 0);
    // The served count is taken before and after stepping, to show that a closed arm requests no
    // frame from the device.
    const int served = sim->framesServed();
    EXPECT_EQ(step(3), std::vector<int>(3, R::ArmClosed));
    EXPECT_EQ(sim->framesServed(), served);
}

TEST_F(CameraFixture, RefusedFormatAndSingleBufferStillWork)
{
    // Both faults are set before start so the camera meets them while opening; the device then
    // grants a single buffer.
    sim->setRefuseFormat(true);
    sim->setMaxBuffers(1);
    start();
    EXPECT_EQ(sim->grantedBuffers(), 1);
    reachReady();
    ASSERT_TRUE(sim->placePage(pagePath("en_print_turnscrew_p85.png")));
    ASSERT_EQ(stepUntil({R::SnapshotTaken}, 60), R::SnapshotTaken);
    // The device kept its preview format: the snapshot is what it delivered.
    EXPECT_EQ(camera->GetImageForOcr().size(), cv::Size(1920, 1080));
}

TEST_F(CameraFixture, NoBuffersAtAll)
{
    // With no buffers start still succeeds, each step gives a preview result, and no preview image
    // is ever made.
    sim->setMaxBuffers(0);
    start();
    EXPECT_EQ(step(3), std::vector<int>(3, R::PreviewFrame));
    EXPECT_TRUE(camera->GetPreviewImg().empty());
}

TEST_F(CameraFixture, DequeueErrorsAreSkippedAndCountNoStableFrames)
{
    start();
    reachReady();
    ASSERT_TRUE(sim->placePage(pagePath("en_print_turnscrew_p85.png")));
    step(3);
    ASSERT_EQ(camera->state(), NelvoCamera::LookingForStableImage);
    // The stable count is taken while the page is being judged; 30 failed dequeues must leave it
    // unchanged, and later good frames still lead to the snapshot.
    const int stable = camera->stableFrames();
    sim->failNextDequeues(30);
    EXPECT_EQ(step(30), std::vector<int>(30, R::PreviewFrame));
    EXPECT_EQ(camera->stableFrames(), stable) << "a missing frame is not a stable one";
    EXPECT_EQ(stepUntil({R::SnapshotTaken}, 40), R::SnapshotTaken);
}

TEST_F(CameraFixture, FailedSnapshotIsRetriedWhenTheImageIsStableAgain)
{
    start();
    reachReady();
    ASSERT_TRUE(sim->placePage(pagePath("en_print_turnscrew_p85.png")));
    // guard caps the loop at about 60 steps, so a camera that never reaches PageCaptured fails the
    // assertion below instead of looping forever.
    int guard = 0;
    while (camera->state() != NelvoCamera::PageCaptured && guard++ < 60)
        step(1);
    ASSERT_EQ(camera->state(), NelvoCamera::PageCaptured);
    sim->failNextDequeues(1); // the full-resolution frame is lost
    // Losing the snapshot frame sends the camera back to LookingForStableImage, from where another
    // stable run takes the snapshot at 3280 x 2464.
    EXPECT_EQ(step(1), std::vector<int>{R::PreviewFrame});
    EXPECT_EQ(camera->state(), NelvoCamera::LookingForStableImage);
    EXPECT_EQ(stepUntil({R::SnapshotTaken}, 40), R::SnapshotTaken);
    EXPECT_EQ(camera->GetImageForOcr().size(), cv::Size(3280, 2464));

    // A snapshot asked for while reading QR codes fails without leaving that state.
    camera->StartLookingForQrCode();
    // The snapshot is requested while in ReadQrCode; the failed dequeue must then leave that state
    // as it was.
    camera->snapImage();
    sim->failNextDequeues(1);
    EXPECT_EQ(step(1), std::vector<int>{R::PreviewFrame});
    EXPECT_EQ(camera->state(), NelvoCamera::ReadQrCode);
}

TEST_F(CameraFixture, SensorThatStopsDeliveringDoesNotHoldTheThread)
{
    start();
    reachReady();
    // A stalled simulation serves no frames, yet the two steps still return preview results and
    // the served count does not move; once the stall ends the normal cycle reaches a snapshot.
    sim->setStalled(true);
    const int served = sim->framesServed();
    EXPECT_EQ(step(2), std::vector<int>(2, R::PreviewFrame));
    EXPECT_EQ(sim->framesServed(), served);
    sim->setStalled(false);
    ASSERT_TRUE(sim->placePage(pagePath("en_print_turnscrew_p85.png")));
    EXPECT_EQ(stepUntil({R::SnapshotTaken}, 60), R::SnapshotTaken);
}

TEST_F(CameraFixture, FramesOfTheWrongSize)
{
    // Short frames give no preview image, yet each step still returns a preview result; once
    // frames are whole again the tray is found.
    sim->setShortFrames(true);
    start();
    EXPECT_EQ(step(5), std::vector<int>(5, R::PreviewFrame));
    EXPECT_TRUE(camera->GetPreviewImg().empty());
    sim->setShortFrames(false);
    reachReady();
}

TEST_F(CameraFixture, DeviceIgnoringTheSizeGivesAPreviewSmallerThanTheTarget)
{
    // The device delivers 640 x 480 whatever size is asked, so the preview comes out 80 x 60, one
    // eighth in each direction, and TargetNotFound is reported once, at the hundredth step (index
    // 99).
    sim->setForcedSize(640, 480);
    start();
    std::vector<int> r = step(110);
    EXPECT_EQ(camera->GetPreviewImg().size(), cv::Size(80, 60));
    EXPECT_EQ(std::count(r.begin(), r.end(), int(R::TargetNotFound)), 1);
    EXPECT_EQ(r[99], R::TargetNotFound);
    EXPECT_EQ(camera->state(), NelvoCamera::LookForTargetState);
}

TEST_F(CameraFixture, MissingTargetPictureReportsOnceAndKeepsRunning)
{
    // With the target picture deleted and the tray showing a plain grey patch, the camera starts
    // with an empty target, reports TargetNotFound once at the hundredth step and never
    // TargetVisible.
    std::filesystem::remove((*root)("/opt/nelvo/Distrib/Data/Target.bmp"));
    sim->setTrayTarget(cv::Mat(56, 72, CV_8UC1, cv::Scalar(40)));
    start();
    EXPECT_TRUE(camera->target().empty());
    std::vector<int> r = step(130);
    EXPECT_EQ(std::count(r.begin(), r.end(), int(R::TargetNotFound)), 1);
    EXPECT_EQ(r[99], R::TargetNotFound);
    EXPECT_EQ(std::count(r.begin(), r.end(), int(R::TargetVisible)), 0);
    EXPECT_EQ(camera->state(), NelvoCamera::LookForTargetState);
}

TEST(CameraKernelSeam, MissingOrFakeVideoDeviceFailsCleanly)
{
    // This test uses the real V4l2Device and GpiodCameraGpio inside a temporary root instead of
    // the fixture's simulation.
    nelvo::test::TempRoot root;
    root.installData();
    // No "/dev/video0" under the root: open fails.
    {
        NelvoCamera camera(std::make_shared<V4l2Device>(), std::make_shared<GpiodCameraGpio>());
        EXPECT_EQ(camera.initCamera(), -1);
        EXPECT_FALSE(camera.isOpen());
        EXPECT_EQ(camera.getGain(), -1);
        camera.setLed(true); // no GPIO chip either: nothing happens
    }
    // A plain file in its place opens but is no V4L2 device.
    root.writeFile("/dev/video0", "not a camera");
    NelvoCamera camera(std::make_shared<V4l2Device>(), std::make_shared<GpiodCameraGpio>());
    EXPECT_EQ(camera.initCamera(), -1);
    EXPECT_FALSE(camera.isOpen());
    camera.setArmPosition(true);
    // Even without an open device, a step with the arm open returns a plain preview frame.
    EXPECT_EQ(camera.AcquireFrameStep(), NelvoCamera::PreviewFrame);
    EXPECT_EQ(GpiodCameraGpio::bcmLine(21), 5);
    EXPECT_EQ(GpiodCameraGpio::bcmLine(25), 26);
    EXPECT_EQ(GpiodCameraGpio::bcmLine(3), -1);
}

TEST_F(CameraFixture, TargetReplacedFromAnotherThreadWhileFramesRun)
{
    start();
    reachReady();
    const cv::Mat full = camera->target();
    const cv::Mat view = camera->GetPreviewImg().clone();
    // stop is atomic because the helper thread reads it while the main thread sets it after the
    // 150 steps.
    std::atomic<bool> stop{false};
    // The window's thread crops, restores and replaces while the camera runs.
    std::thread window([&] {
        int i = 0;
        while (!stop) {
            cv::Mat cut(135, 240, CV_8UC1, cv::Scalar(0));
            // i % 40 varies the cut-off from 10 to 49 columns; for i = 5, columns 15..239 of the
            // view land in columns 0..224 of cut.
            view.colRange(10 + i % 40, 240).copyTo(cut.colRange(0, 230 - i % 40));
            camera->CropTarget(cut);
            camera->RestoreTarget();
            camera->setTarget(full);
            ++i;
        }
    });
    std::vector<int> r = step(150);
    stop = true;
    window.join();
    // While the target changes underneath, a step may report found or not found, but no other
    // result may appear.
    for (int x : r)
        EXPECT_TRUE(x == R::PreviewFrame || x == R::TargetVisible || x == R::TargetNotFound) << x;
    // A fresh search with the original finds the tray again.
    camera->setTarget(full);
    // The state is set back to the target search so the final check starts from a known point
    // after the thread's changes.
    camera->setState(NelvoCamera::LookForTargetState);
    EXPECT_EQ(stepUntil({R::TargetVisible}, 5), R::TargetVisible);
}
