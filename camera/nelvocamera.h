#pragma once
// The document camera: V4L2 capture of raw RGGB frames, a 1/8 grey preview
// per frame, full-resolution snapshots, exposure and gain control, the flash
// and light LEDs, the page-acquisition state machine and the gestures.
//
// The frame step (AcquireFrameStep and everything it calls) runs on the
// device handler's camera thread. The setters marked "any thread" only write
// one atomic word that the next frame reads, or issue one control request
// under the control lock.
#include "OFMotionDetector.h"
#include "videodevice.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <string>
#include <thread>
#include <vector>

// Every `factor`-th RGGB cell (s = 2 * factor) gives one output pixel: the
// green sample of its red row. `out` is allocated when empty.
void BayerToDownsampledRG2Grey(const cv::Mat& raw, cv::Mat& out, int factor);
// Mean grey level between the (100 - top)th and the bottom-th percentile.
float CalcBrightness(const cv::Mat& grey, int topPercent, int bottomPercent);

class NelvoCamera
{
public:
    // Result codes of AcquireFrameStep.
    enum FrameResult {
        ArmClosed = -1,
        PreviewFrame = 0,
        TargetNotFound = 1,
        TargetVisible = 2,
        SnapshotTaken = 3,
        GestureNegative = 4,
        GesturePositive = 5,
        QrCodeRead = 6,
    };
    enum State {
        LightNoiseTest = 1,
        LookForTargetState = 2,
        TrayEmpty = 3,
        LookingForStableImage = 4,
        PageCaptured = 5,
        FullResPreview = 6,
        ReadQrCode = 7,
    };

    static constexpr int kFlashPin = 21;
    static constexpr int kLightPin = 25;
    static constexpr int kPreviewWidth = 1920, kPreviewHeight = 1080;
    static constexpr int kFullWidth = 3280, kFullHeight = 2464;

    // Without arguments: the process's default hardware (defaultVideoDevice).
    explicit NelvoCamera(std::shared_ptr<VideoDevice> device = nullptr, std::shared_ptr<CameraGpio> gpio = nullptr);
    ~NelvoCamera();
    NelvoCamera(const NelvoCamera&) = delete;
    NelvoCamera& operator=(const NelvoCamera&) = delete;

    // --- capture (camera thread) ---
    int initCamera();
    int SetMode(bool preview);
    int SwitchMode(bool preview);
    void init_mmap();
    void uninit_mmap();
    int start_capturing();
    int stop_capturing();
    int acquireBuffer();
    int releaseBuffer();
    int AcquireImage();
    int AcquireFullResImage(float exposure, int index);
    void BayerToDownsampledRG2Grey(const cv::Mat& raw);
    void Clear();
    bool isOpen() const { return m_fd >= 0; }

    // --- controls (any thread) ---
    int getExposure();
    int getGain();
    int setExposure(int lines);
    int setGain(int code);
    float setEffectiveExposure(float e);
    int CalcLocalAjustedExposure(int lines) const;
    float exposure() const { return m_fExposure; }
    float brightness() const { return m_fBrightness; }
    void setAutoExposure(bool on) { m_bAutoExposure = on; }
    bool autoExposure() const { return m_bAutoExposure; }
    float getExposureStep() const { return m_fExposureStep; }
    void setExposureStep(float step);
    int maxExposure() const { return m_nMaxExposure; }
    // The device handler's exposure service keys: a manual change ends the
    // automatic correction for the rest of the run.
    bool ChangeCameraExposure(int delta);
    bool ChangeCameraExposureStep(int delta);
    // The exposure a snapshot is taken with, from the preview exposure and
    // its measured brightness (none measured yet: the preview exposure).
    static float SnapshotExposure(float previewExposure, float brightness, bool flash);
    float lastSnapshotExposure() const { return m_fLastSnapshotExposure; }

    // --- requests (any thread) ---
    int snapImage();
    int flashLed(int ms);
    void setLed(bool on);
    void setFullResPreview(bool on) { m_nFullResPreviewRequest = on ? 1 : -1; }
    void setUseCameraFlash(bool on) { m_bUseFlash = on; }
    bool getUseCameraFlash() const { return m_bUseFlash; }
    void setArmPosition(bool open) { m_bArmOpen = open; }
    void setIgnoreInputs(bool ignore) { m_bIgnoreInputs = ignore; }
    void StartLookingForQrCode() { m_nState = ReadQrCode; }
    void setState(int state) { m_nState = state; }
    int state() const { return m_nState; }
    // Controller's light-noise test switch: state 1 when on, 2 when off.
    void SetLocalLightFreqTest(bool on) { m_nState = on ? LightNoiseTest : LookForTargetState; }

    // --- results (read by the camera thread's owner after a step) ---
    const cv::Mat& GetPreviewImg() const { return m_previewImg; }
    const cv::Mat& GetQrImg() const { return m_qrImg; }
    cv::Mat GetFullResRawImg(int index) const;
    cv::Mat GetImageForOcr() const;
    std::string getQrCode() const;

