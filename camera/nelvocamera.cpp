/*
 * Runs the capture side of NelvoCamera over the injected VideoDevice: it opens the node, sets an
 * RGGB8 format at preview or full resolution, maps the driver's buffers and cycles them by dequeue
 * and queue. AcquireImage serves the flags other threads set: a snapshot request flashes, switches
 * to full resolution, copies one frame into its own image and returns to preview; otherwise each
 * frame becomes a reduced grey image. Exposure is split into sensor lines and analogue gain, each
 * write confirmed by read-back under m_ctrlMutex, and CorrectExposure adjusts it from measured
 * brightness. The flash pulse runs on a worker thread joined before the next one starts.
 */
#include "nelvocamera.h"

#include "paths.h"
#include "shell.h"

#include <QDebug>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <linux/videodev2.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <sys/mman.h>

namespace {

constexpr unsigned kCidExposure = 0x00980911;       // V4L2_CID_EXPOSURE
constexpr unsigned kCidAnalogueGain = 0x009e0903;   // V4L2_CID_ANALOGUE_GAIN
// In SnapshotExposure, a flash exposure e becomes e * K / (e + K), so an e equal to this constant
// is halved.
constexpr float kFlashExposure = 2666.7f;

std::string targetPath()
{
    return nelvo::path(std::string(nelvo::paths::kDistribData) + "/Target.bmp");
}

cv::Mat readGrey(const std::string& file)
{
    try {
        return cv::imread(file, cv::IMREAD_GRAYSCALE);
    } catch (const cv::Exception& e) {
        qWarning() << "Cannot read" << file.c_str() << e.what();
        return {};
    }
}

} // namespace

// ---------------------------------------------------------------- helpers

void BayerToDownsampledRG2Grey(const cv::Mat& raw, cv::Mat& out, int factor)
{
    // Bad input leaves out untouched.
    if (raw.empty() || raw.type() != CV_8UC1 || factor < 1)
        return;
    // With factor 4, s is 8, so a 1920 x 1080 preview frame gives 240 x 135 pixels; leftover rows
    // and columns below a full step are dropped.
    const int s = 2 * factor;
    const int rows = raw.rows / s;
    const int cols = raw.cols / s;
    // A buffer left from another frame size would be overrun.
    if (out.empty() || out.rows != rows || out.cols != cols || out.type() != CV_8UC1)
        out.create(rows, cols, CV_8UC1);
    for (int y = 0; y < rows; ++y) {
        // Source rows are multiples of the even s, so each is a red row; the offset of 1 takes its
        // green sample.
        const uchar* src = raw.ptr<uchar>(y * s) + 1;
        uchar* dst = out.ptr<uchar>(y);
        for (int x = 0; x < cols; ++x)
            dst[x] = src[x * s];
    }
}

float CalcBrightness(const cv::Mat& grey, int topPercent, int bottomPercent)
{
    if (grey.empty() || grey.type() != CV_8UC1)
        return -1.f;
    int hist[256] = {};
    for (int y = 0; y < grey.rows; ++y) {
        const uchar* row = grey.ptr<uchar>(y);
        for (int x = 0; x < grey.cols; ++x)
            ++hist[row[x]];
    }
    // Both cut-offs are pixel counts rounded to nearest: with 10000 pixels and (5, 90), top is 500
    // and bottom 9000.
    const int n = grey.rows * grey.cols;
    const int top = int(float(topPercent) * float(n) * 0.01f + 0.5f);
    const int bottom = int(float(bottomPercent) * float(n) * 0.01f + 0.5f);
    int high = 255;
    // high walks down from 255 until the brightest levels hold top pixels; with top 0 it stays at
    // 255.
    if (top >= 1) {
        int sum = 0;
        while (high > 0) {
            sum += hist[high];
            if (sum >= top)
                break;
            --high;
        }
    }
    int low = 0;
    // low walks up until the darkest levels hold bottom pixels, so with (5, 90) the mean covers
    // about the 90th to 95th percentile; the boundary levels are counted whole.
    if (bottom >= 1) {
        int sum = 0;
        while (low < 255) {
            sum += hist[low];
            if (sum >= bottom)
                break;
            ++low;
        }
    }
    // Crossed cut-offs and an empty image both give -1, which callers cannot tell apart from each
    // other.
    if (high < low)
        return -1.f;
    double weighted = 0;
    long count = 0;
    for (int i = low; i <= high; ++i) {
        weighted += double(i) * hist[i];
        count += hist[i];
    }
    return count == 0 ? -1.f : float(weighted / double(count));
}

