/*
 * Imitates a V4L2 capture device for the acquisition code. It builds a grey scene of a textured
 * tray with the target, plus an optional page, QR card and blur, and renders that scene into the
 * oldest queued buffer on each VIDIOC_DQBUF. The scene is composed by invalidateLocked, which also
 * drops the per-mode base images so that renderLocked rebuilds them. Each frame is then scaled by
 * light level, exposure, gain and flash, and gets an optional moving hand and noise. Setters
 * inject driver faults such as refused formats, failed dequeues, short frames and control lag. All
 * state is guarded by m_mutex, and methods ending in Locked expect the caller to hold it.
 */
#include "simulatedcamera.h"

#include "paths.h"

#include <QDebug>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <linux/videodev2.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <random>
#include <sys/mman.h>
#include <thread>

namespace {

// The width of a field pixel in preview pixels is kFieldWidth / 240. It scales the target in
// rebuildTrayLocked and converts the hand speed in passHand.
constexpr int kPreviewCells = 240;     // preview columns across the field
// The per-frame gain is light level × effective exposure / 2000, so at light 1 an effective
// exposure of 2000 keeps the scene's own brightness.
constexpr float kExposureForWhite = 2000.f;
// Light of the flash relative to the room's light on the tray.
constexpr float kFlashBoost = 0.638f;
// Noise is generated this many rows taller than the frame, and each frame reads it from a random
// row offset, so the pattern changes without being regenerated.
constexpr int kNoiseRows = 32;
// The buffer index is carried above bit 24 of the mmap offset; QUERYBUF encodes it and mmap
// decodes it the same way.
constexpr unsigned kOffsetShift = 24;
// Matched against v4l2_control ids in VIDIOC_S_CTRL and VIDIOC_G_CTRL to select m_exposure or
// m_gain.
constexpr unsigned kCidExposure = 0x00980911;
constexpr unsigned kCidAnalogueGain = 0x009e0903;

long long nowUs()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// The part of the field a mode of this size sees: the whole width, cropped
// to the mode's aspect ratio (the sensor's binned preview modes do that).
cv::Rect fieldCrop(int width, int height)
{
    const int fw = SimulatedCamera::kFieldWidth;
    const int fh = SimulatedCamera::kFieldHeight;
    int cw = fw;
    // Takes the full field width and the height that the mode's aspect ratio implies, falling back
    // to the full height if that is too tall. For example, a field of 4000 × 3000 and a 1920 ×
    // 1080 mode give ch = 2250, which fits, so the crop is (0, 375, 4000, 2250).
    int ch = int(std::lround(double(fw) * height / width));
    if (ch > fh) {
        ch = fh;
        cw = int(std::lround(double(fh) * width / height));
    }
    return {(fw - cw) / 2, (fh - ch) / 2, cw, ch};
}

cv::Mat toGrey(const cv::Mat& img)
{
    // A single-channel 8-bit input is returned as a header sharing the caller's data, which is why
    // setTrayTarget clones the result.
    cv::Mat grey;
    if (img.channels() == 3)
        cv::cvtColor(img, grey, cv::COLOR_BGR2GRAY);
    else if (img.channels() == 4)
        cv::cvtColor(img, grey, cv::COLOR_BGRA2GRAY);
    else
        grey = img;
    // Deeper images are scaled so that their maximum becomes 255, but only when it exceeds 255.
    // For example, a 16-bit maximum of 1020 gives a factor of 0.25.
    if (grey.depth() != CV_8U) {
        double maxVal = 1;
        cv::minMaxLoc(grey, nullptr, &maxVal);
        grey.convertTo(grey, CV_8U, maxVal > 255 ? 255.0 / maxVal : 1.0);
    }
    return grey;
}

} // namespace

class SimulatedCamera::Gpio : public CameraGpio
{
public:
    explicit Gpio(std::shared_ptr<Leds> leds) : m_leds(std::move(leds)) {}
    // Reports success and marks the LEDs ready; nothing else is configured.
    bool setup() override
    {
        m_leds->ready = true;
        return true;
    }
    void write(int pin, bool high) override
    {
        // Pin 21 drives the flash and pin 25 the light; any other pin is ignored. renderLocked
        // reads the flash flag through the shared Leds.
        if (pin == 21)
            m_leds->flash = high;
        else if (pin == 25)
            m_leds->light = high;
    }

private:
    std::shared_ptr<Leds> m_leds;
};

