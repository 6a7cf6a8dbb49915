// The vision arithmetic on synthetic images: brightness, exposure
// quantisation and split, change measure, target score, flow, gestures.
#include "OFMotionDetector.h"
#include "nelvocamera.h"
#include "simulatedcamera.h"
#include "testsupport.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

namespace {

// A camera on a simulated device that is never opened: pure arithmetic.
struct Offline
{
    nelvo::test::TempRoot root;
    std::shared_ptr<SimulatedCamera> sim = std::make_shared<SimulatedCamera>();
    NelvoCamera camera{sim, sim->gpio()};
};

cv::Mat grey(int rows, int cols, int value) { return cv::Mat(rows, cols, CV_8UC1, cv::Scalar(value)); }

} // namespace

TEST(CameraBrightness, MeanBetweenNinetiethAndNinetyFifthPercentile)
{
    // 100 pixels 0..99: T = 5 reaches bin 95 from the top, B = 90 bin 89
    // from the bottom; the mean of 89..95 is 92.
    cv::Mat ramp(10, 10, CV_8UC1);
    for (int i = 0; i < 100; ++i)
        ramp.at<uchar>(i / 10, i % 10) = uchar(i);
    EXPECT_FLOAT_EQ(CalcBrightness(ramp, 5, 90), 92.f);
    // Percentiles that cross give -1: nothing lies between them.
    EXPECT_FLOAT_EQ(CalcBrightness(ramp, 60, 60), -1.f);
    EXPECT_FLOAT_EQ(CalcBrightness(grey(135, 240, 200), 5, 90), 200.f);
    EXPECT_FLOAT_EQ(CalcBrightness(cv::Mat(), 5, 90), -1.f);
    // A specular highlight above the 95th percentile does not count.
    cv::Mat page = grey(100, 100, 180);
    page(cv::Rect(0, 0, 100, 3)).setTo(255);
    EXPECT_FLOAT_EQ(CalcBrightness(page, 5, 90), 180.f);
}

TEST(CameraExposure, QuantisationWithTheStep)
{
    Offline o;
    NelvoCamera& c = o.camera;
    struct Case { float step; int lines; int expected; };
    const Case cases[] = {
        {527.7f, 1759, 1583}, {527.7f, 100, 528}, {527.7f, 800, 1055}, {527.7f, 1300, 1055},
        {527.7f, 1320, 1583}, {527.7f, 3518, 1583}, {1.f, 4, 4}, {1.f, 1234, 1234}, {1.f, 5000, 1759},
    };
    for (const Case& k : cases) {
        c.setExposureStep(k.step);
        EXPECT_EQ(c.CalcLocalAjustedExposure(k.lines), k.expected) << k.step << " " << k.lines;
    }
    // The step is clamped to [1, max exposure].
    c.setExposureStep(5000.f);
    EXPECT_FLOAT_EQ(c.getExposureStep(), 1759.f);
    c.setExposureStep(0.1f);
    EXPECT_FLOAT_EQ(c.getExposureStep(), 1.f);
}

TEST(CameraExposure, SnapshotExposureFromBrightness)
{
    EXPECT_NEAR(NelvoCamera::SnapshotExposure(1759.f, 100.f, false), 3518.f, 1e-3);
    EXPECT_NEAR(NelvoCamera::SnapshotExposure(1759.f, 100.f, true), 3518.f * 2666.7f / 6184.7f, 1e-2);
    EXPECT_NEAR(NelvoCamera::SnapshotExposure(1759.f, 100.f, true), 1516.9f, 0.1f);
    // Nothing measured yet: the preview exposure as it is.
    EXPECT_FLOAT_EQ(NelvoCamera::SnapshotExposure(1055.f, -1.f, false), 1055.f);
    EXPECT_FLOAT_EQ(NelvoCamera::SnapshotExposure(1055.f, 0.f, false), 1055.f);
}

TEST(CameraChange, RegionDiffIsSquaredChangeOverWhite)
{
    const cv::Mat ref = grey(40, 40, 200);
    struct Case { int delta; float expected; };
    for (const Case& k : {Case{0, 0.f}, Case{19, 361.f / 200.f}, Case{20, 2.f}, Case{40, 8.f}}) {
        const cv::Mat img = grey(40, 40, 200 - k.delta);
        EXPECT_FLOAT_EQ(NelvoCamera::RegionDiff(ref, img, cv::Rect(0, 0, 40, 40)), k.expected) << k.delta;
    }
    // A black reference always measures as a change.
    EXPECT_FLOAT_EQ(NelvoCamera::RegionDiff(grey(40, 40, 0), grey(40, 40, 0), cv::Rect(0, 0, 40, 40)), 255.f);
    // Odd rectangles are rounded down to even corners and sizes.
    cv::Mat img = ref.clone();
    img.col(1).setTo(0); // odd column: never sampled
    EXPECT_FLOAT_EQ(NelvoCamera::RegionDiff(ref, img, cv::Rect(1, 1, 21, 21)), 0.f);
}

