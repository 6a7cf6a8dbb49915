#pragma once
// Camera preview frames for the window: grey in, an upright RGB picture out.
#include <QImage>
#include <QString>
#include <opencv2/core.hpp>

// Converts a one-channel frame into `buffer` (three channels, turned by 180
// degrees: the camera looks at the page upside down) and wraps it; the image
// shares the buffer's memory. A null image when the frame cannot be converted.
QImage previewToImage(const cv::Mat& frame, cv::Mat& buffer);

// The first line of "vcgencmd measure_temp" (at most 255 bytes, line end
// kept); empty when the tool cannot be run.
QString GetCpuTemp();