int NelvoCamera::PrintMessage(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int n = std::vprintf(format, args);
    va_end(args);
    // Flushing makes each message appear at once even when stdout is a pipe.
    std::fflush(stdout);
    return n;
}

// ---------------------------------------------------------------- life cycle

NelvoCamera::NelvoCamera(std::shared_ptr<VideoDevice> device, std::shared_ptr<CameraGpio> gpio)
    : m_dev(device ? std::move(device) : defaultVideoDevice())
    , m_gpio(gpio ? std::move(gpio) : defaultCameraGpio())
{
    // Slot 0 exists from the start, zero-filled at full size, so GetFullResRawImg(0) and
    // GetImageForOcr return an image before any snapshot.
    m_fullResRaw.emplace_back(cv::Mat::zeros(kFullHeight, kFullWidth, CV_8UC1));
    m_target = readGrey(targetPath());
    if (m_target.empty())
        qWarning() << "NelvoCamera: target picture missing or empty:" << targetPath().c_str();
    m_matchResult.create(kPreviewHeight / 8, kPreviewWidth / 8, CV_32FC1);
}

NelvoCamera::~NelvoCamera()
{
    // Streaming is stopped before the buffers are unmapped and the node closed; nothing is done
    // for a camera that never opened.
    if (m_fd >= 0) {
        stop_capturing();
        PrintMessage("Closing device\n");
        uninit_mmap();
        m_dev->close(m_fd);
        m_fd = -1;
    }
    // Destroying a joinable std::thread terminates the program, so the last flash pulse is waited
    // for here.
    std::lock_guard<std::mutex> lock(m_flashMutex);
    if (m_flashThread.joinable())
        m_flashThread.join();
}

void NelvoCamera::setPin(int pin, bool high)
{
    if (m_gpio)
        m_gpio->write(pin, high);
}

int NelvoCamera::initCamera()
{
    // A missing GPIO is only warned about; capture continues without LEDs.
    if (!m_gpio || !m_gpio->setup())
        qWarning() << "initCamera: flash and light LEDs not available";
    const std::string dev = nelvo::path("/dev/video0");
    m_fd = m_dev->open(dev.c_str(), O_RDWR);
    if (m_fd < 0) {
        PrintMessage("Device open error: %s\n", dev.c_str());
        return -1;
    }
    v4l2_capability cap{};
    if (m_dev->ioctl(m_fd, VIDIOC_QUERYCAP, &cap) < 0) {
        PrintMessage("Query capabilities error\n");
        m_dev->close(m_fd);
        m_fd = -1;
        return -1;
    }
    // When the driver sets V4L2_CAP_DEVICE_CAPS, device_caps describes this node rather than the
    // whole device.
    const unsigned caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    if (!(caps & V4L2_CAP_VIDEO_CAPTURE)) {
        PrintMessage("%s is not a capture device\n", dev.c_str());
        m_dev->close(m_fd);
        m_fd = -1;
        return -1;
    }
    // The QR state starts at full resolution, every other state at preview.
    SetMode(m_nState != ReadQrCode);
    setEffectiveExposure(float(int(m_fExposure + 0.5f)));
    PrintMessage("Init Camera Done\n");
    return 0;
}

