#pragma once
// What the device handler needs of the document camera. The camera of the
// device (and the simulated one) plugs in behind this; without one every
// operation is a harmless "no camera" answer, so the other loops still run.
#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <string>

class NelvoCamera;

namespace nelvo::device {

class CameraPort
{
public:
    virtual ~CameraPort() = default;

    // The camera itself where there is one (calibration, service tools).
    virtual NelvoCamera* nelvoCamera() { return nullptr; }

    // Camera thread only.
    virtual int initCamera() { return -1; }
    // -1 arm closed / nothing, 0 preview, 1 no target, 2 ready, 3 snapshot,
    // 4/5 gestures, 6 QR code.
    virtual int AcquireFrameStep() { return -1; }
    virtual cv::Mat GetPreviewImg() { return {}; }
    virtual cv::Mat GetImageForOcr() { return {}; }
    virtual std::string getQrCode() { return {}; }

    // Any thread: each sets a flag or issues one control request.
    virtual cv::Mat GetFullResRawImg(int index)
    {
        (void)index;
        return {};
    }
    virtual void setArmPosition(bool open) { (void)open; }
    virtual void setLed(bool on) { (void)on; }
    virtual int flashLed(int ms)
    {
        (void)ms;
        return -1;
    }
    virtual int snapImage() { return -1; }
    virtual void setIgnoreInputs(bool ignore) { (void)ignore; }
    virtual bool CropTarget(const cv::Mat& img)
    {
        (void)img;
        return false;
    }
    virtual bool RestoreTarget() { return false; }
    virtual void StartLookingForQrCode() {}
    virtual void setGesturesUi(bool on) { (void)on; }
    virtual bool gesturesOn() const { return false; }
    virtual bool ChangeCameraExposure(int delta)
    {
        (void)delta;
        return false;
    }
    virtual bool ChangeCameraExposureStep(int delta)
    {
        (void)delta;
        return false;
    }
    virtual int getExposure() { return -1; }
    virtual int getGain() { return -1; }
    virtual int setExposure(int lines)
    {
        (void)lines;
        return -1;
    }
    virtual int setGain(int code)
    {
        (void)code;
        return -1;
    }
    virtual void setUseCameraFlash(bool on) { (void)on; }
    virtual bool getUseCameraFlash() const { return false; }
    virtual void setExposureStep(float step) { (void)step; }
    virtual float getExposureStep() const { return 0.0f; }
    virtual void setFullResPreview(bool on) { (void)on; }
};

using CameraFactory = std::function<std::unique_ptr<CameraPort>()>;

// The camera a new device handler gets: NelvoCamera on the process's camera
// hardware unless a factory was set; thread-safe.
std::unique_ptr<CameraPort> makeCameraPort();
void setCameraFactory(CameraFactory factory);

} // namespace nelvo::device
