#pragma once
// The keypad on a USB serial adapter: ASCII frames at 115200 baud. Owned by
// the USB keypad loop alone.
#include <string>

class USBComm
{
public:
    // Path of the first ttyUSB device the USB watch found; set by the watch,
    // read by the keypad loop (both threads: use the accessors).
    static std::string deviceName();
    static void setDeviceName(const std::string& path);

    USBComm() = default;
    ~USBComm();
    USBComm(const USBComm&) = delete;
    USBComm& operator=(const USBComm&) = delete;

    // Opens deviceName() raw at 115200 baud.
    bool Init();
    bool Init(const std::string& path);
    void Close();
    bool isOpen() const { return m_fd >= 0; }

    // One frame: its type (1 down, 2 up, 3, 5, 6 address), or -1 when nothing
    // usable came (no data, a stray control character, a broken frame).
    int Receive(int& value);

    // Six groups of three decimal digits (each 0..255) become the address
    // "xx:xx:xx:xx:xx:xx" in lower-case hex. Anything else leaves it empty.
    void FillSerialNumber(const char* digits);
    const std::string& serial() const { return m_sSerial; }

    // Waiting times of one read: before a frame starts, and inside one.
    void setTimeouts(int idleMs, int frameMs);

private:
    int readChar(int timeoutMs);

    int m_fd = -1;
    std::string m_sSerial;
    int m_nIdleTimeoutMs = 100;
    int m_nFrameTimeoutMs = 1000;
};