// The Leds object is shared between the camera and its Gpio, so writes made through gpio() show up
// in flashOn, lightOn and rendering.
SimulatedCamera::SimulatedCamera() : m_leds(std::make_shared<Leds>()), m_gpio(std::make_shared<Gpio>(m_leds))
{
    const std::string file = nelvo::path(std::string(nelvo::paths::kDistribData) + "/Target.bmp");
    try {
        m_trayTarget = cv::imread(file, cv::IMREAD_GRAYSCALE);
    } catch (const cv::Exception&) {
    }
    // A missing target only leaves the tray without it; the camera is still usable.
    if (m_trayTarget.empty())
        qWarning() << "SimulatedCamera: no target picture at" << file.c_str();
    std::lock_guard<std::mutex> lock(m_mutex);
    rebuildTrayLocked();
}

SimulatedCamera::~SimulatedCamera() = default;

std::shared_ptr<CameraGpio> SimulatedCamera::gpio() { return m_gpio; }
bool SimulatedCamera::flashOn() const { return m_leds->flash; }
bool SimulatedCamera::lightOn() const { return m_leds->light; }

// ------------------------------------------------------------------ scene

void SimulatedCamera::rebuildTrayLocked()
{
    // A light grey tray with a faint texture, the target in the middle.
    m_tray.create(kFieldHeight, kFieldWidth, CV_8UC1);
    // One random value per 64 field pixels, with mean 150 and sigma 3, cubic-upscaled, gives a
    // smooth, faint mottling. The fixed seed 7 makes the tray identical on every rebuild.
    cv::Mat coarse(kFieldHeight / 64 + 1, kFieldWidth / 64 + 1, CV_32FC1);
    cv::RNG rng(7);
    rng.fill(coarse, cv::RNG::NORMAL, 150, 3);
    cv::Mat fine;
    cv::resize(coarse, fine, m_tray.size(), 0, 0, cv::INTER_CUBIC);
    fine.convertTo(m_tray, CV_8U);
    if (!m_trayTarget.empty()) {
        const double cell = double(kFieldWidth) / kPreviewCells;
        cv::Mat big;
        // Nearest-neighbour scaling by the preview cell size turns each target pixel into a block
        // one preview pixel wide, so the preview shows the target at its own resolution.
        cv::resize(m_trayTarget, big,
                   cv::Size(int(std::lround(m_trayTarget.cols * cell)), int(std::lround(m_trayTarget.rows * cell))), 0,
                   0, cv::INTER_NEAREST);
        const cv::Rect at((kFieldWidth - big.cols) / 2, (kFieldHeight - big.rows) / 2, big.cols, big.rows);
        // A target larger than the field is clipped, and only its visible part is copied.
        const cv::Rect clipped = at & cv::Rect(0, 0, kFieldWidth, kFieldHeight);
        big(cv::Rect(clipped.x - at.x, clipped.y - at.y, clipped.width, clipped.height)).copyTo(m_tray(clipped));
    }
    invalidateLocked();
}

void SimulatedCamera::invalidateLocked()
{
    // Composition order: tray, then the page through its mask, then the QR card, then defocus over
    // everything. Blur therefore affects the target, page and code alike.
    m_scene = m_tray.clone();
    if (!m_page.empty())
        m_page.copyTo(m_scene, m_pageMask);
    if (!m_qr.empty()) {
        // The card is 40 % of the field height, square and centred. Its levels are compressed to
        // 20..235, like printed black and white.
        const int side = std::min(int(kFieldHeight * 0.4), kFieldHeight);
        cv::Mat code;
        cv::resize(m_qr, code, cv::Size(side, side), 0, 0, cv::INTER_NEAREST);
        code.convertTo(code, CV_8U, 215.0 / 255.0, 20);
        code.copyTo(m_scene(cv::Rect((kFieldWidth - side) / 2, (kFieldHeight - side) / 2, side, side)));
    }
    if (m_defocus > 0)
        cv::GaussianBlur(m_scene, m_scene, cv::Size(0, 0), m_defocus);
    // Cached base images depend on the scene and must be rebuilt. Noise caches do not, so they are
    // kept.
    for (Mode& m : m_modes)
        m.base.release();
}

