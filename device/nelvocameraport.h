/*
 * Adapts a NelvoCamera to the CameraPort interface the device handler uses. The port owns one
 * camera, built by default or handed in, and nearly every override is a one-line forward to it.
 * Only ChangeCameraExposure and ChangeCameraExposureStep add logic of their own, in the source
 * file. Callers needing camera features beyond the interface reach the camera directly through
 * nelvoCamera.
 */
#pragma once
// The device handler's camera: NelvoCamera on the process's camera hardware
// (the device's "/dev/video0", or the simulated tray camera).
#include "cameraport.h"
#include "nelvocamera.h"

#include <memory>

namespace nelvo::device {

class NelvoCameraPort : public CameraPort
{
public:
    NelvoCameraPort();
    // Takes ownership of a ready camera in place of building a default one; every forward
    // dereferences it, so it must not be null.
    explicit NelvoCameraPort(std::unique_ptr<NelvoCamera> camera);

    // The pointer stays owned by the port and is valid only while the port lives.
    NelvoCamera* nelvoCamera() override { return m_camera.get(); }

    int initCamera() override { return m_camera->initCamera(); }
    int AcquireFrameStep() override { return m_camera->AcquireFrameStep(); }
    cv::Mat GetPreviewImg() override { return m_camera->GetPreviewImg(); }
    cv::Mat GetImageForOcr() override { return m_camera->GetImageForOcr(); }
    std::string getQrCode() override { return m_camera->getQrCode(); }
    cv::Mat GetFullResRawImg(int index) override { return m_camera->GetFullResRawImg(index); }
    void setArmPosition(bool open) override { m_camera->setArmPosition(open); }
    void setLed(bool on) override { m_camera->setLed(on); }
    int flashLed(int ms) override { return m_camera->flashLed(ms); }
    int snapImage() override { return m_camera->snapImage(); }
    void setIgnoreInputs(bool ignore) override { m_camera->setIgnoreInputs(ignore); }
    bool CropTarget(const cv::Mat& img) override { return m_camera->CropTarget(img); }
    bool RestoreTarget() override { return m_camera->RestoreTarget(); }
    void StartLookingForQrCode() override { m_camera->StartLookingForQrCode(); }
    void setGesturesUi(bool on) override { m_camera->setGesturesUi(on); }
    bool gesturesOn() const override { return m_camera->gesturesOn(); }
    bool ChangeCameraExposure(int delta) override;
    bool ChangeCameraExposureStep(int delta) override;
    int getExposure() override { return m_camera->getExposure(); }
    int getGain() override { return m_camera->getGain(); }
    int setExposure(int lines) override { return m_camera->setExposure(lines); }
    int setGain(int code) override { return m_camera->setGain(code); }
    void setUseCameraFlash(bool on) override { m_camera->setUseCameraFlash(on); }
    bool getUseCameraFlash() const override { return m_camera->getUseCameraFlash(); }
    void setExposureStep(float step) override { m_camera->setExposureStep(step); }
    float getExposureStep() const override { return m_camera->getExposureStep(); }
    void setFullResPreview(bool on) override { m_camera->setFullResPreview(on); }

private:
    std::unique_ptr<NelvoCamera> m_camera;
};

} // namespace nelvo::device