TEST(CameraChange, StableCountAndReferenceOfTheLastChange)
{
    Offline o;
    NelvoCamera& c = o.camera;
    const cv::Mat white = grey(135, 240, 200);
    EXPECT_FLOAT_EQ(c.DetectImageChange(white), 0.f); // becomes the reference
    EXPECT_EQ(c.stableFrames(), 0);
    // 19 grey levels: stable.
    EXPECT_NEAR(c.DetectImageChange(grey(135, 240, 181)), 1.805f, 1e-4);
    EXPECT_EQ(c.stableFrames(), 1);
    // 20 levels: a change, which resets the count and becomes the reference.
    EXPECT_FLOAT_EQ(c.DetectImageChange(grey(135, 240, 180)), 2.f);
    EXPECT_EQ(c.stableFrames(), 0);
    // Drift: each frame 10 levels from the last, accumulating against the reference.
    EXPECT_LT(c.DetectImageChange(grey(135, 240, 170)), 2.f);
    EXPECT_EQ(c.stableFrames(), 1);
    EXPECT_GE(c.DetectImageChange(grey(135, 240, 160)), 2.f);
    EXPECT_EQ(c.stableFrames(), 0);
    // A frame of another size starts over instead of reading out of bounds.
    EXPECT_FLOAT_EQ(c.DetectImageChange(grey(60, 80, 160)), 255.f);
    EXPECT_EQ(c.stableFrames(), 0);
}

TEST(CameraTarget, ScoreOfSearchAndItsGuards)
{
    Offline o;
    NelvoCamera& c = o.camera;
    cv::Mat templ(20, 30, CV_8UC1);
    cv::randu(templ, 0, 255);
    cv::Mat img = grey(135, 240, 128);
    templ.copyTo(img(cv::Rect(100, 50, 30, 20)));
    // A perfect match counts as 0 (a flat or degenerate window gives 1 too).
    EXPECT_FLOAT_EQ(c.LookForTarget(img, templ, -1), 0.f);
    EXPECT_EQ(c.targetPos(), cv::Point(100, 50));
    cv::Mat noisy = img.clone();
    cv::Mat noise(img.size(), CV_8UC1);
    cv::randn(noise, 0, 3);
    noisy += noise;
    const float full = c.LookForTarget(noisy, templ, -1);
    EXPECT_GT(full, 0.85f);
    EXPECT_LT(full, 1.f);
    // With a margin the search stays near the stored position.
    EXPECT_NEAR(c.LookForTarget(noisy, templ, 10), full, 1e-5);
    cv::Mat covered = noisy.clone();
    covered(cv::Rect(90, 40, 50, 40)).setTo(200);
    EXPECT_LT(c.LookForTarget(covered, templ, 10), 0.75f);
    EXPECT_EQ(c.targetPos(), cv::Point(100, 50)) << "a margin search keeps the position";
    // Nothing to search with or in: 0.
    EXPECT_FLOAT_EQ(c.LookForTarget(noisy, cv::Mat(), -1), 0.f);
    EXPECT_FLOAT_EQ(c.LookForTarget(cv::Mat(), templ, -1), 0.f);
    EXPECT_FLOAT_EQ(c.LookForTarget(noisy, grey(200, 300, 1), -1), 0.f);
    // A preview larger than planned still works.
    cv::Mat big = grey(300, 400, 128);
    noisy.copyTo(big(cv::Rect(0, 0, 240, 135)));
    EXPECT_NEAR(c.LookForTarget(big, templ, -1), full, 1e-3);
}

TEST(CameraBayer, GreenOfTheRedRowEveryCell)
{
    cv::Mat raw(16, 32, CV_8UC1);
    for (int y = 0; y < raw.rows; ++y)
        for (int x = 0; x < raw.cols; ++x)
            raw.at<uchar>(y, x) = uchar(y * 8 + x % 8 + (x / 8) * 100 % 256);
    cv::Mat out;
    BayerToDownsampledRG2Grey(raw, out, 4);
    ASSERT_EQ(out.size(), cv::Size(4, 2));
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(out.at<uchar>(y, x), raw.at<uchar>(y * 8, x * 8 + 1));
    cv::Mat half;
    BayerToDownsampledRG2Grey(raw, half, 1);
    ASSERT_EQ(half.size(), cv::Size(16, 8));
    EXPECT_EQ(half.at<uchar>(3, 5), raw.at<uchar>(6, 11));
    // An output of another size is replaced, not overrun.
    cv::Mat wrong(1, 1, CV_8UC1);
    BayerToDownsampledRG2Grey(raw, wrong, 4);
    EXPECT_EQ(wrong.size(), cv::Size(4, 2));
}