bool SimulatedCamera::placePage(const cv::Mat& image, const Placement& p)
{
    if (image.empty())
        return false;
    cv::Mat grey = toGrey(image);
    // Paper reflects at most ~92 %, ink a little.
    grey.convertTo(grey, CV_8U, 0.88, 12);

    const float coverage = std::clamp(p.coverage, 0.05f, 1.5f);
    // The tighter axis decides the scale: at coverage 0.8 the page fills 80 % of the field in that
    // axis. Coverage is clamped to 0.05..1.5, so a page may overhang the field.
    const float scale = std::min(kFieldWidth * coverage / grey.cols, kFieldHeight * coverage / grey.rows);
    cv::Mat scaled;
    const cv::Size target(std::max(1, int(grey.cols * scale)), std::max(1, int(grey.rows * scale)));
    cv::resize(grey, scaled, target, 0, 0, scale < 1 ? cv::INTER_AREA : cv::INTER_CUBIC);

    const float w = float(scaled.cols), h = float(scaled.rows);
    // Keystone pulls both top corners inwards by keystone × w / 2, turning the page into a
    // trapezium that is narrower at the top.
    const float k = p.keystone * w / 2;
    std::vector<cv::Point2f> dst = {{k, 0}, {w - k, 0}, {w, h}, {0, h}};
    const float a = p.rotationDeg * float(CV_PI) / 180.f;
    const cv::Point2f centre(kFieldWidth / 2.f + p.shift.x, kFieldHeight / 2.f + p.shift.y);
    for (cv::Point2f& q : dst) {
        const cv::Point2f d(q.x - w / 2, q.y - h / 2);
        // Each corner is rotated about the page centre, and that centre is placed at the field
        // centre plus the shift.
        q = {centre.x + d.x * std::cos(a) - d.y * std::sin(a), centre.y + d.x * std::sin(a) + d.y * std::cos(a)};
    }
    const std::vector<cv::Point2f> src = {{0, 0}, {w, 0}, {w, h}, {0, h}};
    const cv::Mat m = cv::getPerspectiveTransform(src, dst);
    cv::Mat page, mask;
    cv::warpPerspective(scaled, page, m, cv::Size(kFieldWidth, kFieldHeight), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    // Warping a white image of the page's size with the same transform gives the footprint mask
    // used by invalidateLocked. Nearest interpolation keeps the mask at 0 or 255.
    cv::warpPerspective(cv::Mat(scaled.size(), CV_8UC1, cv::Scalar(255)), mask, m,
                        cv::Size(kFieldWidth, kFieldHeight), cv::INTER_NEAREST, cv::BORDER_CONSTANT);

    // All image work above runs without the lock; only the swap-in and recomposition hold it.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_page = page;
    m_pageMask = mask;
    invalidateLocked();
    return true;
}

bool SimulatedCamera::placePage(const std::string& imageFile, const Placement& placement)
{
    cv::Mat img;
    try {
        // The grey read result passes through toGrey unchanged before the reflectance mapping.
        img = cv::imread(imageFile, cv::IMREAD_GRAYSCALE);
    } catch (const cv::Exception&) {
    }
    if (img.empty()) {
        qWarning() << "SimulatedCamera: cannot read page" << imageFile.c_str();
        return false;
    }
    return placePage(img, placement);
}

void SimulatedCamera::removePage()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_page.release();
    m_pageMask.release();
    invalidateLocked();
}

bool SimulatedCamera::hasPage() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_page.empty();
}

void SimulatedCamera::passHand(int direction, float previewPixelsPerFrame)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hand = true;
    m_handSprite.release();
    m_handDirection = direction >= 0 ? 1 : -1;
    // Speed is given in preview pixels per frame, at least 0.5, and stored in field pixels. For
    // example, 3 becomes 3 × kFieldWidth / 240.
    m_handSpeed = std::max(0.5f, previewPixelsPerFrame) * float(kFieldWidth) / kPreviewCells;
    const float halfWidth = kFieldWidth * 0.2f;
    // The hand starts 20 % of the field width beyond the edge it enters from, so it appears
    // gradually.
    m_handX = m_handDirection > 0 ? -halfWidth : kFieldWidth + halfWidth;
}

