// The focus check on captures of the calibration page made through the
// simulated camera, against the shipped reference capture.
#include "calibration.h"
#include "calibrationpage.h"
#include "nelvocamera.h"
#include "simulatedcamera.h"
#include "testsupport.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace {

// Each test gets the data installed into a temporary root, a fresh simulation and the reference
// capture, which must be 3280 x 2464.
class FocusCheck : public ::testing::Test
{
protected:
    void SetUp() override
    {
        root.installData();
        sim = std::make_shared<SimulatedCamera>();
        ref = cv::imread(focusTestImagePath(), cv::IMREAD_GRAYSCALE);
        ASSERT_EQ(ref.size(), cv::Size(3280, 2464)) << "shipped reference capture";
    }
    // The page as the user lays it: a little off the reference pose.
    cv::Mat capture(const cv::Mat& page)
    {
        // capture starts from the reference placement, adds a 1.2 degree turn and a (14, -9)
        // shift, and renders the raw frame that the focus check is given.
        PagePlacement p = calibrationpage::referencePlacement();
        p.rotationDeg += 1.2f;
        p.shift = {14.f, -9.f};
        EXPECT_TRUE(sim->placePage(page, p));
        return sim->renderRaw(true, 1760.f);
    }

    nelvo::test::TempRoot root;
    std::shared_ptr<SimulatedCamera> sim;
    cv::Mat ref;
};

} // namespace

TEST_F(FocusCheck, SharpPageIsGood)
{
    const FocusCheckOutcome out = runFocusCheck(capture(calibrationpage::makePage()));
    EXPECT_EQ(out.kind, FocusCheckOutcome::Good);
    EXPECT_EQ(out.text, "Camera calibration is good");
    EXPECT_TRUE(out.playCloseArmSound);
    EXPECT_TRUE(out.badPatches.empty());
}

TEST_F(FocusCheck, BlurredPatchesAreNamed)
{
    cv::Mat page = calibrationpage::makePage();
    // Patches 2 and 7 are blurred with sigma 7 inside windows clipped to the page; the check must
    // name exactly those two.
    for (int patch : {2, 7}) {
        const cv::Rect r = calibrationpage::patchWindowOnPage(patch) & cv::Rect(0, 0, page.cols, page.rows);
        cv::GaussianBlur(page(r), page(r), cv::Size(0, 0), 7);
    }
    const FocusCheckOutcome out = runFocusCheck(capture(page));
    EXPECT_EQ(out.kind, FocusCheckOutcome::BadPatches);
    EXPECT_EQ(out.badPatches, (std::vector<int>{2, 7}));
    // Each bad patch in the text is followed by ", ", the last one included.
    EXPECT_EQ(out.text, "Camera calibration failed. Bad patches: 2, 7, ");
    EXPECT_TRUE(out.playCloseArmSound);
}