TEST(CameraMotion, ThresholdHistogramAndLeastSquares)
{
    int hist[256] = {};
    hist[200] = 300;
    EXPECT_EQ(find_threshold(hist, 300), 199);
    EXPECT_EQ(find_threshold(hist, 0), 255);
    EXPECT_EQ(find_threshold(hist, 301), 0);

    cv::Mat img = grey(10, 10, 7);
    int h[256];
    build_histogram(img, cv::Rect(0, 0, 10, 10), h);
    EXPECT_EQ(h[7], 64) << "the one-pixel border is left out";
    build_histogram(img, cv::Rect(50, 50, 5, 5), h);
    EXPECT_EQ(h[7], 0);

    float fx = 9, fy = 9;
    findOF(4, 9, 0, 8, -9, fx, fy);
    EXPECT_FLOAT_EQ(fx, 2.f);
    EXPECT_FLOAT_EQ(fy, 1.f);
    findOF(1, 1, 1, 5, 5, fx, fy); // singular
    EXPECT_FLOAT_EQ(fx, 0.f);
    EXPECT_FLOAT_EQ(fy, 0.f);
}

TEST(CameraMotion, ShiftedTextureGivesMotionAlongX)
{
    cv::Mat base(135, 300, CV_32FC1);
    cv::randu(base, 0, 255);
    cv::GaussianBlur(base, base, cv::Size(0, 0), 3);
    cv::normalize(base, base, 0, 255, cv::NORM_MINMAX);
    base.convertTo(base, CV_8UC1);
    COFMotionDetector d;
    cv::Point2f m = d.GetMotion(base(cv::Rect(20, 0, 240, 135)));
    EXPECT_TRUE(d.IsInitialized());
    EXPECT_EQ(d.region(0), cv::Rect(60, 7, 40, 40));
    EXPECT_EQ(d.region(8), cv::Rect(140, 87, 40, 40));
    m = d.GetMotion(base(cv::Rect(20, 0, 240, 135)));
    EXPECT_FLOAT_EQ(m.x, 0.f) << "no change, no motion";
    // The content moving 3 pixels towards larger x measures as about -3
    // (the factor 4 undoes the two summed central differences).
    m = d.GetMotion(base(cv::Rect(17, 0, 240, 135)));
    EXPECT_LT(m.x, -2.f);
    EXPECT_GT(m.x, -4.f);
    EXPECT_LT(std::fabs(m.y), std::fabs(m.x) / 4);
    m = d.GetMotion(base(cv::Rect(20, 0, 240, 135)));
    EXPECT_GT(m.x, 2.f);
}

TEST(CameraGestures, RunsHoldAndBand)
{
    Offline o;
    NelvoCamera& c = o.camera;
    auto run = [&](std::initializer_list<float> xs) {
        std::vector<int> out;
        for (float x : xs)
            out.push_back(c.FollowGestures({x, 0.f}));
        return out;
    };
    using V = std::vector<int>;
    c.setGesturesUi(true);
    EXPECT_TRUE(c.gesturesOn());
    // Switching on starts a 20-frame hold.
    EXPECT_EQ(run({-3, -3, -3}), V({0, 0, 0}));
    EXPECT_EQ(c.gestureHold(), 17);
    // The run reached 3 during the hold: nothing until the motion stops.
    EXPECT_EQ(run({-3, -3, -3, -3, -3, -3, -3, -3, -3, -3, -3, -3, -3, -3, -3, -3, -3, -3}), V(18, 0));
    EXPECT_EQ(c.gestureHold(), 0);
    EXPECT_EQ(run({0, 2.5f, 2.5f, 2.5f, 2.5f}), V({0, 0, 0, 5, 0}));
    EXPECT_EQ(c.gestureHold(), 19);
    for (int i = 0; i < 19; ++i)
        c.FollowGestures({0, 0});
    EXPECT_EQ(run({-3, -3, -3}), V({0, 0, 4}));
    for (int i = 0; i < 20; ++i)
        c.FollowGestures({0, 0});
    // Exactly 2 and -2 are inside the band and break both runs.
    EXPECT_EQ(run({2.5f, 2.5f, 2.f, 2.5f, 2.5f}), V({0, 0, 0, 0, 0}));
    EXPECT_EQ(run({-2.5f, -2.5f, -2.f, -2.5f, -2.5f}), V({0, 0, 0, 0, 0}));
    // Direction changes restart the count.
    EXPECT_EQ(run({3, 3, -3, -3, -3}), V({0, 0, 0, 0, 4}));
    c.setGesturesUi(false);
    EXPECT_FALSE(c.gesturesOn());
}