bool SimulatedCamera::handPassing() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_hand;
}

bool SimulatedCamera::showQrCode(const std::string& text)
{
    cv::Mat code;
    try {
        cv::Ptr<cv::QRCodeEncoder> encoder = cv::QRCodeEncoder::create();
        // Encoder failures are reported and leave the previous card, if any, in place.
        encoder->encode(text, code);
    } catch (const cv::Exception& e) {
        qWarning() << "SimulatedCamera: cannot encode QR code" << e.what();
        return false;
    }
    return showQrImage(code);
}

bool SimulatedCamera::showQrImage(const cv::Mat& code)
{
    if (code.empty())
        return false;
    cv::Mat grey = toGrey(code);
    // Quiet zone around the code, as on a printed card.
    const int border = std::max(4, grey.cols / 8);
    cv::Mat card;
    cv::copyMakeBorder(grey, card, border, border, border, border, cv::BORDER_CONSTANT, cv::Scalar(255));
    std::lock_guard<std::mutex> lock(m_mutex);
    m_qr = card;
    invalidateLocked();
    return true;
}

void SimulatedCamera::hideQrCode()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_qr.release();
    invalidateLocked();
}

void SimulatedCamera::setTrayTarget(const cv::Mat& target)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // An empty input removes the target from the tray.
    m_trayTarget = target.empty() ? cv::Mat() : toGrey(target).clone();
    rebuildTrayLocked();
}

void SimulatedCamera::setDefocus(double sigma)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_defocus = std::max(0.0, sigma);
    invalidateLocked();
}

void SimulatedCamera::setLightLevel(float level)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // No recomposition is needed because the light level only enters the per-frame gain.
    m_lightLevel = std::max(0.f, level);
}

void SimulatedCamera::setNoise(double sigma)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_noise = std::max(0.0, sigma);
    // Noise caches are dropped so the next frame regenerates them with the new sigma.
    for (Mode& m : m_modes)
        m.noise.release();
}

void SimulatedCamera::setFramePeriodMs(int ms)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_framePeriodMs = std::max(0, ms);
}

// ------------------------------------------------------------------ rendering

SimulatedCamera::Mode& SimulatedCamera::modeLocked(int width, int height)
{
    // Modes are created on first use and never removed. The returned reference points into m_modes
    // and is used only within the current call.
    for (Mode& m : m_modes)
        if (m.width == width && m.height == height)
            return m;
    m_modes.push_back(Mode{width, height, {}, {}});
    return m_modes.back();
}

float SimulatedCamera::effectiveExposureLocked() const
{
    // Gain codes lengthen exposure by 256 / (256 − gain). For example, gain 128 doubles it; the
    // clamp to 232 in VIDIOC_S_CTRL caps the factor at 256 / 24.
    return float(m_exposure) * 256.f / float(256 - m_gain);
}

void SimulatedCamera::renderLocked(cv::Mat& out, int width, int height, float effectiveExposure)
{
    Mode& mode = modeLocked(width, height);
    // The base image is the scene cropped to the mode, resized and vignetted, stored as float. It
    // is reused until invalidateLocked releases it.
    if (mode.base.empty()) {
        const cv::Rect crop = fieldCrop(width, height);
        cv::Mat view;
        cv::resize(m_scene(crop), view, cv::Size(width, height), 0, 0,
                   width < crop.width ? cv::INTER_AREA : cv::INTER_LINEAR);
        // Light falls off towards the corners of the view.
        cv::Mat fall(height, width, CV_32FC1);
        const float cx = width / 2.f, cy = height / 2.f;
        const float r2max = cx * cx + cy * cy;
        for (int y = 0; y < height; ++y) {
            float* row = fall.ptr<float>(y);
            for (int x = 0; x < width; ++x)
                row[x] = 1.f - 0.25f * ((x - cx) * (x - cx) + (y - cy) * (y - cy)) / r2max;
        }
        view.convertTo(mode.base, CV_32FC1);
        cv::multiply(mode.base, fall, mode.base);
    }
    if (mode.noise.empty()) {
        mode.noise.create(height + kNoiseRows, width, CV_16SC1);
        // The noise texture is seeded from the current m_seed, so it is reproducible for a given
        // seed.
        cv::RNG rng(m_seed);
        rng.fill(mode.noise, cv::RNG::NORMAL, 0, m_noise);
    }
    float gain = m_lightLevel * effectiveExposure / kExposureForWhite;
    if (m_leds->flash)
        gain *= 1.f + kFlashBoost;
    cv::Mat frame;
    // A signed 16-bit intermediate lets the hand and negative noise push values past 0..255. The
    // final conversion saturates them.
    mode.base.convertTo(frame, CV_16SC1, gain);
    if (m_hand)
        drawHandLocked(frame, width, height, gain);
    if (m_noise > 0) {
        // A linear congruential step picks a new row offset each frame, in 0..31.
        m_seed = m_seed * 1103515245u + 12345u;
        const int r = int((m_seed >> 8) % kNoiseRows);
        cv::add(frame, mode.noise.rowRange(r, r + height), frame);
    }
    // out already has this size and type when it wraps a driver buffer, so the frame is written
    // straight into that buffer.
    frame.convertTo(out, CV_8UC1);
}

