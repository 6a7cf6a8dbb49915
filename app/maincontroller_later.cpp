// Books on the USB key, audio routing and the watchdog, battery reports and
// test modes: their state lives in the controller; the behaviour comes with
// their own work.
#include "maincontroller.h"

bool MainController::nextPage()
{
    return false;
}

void MainController::backPage() {}
void MainController::nextBook() {}
void MainController::backBook() {}
void MainController::onSavingAudioDone(QString sFileName)
{
    (void)sFileName;
}

void MainController::onUsbKeyInsert(bool bInserted)
{
    (void)bInserted;
}

bool MainController::toggleAudioSink()
{
    // Without a Bluetooth audio device there is nothing to switch to; the
    // sink switching itself comes with the audio routing.
    m_bSwitchingSink = false;
    return false;
}

void MainController::onResetAllAudio() {}
void MainController::onShuttingDown() {}
void MainController::startMonitorProc() {}

bool MainController::isBtDeviceConnected() const
{
    return false;
}

void MainController::onSayBatteryStatus() {}
void MainController::onSaveMainBatterylevel() const {}

bool MainController::moveBatteryTestFile()
{
    return false;
}
