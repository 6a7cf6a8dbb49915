// Page acquisition: the per-frame state machine of NelvoCamera, the target
// search, the change measure, QR codes and the target crop. Camera thread,
// except CropTarget / RestoreTarget / setTarget (window thread).
#include "nelvocamera.h"

#include "paths.h"
#include "shell.h"

#include <QDebug>
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <zbar.h>

namespace {

// CropTarget writes the target picture at this path, and RestoreTarget moves its "_save" copy back
// onto it.
std::string targetPath()
{
    return nelvo::path(std::string(nelvo::paths::kDistribData) + "/Target.bmp");
}

// The bin at which the count summed from 255 downwards reaches c (0 if never).
int topPercentileBin(const int hist[256], int c)
{
    int sum = 0;
    // Walking down from the brightest bin gives the level that the top c samples reach. With c = 0
    // the first bin already satisfies the test, so 255 is returned.
    for (int bin = 255; bin >= 0; --bin) {
        sum += hist[bin];
        if (sum >= c)
            return bin;
    }
    return 0;
}

} // namespace

// Runs one frame of the acquisition state machine and returns an event code. It grabs a frame and
// corrects exposure, then acts on the current state using a local copy of the target template.
int NelvoCamera::AcquireFrameStep()
{
    if (!m_bArmOpen)
        return ArmClosed;
    const int captured = AcquireImage();
    if (captured == 1)
        return SnapshotTaken;
    // No new frame: nothing to judge (a stale frame would look stable).
    if (captured < 0)
        return PreviewFrame;
    // While inputs are ignored, frames are still grabbed but the state never advances.
    if (m_bIgnoreInputs)
        return PreviewFrame;
    CorrectExposure();

    // The window's thread may replace the template; work on this frame's one.
    const cv::Mat templ = target();
    // The missing template is reported only once; every later frame then scores 0 against it.
    if (templ.empty() && !m_bEmptyTargetReported) {
        m_bEmptyTargetReported = true;
        qWarning() << "No target picture: the tray cannot be recognised";
    }
    // The state is read once per frame. The window thread may change it in CropTarget or
    // RestoreTarget, and that change takes effect on the next frame.
    switch (m_nState.load()) {
    case LightNoiseTest:
        LocalLightFreqTest(m_previewImg);
        return PreviewFrame;
    case LookForTargetState: {
        // Margin −1 searches the whole preview and stores the best location in m_targetPos. The
        // other states search only 10 pixels around that location.
        const float score = LookForTarget(m_previewImg, templ, -1);
        if (score > m_fTargetFoundThreshold) {
            m_nState = TrayEmpty;
            PrintMessage("Target found\n");
            return TargetVisible;
        }
        // Counting stops at the limit, so TargetNotFound is returned once, on the miss that makes
        // the count equal the limit. With a limit of 50 it comes on the 50th miss only.
        if (m_nNoTargetFrames < m_nNoTargetLimit && ++m_nNoTargetFrames == m_nNoTargetLimit)
            return TargetNotFound;
        return PreviewFrame;
    }
    case TrayEmpty:
        // The found and lost thresholds differ. A score between them leaves TrayEmpty as it is,
        // while a score below the lost threshold starts the search for a stable page.
        if (LookForTarget(m_previewImg, templ, 10) < m_fTargetLostThreshold) {
            m_nState = LookingForStableImage;
            PrintMessage("Looking For Stable Image\n");
        }
        return PreviewFrame;
    case LookingForStableImage:
        if (LookForTarget(m_previewImg, templ, 10) > m_fTargetFoundThreshold) {
            m_nState = TrayEmpty;
            PrintMessage("Target found\n");
            return TargetVisible;
        }
        DetectImageChange(m_previewImg);
        // The equality test plus the move to PageCaptured requests exactly one snapshot per stable
        // run.
        if (m_nStableFrames == kStableFramesForSnapshot) {
            m_bSnapRequested = true;
            m_nState = PageCaptured;
        }
        return PreviewFrame;
    case PageCaptured:
        if (LookForTarget(m_previewImg, templ, 10) > m_fTargetFoundThreshold) {
            m_nState = TrayEmpty;
            PrintMessage("Target found\n");
            return TargetVisible;
        }
        // Gestures are followed only after a page has been captured and while the target stays
        // covered.
        if (m_bGesturesOn) {
            applyGestureReset();
            return FollowGestures(GetMotion(m_previewImg));
        }
        return PreviewFrame;
    case FullResPreview:
        return PreviewFrame;
    case ReadQrCode: {
        std::string code;
        // The copy is stored under m_qrMutex because getQrCode reads it from another thread.
        if (readQrCode(m_qrImg, code)) {
            std::lock_guard<std::mutex> lock(m_qrMutex);
            m_sQrCode = code;
            return QrCodeRead;
        }
        return PreviewFrame;
    }
    default:
        return PreviewFrame;
    }
}