void SimulatedCamera::drawHandLocked(cv::Mat& frame16, int width, int height, float gain)
{
    const cv::Rect crop = fieldCrop(width, height);
    const float scale = float(width) / float(crop.width);
    // The sprite is rebuilt only when the mode's scale changes or passHand has released it.
    if (m_handSprite.empty() || std::fabs(m_handSpriteScale - scale) > 1e-6f) {
        // Palm and fingers seen from above, pointing the way the hand moves,
        // with broad shading and smeared along the way by the motion during
        // the exposure (about half a frame), as a real hand looks.
        const int w = int(kFieldWidth * 0.36f * scale), h = int(kFieldHeight * 0.42f * scale);
        cv::Mat alpha = cv::Mat::zeros(h, w, CV_8UC1);
        cv::ellipse(alpha, cv::Point(w * 2 / 5, h / 2), cv::Size(w * 3 / 10, h * 4 / 10), 0, 0, 360, 255, -1);
        for (int f = 0; f < 4; ++f) {
            const int fy = h / 2 + (f - 2) * h / 6 + h / 12;
            cv::ellipse(alpha, cv::Point(w * 7 / 10, fy), cv::Size(w * 27 / 100, h / 18), 0, 0, 360, 255, -1);
        }
        // A softened edge of 16 field pixels, scaled to the mode, with a minimum of 1.
        const double soft = std::max(1.0, 16.0 * scale);
        cv::GaussianBlur(alpha, alpha, cv::Size(0, 0), soft);
        cv::Mat coarse(h / 96 + 3, w / 96 + 3, CV_32FC1);
        cv::RNG rng(99);
        // Coarse random shading between 60 and 160, upscaled, gives broad light and dark patches
        // on the hand.
        rng.fill(coarse, cv::RNG::UNIFORM, 60, 160);
        cv::Mat sprite;
        cv::resize(coarse, sprite, cv::Size(w, h), 0, 0, cv::INTER_CUBIC);
        // A horizontal box blur half as long as one frame's travel imitates motion blur. For
        // example, a speed of 20 field pixels at scale 0.5 gives a smear of 5.
        const int smear = std::max(1, int(m_handSpeed * scale * 0.5f));
        cv::blur(alpha, alpha, cv::Size(smear, 1));
        cv::blur(sprite, sprite, cv::Size(smear, 1));
        alpha.convertTo(m_handAlpha, CV_32FC1, 1.0 / 255);
        m_handSprite = sprite;
        m_handSpriteScale = scale;
    }
    const int cxm = int((m_handX - crop.x) * scale);
    // The hand crosses at the field's vertical centre, and its horizontal position follows
    // m_handX, mapped into this mode's crop.
    const int cym = int((kFieldHeight / 2 - crop.y) * scale);
    cv::Mat sprite, alpha;
    if (m_handDirection < 0) {
        // The sprite is drawn for rightward motion and mirrored when the hand moves left.
        cv::flip(m_handSprite, sprite, 1);
        cv::flip(m_handAlpha, alpha, 1);
    } else {
        sprite = m_handSprite;
        alpha = m_handAlpha;
    }
    const cv::Rect at(cxm - sprite.cols / 2, cym - sprite.rows / 2, sprite.cols, sprite.rows);
    const cv::Rect vis = at & cv::Rect(0, 0, width, height);
    if (vis.empty())
        return;
    const cv::Rect local(vis.x - at.x, vis.y - at.y, vis.width, vis.height);
    cv::Mat roi;
    frame16(vis).convertTo(roi, CV_32FC1);
    const cv::Mat a = alpha(local);
    cv::Mat hand = sprite(local) * gain;
    // Alpha blending: where a is 1 the hand, scaled by the frame gain, replaces the tray; where a
    // is 0 the tray stays.
    cv::Mat blended = roi.mul(1.0 - a) + hand.mul(a);
    blended.convertTo(frame16(vis), CV_16SC1);
}

