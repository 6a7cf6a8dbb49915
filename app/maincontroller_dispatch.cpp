// Buttons, keypad keys and gestures turned into commands.
#include "maincontroller.h"

void MainController::onButton(int nButton, bool bDown)
{
    (void)nButton;
    (void)bDown;
}

void MainController::onBtButton(int nButton, bool bDown)
{
    (void)nButton;
    (void)bDown;
}

void MainController::onGesture(int nGest)
{
    (void)nGest;
}

void MainController::onReadHelp()
{
}

void MainController::setKeyLock(bool bLock)
{
    m_bKeyLock = bLock;
}

void MainController::SaveImage(int slot)
{
    (void)slot;
}

void MainController::ReadImage(int slot)
{
    (void)slot;
}
