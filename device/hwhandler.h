#pragma once
// The controller's gateway to the device hardware: camera, board link and
// keypad links, and the loops that watch them. Everything seen is reported
// as signals from the loops' threads; the controller connects them queued.
#include "BTComm.h"
#include "BaseComm.h"
#include "cameraport.h"

#include <QFuture>
#include <QObject>
#include <QString>
#include <QThreadPool>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <string>
#include <thread>

class HWHandler : public QObject
{
    Q_OBJECT

public:
    // Loop periods; the defaults are the device's.
    struct Timing
    {
        int boardPeriodMs = 50;
        int batteryEveryRounds = 40;
        int usbWatchPeriodMs = 2000;
        int keypadPeriodMs = 20;
        int btStartDelayMs = 5000;
        int btRetryMs = 5000;
        int btReconnectDelayMs = 100;
    };

    explicit HWHandler(QObject* parent = nullptr);
    ~HWHandler() override;

    // Main thread.
    bool init();
    void start();
    void stop();
    void setTiming(const Timing& timing);

    bool saveImage(int n);
    bool recallSavedImage(int n);
    bool recallSavedImage(const std::string& path);
    void readRecallImage();
    cv::Mat getRecallImg() const { return m_recallImg; }

    std::string kpConfig() const { return m_btComm.kpAddress(); }
    // After a hand entry of the keypad address.
    bool reloadKpConfig() { return m_btComm.readKpConfig(); }
    bool setSpeakerSetting(int n) { return m_comm.setSpeakerSetting(n) == 0; }
    // See BTComm: the controller says whether speech or a sound plays, and
    // whether speech goes to the built-in output.
    void setAudioBusyCheck(std::function<bool()> check) { m_btComm.setAudioBusyCheck(std::move(check)); }
    void setLocalOutput(bool local) { m_btComm.setLocalOutput(local); }

    // Camera operations, forwarded.
    nelvo::device::CameraPort& camera() { return *m_camera; }
    bool gesturesOn() const { return m_camera->gesturesOn(); }
    void setGesturesUi(bool on) { m_camera->setGesturesUi(on); }
    void setCameraArmPosition(bool open) { m_camera->setArmPosition(open); }
    void setIgnoreCameraInputs(bool ignore) { m_camera->setIgnoreInputs(ignore); }
    bool CropCameraTarget(const cv::Mat& img) { return m_camera->CropTarget(img); }
    bool RestoreCameraTarget() { return m_camera->RestoreTarget(); }
    void StartLookingForQrCode() { m_camera->StartLookingForQrCode(); }
    int snapImage() { return m_camera->snapImage(); }
    int flashLed(int ms) { return m_camera->flashLed(ms); }
    void setLed(bool on) { m_camera->setLed(on); }
    bool ChangeCameraExposure(int delta) { return m_camera->ChangeCameraExposure(delta); }
    bool ChangeCameraExposureStep(int delta) { return m_camera->ChangeCameraExposureStep(delta); }
    void setUseCameraFlash(bool on) { m_camera->setUseCameraFlash(on); }
    bool getUseCameraFlash() const { return m_camera->getUseCameraFlash(); }
    void setExposureStep(float step) { m_camera->setExposureStep(step); }
    float getExposureStep() const { return m_camera->getExposureStep(); }
    void setFullResPreview(bool on) { m_camera->setFullResPreview(on); }

    // Written by one loop, read by the controller.
    std::atomic<float> m_fBatteryLevel{-1.0f};
    std::atomic<int> m_nSerialNumber{-1};
    std::atomic<int> m_nFirmwareVersion{-1};
    std::atomic<bool> m_bUsbKeyPresent{false};
    std::atomic<bool> m_bUsbKpConnected{false};

    bool btThreadStarted() const { return m_bBtThreadStarted; }
    int buttonState() const { return m_nButtonState; }

signals:
    void imageReceived(cv::Mat image, bool bPlayShutterSound);
    void previewImgUpdate(cv::Mat prevImg);
    void readerReady();
    void targetNotFound();
    void onBtButton(int nButton, bool bDown);
    void onButton(int nButton, bool bDown);
    void onBtBattery(int nVal);
    void onGesture(int nGesture);
    void usbKeyInsert(bool bInserted);
    void usbKpConnect(bool bConnected);
    void onBtKpRegistered(bool bSuccess);
    void onShuttingDown();
    void batteryLevel(int nLevel, int rawLevel);
    void displayError(QString error);
    void QrCodeFound(QString sCode);

private:
    struct Loop
    {
        std::thread thread;
        std::atomic<bool> running{false};
        // start() came while the thread was running: it may have been on its way out.
        bool again = false;
    };

    void run();
    void buttonThreadRun();
    void ReadSnAndVersion();
    void checkUsbThreadRun();
    void CheckUsb(bool& keyPresent, bool& keypadPresent);
    void buttonUsbThreadLoop();
    void buttonBtThreadRun();
    void startLoop(Loop& loop, void (HWHandler::*body)());
    void startButtonUsbThread() { startLoop(m_usbKpLoop, &HWHandler::buttonUsbThreadLoop); }
    void startBtThread() { startLoop(m_btLoop, &HWHandler::buttonBtThreadRun); }
    // Sleeps, waking early on a stop request; false when stopped.
    bool pause(int ms) const;
    void selectPulseOutput();

    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bDestroying{false};
    // The camera loop never ends by itself: it gets a pool of its own rather
    // than holding one of the global pool's few threads for the whole run.
    QThreadPool m_cameraPool;
    QFuture<void> m_cameraFuture;
    bool m_bCameraRunning = false; // under m_loopMutex, like the loops' flags
    bool m_bCameraAgain = false;
    std::mutex m_loopMutex;
    Loop m_buttonLoop, m_usbCheckLoop, m_btLoop, m_usbKpLoop;
    std::unique_ptr<nelvo::device::CameraPort> m_camera;
    std::atomic<int> m_nButtonState{-1};
    cv::Mat m_recallImg;
    BaseComm m_comm;
    BTComm m_btComm;
    std::atomic<bool> m_bBtThreadStarted{false};
    std::atomic<bool> m_bKpRegistered{false};
    int m_nShutdownCount = 0;
    std::atomic<int> m_nBatteryReadErrors{0};
    Timing m_timing;
};