cv::Mat SimulatedCamera::renderRaw(bool fullResolution, float effectiveExposure)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    cv::Mat out;
    // Full resolution renders the whole field; anything else renders the 1920 × 1080 mode.
    if (fullResolution)
        renderLocked(out, kFieldWidth, kFieldHeight, effectiveExposure);
    else
        renderLocked(out, 1920, 1080, effectiveExposure);
    return out;
}

// ------------------------------------------------------------------ driver

void SimulatedCamera::setFailOpen(bool fail) { std::lock_guard<std::mutex> l(m_mutex); m_failOpen = fail; }
void SimulatedCamera::setNotCaptureDevice(bool on) { std::lock_guard<std::mutex> l(m_mutex); m_notCapture = on; }
void SimulatedCamera::setRefuseFormat(bool refuse) { std::lock_guard<std::mutex> l(m_mutex); m_refuseFormat = refuse; }
void SimulatedCamera::setMaxBuffers(int n) { std::lock_guard<std::mutex> l(m_mutex); m_maxBuffers = std::max(0, n); }
void SimulatedCamera::failNextDequeues(int n) { std::lock_guard<std::mutex> l(m_mutex); m_failDequeues = n; }
void SimulatedCamera::setShortFrames(bool on) { std::lock_guard<std::mutex> l(m_mutex); m_shortFrames = on; }
void SimulatedCamera::setControlLag(int reads) { std::lock_guard<std::mutex> l(m_mutex); m_controlLag = reads; }
int SimulatedCamera::exposureLines() const { std::lock_guard<std::mutex> l(m_mutex); return m_exposure; }
int SimulatedCamera::gainCode() const { std::lock_guard<std::mutex> l(m_mutex); return m_gain; }
int SimulatedCamera::grantedBuffers() const { std::lock_guard<std::mutex> l(m_mutex); return int(m_buffers.size()); }
bool SimulatedCamera::streaming() const { std::lock_guard<std::mutex> l(m_mutex); return m_streaming; }

void SimulatedCamera::setForcedSize(int width, int height)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_forcedWidth = std::max(0, width);
    m_forcedHeight = std::max(0, height);
}

int SimulatedCamera::open(const char*, int)
{
    std::lock_guard<std::mutex> l(m_mutex);
    // Only one open at a time: a second open fails with EBUSY, and an injected failure fails with
    // ENOENT.
    if (m_failOpen || m_open) {
        errno = m_open ? EBUSY : ENOENT;
        return -1;
    }
    m_open = true;
    return m_fd;
}

int SimulatedCamera::close(int fd)
{
    std::lock_guard<std::mutex> l(m_mutex);
    if (!m_open || fd != m_fd) {
        errno = EBADF;
        return -1;
    }
    m_open = false;
    m_streaming = false;
    // Closing also stops streaming and frees the buffers, so pointers returned by mmap no longer
    // refer to live storage.
    m_buffers.clear();
    return 0;
}

void* SimulatedCamera::mmap(size_t length, int, int, int fd, off_t offset)
{
    std::lock_guard<std::mutex> l(m_mutex);
    const size_t index = size_t(offset) >> kOffsetShift;
    // The length may not exceed the buffer. The pointer stays valid until REQBUFS or close clears
    // m_buffers.
    if (!m_open || fd != m_fd || index >= m_buffers.size() || length > m_buffers[index].data.size()) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    return m_buffers[index].data.data();
}

// Nothing is mapped, so there is nothing to release.
int SimulatedCamera::munmap(void*, size_t) { return 0; }

void SimulatedCamera::setStalled(bool stalled)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_stalled = stalled;
}

