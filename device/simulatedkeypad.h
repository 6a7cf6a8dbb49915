#pragma once
// A USB keypad for the simulation and the tests: a pseudo-terminal whose
// slave appears as "/dev/ttyUSB<n>" under the current root, so the USB watch
// finds it and the keypad loop reads it through real termios. Thread-safe.
#include <mutex>
#include <string>

namespace nelvo::device {

class SimulatedUsbKeypad
{
public:
    SimulatedUsbKeypad() = default;
    ~SimulatedUsbKeypad();
    SimulatedUsbKeypad(const SimulatedUsbKeypad&) = delete;
    SimulatedUsbKeypad& operator=(const SimulatedUsbKeypad&) = delete;

    // Creates the pseudo-terminal and the "/dev/<name>" link.
    bool plug(const std::string& name = "ttyUSB0");
    // Removes the link and hangs up: the keypad is pulled out.
    void unplug();
    bool isPlugged() const;

    // Key frames, keys 1..10.
    bool pressKey(int key);
    bool releaseKey(int key);
    // The keypad's Bluetooth address as a type-6 frame ("40:f5:20:47:ab:cd").
    bool sendAddress(const std::string& address);
    bool sendRaw(const std::string& bytes);

    // The terminal the program opens.
    std::string slavePath() const;

    // The frames, for callers that want to send them some other way.
    static std::string keyFrame(int type, int key);
    static std::string addressFrame(const std::string& address);

private:
    void closeLocked();

    mutable std::mutex m_mutex;
    int m_master = -1;
    int m_slave = -1;
    std::string m_slavePath;
    std::string m_link;
};

} // namespace nelvo::device
