/*
 * Checks camera focus against a calibration page. runFocusCheck loads the reference image and
 * evaluateFocusCheck passes it with the raw capture to compareImage. Both are reduced to grey; the
 * capture must show a large four-cornered frame. Nine patches on a 3 x 3 grid are then matched
 * from reference to capture over small rotations: the match score decides whether the page was
 * found, and a morphological-gradient focus value marks weak patches. The outcome carries a kind,
 * a message, the bad patch list and whether to play the close-arm sound.
 */
#include "calibration.h"

#include "nelvocamera.h"
#include "paths.h"

#include <QDebug>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

// Margins of 20% on each side with a quarter of the rest as step: for 1000 x 800, mx = 200 and sx
// = 150 give x 350, 500, 650, and my = 160 and sy = 120 give y 280, 400, 520; patch 5 is row 1,
// column 2, at (650, 400).
cv::Point calibrationPatchCentre(const cv::Size& s, int patch)
{
    const int mx = int(s.width * 0.2 + 0.5);
    const int sx = (s.width - 2 * mx) / 4;
    const int my = int(s.height * 0.2 + 0.5);
    const int sy = (s.height - 2 * my) / 4;
    const int r = patch / 3;
    const int c = patch % 3;
    return {mx + (c + 1) * sx, my + (r + 1) * sy};
}

bool compareImage(const cv::Mat& raw, const cv::Mat& refRaw, std::vector<int>& bad)
{
    cv::Mat a, b;
    BayerToDownsampledRG2Grey(raw, a, 1);
    BayerToDownsampledRG2Grey(refRaw, b, 1);
    // A lone -1 in bad marks a missing frame, which evaluateFocusCheck reports as NoFrame.
    if (a.empty() || !FindMainFrameInCalibImg(a)) {
        bad.push_back(-1);
        return false;
    }
    // A reference of another size has its patches elsewhere: nothing can match.
    if (b.size() != a.size()) {
        qWarning() << "compareImage: reference" << b.cols << "x" << b.rows << "does not match capture" << a.cols
                   << "x" << a.rows;
        // Returns false without the -1 marker, so this case is reported as NoPage.
        return false;
    }
    for (int patch = 0; patch < 9; ++patch) {
        const cv::Point centre = calibrationPatchCentre(a.size(), patch);
        const auto [score, focus] = MatchPatchToImg(a, centre, calibration::kPatchSize, b, centre,
                                                    calibration::kPatchSize, 1.0, 3.0);
        // The first patch under the score limit ends the check; patches already in bad stay there,
        // and the result is NoPage.
        if (score < calibration::kScoreLimit)
            return false;
        if (focus < calibration::kFocusLimit)
            bad.push_back(patch);
        qDebug() << "Focus val =" << focus;
    }
    return true;
}

bool FindMainFrameInCalibImg(const cv::Mat& grey)
{
    if (grey.empty() || grey.type() != CV_8UC1)
        return false;
    cv::Mat bin;
    // Inverted adaptive threshold (31-pixel block, offset 5) turns dark page lines white so
    // findContours traces them.
    cv::adaptiveThreshold(grey, bin, 255, cv::ADAPTIVE_THRESH_MEAN_C, cv::THRESH_BINARY_INV, 31, 5);
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(bin, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_TC89_L1);
    int largest = -1;
    double largestArea = -1;
    for (size_t i = 0; i < contours.size(); ++i) {
        const double area = cv::contourArea(contours[i]);
        if (area > largestArea) {
            largestArea = area;
            largest = int(i);
        }
    }
    if (largest < 0)
        return false;
    std::vector<cv::Point> poly;
    // A 100-pixel tolerance is coarse, so only a roughly quadrilateral outline reduces to exactly
    // 4 points.
    cv::approxPolyDP(contours[size_t(largest)], poly, 100, true);
    return poly.size() == 4 && cv::contourArea(poly) >= calibration::kFrameAreaLimit;
}