int SimulatedCamera::waitFrame(int fd, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_open || fd != m_fd) {
        errno = EBADF;
        return -1;
    }
    // A stalled camera sleeps for the whole timeout and returns 0, like a poll that timed out;
    // otherwise a frame is always ready.
    if (m_stalled) {
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(std::max(0, timeoutMs)));
        return 0;
    }
    return 1;
}

int SimulatedCamera::ioctl(int fd, unsigned long request, void* arg)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_open || fd != m_fd || !arg) {
        errno = EBADF;
        return -1;
    }
    if (request == VIDIOC_DQBUF && m_streaming && m_framePeriodMs > 0) {
        // The sensor delivers at its own pace; wait without holding the scene.
        const long long now = nowUs();
        // Frames are scheduled one period apart. A late call takes now as its due time, so delays
        // never produce a catch-up burst.
        const long long due = std::max(m_nextFrameUs, now);
        m_nextFrameUs = due + m_framePeriodMs * 1000LL;
        if (due > now) {
            // The lock is released while sleeping so setters and other calls are not blocked. The
            // device may have been closed meanwhile, which is checked after relocking.
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::microseconds(due - now));
            lock.lock();
            if (!m_open) {
                errno = EBADF;
                return -1;
            }
        }
    }
    return doIoctl(request, arg);
}

