/*
 * Runs the device's hardware loops and turns what they read into Qt signals. The camera loop runs
 * on a one-thread pool. The board, Bluetooth keypad, USB watch and USB keypad loops each run on a
 * std::thread held in a Loop record. Every loop polls m_bStop, mostly through pause, so stop()
 * winds them all down. start() sets running loops to go around again rather than starting
 * duplicates. All start and finish decisions are made under m_loopMutex, and m_bDestroying stops
 * new starts during destruction.
 */
#include "hwhandler.h"

#include "paths.h"
#include "usbcomm.h"

#include <QAudioOutputSelectorControl>
#include <QCoreApplication>
#include <QDebug>
#include <QMediaPlayer>
#include <QMediaService>
#include <QMetaType>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <chrono>
#include <dirent.h>
#include <opencv2/imgcodecs.hpp>
#include <vector>

namespace {
// Read errors of the battery over the process's life.
std::atomic<int> g_batteryReadErrorCount{0};

std::string imagePath(int n)
{
    return nelvo::path("/home/pi/RawImage_" + std::to_string(n) + ".bmp");
}
} // namespace

HWHandler::HWHandler(QObject* parent) : QObject(parent), m_camera(nelvo::device::makeCameraPort())
{
    // Queued signals carry shallow, reference-counted copies.
    qRegisterMetaType<cv::Mat>("cv::Mat");
    // One thread that never expires means every camera task runs on the same thread, which the
    // camera's thread-only calls require.
    m_cameraPool.setMaxThreadCount(1);
    m_cameraPool.setExpiryTimeout(-1);
}

HWHandler::~HWHandler()
{
    m_bDestroying = true;
    stop();
    m_cameraFuture.waitForFinished();
    // The USB keypad loop is joined too: it uses this object until it ends.
    for (;;) {
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(m_loopMutex);
            for (Loop* loop : {&m_btLoop, &m_buttonLoop, &m_usbCheckLoop, &m_usbKpLoop}) {
                if (loop->thread.joinable())
                    threads.push_back(std::move(loop->thread));
            }
        }
        if (threads.empty())
            break;
        for (auto& t : threads)
            t.join();
    }
    m_btComm.closeSocket();
    m_comm.close();
}

void HWHandler::setTiming(const Timing& timing)
{
    m_timing = timing;
    m_btComm.setRetryPeriodMs(timing.btRetryMs);
}

bool HWHandler::init()
{
    // The controller copies the keypad address right after start(), before the
    // Bluetooth loop may have read it: read it here already.
    m_btComm.readKpConfig();
    // Succeeds only when the bus opens and a checked 0xD0 transaction with the board succeeds.
    if (m_comm.init() != 0)
        return false;
    unsigned char reply[2];
    return m_comm.sendCommand(0xD0, reply, true) == 0;
}

void HWHandler::stop()
{
    m_bStop = true;
}

bool HWHandler::pause(int ms) const
{
    using namespace std::chrono;
    // Returns true after the full wait and false as soon as stop is set. It sleeps at most 20 ms
    // at a time, so pause(50) sleeps 20, 20 and then 10 ms.
    const auto until = steady_clock::now() + milliseconds(ms);
    while (!m_bStop) {
        const auto now = steady_clock::now();
        if (now >= until)
            return true;
        std::this_thread::sleep_for(std::min<steady_clock::duration>(until - now, milliseconds(20)));
    }
    return false;
}

void HWHandler::selectPulseOutput()
{
    // A media player needs the application's thread.
    if (!QCoreApplication::instance() || QThread::currentThread() != QCoreApplication::instance()->thread())
        return;
    QMediaPlayer player;
    QMediaService* service = player.service();
    if (!service)
        return;
    QMediaControl* control = service->requestControl("org.qt-project.qt.audiooutputselectorcontrol/5.0");
    if (!control)
        return;
    if (auto* selector = qobject_cast<QAudioOutputSelectorControl*>(control))
        selector->setActiveOutput(QStringLiteral("pulse"));
    service->releaseControl(control);
}

