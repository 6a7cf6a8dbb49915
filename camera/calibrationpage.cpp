/*
 * Draws the synthetic calibration page and the tray target pattern. Page coordinates come from
 * half-resolution capture coordinates through the reference placement's coverage, so blocks drawn
 * at toPage(calibrationPatchCentre(...)) appear where the check expects its patches in a reference
 * capture, and patchWindowOnPage maps a search window back the same way. Both generators seed
 * their own cv::RNG with a fixed value, so each call draws the same image.
 */
#include "calibrationpage.h"

#include "calibration.h"

#include <opencv2/imgproc.hpp>

namespace calibrationpage {
namespace {

constexpr int kPageWidth = 3000;
constexpr int kPageHeight = 2250;
constexpr int kHalfWidth = SimulatedCamera::kFieldWidth / 2;
constexpr int kHalfHeight = SimulatedCamera::kFieldHeight / 2;

// Full-resolution capture pixels per page pixel: the page is fitted by whichever of width or
// height is tighter, then shrunk to the coverage fraction.
float pageScale()
{
    const float c = referencePlacement().coverage;
    return std::min(SimulatedCamera::kFieldWidth * c / kPageWidth, SimulatedCamera::kFieldHeight * c / kPageHeight);
}

// Half-resolution capture point -> page point (reference placement, no tilt).
cv::Point2f toPage(const cv::Point2f& half)
{
    // Doubles the half-resolution point to full resolution, measures it from the field centre, and
    // divides by the scale; the field centre therefore maps to the page centre (1500, 1125).
    const float s = pageScale();
    return {kPageWidth / 2.f + (2 * half.x - SimulatedCamera::kFieldWidth / 2.f) / s,
            kPageHeight / 2.f + (2 * half.y - SimulatedCamera::kFieldHeight / 2.f) / s};
}

} // namespace

PagePlacement referencePlacement()
{
    PagePlacement p;
    p.coverage = 0.9f;
    p.rotationDeg = 0.4f;
    p.keystone = 0.01f;
    return p;
}

cv::Mat makePage()
{
    cv::Mat page(kPageHeight, kPageWidth, CV_8UC1, cv::Scalar(255));
    cv::rectangle(page, cv::Rect(60, 60, kPageWidth - 120, kPageHeight - 120), cv::Scalar(0), 36);
    cv::RNG rng(2024);
    const cv::Size half(kHalfWidth, kHalfHeight);
    // The doubling converts half-resolution pixels to full resolution before dividing by the
    // full-resolution scale.
    const int side = int(110 * 2 / pageScale());  // 110 capture pixels: the 100-pixel patch and its turn
    const int blocks = 14;
    // Integer division can leave block * blocks up to 13 pixels short of side; origin centres the
    // part that is drawn.
    const int block = side / blocks;
    // One generator serves all nine patches, so a patch's pattern also depends on the patches
    // drawn before it.
    for (int patch = 0; patch < 9; ++patch) {
        const cv::Point2f c = toPage(cv::Point2f(calibrationPatchCentre(half, patch)));
        const cv::Point origin(int(c.x) - block * blocks / 2, int(c.y) - block * blocks / 2);
        for (int by = 0; by < blocks; ++by)
            for (int bx = 0; bx < blocks; ++bx)
                if (rng.uniform(0, 2))
                    cv::rectangle(page, cv::Rect(origin.x + bx * block, origin.y + by * block, block, block),
                                  cv::Scalar(0), cv::FILLED);
        // The patch number beside it, for whoever reads the spoken result.
        cv::putText(page, std::to_string(patch), cv::Point(origin.x - 70, origin.y + 40), cv::FONT_HERSHEY_SIMPLEX,
                    1.5, cv::Scalar(0), 3);
    }
    cv::putText(page, "Nelvo camera calibration page - lay flat, frame fully visible", cv::Point(120, 150),
                cv::FONT_HERSHEY_SIMPLEX, 1.6, cv::Scalar(0), 3);
    return page;
}

cv::Rect patchWindowOnPage(int patch)
{
    // Spans 150 half-resolution pixels each way from the patch centre; corners are truncated to
    // whole page pixels.
    const cv::Point2f c = calibrationPatchCentre(cv::Size(kHalfWidth, kHalfHeight), patch);
    const cv::Point2f a = toPage(c - cv::Point2f(150, 150));
    const cv::Point2f b = toPage(c + cv::Point2f(150, 150));
    return cv::Rect(cv::Point(int(a.x), int(a.y)), cv::Point(int(b.x), int(b.y)));
}

cv::Mat makeTarget()
{
    // 9 x 7 blocks of 8 preview pixels: coarse enough to survive the
    // preview's sampling, irregular enough to match in one place only.
    constexpr int cols = 9, rows = 7, block = 8;
    cv::Mat target(rows * block, cols * block, CV_8UC1, cv::Scalar(210));
    cv::RNG rng(1931);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x)
            if (rng.uniform(0, 100) < 45)
                target(cv::Rect(x * block, y * block, block, block)).setTo(40);
    return target;
}

} // namespace calibrationpage
