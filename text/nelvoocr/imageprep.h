#pragma once
// Turning what the camera or a file delivers into the picture recognition reads.
#include <opencv2/core/mat.hpp>

namespace nelvo::ocr {

// True when an 8-bit single-channel picture is a raw RGGB mosaic rather than
// a grey photograph: neighbouring samples of a mosaic come from different
// colour filters, so they differ more than samples two apart, and the four
// sample phases have different levels.
bool looksLikeMosaic(const cv::Mat& image);

// A grey 8-bit picture for recognition; empty for an unusable image.
// wasMosaic (may be null) tells which way a single-channel image was read.
cv::Mat toRecognitionGrey(const cv::Mat& image, bool* wasMosaic = nullptr);

// The RGGB mosaic a camera would deliver of a colour (BGR/BGRA) or grey
// picture, cropped to even size.
cv::Mat makeMosaic(const cv::Mat& image);

// How much more the ink profile varies down the rows than across the
// columns: well above 1 for lines of text running across, well below 1 for
// lines running up and down (a page lying sideways), near 1 without text.
double lineDirectionRatio(const cv::Mat& grey);

// The counter-clockwise turn in degrees (within +-6) that makes the lines of
// text level, from the ink profile; 0 without text.
double skewAngle(const cv::Mat& grey);

// Whether level lines of text stand the right way up: positive when more
// ink rises above the small letters than hangs below them, negative for a
// page upside down, near 0 without text. A hint to try first, not a verdict.
double uprightEvidence(const cv::Mat& grey);

// Turns a grey picture counter-clockwise by a small angle about its centre.
cv::Mat deskew(const cv::Mat& grey, double degrees);

// Turns a picture by a multiple of 90 degrees counter-clockwise.
cv::Mat rotateCounterClockwise(const cv::Mat& image, int degrees);

} // namespace nelvo::ocr
