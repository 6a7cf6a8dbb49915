// The page-acquisition cycle on frames of the simulated camera.
#include "camerafixture.h"

#include <opencv2/imgcodecs.hpp>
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

TEST_F(CameraFixture, PageTakenAwayBeforeItIsStable)
{
    start();
    reachReady();
    ASSERT_TRUE(sim->placePage(pagePath("en_print_turnscrew_p85.png")));
    step(5);
    ASSERT_EQ(camera->state(), NelvoCamera::LookingForStableImage);
    sim->removePage();
    EXPECT_EQ(step(1), std::vector<int>{R::TargetVisible});
    EXPECT_EQ(camera->state(), NelvoCamera::TrayEmpty);
}

TEST_F(CameraFixture, TwentyStableFramesAndTheCounterAcrossVisits)
{
    start();
    reachReady();
    const std::string page = pagePath("en_print_turnscrew_p85.png");
    ASSERT_TRUE(sim->placePage(page));
    std::vector<int> r = step(1);
    ASSERT_EQ(camera->state(), NelvoCamera::LookingForStableImage);
    // The first frame becomes the change reference; then 20 stable frames
    // request the snapshot, which the next frame takes.
    r = step(21);
    EXPECT_EQ(std::count(r.begin(), r.end(), int(R::SnapshotTaken)), 0);
    EXPECT_EQ(camera->state(), NelvoCamera::PageCaptured);
    EXPECT_EQ(camera->stableFrames(), 20);
    EXPECT_EQ(step(1), std::vector<int>{R::SnapshotTaken});

    // Taken away and laid down again exactly as before: no frame differs
    // from the reference, the counter is past 20, so no second snapshot.
    sim->removePage();
    ASSERT_EQ(stepUntil({R::TargetVisible}, 3), R::TargetVisible);
    ASSERT_TRUE(sim->placePage(page));
    r = step(40);
    EXPECT_EQ(std::count(r.begin(), r.end(), int(R::SnapshotTaken)), 0);
    EXPECT_EQ(camera->state(), NelvoCamera::LookingForStableImage);
    // Another page is a change: snapshot after it has been stable.
    ASSERT_TRUE(sim->placePage(pagePath("de_scan_1887zuerich_p2.png")));
    EXPECT_EQ(stepUntil({R::SnapshotTaken}, 30), R::SnapshotTaken);
}

TEST_F(CameraFixture, CoveredTrayIsReportedOnceAtTheHundredthFrame)
{
    ASSERT_TRUE(sim->placePage(pagePath("en_print_turnscrew_p85.png")));
    start();
    std::vector<int> r = step(150);
    EXPECT_EQ(r[99], R::TargetNotFound);
    EXPECT_EQ(std::count(r.begin(), r.end(), int(R::TargetNotFound)), 1);
    EXPECT_EQ(camera->noTargetFrames(), 100);
    sim->removePage();
    EXPECT_EQ(step(1), std::vector<int>{R::TargetVisible});
}

TEST_F(CameraFixture, HysteresisBetweenLostAndFound)
{
    start();
    reachReady();
    // Slide a page in from the left until the score lies inside the band.
    PagePlacement p;
    p.rotationDeg = 0;
    p.keystone = 0;
    const cv::Mat blank(225, 300, CV_8UC1, cv::Scalar(255));
    const cv::Mat templ = camera->target();
    // The page's right edge crosses the target between these shifts and the
    // score falls smoothly as it moves on. Low noise keeps it in the band.
    sim->setNoise(0.3);
    float score = 1.f;
    std::string seen;
    for (float shift = -1800.f; shift < -1400.f; shift += 20.f) {
        p.shift = {shift, 0.f};
        sim->placePage(blank, p);
        cv::Mat preview;
        BayerToDownsampledRG2Grey(sim->renderRaw(false, 1760.f), preview, 4);
        score = camera->LookForTarget(preview, templ, 10);
        seen += " " + std::to_string(score);
        if (score > 0.78f && score < 0.82f)
            break;
    }
    ASSERT_GT(score, 0.78f) << seen;
    ASSERT_LT(score, 0.82f) << seen;
    // Ready stays ready in the band...
    EXPECT_EQ(step(5), std::vector<int>(5, R::PreviewFrame));
    EXPECT_EQ(camera->state(), NelvoCamera::TrayEmpty);
    // ...and once covered, the band does not count as found.
    sim->placePage(blank);
    step(1);
    ASSERT_EQ(camera->state(), NelvoCamera::LookingForStableImage);
    sim->placePage(blank, p);
    step(5);
    EXPECT_EQ(camera->state(), NelvoCamera::LookingForStableImage);
}