// The requested format is only a proposal; the size and line stride used for frames are read back
// afterwards, and if that read fails the previous values stay. Mapping and streaming follow either
// way.
int NelvoCamera::SetMode(bool preview)
{
    const int width = preview ? kPreviewWidth : kFullWidth;
    const int height = preview ? kPreviewHeight : kFullHeight;
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.width = width;
    fmt.fmt.pix.height = height;
    fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_SRGGB8;
    fmt.fmt.pix.field = V4L2_FIELD_NONE;
    fmt.fmt.pix.bytesperline = width;
    PrintMessage("Calling VIDIOC_S_FMT\n");
    if (m_dev->ioctl(m_fd, VIDIOC_S_FMT, &fmt) == 0)
        PrintMessage("Set format success in SetPreview w %d h %d fmt %x\n", width, height, fmt.fmt.pix.pixelformat);
    else
        PrintMessage("ioctl VIDIOC_S_FMT error in SetPreview %d %s\n", errno, std::strerror(errno));

    v4l2_format got{};
    got.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (m_dev->ioctl(m_fd, VIDIOC_G_FMT, &got) == 0) {
        PrintMessage("VIDIOC_G_FMT success: W=%d h=%d\n", got.fmt.pix.width, got.fmt.pix.height);
        PrintMessage("G_FMT Format: %x iField: %d Size: %d BPL: %d\n", got.fmt.pix.pixelformat, got.fmt.pix.field,
                     got.fmt.pix.sizeimage, got.fmt.pix.bytesperline);
        m_nWidth = int(got.fmt.pix.width);
        m_nHeight = int(got.fmt.pix.height);
        m_nBytesPerLine = int(got.fmt.pix.bytesperline);
        if (got.fmt.pix.pixelformat != V4L2_PIX_FMT_SRGGB8)
            PrintMessage("Unexpected pixel format %x\n", got.fmt.pix.pixelformat);
    } else {
        PrintMessage("ioctl VIDIOC_G_FMT error\n");
    }
    init_mmap();
    start_capturing();
    return 0;
}

int NelvoCamera::SwitchMode(bool preview)
{
    // V4L2 refuses a format change while buffers are allocated, so streaming stops and the buffers
    // are freed before SetMode.
    stop_capturing();
    uninit_mmap();
    SetMode(preview);
    return 0;
}

void NelvoCamera::init_mmap()
{
    v4l2_requestbuffers req{};
    // The driver may grant a different count; req.count holds what it gave.
    req.count = 4;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (m_dev->ioctl(m_fd, VIDIOC_REQBUFS, &req) < 0) {
        const int err = errno;
        PrintMessage("ioctl VIDIOC_REQBUFS error %d %s\n", err, std::strerror(err));
        if (err == EINVAL)
            PrintMessage("mmap not supported\n");
        return;
    }
    PrintMessage("MMAP supported. Count=%d\n", req.count);
    // An entry whose query or mmap fails keeps a null start; uninit_mmap skips it and frameFits
    // rejects any frame landing in it.
    m_buffers.assign(req.count, Buffer{});
    for (unsigned i = 0; i < req.count; ++i) {
        v4l2_buffer buf{};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        buf.index = i;
        if (m_dev->ioctl(m_fd, VIDIOC_QUERYBUF, &buf) < 0) {
            PrintMessage("ioctl VIDIOC_QUERYBUF error %d %s\n", errno, std::strerror(errno));
            continue;
        }
        void* start = m_dev->mmap(buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, off_t(buf.m.offset));
        if (start == MAP_FAILED) {
            PrintMessage("mmap error %d %s\n", errno, std::strerror(errno));
            continue;
        }
        m_buffers[i] = {start, buf.length};
    }
    // Every buffer is queued up front so the driver can fill them as soon as streaming starts.
    for (unsigned i = 0; i < m_buffers.size(); ++i) {
        v4l2_buffer buf{};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        buf.index = i;
        if (m_dev->ioctl(m_fd, VIDIOC_QBUF, &buf) < 0)
            PrintMessage("ioctl VIDIOC_QBUF error %d %s\n", errno, std::strerror(errno));
    }
}

void NelvoCamera::uninit_mmap()
{
    for (size_t i = 0; i < m_buffers.size(); ++i) {
        if (!m_buffers[i].start)
            continue;
        if (m_dev->munmap(m_buffers[i].start, m_buffers[i].length) < 0)
            PrintMessage("memory unmap error\n");
        else
            PrintMessage("Buffer %d unmapped\n", int(i));
    }
    m_buffers.clear();
    // No dequeued index may survive the unmapping, or releaseBuffer would requeue a buffer that no
    // longer exists.
    m_nCurrentBuffer = -1;
    if (m_fd < 0)
        return;
    v4l2_requestbuffers req{};
    // A count of 0 frees the driver's buffers, which the next format change needs.
    req.count = 0;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    m_dev->ioctl(m_fd, VIDIOC_REQBUFS, &req);
}

