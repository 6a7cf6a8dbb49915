/*
 * Keeps one board and one USB keypad for the process, created on first use; key presses plug the
 * keypad first.
 */
#include "simulateddevice.h"

namespace nelvo::device {

SimulatedDevice& SimulatedDevice::instance()
{
    static SimulatedDevice device;
    return device;
}

SimulatedDevice::SimulatedDevice() : m_board(SimulatedBoard::create()) {}

void SimulatedDevice::install()
{
    m_board->install();
}

bool SimulatedDevice::plugUsbKeypad()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The keypad is plugged only when it is not already. Plugging again would close and rebuild
    // the pseudo-terminal under a reader that has it open. The mutex keeps two callers from both
    // plugging.
    return m_keypad.isPlugged() || m_keypad.plug("ttyUSB0");
}

bool SimulatedDevice::keyDown(int key)
{
    return plugUsbKeypad() && m_keypad.pressKey(key);
}

bool SimulatedDevice::keyUp(int key)
{
    return plugUsbKeypad() && m_keypad.releaseKey(key);
}

} // namespace nelvo::device
