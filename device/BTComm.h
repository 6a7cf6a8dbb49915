#pragma once
// The Bluetooth keypad link: RFCOMM channel 1, 2-byte frames (type, value).
// Used by the Bluetooth keypad loop; the address is also replaced from the
// USB keypad loop and the controller's thread, so it is only touched locked.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>

// Bytes read from fd (0..2; 1 means a lone byte), 0 when nothing is waiting,
// -1 when the link is gone (an error, or the keypad closed it).
int readByteFromSocket(int fd, unsigned char* buf);

// "XX:XX:XX:XX:XX:XX" with hex digits of either case.
bool isKeypadAddress(const std::string& address);

class BTComm
{
public:
    BTComm();
    ~BTComm();
    BTComm(const BTComm&) = delete;
    BTComm& operator=(const BTComm&) = delete;

    // Reads the stored address: 0, or -1 without one.
    int init();
    bool readKpConfig();
    // Stores a valid address in the keypad file and takes it over.
    bool setKpConfig(const std::string& address);
    std::string kpAddress() const;
    // Writes a valid address to the keypad file (replaced whole, then synced).
    static bool writeKpFile(const std::string& address);

    // Connects, retrying every retry period, until connected (0) or stop (-1).
    int btConnect(const std::atomic<bool>& stop);
    // One non-blocking receive: frame type, 0 for nothing, -1 disconnected.
    int receiveLoopStep(int& value);
    bool isConnected() const { return m_sock.load() >= 0; }
    void closeSocket();

    // Controller's thread: whether speech goes to the built-in output.
    void setLocalOutput(bool local) { m_bLocalOutput = local; }
    bool localOutput() const { return m_bLocalOutput; }
    // Asked from the keypad loop: true while speech or a sound plays. A connect
    // attempt stalls Bluetooth audio, so none is made then unless output is local.
    void setAudioBusyCheck(std::function<bool()> check);
    void setRetryPeriodMs(int ms) { m_nRetryMs = ms; }

private:
    std::atomic<int> m_sock{-1};
    unsigned char m_rxBuf[2] = {0, 0};
    std::atomic<bool> m_bLocalOutput{true};
    mutable std::mutex m_mutex;
    std::string m_sKpAddress;
    std::function<bool()> m_audioBusy;
    std::atomic<int> m_nRetryMs{5000};
};