void HWHandler::start()
{
    selectPulseOutput();
    m_bStop = false;
    {
        std::lock_guard<std::mutex> lock(m_loopMutex);
        // A camera task that is still finishing is told to go around again instead of a second
        // task being queued.
        if (m_bCameraRunning) {
            m_bCameraAgain = true;
        } else if (!m_bDestroying) {
            m_bCameraRunning = true;
            m_bCameraAgain = false;
            m_cameraFuture = QtConcurrent::run(&m_cameraPool, this, &HWHandler::run);
        }
    }
    startLoop(m_buttonLoop, &HWHandler::buttonThreadRun);
    startLoop(m_btLoop, &HWHandler::buttonBtThreadRun);
    startLoop(m_usbCheckLoop, &HWHandler::checkUsbThreadRun);
    // A keypad still plugged in when the loops were stopped is not a new
    // appearance for the watch, so its loop is brought back here.
    if (m_bUsbKpConnected)
        startButtonUsbThread();
}

void HWHandler::startLoop(Loop& loop, void (HWHandler::*body)())
{
    std::lock_guard<std::mutex> lock(m_loopMutex);
    if (m_bDestroying)
        return;
    if (loop.running) {
        loop.again = true;
        return;
    }
    // A finished loop's thread is joined before its record is reused, because assigning to a
    // joinable std::thread terminates the program.
    if (loop.thread.joinable())
        loop.thread.join();
    loop.running = true;
    loop.again = false;
    loop.thread = std::thread([this, &loop, body]() {
        for (;;) {
            (this->*body)();
            // Decided under the lock, so a start() in between is never lost.
            std::lock_guard<std::mutex> lock(m_loopMutex);
            // After a stop, a loop resumes only if start() asked for it again while its body was
            // still running.
            if (!loop.again || m_bStop || m_bDestroying) {
                loop.running = false;
                return;
            }
            loop.again = false;
        }
    });
}

// ---------------------------------------------------------------- camera loop

