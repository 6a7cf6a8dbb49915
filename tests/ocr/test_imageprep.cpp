// Turning camera mosaics and files into pictures for recognition.
#include "imageprep.h"
#include "ocrtestutil.h"

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

using namespace nelvo::ocr;
using namespace nelvo::test;

// Uniform red, green and blue patches are mosaicked and then demosaicked. Both the raw samples at
// known positions and the restored dominant colour are checked.
TEST(ImagePrep, RggbMosaicComesBackInItsColours)
{
    struct Case {
        const char* name;
        cv::Scalar bgr;
        int dominant; // channel index in BGR
    };
    const Case cases[] = {{"red", {0, 0, 255}, 2}, {"green", {0, 255, 0}, 1}, {"blue", {255, 0, 0}, 0}};
    for (const Case& c : cases) {
        // A 32×32 patch holds whole 2×2 RGGB cells, so the pattern repeats without a partial edge.
        const cv::Mat patch(32, 32, CV_8UC3, c.bgr);
        const cv::Mat mosaic = makeMosaic(patch);
        ASSERT_EQ(mosaic.type(), CV_8UC1);
        // RGGB: red sample at (0,0), blue at (1,1).
        EXPECT_EQ(mosaic.at<uchar>(0, 0), c.bgr[2]) << c.name;
        EXPECT_EQ(mosaic.at<uchar>(1, 1), c.bgr[0]) << c.name;
        cv::Mat back;
        // OpenCV's name for an RGGB sensor is shifted by one row and column.
        cv::cvtColor(mosaic, back, cv::COLOR_BayerBG2BGR);
        // The centre pixel avoids border interpolation. The dominant channel must beat each other
        // channel by more than 100.
        const cv::Vec3b centre = back.at<cv::Vec3b>(16, 16);
        for (int ch = 0; ch < 3; ++ch) {
            if (ch != c.dominant) {
                EXPECT_GT(int(centre[c.dominant]), int(centre[ch]) + 100) << c.name << " channel " << ch;
            }
        }
    }
}

