#pragma once
// The I2C link to the control board (buttons, arm switch, battery, serial
// number, shutdown request) and to the speaker amplifier.
#include "i2cbus.h"

#include <memory>
#include <mutex>

class BaseComm
{
public:
    static constexpr int kBoardAddress = 0x50;
    static constexpr int kAmplifierAddress = 0x58;

    // Uses the process's bus (the device's "/dev/i2c-1" or the simulated board).
    BaseComm();
    explicit BaseComm(std::unique_ptr<nelvo::device::I2cBus> bus);
    ~BaseComm();
    BaseComm(const BaseComm&) = delete;
    BaseComm& operator=(const BaseComm&) = delete;

    // Opens the bus, writes amplifier preset 4 and selects the board. 0 or -1.
    int init();
    void close();
    bool isOpen() const;

    // One board transaction; any thread (whole transactions are serialised).
    int sendCommand(unsigned char cmd, unsigned char reply[2], bool check);
    // One SMBus receive-byte from the selected peer: the byte or negative.
    int ReadByte();
    // Amplifier preset n (1..5); 0 or -1. The board stays selected afterwards.
    int setSpeakerSetting(int n);

private:
    int readByteLocked();
    int writePresetLocked(int n);
    int printRegsLocked();
    void selectOrExit(int address);

    std::unique_ptr<nelvo::device::I2cBus> m_bus;
    std::mutex m_mutex;
};
