#pragma once
// The device's board and USB keypad for `Nelvo --simulate`, in one place for
// the control channel. Every method is thread-safe and may be called from the
// channel's thread while the handler's loops poll.
#include "simulatedboard.h"
#include "simulatedkeypad.h"

#include <memory>
#include <mutex>

namespace nelvo::device {

class SimulatedDevice
{
public:
    static SimulatedDevice& instance();

    // Puts the simulated board behind every board link created from now on;
    // call before the controller (and its device handler) is built.
    void install();

    SimulatedBoard& board() { return *m_board; }
    SimulatedUsbKeypad& usbKeypad() { return m_keypad; }

    // Device buttons as masks of the board's state byte (0x20 is the arm).
    void buttonDown(int mask) { m_board->pressButtons(mask); }
    void buttonUp(int mask) { m_board->releaseButtons(mask); }
    void setArmOpen(bool open) { m_board->setArmOpen(open); }
    void setBatteryLevel(int level) { m_board->setBatteryLevel(level); }
    void requestShutdown(bool on) { m_board->setShutdownRequest(on); }

    // Keypad keys 1..10 through the USB keypad, plugged in on first use
    // (the handler notices it within one USB watch round, 2 s).
    bool keyDown(int key);
    bool keyUp(int key);
    bool plugUsbKeypad();
    void unplugUsbKeypad() { m_keypad.unplug(); }

private:
    SimulatedDevice();

    std::shared_ptr<SimulatedBoard> m_board;
    SimulatedUsbKeypad m_keypad;
    std::mutex m_mutex;
};

} // namespace nelvo::device