TEST_F(CameraFixture, IgnoredInputsAndTheLightNoiseTest)
{
    start();
    camera->setIgnoreInputs(true);
    EXPECT_EQ(step(5), std::vector<int>(5, R::PreviewFrame));
    EXPECT_EQ(camera->state(), NelvoCamera::LookForTargetState) << "nothing judged while ignored";
    camera->setIgnoreInputs(false);
    reachReady();
    camera->SetLocalLightFreqTest(true);
    EXPECT_EQ(step(120), std::vector<int>(120, R::PreviewFrame));
    EXPECT_EQ(camera->state(), NelvoCamera::LightNoiseTest);
    camera->SetLocalLightFreqTest(false);
    EXPECT_EQ(stepUntil({R::TargetVisible}, 2), R::TargetVisible);
}

TEST_F(CameraFixture, TargetCropAndRestore)
{
    start();
    reachReady();
    const std::string file = "/opt/nelvo/Distrib/Data/Target.bmp";
    const std::string original = root->readFile(file);
    const cv::Mat full = camera->target();
    // The whole target visible: nothing to crop, nothing written.
    EXPECT_FALSE(camera->CropTarget(camera->GetPreviewImg()));
    EXPECT_FALSE(root->exists(file + "_save"));
    EXPECT_TRUE(tools->commandsOf("sync").empty());

    // A view in which the target's left part is cut off by the edge.
    const cv::Point at = camera->targetPos();
    cv::Mat view(135, 240, CV_8UC1, cv::Scalar(0));
    const cv::Mat preview = camera->GetPreviewImg().clone();
    preview.colRange(at.x + 20, 240).copyTo(view.colRange(0, 240 - at.x - 20));
    ASSERT_TRUE(camera->CropTarget(view));
    EXPECT_EQ(camera->target().rows, full.rows);
    EXPECT_EQ(camera->target().cols, full.cols - 20);
    EXPECT_EQ(camera->state(), NelvoCamera::LookForTargetState);
    EXPECT_EQ(root->readFile(file + "_save"), original);
    const cv::Mat written = cv::imread((*root)(file), cv::IMREAD_GRAYSCALE);
    EXPECT_EQ(written.size(), camera->target().size());
    EXPECT_FALSE(tools->commandsOf("sync").empty());
    // The cropped target is found in such a view.
    EXPECT_GT(camera->LookForTarget(view, camera->target(), -1), 0.85f);

    // A second crop keeps the first original.
    cv::Mat view2(135, 240, CV_8UC1, cv::Scalar(0));
    preview.colRange(at.x + 30, 240).copyTo(view2.colRange(0, 240 - at.x - 30));
    ASSERT_TRUE(camera->CropTarget(view2));
    EXPECT_EQ(root->readFile(file + "_save"), original);

    ASSERT_TRUE(camera->RestoreTarget());
    EXPECT_EQ(root->readFile(file), original);
    EXPECT_FALSE(root->exists(file + "_save"));
    EXPECT_EQ(camera->target().size(), full.size());
    EXPECT_EQ(camera->state(), NelvoCamera::LookForTargetState);
    EXPECT_FALSE(camera->RestoreTarget()) << "nothing saved any more";
    EXPECT_EQ(stepUntil({R::TargetVisible}, 2), R::TargetVisible);
}