// Returns the best normalised correlation of templ in img, or 0 when either is empty, not 8-bit
// grey, or the search window is too small.
float NelvoCamera::LookForTarget(const cv::Mat& img, const cv::Mat& templ, int margin)
{
    if (img.empty() || templ.empty() || img.type() != CV_8UC1 || templ.type() != CV_8UC1)
        return 0.f;
    cv::Rect window(0, 0, img.cols, img.rows);
    if (margin >= 0) {
        window.x = std::max(m_targetPos.x - margin, 0);
        window.y = std::max(m_targetPos.y - margin, 0);
        // For example, margin 10, m_targetPos (100, 50), an 80 × 60 template and a 640 × 480 image
        // give a window of (90, 40, 100, 80) and 21 × 21 scores.
        window.width = std::min(templ.cols + 2 * margin, img.cols - window.x);
        window.height = std::min(templ.rows + 2 * margin, img.rows - window.y);
    }
    if (window.width < templ.cols || window.height < templ.rows)
        return 0.f;
    const cv::Rect resultRect(templ.cols / 2, templ.rows / 2, window.width - templ.cols + 1,
                              window.height - templ.rows + 1);
    // A preview larger than planned (a device that ignores the format) needs a larger buffer.
    if (resultRect.x + resultRect.width > m_matchResult.cols || resultRect.y + resultRect.height > m_matchResult.rows)
        m_matchResult.create(std::max(img.rows, m_matchResult.rows), std::max(img.cols, m_matchResult.cols), CV_32FC1);
    cv::Mat result = m_matchResult(resultRect);
    cv::matchTemplate(img(window), templ, result, cv::TM_CCOEFF_NORMED);
    double maxVal = 0;
    cv::Point maxLoc;
    cv::minMaxLoc(result, nullptr, &maxVal, nullptr, &maxLoc);
    // maxLoc is relative to the window, which starts at the origin only in a full search, so only
    // a full search updates m_targetPos.
    if (margin < 0)
        m_targetPos = maxLoc;
    // A non-finite score, or one within 1e-6 of 1, is reported as no match.
    if (!std::isfinite(maxVal) || std::fabs(maxVal - 1.0) < 1e-6)
        return 0.f;
    return float(maxVal);
}

// Measures change in a region as q² / p. Here p is the level the brightest 5 % of the reference
// reaches, and q is the level the largest 5 % of absolute differences reach. For example, q = 12
// and p = 200 give 0.72, so a given difference counts for less in a bright region.
float NelvoCamera::RegionDiff(const cv::Mat& ref, const cv::Mat& img, cv::Rect r)
{
    // Even coordinates keep the every-other-pixel sampling on the same grid for every region and
    // frame.
    r.x &= ~1;
    r.y &= ~1;
    r.width &= ~1;
    r.height &= ~1;
    // The rectangle is clipped to the smaller of the two images, so rows and columns are never
    // read past either one.
    r &= cv::Rect(0, 0, std::min(ref.cols, img.cols), std::min(ref.rows, img.rows));
    int a[256] = {};
    int d[256] = {};
    int n = 0;
    for (int y = r.y; y < r.y + r.height; y += 2) {
        const uchar* pr = ref.ptr<uchar>(y);
        const uchar* pi = img.ptr<uchar>(y);
        for (int x = r.x; x < r.x + r.width; x += 2) {
            ++a[pr[x]];
            ++d[std::abs(int(pr[x]) - int(pi[x]))];
            ++n;
        }
    }
    const int c = n / 20;
    const int p = topPercentileBin(a, c);
    const int q = topPercentileBin(d, c);
    // If the brightest 5 % of the reference is black, the region reports 255, which counts as
    // changed.
    if (p == 0)
        return 255.f;
    return float(q * q) / float(p);
}

float NelvoCamera::DetectImageChange(const cv::Mat& img)
{
    if (img.empty())
        return 0.f;
    // The first frame only becomes the reference and does not count as stable.
    if (m_changeRef.empty()) {
        img.copyTo(m_changeRef);
        return 0.f;
    }
    // A frame of another size cannot be compared: it starts a new reference.
    if (m_changeRef.size() != img.size() || m_changeRef.type() != img.type()) {
        m_nStableFrames = 0;
        img.copyTo(m_changeRef);
        return 255.f;
    }
    // A 4 × 3 grid inside a 20-pixel border, scored by its worst region. A 640 × 480 frame gives
    // regions of 150 × 110.
    const int w = (m_changeRef.cols - 40) / 4;
    const int h = (m_changeRef.rows - 40) / 3;
    float maxDiff = 0.f;
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 4; ++i)
            maxDiff = std::max(maxDiff, RegionDiff(m_changeRef, img, cv::Rect(20 + i * w, 20 + j * h, w, h)));
    // The reference is replaced only on change, so a slow drift accumulates against it until it
    // crosses the threshold and resets the count.
    if (maxDiff < m_fChangeThreshold) {
        ++m_nStableFrames;
    } else {
        m_nStableFrames = 0;
        img.copyTo(m_changeRef);
    }
    return maxDiff;
}

