/*
 * Window helpers: converts a grey camera frame into an RGB QImage turned half a turn and built
 * over a buffer the caller keeps, and reads the CPU temperature line from vcgencmd through a shell
 * pipe.
 */
#include "previewimage.h"

#include "shell.h"

#include <QDebug>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

QImage previewToImage(const cv::Mat& frame, cv::Mat& buffer)
{
    try {
        cv::cvtColor(frame, buffer, cv::COLOR_GRAY2RGB);
        cv::rotate(buffer, buffer, cv::ROTATE_180);
    } catch (const cv::Exception& e) {
        qWarning() << "Preview image error" << e.what();
        return QImage();
    }
    // Checked so the buffer really holds three 8-bit channels, the layout Format_RGB888 reads.
    if (buffer.empty() || buffer.type() != CV_8UC3)
        return QImage();
    return QImage(buffer.data, buffer.cols, buffer.rows, static_cast<int>(buffer.step), QImage::Format_RGB888);
}

QString GetCpuTemp()
{
    nelvo::shell::Pipe pipe("vcgencmd measure_temp");
    if (!pipe.isOpen()) {
        qDebug() << "Failed to run command\n";
        return QString();
    }
    std::string line;
    if (!pipe.readLine(line, 256))
        line.clear();
    pipe.close();
    return QString::fromStdString(line);
}
