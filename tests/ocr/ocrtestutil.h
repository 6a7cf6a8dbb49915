#pragma once
// Helpers shared by the OCR tests: test pages, a scorer, and a reader that
// drives the library the way the handler does.
#include "nelvoocr.h"

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace nelvo::test {

struct OcrLine
{
    int paragraph;
    std::string language;
    std::string text;
};

struct OcrRun
{
    std::vector<OcrLine> lines;
    bool finished = false;            // the status went back to "Idle"
    bool lineBeforeIdle = false;      // a line came out while still "Ocring"
    int paragraphsWhenFirstLine = 0;  // lines known when the first one came
};

std::string testPagePath(const std::string& file);
cv::Mat readTestPage(const std::string& file); // as nelvo-ocr reads files
std::string readTrueText(const std::string& name);

// Whitespace runs to one space, trimmed (the scorer's normalisation).
std::string normaliseText(const std::string& text);
double characterErrorRate(const std::string& predicted, const std::string& truth);
std::string joinedText(const std::vector<OcrLine>& lines);

std::string libraryStatus();
// Polls every 10 ms until "Idle" or timeoutMs, collecting every line.
OcrRun collectLines(int timeoutMs);
// Starts and collects; an OcrRun with finished=false when the start failed.
OcrRun recognise(const cv::Mat& image, int timeoutMs = 120000);

// The mosaic a camera would deliver: RGGB with unequal channel gains, as raw
// sensor data is before white balance.
cv::Mat rawMosaic(const cv::Mat& image);

} // namespace nelvo::test