int SimulatedCamera::doIoctl(unsigned long request, void* arg)
{
    auto fail = [](int err) {
        errno = err;
        return -1;
    };
    switch (request) {
    case VIDIOC_QUERYCAP: {
        auto* cap = static_cast<v4l2_capability*>(arg);
        std::memset(cap, 0, sizeof(*cap));
        std::strncpy(reinterpret_cast<char*>(cap->driver), "nelvo-sim", sizeof(cap->driver) - 1);
        std::strncpy(reinterpret_cast<char*>(cap->card), "Simulated tray camera", sizeof(cap->card) - 1);
        // With m_notCapture the device claims output only, so a capture check fails.
        cap->device_caps = m_notCapture ? V4L2_CAP_VIDEO_OUTPUT : (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING);
        cap->capabilities = cap->device_caps | V4L2_CAP_DEVICE_CAPS;
        return 0;
    }
    case VIDIOC_S_FMT: {
        auto* f = static_cast<v4l2_format*>(arg);
        if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || m_refuseFormat)
            return fail(EINVAL);
        // The format cannot change while streaming or while buffers exist, matching the rule that
        // buffers have the format's size.
        if (m_streaming || !m_buffers.empty())
            return fail(EBUSY);
        if (m_forcedWidth > 0 && m_forcedHeight > 0) {
            m_width = m_forcedWidth;
            m_height = m_forcedHeight;
        } else if (f->fmt.pix.width > 1920 || f->fmt.pix.height > 1080) {
            m_width = kFieldWidth;
            m_height = kFieldHeight;
        } else {
            m_width = 1920;
            m_height = 1080;
        }
        // Falling through lets S_FMT report the chosen format like G_FMT.
        [[fallthrough]];
    }
    case VIDIOC_G_FMT: {
        auto* f = static_cast<v4l2_format*>(arg);
        if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
            return fail(EINVAL);
        f->fmt.pix.width = unsigned(m_width);
        f->fmt.pix.height = unsigned(m_height);
        f->fmt.pix.pixelformat = V4L2_PIX_FMT_SRGGB8;
        f->fmt.pix.field = V4L2_FIELD_NONE;
        // One byte per pixel, so a line is as long as the width and the image is width × height
        // bytes.
        f->fmt.pix.bytesperline = unsigned(m_width);
        f->fmt.pix.sizeimage = unsigned(m_width * m_height);
        return 0;
    }
    case VIDIOC_REQBUFS: {
        auto* r = static_cast<v4l2_requestbuffers*>(arg);
        if (r->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || r->memory != V4L2_MEMORY_MMAP)
            return fail(EINVAL);
        if (m_streaming)
            return fail(EBUSY);
        m_buffers.clear();
        // The count granted is capped by m_maxBuffers and written back. A request of 0 frees every
        // buffer.
        const unsigned n = std::min(r->count, unsigned(m_maxBuffers));
        for (unsigned i = 0; i < n; ++i) {
            m_buffers.emplace_back();
            m_buffers.back().data.assign(size_t(m_width) * size_t(m_height), 0);
        }
        r->count = n;
        return 0;
    }
    case VIDIOC_QUERYBUF:
    case VIDIOC_QBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->index >= m_buffers.size())
            return fail(EINVAL);
        if (request == VIDIOC_QUERYBUF) {
            b->length = unsigned(m_buffers[b->index].data.size());
            b->m.offset = b->index << kOffsetShift;
            b->memory = V4L2_MEMORY_MMAP;
            return 0;
        }
        // Queuing a buffer that is already queued is refused.
        if (m_buffers[b->index].queued)
            return fail(EINVAL);
        m_buffers[b->index].queued = true;
        // The queue order comes from a static counter, which is shared by every instance.
        static unsigned order = 0;
        m_buffers[b->index].sequence = ++order;
        return 0;
    }
    case VIDIOC_DQBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || !m_streaming)
            return fail(EINVAL);
        // Injected failures consume one each and are returned before any buffer is looked at.
        if (m_failDequeues > 0) {
            --m_failDequeues;
            return fail(EIO);
        }
        int pick = -1;
        // The queued buffer with the lowest queue order is served first, so buffers come back in
        // the order they were queued.
        for (size_t i = 0; i < m_buffers.size(); ++i)
            if (m_buffers[i].queued && (pick < 0 || m_buffers[i].sequence < m_buffers[size_t(pick)].sequence))
                pick = int(i);
        if (pick < 0)
            return fail(EAGAIN);
        Buffer& buf = m_buffers[size_t(pick)];
        cv::Mat out(m_height, m_width, CV_8UC1, buf.data.data());
        renderLocked(out, m_width, m_height, effectiveExposureLocked());
        // Only full-resolution frames update m_lastFullResExposure.
        if (m_width == kFieldWidth && m_height == kFieldHeight)
            m_lastFullResExposure = effectiveExposureLocked();
        if (m_hand) {
            m_handX += float(m_handDirection) * m_handSpeed;
            const float halfWidth = kFieldWidth * 0.2f;
            // The pass ends once the hand is fully past the far edge, 20 % of the field width plus
            // one pixel beyond it.
            if (m_handX < -halfWidth - 1 || m_handX > kFieldWidth + halfWidth + 1)
                m_hand = false;
        }
        buf.queued = false;
        b->index = unsigned(pick);
        b->memory = V4L2_MEMORY_MMAP;
        // Short frames report half the buffer as used.
        b->bytesused = unsigned(m_shortFrames ? buf.data.size() / 2 : buf.data.size());
        b->length = unsigned(buf.data.size());
        // Sequence numbers count frames served, unlike the queue order used to pick buffers.
        b->sequence = unsigned(m_framesServed++);
        b->field = V4L2_FIELD_NONE;
        return 0;
    }
    case VIDIOC_STREAMON:
    case VIDIOC_STREAMOFF: {
        if (*static_cast<int*>(arg) != V4L2_BUF_TYPE_VIDEO_CAPTURE)
            return fail(EINVAL);
        m_streaming = request == VIDIOC_STREAMON;
        // Stopping the stream returns every buffer to the unqueued state.
        if (!m_streaming)
            for (Buffer& b : m_buffers)
                b.queued = false;
        return 0;
    }
    case VIDIOC_S_CTRL:
    case VIDIOC_G_CTRL: {
        auto* c = static_cast<v4l2_control*>(arg);
        int* value = c->id == kCidExposure ? &m_exposure : c->id == kCidAnalogueGain ? &m_gain : nullptr;
        if (!value)
            return fail(EINVAL);
        if (request == VIDIOC_S_CTRL) {
            *value = c->id == kCidExposure ? std::clamp(c->value, 4, 1759) : std::clamp(c->value, 0, 232);
            m_lagLeft = m_controlLag;
            ++m_controlWrites;
            return 0;
        }
        c->value = *value;
        if (m_lagLeft > 0) {
            --m_lagLeft;
            // During the lag, reads report one less than the written value. For example, with a
            // lag of 2 and exposure 500, the next two reads give 499 and the third gives 500.
            c->value = *value - 1; // the sensor has not taken it yet
        }
        return 0;
    }
    default:
        return fail(ENOTTY);
    }
}
