#pragma once
// A camera for the PC: behind the same V4L2 seam as "/dev/video0" it serves
// raw RGGB frames of a scene on the tray: the empty tray showing the target
// picture, a page lying on it (any image, with a little perspective, light
// fall-off and sensor noise), a hand passing across, a QR code held up.
// Exposure and gain change the brightness, and so does the flash LED.
//
// Thread-safe: the scene calls (placePage, passHand, showQrCode, ...) may come
// from any thread while the camera thread dequeues frames; the next frame
// shows the change. Faults of a real driver can be switched on for tests.
#include "videodevice.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

// Where and how a page lies on the tray.
struct PagePlacement
{
    float coverage = 0.9f;     // of the field's width or height, whichever limits
    float rotationDeg = 0.7f;  // about the page centre
    float keystone = 0.015f;   // the far (top) edge this much narrower: the arm's tilt
    cv::Point2f shift{0, 0};   // field pixels
};

class SimulatedCamera : public VideoDevice
{
public:
    // The whole field the sensor sees at full resolution.
    static constexpr int kFieldWidth = 3280, kFieldHeight = 2464;

    using Placement = PagePlacement;

    // Reads the tray's target picture from the installed data
    // ("/opt/nelvo/Distrib/Data/Target.bmp" under the current root).
    SimulatedCamera();
    ~SimulatedCamera() override;

    // ---- the scene (any thread) ----
    // A page image (grey or colour; paper white should be light). Empty
    // image or unreadable file: false, and the tray stays as it was.
    bool placePage(const cv::Mat& page, const Placement& placement);
    bool placePage(const cv::Mat& page) { return placePage(page, Placement()); }
    bool placePage(const std::string& imageFile, const Placement& placement = Placement());
    void removePage();
    bool hasPage() const;
    // A hand moving across the view along x: direction +1 moves towards
    // larger x, -1 towards smaller x; speed in preview pixels (1/8 of the
    // preview mode) per frame. It enters on one side and leaves on the other.
    void passHand(int direction, float previewPixelsPerFrame = 10.f);
    bool handPassing() const;
    // A QR code held up in the middle of the view, encoding text, or an
    // image of a code (black on white, e.g. made by qrencode).
    bool showQrCode(const std::string& text);
    bool showQrImage(const cv::Mat& code);
    void hideQrCode();
    // Replaces the tray's target picture (preview-scale grey image).
    void setTrayTarget(const cv::Mat& target);
    // Defocus of the whole image (Gaussian sigma in field pixels; 0 = sharp).
    void setDefocus(double sigma);
    // Light on the tray relative to the usual room light (1).
    void setLightLevel(float level);
    // Sensor noise (standard deviation in grey levels at the page white).
    void setNoise(double sigma);
    // Pace of the dequeue: 33 ms is the sensor's 30 frames a second, 0 is as
    // fast as the caller asks (tests).
    void setFramePeriodMs(int ms);

    // ---- the LEDs behind the same seam ----
    std::shared_ptr<CameraGpio> gpio();
    bool flashOn() const;
    bool lightOn() const;

    // ---- faults and inspection (tests) ----
    void setFailOpen(bool fail);
    void setNotCaptureDevice(bool on);
    void setRefuseFormat(bool refuse);
    // The driver ignores the requested size and delivers this one (0, 0: off).
    void setForcedSize(int width, int height);
    void setMaxBuffers(int n);
    void failNextDequeues(int n);
    // The sensor stops delivering: waits for a frame time out.
    void setStalled(bool stalled);
    // Frames carry only half of the announced bytes.
    void setShortFrames(bool on);
    // Control reads confirm a write only after n further reads.
    void setControlLag(int reads);
    int exposureLines() const;
    int gainCode() const;
    int framesServed() const { return m_framesServed; }
    int controlWrites() const { return m_controlWrites; }
    // Effective exposure of the last full-resolution frame served.
    float lastFullResExposure() const { return m_lastFullResExposure; }
    int grantedBuffers() const;
    bool streaming() const;

    // One frame of the current scene at the given mode and effective
    // exposure, as the device would deliver it (tools and tests).
    cv::Mat renderRaw(bool fullResolution, float effectiveExposure);

    // ---- VideoDevice ----
    int open(const char* path, int flags) override;
    int close(int fd) override;
    int ioctl(int fd, unsigned long request, void* arg) override;
    void* mmap(size_t length, int prot, int flags, int fd, off_t offset) override;
    int munmap(void* addr, size_t length) override;
    int waitFrame(int fd, int timeoutMs) override;

private:
    class Gpio;
    struct Buffer
    {
        std::vector<unsigned char> data;
        bool queued = false;
        unsigned sequence = 0;
    };
    struct Mode
    {
        int width = 0, height = 0;
        cv::Mat base;   // reflectance x light fall-off, float, at this mode's size
        cv::Mat noise;  // 16-bit signed, a few rows taller for a random start
    };

    void rebuildTrayLocked();
    void invalidateLocked();
    Mode& modeLocked(int width, int height);
    void renderLocked(cv::Mat& out, int width, int height, float effectiveExposure);
    void drawHandLocked(cv::Mat& frame16, int width, int height, float gain);
    float effectiveExposureLocked() const;
    int doIoctl(unsigned long request, void* arg);

    mutable std::mutex m_mutex;
    cv::Mat m_trayTarget;
    cv::Mat m_tray;    // field-size reflectance of the empty tray
    cv::Mat m_page;    // field-size reflectance of the page, with its mask
    cv::Mat m_pageMask;
    cv::Mat m_qr;
    cv::Mat m_scene;   // what lies on the tray, field size
    double m_defocus = 0.0;
    double m_noise = 1.5;
    float m_lightLevel = 1.f;
    int m_framePeriodMs = 33;
    std::vector<Mode> m_modes;

    // Hand pass, in field pixels.
    bool m_hand = false;
    int m_handDirection = 1;
    float m_handSpeed = 0.f;
    float m_handX = 0.f;
    cv::Mat m_handSprite;  // float reflectance of the hand at the current mode
    cv::Mat m_handAlpha;
    float m_handSpriteScale = 0.f;

    // Driver state.
    bool m_open = false;
    int m_fd = 77;
    bool m_failOpen = false;
    bool m_notCapture = false;
    bool m_refuseFormat = false;
    int m_forcedWidth = 0, m_forcedHeight = 0;
    int m_width = 1920, m_height = 1080;
    int m_maxBuffers = 8;
    int m_failDequeues = 0;
    bool m_shortFrames = false;
    bool m_stalled = false;
    int m_controlLag = 0;
    int m_lagLeft = 0;
    int m_exposure = 1759;
    int m_gain = 0;
    bool m_streaming = false;
    std::vector<Buffer> m_buffers;
    long long m_nextFrameUs = 0;
    std::atomic<int> m_framesServed{0};
    std::atomic<int> m_controlWrites{0};
    std::atomic<float> m_lastFullResExposure{0.f};
    unsigned m_seed = 12345;

    struct Leds
    {
        std::atomic<bool> flash{false};
        std::atomic<bool> light{false};
        std::atomic<bool> ready{false};
    };
    std::shared_ptr<Leds> m_leds;
    std::shared_ptr<Gpio> m_gpio;
};