cv::Mat getRotatedPatch(const cv::Mat& ref, int size, const cv::Point& centre, double angle)
{
    // Cuts a square 1.5 times the patch side around the centre and rotates it about the cut's
    // centre, so the size x size middle taken afterwards has image content in its corners for
    // small angles.
    const int h = int(size * 0.75 + 0.5);
    const cv::Rect box = cv::Rect(centre.x - h, centre.y - h, 2 * h, 2 * h) & cv::Rect(0, 0, ref.cols, ref.rows);
    if (box.empty())
        return {};
    const cv::Mat cut = ref(box);
    const cv::Mat rot = cv::getRotationMatrix2D(cv::Point2f(float(h), float(h)), angle, 1.0);
    cv::Mat rotated;
    cv::warpAffine(cut, rotated, rot, cut.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
    const cv::Rect inner = cv::Rect(h - size / 2, h - size / 2, size, size) & cv::Rect(0, 0, rotated.cols, rotated.rows);
    return rotated(inner).clone();
}

std::pair<double, double> MatchPatchToImg(const cv::Mat& img, const cv::Point& pt, int imgSize, const cv::Mat& ref,
                                          const cv::Point& refPt, int refSize, double angleStep, double maxAngle)
{
    // With both sizes 100 the window is 2 * (100 + 50) = 300 pixels square, clipped to the image.
    const int side = 2 * (imgSize + refSize / 2);
    const cv::Rect window = cv::Rect(pt.x - side / 2, pt.y - side / 2, side, side) & cv::Rect(0, 0, img.cols, img.rows);
    if (window.empty() || angleStep <= 0)
        return {0.0, 0.0};
    const cv::Mat win = img(window);
    double best = 0.0;
    // The 1e-9 margin keeps maxAngle itself in the sweep despite float accumulation; step 1 and
    // maximum 3 test seven angles.
    for (double angle = -maxAngle; angle <= maxAngle + 1e-9; angle += angleStep) {
        const cv::Mat patch = getRotatedPatch(ref, refSize, refPt, angle);
        if (patch.empty() || patch.cols > win.cols || patch.rows > win.rows)
            continue;
        cv::Mat result;
        cv::matchTemplate(win, patch, result, cv::TM_CCOEFF_NORMED);
        double maxVal = 0;
        cv::minMaxLoc(result, nullptr, &maxVal);
        // A non-finite score or one of exactly 1 counts as 0, so it cannot become best.
        if (!std::isfinite(maxVal) || std::fabs(maxVal - 1.0) < 1e-6)
            maxVal = 0;
        best = std::max(best, maxVal);
    }
    // Focus is measured on the capture window once, independent of the angle sweep.
    const double focus = checkFocus(win, 100);
    return {best, focus};
}

// Averages the n strongest values of a 2 x 2 morphological gradient, counting down from 255 and
// never bin 0. With n = 100, 40 pixels at 255 and 80 at 200: 40 * 255 + 60 * 200 = 22200, so 222.
// Fewer than n nonzero pixels divides by their count.
float checkFocus(const cv::Mat& img, int n)
{
    if (img.empty() || n <= 0)
        return 0.f;
    const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(2, 2));
    cv::Mat dilated, eroded;
    cv::dilate(img, dilated, kernel);
    cv::erode(img, eroded, kernel);
    const cv::Mat g = dilated - eroded;
    cv::Mat hist;
    const int histSize = 256;
    const float range[] = {0, 256};
    const float* ranges[] = {range};
    cv::calcHist(&g, 1, nullptr, cv::Mat(), hist, 1, &histSize, ranges);
    auto bin = [&](int i) { return long(hist.at<float>(i)); };
    long count = bin(255);
    double total = double(std::min<long>(n, count)) * 255;
    for (int i = 254; i >= 1 && count < n; --i) {
        total += double(i) * double(std::min<long>(n - count, bin(i)));
        count += bin(i);
    }
    qDebug() << "Sum = " << total;
    if (count == 0)
        return 0.f;
    return float(total / double(std::min<long>(count, n)));
}

std::string focusTestImagePath()
{
    return nelvo::path(std::string(nelvo::paths::kDistribData) + "/FocusTestImg.bmp");
}

FocusCheckOutcome evaluateFocusCheck(const cv::Mat& raw, const cv::Mat& refRaw)
{
    FocusCheckOutcome out;
    // An empty reference, including one imread could not load, gives NoReference without
    // comparing.
    if (refRaw.empty()) {
        out.kind = FocusCheckOutcome::NoReference;
        return out;
    }
    std::vector<int> bad;
    const bool found = compareImage(raw, refRaw, bad);
    out.badPatches = bad;
    // The close-arm sound is requested only when the page was found, whether or not some patches
    // are bad.
    if (found) {
        out.playCloseArmSound = true;
        if (bad.empty()) {
            out.kind = FocusCheckOutcome::Good;
            out.text = QStringLiteral("Camera calibration is good");
        } else {
            out.kind = FocusCheckOutcome::BadPatches;
            out.text = QStringLiteral("Camera calibration failed. Bad patches: ");
            // Each patch number is followed by ", ", so the text ends with a trailing separator.
            for (int p : bad)
                out.text += QString::number(p) + QStringLiteral(", ");
        }
    } else if (bad.size() == 1 && bad.front() == -1) {
        out.kind = FocusCheckOutcome::NoFrame;
        out.text = QStringLiteral("Cannot find calibration page frame");
    } else {
        out.kind = FocusCheckOutcome::NoPage;
        out.text = QStringLiteral("Cannot find calibration page");
    }
    return out;
}

FocusCheckOutcome runFocusCheck(const cv::Mat& raw)
{
    cv::Mat ref;
    // A cv::Exception leaves ref empty, which evaluateFocusCheck reports as NoReference.
    try {
        ref = cv::imread(focusTestImagePath(), cv::IMREAD_GRAYSCALE);
    } catch (const cv::Exception& e) {
        qWarning() << "Cannot read the focus reference:" << e.what();
    }
    return evaluateFocusCheck(raw, ref);
}