    // --- page acquisition (camera thread) ---
    int AcquireFrameStep();
    float LookForTarget(const cv::Mat& img, const cv::Mat& templ, int margin);
    float DetectImageChange(const cv::Mat& img);
    static float RegionDiff(const cv::Mat& ref, const cv::Mat& img, cv::Rect r);
    void LocalLightFreqTest(const cv::Mat& img);
    static bool readQrCode(const cv::Mat& img, std::string& out);
    // The brightness-driven correction step of every frame.
    void CorrectExposure();

    // --- target (window thread; handed to the camera thread between frames) ---
    bool CropTarget(const cv::Mat& img);
    bool RestoreTarget();
    cv::Mat target() const;
    // Replaces the template in memory only (tests, the simulation).
    void setTarget(const cv::Mat& target);
    cv::Point targetPos() const { return m_targetPos; }
    int stableFrames() const { return m_nStableFrames; }
    int noTargetFrames() const { return m_nNoTargetFrames; }

    // --- gestures ---
    cv::Point2f GetMotion(const cv::Mat& img) { return m_motion.GetMotion(img); }
    int FollowGestures(cv::Point2f motion);
    void setGesturesUi(bool on);
    bool gesturesOn() const { return m_bGesturesOn; }
    int gestureHold() const { return m_nGestureHold; }

    static int PrintMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

    // Tunables of the state machine, public for tests and the service tools.
    static constexpr float kTargetFoundThreshold = 0.85f;
    static constexpr float kTargetLostThreshold = 0.75f;
    static constexpr float kChangeThreshold = 2.0f;
    static constexpr int kStableFramesForSnapshot = 20;
    // Longest wait for one frame (the sensor delivers 30 a second).
    static constexpr int kFrameTimeoutMs = 1000;

private:
    struct Buffer
    {
        void* start = nullptr;
        size_t length = 0;
    };
    int writeControl(unsigned id, int value, int minValue, int maxValue);
    int readControl(unsigned id);
    bool frameFits(const Buffer& b) const;
    void setPin(int pin, bool high);

    std::shared_ptr<VideoDevice> m_dev;
    std::shared_ptr<CameraGpio> m_gpio;

    int m_fd = -1;
    int m_nWidth = 0;
    int m_nHeight = 0;
    int m_nBytesPerLine = 0;
    const int m_nMinExposure = 4;
    const int m_nMaxExposure = 1759;
    const int m_nMinGain = 0;
    const int m_nMaxGain = 232;
    int m_nExposurePeriod = 10;
    int m_nExposureCountdown = 10;
    int m_nBrightnessHigh = 250;
    int m_nBrightnessLow = 60;
    std::atomic<float> m_fExposure{1759.0f};
    std::atomic<float> m_fBrightness{-1.0f};
    std::atomic<float> m_fLastSnapshotExposure{0.0f};
    std::atomic<bool> m_bAutoExposure{true};
    std::atomic<float> m_fExposureStep{527.7f};
    std::vector<Buffer> m_buffers;
    int m_nCurrentBuffer = -1;
    size_t m_nBytesUsed = 0;
    std::atomic<bool> m_bSnapRequested{false};
    std::atomic<bool> m_bIgnoreInputs{false};
    std::atomic<bool> m_bUseFlash{true};
    std::atomic<bool> m_bArmOpen{false};
    std::atomic<int> m_nFullResPreviewRequest{0};
    std::atomic<int> m_nState{2};
    cv::Mat m_previewImg;
    cv::Mat m_qrImg;
    std::vector<cv::Mat> m_fullResRaw;
    std::mutex m_ctrlMutex;

    std::mutex m_flashMutex;
    std::thread m_flashThread;
    std::shared_ptr<std::atomic<bool>> m_flashAlive;

    // Page acquisition.
    mutable std::mutex m_targetMutex;
    cv::Mat m_target;
    cv::Mat m_matchResult;
    cv::Point m_targetPos{0, 0};
    int m_nNoTargetFrames = 0;
    int m_nNoTargetLimit = 100;
    float m_fTargetFoundThreshold = kTargetFoundThreshold;
    float m_fTargetLostThreshold = kTargetLostThreshold;
    float m_fChangeThreshold = kChangeThreshold;
    cv::Mat m_changeRef;
    int m_nStableFrames = 0;
    mutable std::mutex m_qrMutex;
    std::string m_sQrCode;
    bool m_bEmptyTargetReported = false;
    float m_fNoiseSum = 0.f;
    float m_fNoiseMax = 0.f;
    int m_nNoiseCount = 0;

    // Gestures.
    COFMotionDetector m_motion;
    void applyGestureReset();
    std::atomic<bool> m_bGesturesOn{false};
    std::atomic<bool> m_bGestureResetPending{false};
    int m_nGestureHold = 20;
    int m_nPosMotionFrames = 0;
    int m_nNegMotionFrames = 0;
};