int NelvoCamera::start_capturing()
{
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (m_dev->ioctl(m_fd, VIDIOC_STREAMON, &type) < 0) {
        PrintMessage("ioctl VIDIOC_STREAMON error %d %s\n", errno, std::strerror(errno));
        return -1;
    }
    return 0;
}

int NelvoCamera::stop_capturing()
{
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (m_dev->ioctl(m_fd, VIDIOC_STREAMOFF, &type) < 0) {
        PrintMessage("ioctl VIDIOC_STREAMOFF error %d %s\n", errno, std::strerror(errno));
        return -1;
    }
    return 0;
}

int NelvoCamera::acquireBuffer()
{
    // A sensor that stops delivering must not hold the camera thread for
    // ever: its owner could never stop it.
    const int ready = m_dev->waitFrame(m_fd, kFrameTimeoutMs);
    // 0 is a timeout and a negative value an error; both leave no buffer dequeued.
    if (ready <= 0) {
        if (ready == 0)
            PrintMessage("Camera frame timeout\n");
        else
            PrintMessage("Camera wait error %d: %s\n", errno, std::strerror(errno));
        return -1;
    }
    v4l2_buffer buf{};
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    if (m_dev->ioctl(m_fd, VIDIOC_DQBUF, &buf) < 0) {
        const int err = errno;
        PrintMessage("error VIDIOC_DQBUF %d: %s\n", err, std::strerror(err));
        return -1;
    }
    // The index is checked before it is used to look up m_buffers.
    if (buf.index >= m_buffers.size()) {
        PrintMessage("VIDIOC_DQBUF returned unknown buffer %u\n", buf.index);
        return -1;
    }
    m_nCurrentBuffer = int(buf.index);
    m_nBytesUsed = buf.bytesused;
    return 0;
}

int NelvoCamera::releaseBuffer()
{
    if (m_nCurrentBuffer < 0)
        return -1;
    v4l2_buffer buf{};
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    buf.index = unsigned(m_nCurrentBuffer);
    // Cleared before the ioctl, so a failed queue is not retried with the same index.
    m_nCurrentBuffer = -1;
    if (m_dev->ioctl(m_fd, VIDIOC_QBUF, &buf) < 0) {
        PrintMessage("ioctl VIDIOC_QBUF error %d %s\n", errno, std::strerror(errno));
        return -1;
    }
    return 0;
}

