#include "imageprep.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <vector>
#include <cstdlib>

namespace nelvo::ocr {

bool looksLikeMosaic(const cv::Mat& image)
{
    if (image.empty() || image.type() != CV_8UC1 || image.rows < 8 || image.cols < 8)
        return false;
    // A sample of rows is plenty and keeps this well under a millisecond per megapixel.
    const int rowStep = std::max(2, (image.rows / 400) & ~1);
    double near = 0, far = 0, nearV = 0, farV = 0;
    double phase[4] = {0, 0, 0, 0};
    double counts[4] = {0, 0, 0, 0};
    long n = 0, nV = 0;
    for (int y = 0; y + 2 < image.rows; y += rowStep) {
        const uchar* r0 = image.ptr<uchar>(y);
        const uchar* r1 = image.ptr<uchar>(y + 1);
        const uchar* r2 = image.ptr<uchar>(y + 2);
        for (int x = 0; x + 2 < image.cols; ++x) {
            near += std::abs(r0[x] - r0[x + 1]);
            far += std::abs(r0[x] - r0[x + 2]);
            ++n;
            nearV += std::abs(r0[x] - r1[x]);
            farV += std::abs(r0[x] - r2[x]);
            ++nV;
            phase[(x & 1)] += r0[x];
            phase[2 + (x & 1)] += r1[x];
            counts[(x & 1)] += 1;
            counts[2 + (x & 1)] += 1;
        }
    }
    if (n == 0)
        return false;
    double lo = 1e9, hi = 0, mean = 0;
    for (int i = 0; i < 4; ++i) {
        const double m = phase[i] / counts[i];
        lo = std::min(lo, m);
        hi = std::max(hi, m);
        mean += m / 4;
    }
    // Different colour filters: the phase levels part even on a grey page,
    // because raw sensor channels are not balanced.
    const bool phasesDiffer = mean > 4 && (hi - lo) / mean > 0.04;
    // Neighbours further apart than samples two apart only happens in a
    // mosaic (for natural pictures similarity falls with distance).
    const bool zigzag = near > 1.15 * far + n * 0.5 || nearV > 1.15 * farV + nV * 0.5;
    return phasesDiffer || zigzag;
}

cv::Mat toRecognitionGrey(const cv::Mat& image, bool* wasMosaic)
{
    if (wasMosaic)
        *wasMosaic = false;
    if (image.empty() || image.dims != 2)
        return {};
    cv::Mat eight;
    if (image.depth() == CV_8U) {
        eight = image;
    } else if (image.depth() == CV_16U) {
        double maxVal = 0;
        cv::minMaxLoc(image.reshape(1), nullptr, &maxVal);
        image.convertTo(eight, CV_8U, maxVal > 0 ? 255.0 / maxVal : 1.0);
    } else {
        return {};
    }
    cv::Mat grey;
    switch (eight.channels()) {
    case 1:
        if (eight.rows >= 2 && eight.cols >= 2 && looksLikeMosaic(eight)) {
            if (wasMosaic)
                *wasMosaic = true;
            const cv::Mat even = eight(cv::Rect(0, 0, eight.cols & ~1, eight.rows & ~1));
            // OpenCV names Bayer layouts from the second row and column: RGGB is "BG".
            cv::cvtColor(even, grey, cv::COLOR_BayerBG2GRAY);
        } else {
            grey = eight.clone();
        }
        break;
    case 3:
        cv::cvtColor(eight, grey, cv::COLOR_BGR2GRAY);
        break;
    case 4:
        cv::cvtColor(eight, grey, cv::COLOR_BGRA2GRAY);
        break;
    default:
        return {};
    }
    return grey;
}

cv::Mat makeMosaic(const cv::Mat& image)
{
    cv::Mat bgr;
    if (image.empty())
        return {};
    if (image.channels() == 1)
        cv::cvtColor(image, bgr, cv::COLOR_GRAY2BGR);
    else if (image.channels() == 4)
        cv::cvtColor(image, bgr, cv::COLOR_BGRA2BGR);
    else
        bgr = image;
    if (bgr.depth() != CV_8U)
        bgr.convertTo(bgr, CV_8U);
    const int w = bgr.cols & ~1, h = bgr.rows & ~1;
    cv::Mat mosaic(h, w, CV_8UC1);
    for (int y = 0; y < h; ++y) {
        const cv::Vec3b* in = bgr.ptr<cv::Vec3b>(y);
        uchar* out = mosaic.ptr<uchar>(y);
        for (int x = 0; x < w; ++x) {
            // R G / G B
            const int channel = (y & 1) == 0 ? ((x & 1) == 0 ? 2 : 1) : ((x & 1) == 0 ? 1 : 0);
            out[x] = in[x][channel];
        }
    }
    return mosaic;
}

namespace {

// Ink (1) on paper (0) of a picture shrunk to at most 800 pixels a side.
cv::Mat smallInk(const cv::Mat& grey)
{
    cv::Mat small = grey;
    const int side = std::max(grey.cols, grey.rows);
    if (side > 800) {
        const double f = 800.0 / side;
        cv::resize(grey, small, cv::Size(), f, f, cv::INTER_AREA);
    }
    if (small.cols < 30 || small.rows < 30)
        return {};
    cv::Mat ink;
    cv::adaptiveThreshold(small, ink, 1, cv::ADAPTIVE_THRESH_MEAN_C, cv::THRESH_BINARY_INV, 25, 15);
    // Page edges, rules and pictures are long or large; letters and words
    // are neither. Left in, an edge of the sheet would outweigh all the text.
    cv::Mat labels, stats, centroids;
    const int n = cv::connectedComponentsWithStats(ink, labels, stats, centroids, 8, CV_32S);
    std::vector<uchar> keep(n, 1);
    keep[0] = 0;
    for (int i = 1; i < n; ++i) {
        const int w = stats.at<int>(i, cv::CC_STAT_WIDTH), h = stats.at<int>(i, cv::CC_STAT_HEIGHT);
        if (w > ink.cols / 3 || h > ink.rows / 3)
            keep[i] = 0;
    }
    for (int y = 0; y < ink.rows; ++y) {
        uchar* p = ink.ptr<uchar>(y);
        const int* l = labels.ptr<int>(y);
        for (int x = 0; x < ink.cols; ++x)
            p[x] = keep[l[x]];
    }
    return ink;
}

// How sharply the ink, turned by `degrees`, parts into rows of lines and
// gaps: the sum of squared row counts over the squared ink count. Turning
// the pixel positions rather than the picture loses no ink at the corners.
double rowProfileScore(const std::vector<cv::Point>& ink, int height, int width, double degrees)
{
    if (ink.empty())
        return 0.0;
    const double t = degrees * CV_PI / 180.0;
    const double s = std::sin(t), c = std::cos(t);
    const int margin = width + height;
    std::vector<int> rows(2 * margin + height + 2, 0);
    const double cx = width / 2.0, cy = height / 2.0;
    for (const cv::Point& p : ink) {
        // Row of the point after a counter-clockwise turn about the centre.
        const double y = -(p.x - cx) * s + (p.y - cy) * c + cy;
        ++rows[size_t(int(std::lround(y)) + margin)];
    }
    double sum = 0;
    for (int r : rows)
        sum += double(r) * r;
    return sum / (double(ink.size()) * ink.size());
}

// The turn within +-kMaxSkew degrees that lines the rows up best, and its score.
double bestRowAngle(const cv::Mat& inkImage, double* score)
{
    constexpr double kMaxSkew = 6.0;
    std::vector<cv::Point> ink;
    cv::findNonZero(inkImage, ink);
    const int h = inkImage.rows, w = inkImage.cols;
    double best = 0, bestScore = rowProfileScore(ink, h, w, 0);
    for (double a = -kMaxSkew; a <= kMaxSkew + 1e-9; a += 0.5) {
        const double sc = rowProfileScore(ink, h, w, a);
        if (sc > bestScore) {
            bestScore = sc;
            best = a;
        }
    }
    const double coarse = best;
    for (double a = coarse - 0.4; a <= coarse + 0.4 + 1e-9; a += 0.1) {
        const double sc = rowProfileScore(ink, h, w, a);
        if (sc > bestScore) {
            bestScore = sc;
            best = a;
        }
    }
    if (score)
        *score = bestScore;
    return best;
}

} // namespace

double lineDirectionRatio(const cv::Mat& grey)
{
    if (grey.empty() || grey.type() != CV_8UC1)
        return 1.0;
    const cv::Mat ink = smallInk(grey);
    if (ink.empty())
        return 1.0;
    cv::Mat transposed;
    cv::transpose(ink, transposed);
    double across = 0, down = 0;
    bestRowAngle(ink, &across);
    bestRowAngle(transposed, &down);
    const double eps = 1e-6;
    return (across + eps) / (down + eps);
}

double skewAngle(const cv::Mat& grey)
{
    if (grey.empty() || grey.type() != CV_8UC1)
        return 0.0;
    const cv::Mat ink = smallInk(grey);
    if (ink.empty())
        return 0.0;
    return bestRowAngle(ink, nullptr);
}

cv::Mat deskew(const cv::Mat& grey, double degrees)
{
    if (std::abs(degrees) < 0.05 || grey.empty())
        return grey;
    // The corners that come in are filled with the paper around them.
    const cv::Mat m = cv::getRotationMatrix2D(cv::Point2f(grey.cols / 2.0f, grey.rows / 2.0f), degrees, 1.0);
    cv::Mat out;
    cv::warpAffine(grey, out, m, grey.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    return out;
}

double uprightEvidence(const cv::Mat& grey)
{
    if (grey.empty() || grey.type() != CV_8UC1)
        return 0.0;
    // Ascenders need a few pixels to show; more detail only costs.
    constexpr int kSide = 1600;
    cv::Mat small = grey;
    const int side = std::max(grey.cols, grey.rows);
    if (side > kSide) {
        const double f = double(kSide) / side;
        cv::resize(grey, small, cv::Size(), f, f, cv::INTER_AREA);
    }
    if (small.cols < 60 || small.rows < 60)
        return 0.0;
    cv::Mat ink;
    cv::adaptiveThreshold(small, ink, 1, cv::ADAPTIVE_THRESH_MEAN_C, cv::THRESH_BINARY_INV, 31, 15);
    // Strips narrower than a column, so that lines of neighbouring columns
    // seldom share a row; the lines are level already.
    const int strips = 8;
    const int stripWidth = ink.cols / strips;
    double above = 0, below = 0;
    std::vector<int> rows(ink.rows);
    for (int s = 0; s < strips; ++s) {
        const cv::Mat strip = ink(cv::Rect(s * stripWidth, 0, stripWidth, ink.rows));
        for (int y = 0; y < strip.rows; ++y)
            rows[y] = cv::countNonZero(strip.row(y));
        // Each run of rows with ink is a line; its core is where the ink is
        // at least half its densest row (the body of the small letters).
        for (int y = 0; y < strip.rows;) {
            if (rows[y] == 0) {
                ++y;
                continue;
            }
            const int top = y;
            int peak = 0;
            while (y < strip.rows && rows[y] > 0)
                peak = std::max(peak, rows[y++]);
            const int bottom = y; // one past
            const int height = bottom - top;
            // Specks, rules and pictures say nothing about letters.
            if (height < 4 || height > strip.rows / 8 || peak < 3)
                continue;
            int coreTop = top, coreBottom = bottom - 1;
            while (rows[coreTop] * 2 < peak)
                ++coreTop;
            while (rows[coreBottom] * 2 < peak)
                --coreBottom;
            for (int r = top; r < coreTop; ++r)
                above += rows[r];
            for (int r = coreBottom + 1; r < bottom; ++r)
                below += rows[r];
        }
    }
    // Most scripts written in lines have more ink rising above the small
    // letters than hanging below them; upside down the two swap.
    return above + below > 0 ? (above - below) / (above + below) : 0.0;
}

cv::Mat rotateCounterClockwise(const cv::Mat& image, int degrees)
{
    cv::Mat out;
    switch (((degrees % 360) + 360) % 360) {
    case 90:
        cv::rotate(image, out, cv::ROTATE_90_COUNTERCLOCKWISE);
        return out;
    case 180:
        cv::rotate(image, out, cv::ROTATE_180);
        return out;
    case 270:
        cv::rotate(image, out, cv::ROTATE_90_CLOCKWISE);
        return out;
    default:
        return image;
    }
}

} // namespace nelvo::ocr