// `looksLikeMosaic` must accept raw mosaics (scan and photo) and a balanced one. It must reject
// grey images, flat black and white, random noise, and a 3×3 image.
TEST(ImagePrep, MosaicIsToldFromGreyPhotograph)
{
    const cv::Mat scan = readTestPage("en_scan_phototest.tif");
    const cv::Mat photo = readTestPage("fr_cam_histgeo_122536.jpg");
    cv::Mat photoGrey, noise(480, 640, CV_8UC1);
    cv::cvtColor(photo, photoGrey, cv::COLOR_BGR2GRAY);
    // Uniform noise gives large neighbour differences with no repeating 2×2 pattern, so it must
    // not be taken for a mosaic.
    cv::randu(noise, 0, 256);
    struct Case {
        const char* name;
        cv::Mat image;
        bool mosaic;
    };
    const Case cases[] = {
        {"raw mosaic of a black and white scan", rawMosaic(scan), true},
        {"raw mosaic of a colour photograph", rawMosaic(photo), true},
        {"balanced mosaic of a colour photograph", makeMosaic(photo), true},
        {"grey scan", scan, false},
        {"grey photograph", photoGrey, false},
        {"black", cv::Mat(100, 100, CV_8UC1, cv::Scalar(0)), false},
        {"white", cv::Mat(100, 100, CV_8UC1, cv::Scalar(255)), false},
        {"noise", noise, false},
        {"too small", cv::Mat(3, 3, CV_8UC1, cv::Scalar(9)), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(looksLikeMosaic(c.image), c.mosaic) << c.name;
}

// `toRecognitionGrey` must return 8-bit single-channel images of the expected size, and an empty
// image for an empty, floating-point or two-channel input. Note that `cv::Size` is width by
// height.
TEST(ImagePrep, GreyPictureOfAnyInput)
{
    struct Case {
        const char* name;
        cv::Mat image;
        cv::Size size; // expected; empty size for a refused image
    };
    const Case cases[] = {
        {"empty", cv::Mat(), {}},
        {"1 x 1", cv::Mat(1, 1, CV_8UC1, cv::Scalar(7)), {1, 1}},
        {"colour", cv::Mat(20, 30, CV_8UC3, cv::Scalar(1, 2, 3)), {30, 20}},
        {"colour with alpha", cv::Mat(20, 30, CV_8UC4, cv::Scalar(1, 2, 3, 4)), {30, 20}},
        {"16-bit", cv::Mat(20, 30, CV_16UC1, cv::Scalar(60000)), {30, 20}},
        {"odd-sized mosaic", rawMosaic(cv::Mat(18, 14, CV_8UC3, cv::Scalar(40, 180, 90)))(cv::Rect(0, 0, 13, 17)), {12, 16}},
        {"floating point", cv::Mat(20, 30, CV_32FC1, cv::Scalar(0.5)), {}},
        {"two channels", cv::Mat(20, 30, CV_8UC2), {}},
    };
    for (const Case& c : cases) {
        // The mosaic flag is passed for its side effect only; this test does not check it.
        bool mosaic = false;
        const cv::Mat grey = toRecognitionGrey(c.image, &mosaic);
        if (c.size.empty()) {
            EXPECT_TRUE(grey.empty()) << c.name;
            continue;
        }
        ASSERT_FALSE(grey.empty()) << c.name;
        EXPECT_EQ(grey.type(), CV_8UC1) << c.name;
        EXPECT_EQ(grey.size(), c.size) << c.name;
    }
    // In a uniform 4×4 image of 60000, the brightest sample is 60000 itself, so each pixel becomes
    // 255 rather than 60000 / 257 ≈ 233.
    const cv::Mat wide = toRecognitionGrey(cv::Mat(4, 4, CV_16UC1, cv::Scalar(60000)));
    EXPECT_EQ(wide.at<uchar>(0, 0), 255) << "16-bit pictures are scaled to their brightest sample";
}

// Text lines running across the page give a ratio above 1.5, a quarter turn drops it below 0.6,
// and blank paper sits at 1.0.
TEST(ImagePrep, LineDirectionAndTurns)
{
    const cv::Mat page = readTestPage("en_scan_phototest.tif");
    EXPECT_GT(lineDirectionRatio(page), 1.5);
    EXPECT_LT(lineDirectionRatio(rotateCounterClockwise(page, 90)), 0.6);
    EXPECT_NEAR(lineDirectionRatio(cv::Mat(300, 300, CV_8UC1, cv::Scalar(255))), 1.0, 0.01);
    // Quarter-turn rotations must be exact: 90 followed by 270, and a full 360, reproduce every
    // pixel.
    const cv::Mat back = rotateCounterClockwise(rotateCounterClockwise(page, 90), 270);
    EXPECT_EQ(cv::norm(back, page, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(rotateCounterClockwise(page, 360), page, cv::NORM_INF), 0.0);
    // A page photographed a few degrees askew is levelled.
    cv::Mat grey = page.clone();
    // An angle of −3 turns the page clockwise by three degrees, which `skewAngle` must report as
    // +3 within half a degree. Replicated borders keep black corners out of the measurement.
    const cv::Mat m = cv::getRotationMatrix2D(cv::Point2f(grey.cols / 2.0f, grey.rows / 2.0f), -3.0, 1.0);
    cv::warpAffine(page, grey, m, page.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    EXPECT_NEAR(skewAngle(grey), 3.0, 0.5);
    EXPECT_NEAR(skewAngle(page), 0.0, 0.3);
}

// `uprightEvidence` is positive for upright text, negative after a half turn, and exactly 0 for
// blank paper or an empty image.
TEST(ImagePrep, UprightEvidenceTellsUpsideDown)
{
    // Printed pages in two scripts of letters and a typeset old German page.
    for (const char* name : {"en_scan_phototest.tif", "en_print_turnscrew_p85.png", "de_scan_1887zuerich_p2.png"}) {
        // Pages are converted to grey first, because the files may be stored in colour.
        const cv::Mat page = toRecognitionGrey(readTestPage(name));
        EXPECT_GT(uprightEvidence(page), 0.2) << name;
        EXPECT_LT(uprightEvidence(rotateCounterClockwise(page, 180)), -0.2) << name;
    }
    EXPECT_EQ(uprightEvidence(cv::Mat(400, 300, CV_8UC1, cv::Scalar(255))), 0.0) << "blank paper";
    EXPECT_EQ(uprightEvidence(cv::Mat()), 0.0);
}