bool NelvoCamera::frameFits(const Buffer& b) const
{
    // Needed size is height times stride: 1080 x 1920 is 2,073,600 bytes for the preview; negative
    // dimensions become 0 and are rejected.
    const size_t need = size_t(std::max(m_nHeight, 0)) * size_t(std::max(m_nBytesPerLine, 0));
    // A bytesused of 0 is treated as unreported, so only the mapped length is checked then.
    if (!b.start || need == 0 || m_nBytesPerLine < m_nWidth || b.length < need
        || (m_nBytesUsed != 0 && m_nBytesUsed < need)) {
        PrintMessage("Frame of wrong size: %zu bytes for %d x %d\n", m_nBytesUsed ? m_nBytesUsed : b.length,
                     m_nBytesPerLine, m_nHeight);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- frames

int NelvoCamera::AcquireImage()
{
    // Returns 1 after a snapshot, 0 after a preview frame and -1 when nothing was delivered.
    if (m_fd < 0) {
        // Nothing to wait for: keep the loop at the pace of a closed arm.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return -1;
    }
    // exchange clears the request as it reads it, so a request made during this snapshot is served
    // on the next call.
    if (m_bSnapRequested.exchange(false)) {
        const bool flash = m_bUseFlash;
        // flashLed keeps the pulse length of its first call for the whole process, so the 1000
        // here only counts if it is first.
        if (flash)
            flashLed(1000);
        const float exposure = SnapshotExposure(m_fExposure, m_fBrightness, flash);
        m_fLastSnapshotExposure = exposure;
        const int r = AcquireFullResImage(exposure, 0);
        // Whatever the snapshot's result, the camera goes back to preview at the preview exposure
        // and the flash pin is lowered.
        SwitchMode(true);
        setEffectiveExposure(m_fExposure);
        setPin(kFlashPin, false);
        if (r == 0)
            return 1;
        PrintMessage("Snapshot failed\n");
        // No picture of the page: wait for it to be stable again and retry.
        // A snapshot asked for in another state leaves that state alone.
        if (m_nState == PageCaptured) {
            m_nStableFrames = 0;
            m_changeRef.release();
            m_nState = LookingForStableImage;
        }
        return -1;
    }
    // 1 asks for full-resolution preview, -1 for normal preview, 0 for no change; Clear drops
    // images of the old size.
    const int request = m_nFullResPreviewRequest.exchange(0);
    if (request == 1) {
        m_nState = FullResPreview;
        SwitchMode(false);
        Clear();
    } else if (request == -1) {
        m_nState = LookForTargetState;
        SwitchMode(true);
        Clear();
    }
    if (acquireBuffer() < 0) {
        // About one frame period at 30 frames a second, so a failing sensor does not spin the
        // loop.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        return -1;
    }
    const Buffer& b = m_buffers[size_t(m_nCurrentBuffer)];
    if (!frameFits(b)) {
        releaseBuffer();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        return -1;
    }
    // Wraps the mapped memory without copying, stride as width; the grey image must be made before
    // the buffer goes back to the driver. In the QR state at full resolution, factor 1 gives 1640
    // x 1232.
    const cv::Mat raw(m_nHeight, m_nBytesPerLine, CV_8UC1, b.start);
    if (m_nState == ReadQrCode)
        ::BayerToDownsampledRG2Grey(raw, m_qrImg, 1);
    else
        ::BayerToDownsampledRG2Grey(raw, m_previewImg, 4);
    releaseBuffer();
    return 0;
}

int NelvoCamera::AcquireFullResImage(float exposure, int index)
{
    if (index < 0)
        return -1;
    // Exposure is set before the switch so the first full-resolution frame already uses it; the
    // camera is left at full resolution for the caller to switch back.
    setEffectiveExposure(exposure);
    SwitchMode(false);
    if (acquireBuffer() < 0)
        return -1;
    const Buffer& b = m_buffers[size_t(m_nCurrentBuffer)];
    if (!frameFits(b)) {
        releaseBuffer();
        return -1;
    }
    // Growing the vector leaves skipped slots empty.
    if (size_t(index) >= m_fullResRaw.size())
        m_fullResRaw.resize(size_t(index) + 1);
    // A fresh image per snapshot: the last one may still be recognised or saved.
    cv::Mat snap(m_nHeight, m_nBytesPerLine, CV_8UC1);
    std::memcpy(snap.data, b.start, size_t(m_nHeight) * size_t(m_nBytesPerLine));
    m_fullResRaw[size_t(index)] = snap;
    releaseBuffer();
    return 0;
}

void NelvoCamera::BayerToDownsampledRG2Grey(const cv::Mat& raw)
{
    ::BayerToDownsampledRG2Grey(raw, m_qrImg, 1);
}

void NelvoCamera::Clear()
{
    m_previewImg.release();
    m_qrImg.release();
}

cv::Mat NelvoCamera::GetFullResRawImg(int index) const
{
    if (index < 0 || size_t(index) >= m_fullResRaw.size())
        return {};
    // The returned cv::Mat shares the stored pixels; a later snapshot replaces the slot with a new
    // image rather than overwriting them.
    return m_fullResRaw[size_t(index)];
}

cv::Mat NelvoCamera::GetImageForOcr() const
{
    PrintMessage("GetImageForOcr 0\n");
    cv::Mat img = GetFullResRawImg(0);
    PrintMessage("GetImageForOcr 1\n");
    return img;
}

// ---------------------------------------------------------------- controls

int NelvoCamera::readControl(unsigned id)
{
    v4l2_control ctrl{};
    ctrl.id = id;
    // Returns -1 when closed or on failure; callers hold m_ctrlMutex around it.
    if (m_fd < 0 || m_dev->ioctl(m_fd, VIDIOC_G_CTRL, &ctrl) < 0)
        return -1;
    return ctrl.value;
}

int NelvoCamera::writeControl(unsigned id, int value, int minValue, int maxValue)
{
    // The value is clamped before the write, so the read-back below compares against the clamped
    // value.
    value = std::clamp(value, minValue, maxValue);
    std::lock_guard<std::mutex> lock(m_ctrlMutex);
    v4l2_control ctrl{};
    ctrl.id = id;
    ctrl.value = value;
    if (m_fd < 0 || m_dev->ioctl(m_fd, VIDIOC_S_CTRL, &ctrl) < 0) {
        const int err = m_fd < 0 ? EBADF : errno;
        qWarning() << "VIDIOC_S_CTRL failed" << Qt::hex << id << Qt::dec << value << err << std::strerror(err);
        return -1;
    }
    // Polls up to 100 times, 100 ms apart: up to 10 seconds with m_ctrlMutex held, during which
    // every other control call waits.
    for (int i = 0; i < 100; ++i) {
        if (readControl(id) == value)
            return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    qWarning() << "Control not confirmed" << Qt::hex << id << Qt::dec << value;
    return -1;
}

int NelvoCamera::getExposure()
{
    std::lock_guard<std::mutex> lock(m_ctrlMutex);
    return readControl(kCidExposure);
}

int NelvoCamera::getGain()
{
    std::lock_guard<std::mutex> lock(m_ctrlMutex);
    return readControl(kCidAnalogueGain);
}

int NelvoCamera::setExposure(int lines)
{
    return writeControl(kCidExposure, lines, m_nMinExposure, m_nMaxExposure);
}

int NelvoCamera::setGain(int code)
{
    return writeControl(kCidAnalogueGain, code, m_nMinGain, m_nMaxGain);
}

void NelvoCamera::setExposureStep(float step)
{
    if (!std::isfinite(step))
        return;
    // NaN and infinity are ignored; the step stays between 1 line and the maximum exposure.
    m_fExposureStep = std::clamp(step, 1.f, float(m_nMaxExposure));
}

float NelvoCamera::SnapshotExposure(float previewExposure, float brightness, bool flash)
{
    float e = previewExposure;
    // Scales toward a brightness of 200: preview 1000 at brightness 100 gives 2000, and with the
    // flash 2000 * 2666.7 / 4666.7 is about 1143. A brightness of -1 (not measured) skips the
    // scaling.
    if (brightness > 0)
        e = e * 200.f / brightness;
    if (flash)
        e = e * kFlashExposure / (e + kFlashExposure);
    return e;
}

bool NelvoCamera::ChangeCameraExposure(int delta)
{
    // The delta is in sensor lines read back from the device; m_fExposure is not changed.
    const int value = getExposure();
    qDebug() << "Exposure = " << value;
    m_bAutoExposure = false;
    return setExposure(value + delta) == 0;
}

bool NelvoCamera::ChangeCameraExposureStep(int delta)
{
    // Re-applying the current exposure requantises its lines to the new step.
    setExposureStep(m_fExposureStep + float(delta));
    setEffectiveExposure(m_fExposure);
    return true;
}

int NelvoCamera::CalcLocalAjustedExposure(int lines) const
{
    const float s = m_fExposureStep;
    // Rounds to the nearest whole step, at least one and at most floor(max / step): with step
    // 527.7 and max 1759, kmax is 3, 1759 lines give 1583 and 0 lines give 528.
    const int k = std::max(int(float(lines) / s + 0.5f), 1);
    const int kmax = int(float(m_nMaxExposure) / s);
    return int(s * float(std::min(k, kmax)) + 0.5f);
}

float NelvoCamera::setEffectiveExposure(float e)
{
    const float x = std::isfinite(e) ? std::clamp(e, 0.f, 1e6f) : 0.f;
    const int lines = CalcLocalAjustedExposure(int(x + 0.5f));
    int code = m_nMinGain;
    if (x > 0 && lines > 0) {
        const float ratio = x / float(lines);
        code = int(256.0 - 256.0 / double(ratio) + 0.5);
    }
    code = std::clamp(code, m_nMinGain, m_nMaxGain);
    setGain(code);
    setExposure(lines);
    // Computed from the requested values, not read back from the sensor.
    return float(256.0 / double(256 - code) * double(lines));
}

void NelvoCamera::CorrectExposure()
{
    // Runs every m_nExposurePeriod calls; the countdown drops on every call.
    if (m_nExposureCountdown == 0) {
        m_nExposureCountdown = m_nExposurePeriod;
        // The QR state makes no preview; its own image shows the light, else
        // the exposure would climb to the top and wash out the code.
        const cv::Mat& seen = m_nState == ReadQrCode && !m_qrImg.empty() ? m_qrImg : m_previewImg;
        const float b = CalcBrightness(seen, 5, 90);
        m_fBrightness = b;
        const float e = m_fExposure;
        float wanted = e;
        // An empty image measures -1 and so counts as dark.
        if (b > float(m_nBrightnessHigh))
            wanted = std::max(0.9f * e, float(m_nMinExposure));
        if (b < float(m_nBrightnessLow))
            wanted = std::min(1.1f * e, float(256.0 / (256 - m_nMaxGain) * m_nMaxExposure));
        if (m_bAutoExposure && std::fabs(wanted - e) > 1e-6f) {
            const float got = setEffectiveExposure(float(int(wanted + 0.5f)));
            // Rounding to whole steps can give back the same exposure; keep
            // lowering the request then, or a bright page stays overexposed.
            if (wanted < e && got >= e)
                m_fExposure = std::max(wanted, float(CalcLocalAjustedExposure(0)));
            else
                m_fExposure = got;
        }
    }
    --m_nExposureCountdown;
}

// ---------------------------------------------------------------- LEDs

int NelvoCamera::snapImage()
{
    // Only a flag; the next AcquireImage on the camera thread takes the picture.
    m_bSnapRequested = true;
    return 0;
}

int NelvoCamera::flashLed(int ms)
{
    // Shared by every camera object; only the first call's ms is stored, later values are ignored.
    static std::atomic<long> timeOutUs{-1};
    long unset = -1;
    timeOutUs.compare_exchange_strong(unset, long(ms) * 1000);

    std::lock_guard<std::mutex> lock(m_flashMutex);
    // While a pulse is still lit, further calls return 0 without lengthening it.
    if (m_flashThread.joinable() && m_flashAlive && *m_flashAlive)
        return 0;
    // A finished thread must be joined before a new one is assigned, as assigning to a joinable
    // std::thread terminates.
    if (m_flashThread.joinable())
        m_flashThread.join();
    auto alive = std::make_shared<std::atomic<bool>>(true);
    m_flashAlive = alive;
    // The worker holds its own copy of the GPIO pointer.
    std::shared_ptr<CameraGpio> gpio = m_gpio;
    const long us = timeOutUs;
    // Lit before the caller's next frame, not whenever the thread gets going.
    setPin(kFlashPin, true);
    try {
        m_flashThread = std::thread([gpio, alive, us] {
            if (gpio)
                gpio->write(kFlashPin, true);
            PrintMessage("Led ON\n");
            std::this_thread::sleep_for(std::chrono::microseconds(us));
            // Done before the flash goes dark: a pulse asked for from then on
            // joins this thread and so lights after it, never lost in between.
            *alive = false;
            if (gpio)
                gpio->write(kFlashPin, false);
            PrintMessage("Led OFF\n");
        });
    } catch (const std::system_error& e) {
        *alive = false;
        // Returns the thread-creation error code; alive is cleared so the next call does not wait
        // on a pulse that never started.
        return e.code().value();
    }
    return 0;
}

void NelvoCamera::setLed(bool on)
{
    // The light LED on pin 25; nothing happens without a GPIO.
    setPin(kLightPin, on);
}
