// Service functions of the controller: the keypad address and the camera
// focus check.
#include "calibration.h"
#include "controllerdeps.h"
#include "keypadserial.h"
#include "maincontroller.h"
#include "ocrhandler.h"

#include <QDebug>
#include <cstring>

bool MainController::write_keypad_config(const std::string& text)
{
    // Validated before anything is written, and written without a shell.
    const nelvo::device::KeypadEntry entry = nelvo::device::enterKeypadSerial(text);
    if (entry.saved) {
        std::strncpy(m_sKeypadSerial, entry.address.c_str(), sizeof m_sKeypadSerial - 1);
        m_sKeypadSerial[sizeof m_sKeypadSerial - 1] = '\0';
        if (m_pHWHandler)
            m_pHWHandler->reloadKpConfig();
    }
    sayText(entry.message);
    return entry.saved;
}

void MainController::SaySN()
{
    sayText(nelvo::device::keypadSerialSpeech(m_sKeypadSerial));
}

void MainController::checkCameraFocusImage()
{
    m_bCheckFocusPending = true;
    if (m_pHWHandler)
        m_pHWHandler->snapImage();
}

void MainController::onCheckCameraFocusImage(const cv::Mat& raw)
{
    stopBeeping();
    ocr()->stopProcess();
    const FocusCheckOutcome outcome = runFocusCheck(raw);
    if (outcome.kind == FocusCheckOutcome::NoReference) {
        playSound(m_pBeepSound);
        return;
    }
    sayText(outcome.text);
    if (outcome.playCloseArmSound) {
        playSound(m_pCloseArmSound);
        qDebug() << "FOUND";
    } else {
        qDebug() << outcome.text;
    }
}

void MainController::startAudioBusyWatch()
{
    // The keypad loop asks from its own thread; sounds and engines are only
    // asked here, on the controller's thread.
    if (!m_pAudioBusyTimer) {
        m_pAudioBusyTimer = new QTimer(this);
        m_pAudioBusyTimer->setInterval(100);
        connect(m_pAudioBusyTimer, &QTimer::timeout, this,
                [this] { m_bAudioBusy = isSpeaking() || isPlayingSound(); });
    }
    m_pAudioBusyTimer->start();
    if (m_pHWHandler)
        m_pHWHandler->setAudioBusyCheck([this] { return m_bAudioBusy.load(); });
}