TEST_F(FocusCheck, WholeCameraOutOfFocus)
{
    // Defocusing the whole simulated camera must make all nine patches, 0 to 8, bad.
    sim->setDefocus(6.0);
    const FocusCheckOutcome out = runFocusCheck(capture(calibrationpage::makePage()));
    EXPECT_EQ(out.kind, FocusCheckOutcome::BadPatches);
    EXPECT_EQ(out.badPatches, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(FocusCheck, BlankTrayHasNoFrame)
{
    // The tray rendered with no page gives no frame and no close-arm sound.
    const FocusCheckOutcome out = runFocusCheck(sim->renderRaw(true, 1760.f));
    EXPECT_EQ(out.kind, FocusCheckOutcome::NoFrame);
    EXPECT_EQ(out.text, "Cannot find calibration page frame");
    EXPECT_FALSE(out.playCloseArmSound);
}

TEST_F(FocusCheck, OtherPageWithAFrameIsNotTheCalibrationPage)
{
    // A page with a thick black border but other content: compareImage fails on it, and
    // runFocusCheck reports it as NoPage, not as a missing frame.
    cv::Mat page(2250, 3000, CV_8UC1, cv::Scalar(255));
    cv::rectangle(page, cv::Rect(60, 60, 2880, 2130), cv::Scalar(0), 36);
    cv::putText(page, "Not the calibration page", cv::Point(400, 1100), cv::FONT_HERSHEY_SIMPLEX, 5, 0, 12);
    std::vector<int> bad;
    EXPECT_FALSE(compareImage(capture(page), ref, bad));
    const FocusCheckOutcome out = runFocusCheck(capture(page));
    EXPECT_EQ(out.kind, FocusCheckOutcome::NoPage);
    EXPECT_EQ(out.text, "Cannot find calibration page");
}

TEST_F(FocusCheck, MissingReferenceOnlyBeeps)
{
    // Without the reference capture the check gives NoReference with empty text and no close-arm
    // sound.
    std::remove(focusTestImagePath().c_str());
    const FocusCheckOutcome out = runFocusCheck(capture(calibrationpage::makePage()));
    EXPECT_EQ(out.kind, FocusCheckOutcome::NoReference);
    EXPECT_TRUE(out.text.isEmpty());
    EXPECT_FALSE(out.playCloseArmSound);
}

TEST_F(FocusCheck, CapturesOfTheWrongSize)
{
    const cv::Mat raw = capture(calibrationpage::makePage());
    cv::Mat small;
    // A 1920 x 1080 capture, an empty capture and a reference of another size are all rejected by
    // compareImage; after the empty capture the last entry of bad is -1, while with the resized
    // reference bad stays empty.
    cv::resize(raw, small, cv::Size(1920, 1080));
    std::vector<int> bad;
    EXPECT_FALSE(compareImage(small, ref, bad));
    EXPECT_FALSE(compareImage(cv::Mat(), ref, bad));
    EXPECT_EQ(bad.back(), -1);
    // A 3 x 3 image is too small to hold the frame and gives NoFrame.
    EXPECT_EQ(runFocusCheck(cv::Mat(3, 3, CV_8UC1, cv::Scalar(9))).kind, FocusCheckOutcome::NoFrame);
    // A reference of another size: the frame is found, the patches cannot be.
    bad.clear();
    EXPECT_FALSE(compareImage(raw, small, bad));
    EXPECT_TRUE(bad.empty());
}

TEST(FocusMeasure, MeanOfTheSharpestEdges)
{
    cv::Mat flat(50, 50, CV_8UC1, cv::Scalar(100));
    // A flat image, an empty image and n = 0 each give a focus of 0.
    EXPECT_FLOAT_EQ(checkFocus(flat, 100), 0.f);
    EXPECT_FLOAT_EQ(checkFocus(cv::Mat(), 100), 0.f);
    EXPECT_FLOAT_EQ(checkFocus(flat, 0), 0.f);
    // One vertical step of 200: the gradient is 200 on two columns (100
    // pixels), fewer than n = 300 pixels found: the mean over those found.
    cv::Mat edge(50, 50, CV_8UC1, cv::Scalar(20));
    edge.colRange(25, 50).setTo(220);
    EXPECT_FLOAT_EQ(checkFocus(edge, 300), 200.f);
    EXPECT_FLOAT_EQ(checkFocus(edge, 10), 200.f);
    // Saturated gradients count 255 each.
    cv::Mat hard(50, 50, CV_8UC1, cv::Scalar(0));
    hard.colRange(25, 50).setTo(255);
    EXPECT_FLOAT_EQ(checkFocus(hard, 50), 255.f);
}

TEST(FocusFrame, FourCornersAndTheAreaLimit)
{
    // A black frame on white: its outer contour is the frame's outline,
    // (w - 1) x (h - 1) in area.
    auto frame = [](int w, int h) {
        cv::Mat img(800, 800, CV_8UC1, cv::Scalar(230));
        cv::rectangle(img, cv::Rect(50, 50, w, h), cv::Scalar(10), cv::FILLED);
        cv::rectangle(img, cv::Rect(62, 62, w - 24, h - 24), cv::Scalar(230), cv::FILLED);
        return img;
    };
    // The frame's area must pass a limit lying between these two areas; a plain image fails.
    EXPECT_TRUE(FindMainFrameInCalibImg(frame(388, 389)));   // 387 x 388 = 150156
    EXPECT_FALSE(FindMainFrameInCalibImg(frame(388, 387)));  // 387 x 386 = 149382
    EXPECT_FALSE(FindMainFrameInCalibImg(cv::Mat(800, 800, CV_8UC1, cv::Scalar(230))));
    // A large triangle is not a frame.
    cv::Mat tri(800, 800, CV_8UC1, cv::Scalar(230));
    const std::vector<cv::Point> pts = {{50, 700}, {700, 700}, {375, 50}};
    cv::polylines(tri, pts, true, cv::Scalar(10), 12);
    EXPECT_FALSE(FindMainFrameInCalibImg(tri));
}

TEST(FocusPatch, RotatedPatchAndGrid)
{
    // Patch centres on a 1640 x 1232 image: patch 4 is the exact centre (820, 616), and patches 0
    // and 8 lie 246 columns and 185 rows to either side of it.
    EXPECT_EQ(calibrationPatchCentre(cv::Size(1640, 1232), 0), cv::Point(574, 431));
    EXPECT_EQ(calibrationPatchCentre(cv::Size(1640, 1232), 4), cv::Point(820, 616));
    EXPECT_EQ(calibrationPatchCentre(cv::Size(1640, 1232), 8), cv::Point(1066, 801));
    cv::Mat ref(400, 400, CV_8UC1);
    cv::randu(ref, 0, 255);
    const cv::Mat p0 = getRotatedPatch(ref, 100, cv::Point(200, 200), 0.0);
    ASSERT_EQ(p0.size(), cv::Size(100, 100));
    // With no rotation the patch is exactly the 100 x 100 square centred at (200, 200), so its
    // largest difference from that part of ref is 0.
    EXPECT_EQ(cv::norm(p0, ref(cv::Rect(150, 150, 100, 100)), cv::NORM_INF), 0.0);
    // A turned patch keeps the requested size.
    EXPECT_EQ(getRotatedPatch(ref, 100, cv::Point(200, 200), 3.0).size(), cv::Size(100, 100));
    // The patch found again in a window where it lies turned by 2 degrees.
    cv::Mat smooth;
    // The random image is blurred first so the match under a 2 degree turn varies smoothly; the
    // search window is centred 10 pixels off in each direction, at (210, 190).
    cv::GaussianBlur(ref, smooth, cv::Size(0, 0), 2);
    cv::Mat turned;
    cv::warpAffine(smooth, turned, cv::getRotationMatrix2D(cv::Point2f(200, 200), 2.0, 1.0), smooth.size());
    const auto [score, focus] = MatchPatchToImg(turned, cv::Point(210, 190), 100, smooth, cv::Point(200, 200), 100,
                                                1.0, 3.0);
    EXPECT_GT(score, 0.9);
    EXPECT_GT(focus, 0.0);
    // Nothing to match in: score 0.
    EXPECT_EQ(MatchPatchToImg(turned, cv::Point(-900, -900), 100, smooth, cv::Point(200, 200), 100, 1.0, 3.0).first,
              0.0);
}