void HWHandler::run()
{
    // The return value is ignored. On failure each step presumably yields -1, which only pauses.
    m_camera->initCamera();
    for (;;) {
        while (!m_bStop) {
            switch (m_camera->AcquireFrameStep()) {
            case -1:
                // With nothing to report, the loop backs off 100 ms; otherwise it pauses 1 ms
                // between steps.
                pause(100);
                break;
            case 0:
                emit previewImgUpdate(m_camera->GetPreviewImg());
                break;
            case 1:
                emit targetNotFound();
                break;
            case 2:
                emit readerReady();
                break;
            case 3:
                emit imageReceived(m_camera->GetImageForOcr(), true);
                break;
            case 4:
                emit onGesture(1);
                break;
            case 5:
                emit onGesture(2);
                break;
            case 6:
                // The QR text is taken byte for byte as Latin-1.
                emit QrCodeFound(QString::fromLatin1(QByteArray::fromStdString(m_camera->getQrCode())));
                break;
            default:
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::lock_guard<std::mutex> lock(m_loopMutex);
        if (!m_bCameraAgain || m_bDestroying) {
            m_bCameraRunning = false;
            return;
        }
        m_bCameraAgain = false;
    }
}

// ----------------------------------------------------------------- board loop

void HWHandler::ReadSnAndVersion()
{
    int values[3] = {-1, -1, -1};
    const unsigned char commands[3] = {0xD3, 0xD4, 0xD5};
    // Each command is retried every board period until it succeeds. On stop the unread values stay
    // -1.
    for (int i = 0; i < 3 && !m_bStop; ++i) {
        while (!m_bStop) {
            unsigned char reply[2] = {0, 0};
            if (m_comm.sendCommand(commands[i], reply, false) == 0) {
                values[i] = reply[1];
                break;
            }
            qDebug() << "BaseComm error" << reply[0] << reply[1];
            pause(m_timing.boardPeriodMs);
        }
    }
    m_nFirmwareVersion = values[0];
    // For example, reply bytes 0x01 and 0x2C give serial number 1 * 256 + 44 = 300. If neither was
    // read, the result is -257.
    m_nSerialNumber = values[1] * 256 + values[2];
}

void HWHandler::buttonThreadRun()
{
    qDebug() << "buttonThreadRun STARTED";
    unsigned char reply[2] = {0, 0};
    // The three warm-up transactions' results are ignored.
    for (int i = 0; i < 3 && !m_bStop; ++i) {
        m_comm.sendCommand(0xD0, reply, true);
        pause(10);
    }
    ReadSnAndVersion();

    // Nothing is reported while the arm is closed; what is set when it opens is the starting state.
    while (!m_bStop) {
        reply[0] = reply[1] = 0;
        if (m_comm.sendCommand(0x40, reply, true) != 0) {
            qDebug() << "BaseComm error" << reply[0] << reply[1];
        } else {
            qDebug() << "BUTTTON" << reply[0];
            // The reply that shows the arm open becomes the starting button state, so buttons
            // already held then are not reported as new presses.
            m_nButtonState = reply[0];
            if (reply[0] & 0x20) {
                m_camera->setArmPosition(true);
                break;
            }
        }
        pause(m_timing.boardPeriodMs);
    }
    if (m_bStop)
        return;
    m_camera->setLed(true);

    m_nShutdownCount = 0;
    for (long round = 0; !m_bStop; ++round) {
        // std::max guards the modulo against zero or negative settings. With a setting of 10, the
        // battery is read in rounds 0, 10, 20 and so on.
        if (round % std::max(1, m_timing.batteryEveryRounds) == 0) {
            if (m_comm.sendCommand(0x80, reply, false) == 0) {
                if (reply[0] == 0x80) {
                    // A level byte of 0 is stored as 255.
                    m_fBatteryLevel = reply[1] == 0 ? 255.0f : static_cast<float>(reply[1]);
                } else {
                    const int count = ++g_batteryReadErrorCount;
                    m_nBatteryReadErrors = count;
                    emit displayError(QStringLiteral("Battery read error: ") + QString::number(count));
                    // The stray byte is read to drain the board after a reply that does not echo
                    // the command.
                    m_comm.ReadByte();
                }
            }
        }
        if (m_comm.sendCommand(0x40, reply, false) != 0) {
            qDebug("BaseComm error\n");
        } else if (reply[0] == 0x40 && reply[1] == 0x12) {
            // Four successive 0x40 0x12 replies shut down. Any other successful reply resets the
            // count, and a failed transaction leaves it as it is.
            if (++m_nShutdownCount >= 4) {
                stop();
                emit onShuttingDown();
                return;
            }
        } else {
            m_nShutdownCount = 0;
            const int old = m_nButtonState;
            const int now = reply[0];
            // This is an unchecked command, so agreement of the two bytes is tested here. Old 0x21
            // and new 0x23 give pressed 0x02 and released 0. The arm bit 0x20 takes part like any
            // button.
            if (reply[0] == reply[1] && now != old) {
                const int pressed = now & ~old & 0xFF;
                const int released = old & ~now & 0xFF;
                if (pressed) {
                    qDebug() << "onButtonsDown " << pressed;
                    emit onButton(pressed, true);
                }
                if (released) {
                    qDebug() << "onButtonsUp " << released;
                    emit onButton(released, false);
                }
                m_nButtonState = now;
            }
        }
        pause(m_timing.boardPeriodMs);
    }
}

// ------------------------------------------------------------------ USB watch

void HWHandler::CheckUsb(bool& keyPresent, bool& keypadPresent)
{
    keyPresent = keypadPresent = false;
    const std::string dev = nelvo::path("/dev");
    DIR* dir = opendir(dev.c_str());
    if (!dir)
        return;
    std::vector<std::string> ttys;
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        // Any /dev entry starting with "sd" counts as a USB key.
        if (name.rfind("sd", 0) == 0)
            keyPresent = true;
        else if (name.rfind("ttyUSB", 0) == 0)
            ttys.push_back(name);
    }
    closedir(dir);
    if (!ttys.empty()) {
        keypadPresent = true;
        // The smallest name in string order is chosen. For example, ttyUSB0 beats ttyUSB1, but
        // ttyUSB10 beats ttyUSB2.
        USBComm::setDeviceName(dev + "/" + *std::min_element(ttys.begin(), ttys.end()));
    }
}

void HWHandler::checkUsbThreadRun()
{
    while (!m_bStop) {
        bool key = false, keypad = false;
        CheckUsb(key, keypad);
        if (key != m_bUsbKeyPresent) {
            m_bUsbKeyPresent = key;
            emit usbKeyInsert(key);
        }
        if (keypad != m_bUsbKpConnected) {
            m_bUsbKpConnected = keypad;
            emit usbKpConnect(keypad);
            // The keypad loop is started only when a keypad appears. start() covers one that was
            // already present.
            if (keypad)
                startButtonUsbThread();
        }
        // The battery level is reported every round, changed or not.
        emit batteryLevel(static_cast<int>(m_fBatteryLevel.load()), 0);
        pause(m_timing.usbWatchPeriodMs);
    }
}

// ------------------------------------------------------------ USB keypad loop

void HWHandler::buttonUsbThreadLoop()
{
    USBComm usb;
    if (!usb.Init())
        return;
    // Also ends on a stop: the handler must be able to go away while a keypad is plugged in.
    while (m_bUsbKpConnected && !m_bStop) {
        int value = 0;
        switch (usb.Receive(value)) {
        case 1:
            qDebug() << "onUsbButtonsDown " << value;
            emit onBtButton(value, true);
            break;
        case 2:
            qDebug() << "onButtonsUp " << value;
            emit onBtButton(value, false);
            break;
        case 6:
            // After m_bKpRegistered is set, later address frames are ignored.
            if (!m_bKpRegistered) {
                const std::string address = usb.serial();
                if (address.empty()) {
                    qWarning() << "USB keypad sent no usable address";
                    // An empty address leaves the keypad unregistered, so the next address frame
                    // is tried again.
                    break;
                }
                // An address equal to the stored one is marked registered without writing the file
                // or emitting a signal.
                if (address != m_btComm.kpAddress()) {
                    if (m_btComm.setKpConfig(address)) {
                        m_bBtThreadStarted = true;
                        startBtThread();
                        emit onBtKpRegistered(true);
                    } else {
                        emit onBtKpRegistered(false);
                    }
                }
                m_bKpRegistered = true;
            }
            break;
        default:
            break;
        }
        pause(m_timing.keypadPeriodMs);
    }
}

// ------------------------------------------------------ Bluetooth keypad loop

void HWHandler::buttonBtThreadRun()
{
    // Without a valid stored address the loop ends at once.
    if (m_btComm.init() != 0) {
        m_bBtThreadStarted = false;
        return;
    }
    m_bBtThreadStarted = true;
    pause(m_timing.btStartDelayMs);
    while (!m_bStop) {
        // btConnect returns nonzero only when stopped.
        if (m_btComm.btConnect(m_bStop) != 0)
            break;
        while (!m_bStop && m_btComm.isConnected()) {
            int value = 0;
            if (m_bUsbKpConnected) {
                // The USB keypad has the say; the Bluetooth link is only drained.
                m_btComm.receiveLoopStep(value);
            } else {
                const int r = m_btComm.receiveLoopStep(value);
                if (r == 1) {
                    qDebug() << "onButtonsDown " << value;
                    emit onBtButton(value, true);
                } else if (r == 2) {
                    qDebug() << "onButtonsUp " << value;
                    emit onBtButton(value, false);
                } else if (r == 3) {
                    emit onBtBattery(value);
                } else if (r == -1) {
                    qDebug("BT Disconnected\n");
                    break;
                }
            }
            pause(m_timing.keypadPeriodMs);
        }
        pause(m_timing.btReconnectDelayMs);
    }
}

// ------------------------------------------------------------- memory slots

bool HWHandler::saveImage(int n)
{
    // Full-resolution raw image 0 is what a memory slot stores.
    const cv::Mat img = m_camera->GetFullResRawImg(0);
    if (img.empty())
        return false;
    try {
        return cv::imwrite(imagePath(n), img);
    } catch (const cv::Exception& e) {
        qWarning() << "saveImage:" << e.what();
        return false;
    }
}

bool HWHandler::recallSavedImage(int n)
{
    return recallSavedImage(imagePath(n));
}

bool HWHandler::recallSavedImage(const std::string& path)
{
    try {
        // imread returns an empty image when the file is missing or unreadable, and a thrown error
        // is turned into an empty image too.
        m_recallImg = cv::imread(path, cv::IMREAD_GRAYSCALE);
    } catch (const cv::Exception& e) {
        qWarning() << "recallSavedImage:" << e.what();
        m_recallImg.release();
    }
    return !m_recallImg.empty();
}

void HWHandler::readRecallImage()
{
    // An empty image is emitted when the last recall failed. The false flag separates a recalled
    // image from a camera snapshot.
    emit imageReceived(m_recallImg, false);
}
