// The page-acquisition cycle on frames of the simulated camera.
#include "camerafixture.h"

#include <opencv2/imgproc.hpp>

using R = NelvoCamera::FrameResult;

TEST_F(CameraFixture, EmptyTrayPageSnapshotGesturesAndBackToReady)
{
    start();
    reachReady();
    // The empty tray stays ready.
    for (int r : step(15))
        EXPECT_EQ(r, R::PreviewFrame);
    EXPECT_EQ(camera->state(), NelvoCamera::TrayEmpty);

    ASSERT_TRUE(sim->placePage(pagePath("en_print_turnscrew_p85.png")));
    step(1);
    EXPECT_EQ(camera->state(), NelvoCamera::LookingForStableImage);
    ASSERT_EQ(stepUntil({R::SnapshotTaken, R::TargetVisible}, 60), R::SnapshotTaken);
    EXPECT_EQ(camera->state(), NelvoCamera::PageCaptured);
    const cv::Mat snap = camera->GetImageForOcr();
    ASSERT_EQ(snap.rows, 2464);
    ASSERT_EQ(snap.cols, 3280);
    // The page white, exposed for the snapshot, lies near the aimed level.
    cv::Mat half;
    BayerToDownsampledRG2Grey(snap, half, 1);
    const float white = CalcBrightness(half, 5, 90);
    EXPECT_GT(white, 150.f);
    EXPECT_LT(white, 250.f);
    // Back in preview mode at the preview exposure.
    EXPECT_EQ(camera->GetPreviewImg().cols, 240);

    camera->setGesturesUi(true);
    for (int r : step(25))
        EXPECT_EQ(r, R::PreviewFrame) << "no gesture without a hand";
    // The flow solution measures the image motion with the opposite sign: a
    // hand moving towards larger x is the negative gesture.
    sim->passHand(+1);
    std::vector<int> gestures;
    while (sim->handPassing()) {
        const int r = camera->AcquireFrameStep();
        if (r == R::GestureNegative || r == R::GesturePositive)
            gestures.push_back(r);
    }
    EXPECT_EQ(gestures, std::vector<int>{R::GestureNegative});
    step(25);
    sim->passHand(-1);
    gestures.clear();
    while (sim->handPassing()) {
        const int r = camera->AcquireFrameStep();
        if (r == R::GestureNegative || r == R::GesturePositive)
            gestures.push_back(r);
    }
    EXPECT_EQ(gestures, std::vector<int>{R::GesturePositive});

    sim->removePage();
    EXPECT_EQ(stepUntil({R::TargetVisible}, 5), R::TargetVisible);
    EXPECT_EQ(camera->state(), NelvoCamera::TrayEmpty);
}