void NelvoCamera::LocalLightFreqTest(const cv::Mat& img)
{
    // Shares DetectImageChange, and with it m_changeRef and m_nStableFrames, with the stable-page
    // search.
    const float v = DetectImageChange(img);
    m_fNoiseSum += v;
    m_fNoiseMax = std::max(m_fNoiseMax, v);
    // The mean and maximum change are logged every 100 frames, then the totals restart.
    if (++m_nNoiseCount == 100) {
        qDebug() << "Img Noise = " << m_fNoiseSum / 100 << m_fNoiseMax;
        m_fNoiseSum = 0;
        m_fNoiseMax = 0;
        m_nNoiseCount = 0;
    }
}

namespace {

// Debian's OpenCV is built without its QR decoder (quirc): detection works,
// decoding returns nothing. zbar decodes then.
bool openCvDecodesQr()
{
    // Computed once, on first use; the build information is lower-cased so the search ignores
    // case.
    static const bool can = [] {
        std::string info = cv::getBuildInformation();
        std::transform(info.begin(), info.end(), info.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        return info.find("quirc") != std::string::npos;
    }();
    return can;
}

std::string zbarDecode(const cv::Mat& img)
{
    // zbar reads the raw pointer as total() contiguous bytes, so a non-continuous view is cloned
    // first.
    const cv::Mat grey = img.isContinuous() ? img : img.clone();
    zbar::ImageScanner scanner;
    // Every symbology is disabled before QR alone is enabled, so only QR codes are decoded.
    scanner.set_config(zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
    scanner.set_config(zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
    // The bytes as encoded: no guessing of a character set.
    scanner.set_config(zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_BINARY, 1);
    zbar::Image image(unsigned(grey.cols), unsigned(grey.rows), "Y800", grey.data,
                      static_cast<unsigned long>(grey.total()));
    if (scanner.scan(image) <= 0)
        return {};
    // Only the first QR symbol found is returned.
    for (zbar::Image::SymbolIterator s = image.symbol_begin(); s != image.symbol_end(); ++s)
        if (s->get_type() == zbar::ZBAR_QRCODE)
            return s->get_data();
    return {};
}

} // namespace

bool NelvoCamera::readQrCode(const cv::Mat& img, std::string& out)
{
    out.clear();
    if (img.empty() || img.type() != CV_8UC1)
        return false;
    try {
        // When OpenCV cannot decode, or finds nothing, zbar decodes the same image.
        if (openCvDecodesQr()) {
            cv::QRCodeDetector detector;
            out = detector.detectAndDecode(img);
        }
        if (out.empty())
            out = zbarDecode(img);
    } catch (const cv::Exception& e) {
        qWarning() << "readQrCode:" << e.what();
        out.clear();
    }
    // An empty decode counts as failure, so a QR code with empty content is never reported.
    return !out.empty();
}

std::string NelvoCamera::getQrCode() const
{
    std::lock_guard<std::mutex> lock(m_qrMutex);
    return m_sQrCode;
}

// ---------------------------------------------------------------- target

cv::Mat NelvoCamera::target() const
{
    std::lock_guard<std::mutex> lock(m_targetMutex);
    // The returned matrix shares the template's data. setTarget always replaces m_target rather
    // than writing into it, so a frame still holding the old template keeps valid pixels.
    return m_target;
}

void NelvoCamera::setTarget(const cv::Mat& target)
{
    // Cloning before locking keeps the lock brief and detaches m_target from the caller's buffer.
    cv::Mat copy = target.clone();
    std::lock_guard<std::mutex> lock(m_targetMutex);
    m_target = copy;
}

// Trims the template to the part that lies inside the preview. It returns false when the template
// is wholly visible, not found at all, or the inputs are unusable.
bool NelvoCamera::CropTarget(const cv::Mat& preview)
{
    const cv::Mat img = preview.clone(); // the camera thread overwrites the preview
    const cv::Mat t = target();
    if (img.empty() || t.empty() || img.type() != CV_8UC1)
        return false;
    // Padding by one template size on each side lets the best match lie partly outside the
    // preview.
    cv::Mat padded = cv::Mat::zeros(img.rows + 2 * t.rows, img.cols + 2 * t.cols, CV_8UC1);
    img.copyTo(padded(cv::Rect(t.cols, t.rows, img.cols, img.rows)));
    cv::Mat result;
    cv::matchTemplate(padded, t, result, cv::TM_CCOEFF);
    cv::Point loc;
    cv::minMaxLoc(result, nullptr, nullptr, nullptr, &loc);
    const cv::Rect visible = cv::Rect(loc, t.size()) & cv::Rect(t.cols, t.rows, img.cols, img.rows);
    // For example, a 100 × 80 template, a 640 × 480 preview and loc (50, 100) give a visible
    // region of (100, 100, 50, 80) and a crop of (50, 0, 50, 80), the template's right half.
    const cv::Rect crop(visible.x - loc.x, visible.y - loc.y, visible.width, visible.height);
    if (crop.empty() || crop.size() == t.size())
        return false;
    const cv::Mat cropped = t(crop).clone();
    setTarget(cropped);

    namespace fs = std::filesystem;
    const std::string file = targetPath();
    const std::string saved = file + "_save";
    std::error_code ec;
    // The original is moved aside only if no saved copy exists, so repeated crops keep the first
    // original.
    if (!fs::exists(saved, ec))
        nelvo::shell::run("mv " + nelvo::shell::quote(file) + " " + nelvo::shell::quote(saved));
    // Without a saved original the file keeps it: the crop lives in memory only.
    if (fs::exists(saved, ec)) {
        try {
            if (!cv::imwrite(file, cropped))
                qWarning() << "CropTarget: cannot write" << file.c_str();
        } catch (const cv::Exception& e) {
            qWarning() << "CropTarget:" << e.what();
        }
        nelvo::shell::run("sync");
    } else {
        qWarning() << "CropTarget: original target not saved, file left unchanged";
    }
    // The camera thread then runs a full search with the new template.
    m_nState = LookForTargetState;
    return true;
}

bool NelvoCamera::RestoreTarget()
{
    const std::string file = targetPath();
    const std::string saved = file + "_save";
    cv::Mat t;
    try {
        t = cv::imread(saved, cv::IMREAD_GRAYSCALE);
    } catch (const cv::Exception&) {
    }
    // Without a readable saved copy, nothing changes.
    if (t.empty())
        return false;
    setTarget(t);
    // Moving the copy back leaves no "_save" file, so the next CropTarget saves the original
    // again.
    nelvo::shell::run("mv " + nelvo::shell::quote(saved) + " " + nelvo::shell::quote(file));
    nelvo::shell::run("sync");
    m_nState = LookForTargetState;
    return true;
}

// ---------------------------------------------------------------- gestures

void NelvoCamera::setGesturesUi(bool on)
{
    // The counters and images belong to the camera thread: reset them there.
    m_bGestureResetPending = true;
    m_bGesturesOn = on;
}

void NelvoCamera::applyGestureReset()
{
    // exchange reads and clears the flag in one step, so each request from the window thread is
    // applied once. The second call per frame does nothing.
    if (!m_bGestureResetPending.exchange(false))
        return;
    m_nNegMotionFrames = 0;
    // A hold of 20 frames means no gesture fires for 20 frames after gestures are toggled.
    m_nGestureHold = 20;
    m_motion.Clear();
}

// Fires a gesture after three consecutive frames of horizontal motion beyond ±2, then holds for 20
// frames. For example, motion of 3, 3, 3 on frames 1–3 after the hold ends gives GesturePositive
// on frame 3.
int NelvoCamera::FollowGestures(cv::Point2f motion)
{
    applyGestureReset();
    const float x = motion.x;
    if (m_nGestureHold > 0)
        --m_nGestureHold;
    int result = 0;
    if (x > 2.f) {
        m_nNegMotionFrames = 0;
        // Only the exact third frame can fire. If the hold is still running then, continued motion
        // fires nothing until it stops and starts again.
        if (++m_nPosMotionFrames == 3 && m_nGestureHold == 0) {
            m_nGestureHold = 20;
            result = GesturePositive;
        }
    } else {
        m_nPosMotionFrames = 0;
    }
    if (x < -2.f) {
        m_nPosMotionFrames = 0;
        // Motion in the opposite direction clears the other counter, so reversing the hand
        // restarts the count of three.
        if (++m_nNegMotionFrames == 3 && m_nGestureHold == 0) {
            m_nGestureHold = 20;
            return GestureNegative;
        }
    } else {
        m_nNegMotionFrames = 0;
    }
    return result;
}
