#pragma once
// The device's control board and amplifier as the I2C bus sees them, for the
// simulation and the tests. Every method is thread-safe: the simulation's
// control channel drives it while the board loop polls it.
#include "i2cbus.h"

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace nelvo::device {

class SimulatedBoard : public std::enable_shared_from_this<SimulatedBoard>
{
public:
    static constexpr int kBoardAddress = 0x50;
    static constexpr int kAmplifierAddress = 0x58;
    static constexpr uint8_t kArmBit = 0x20;

    static std::shared_ptr<SimulatedBoard> create();

    // --- what a user does to the device
    void pressButtons(int mask);
    void releaseButtons(int mask);
    // Arm open at power-up unless told otherwise.
    void setArmOpen(bool open);
    bool isArmOpen() const;
    void setBatteryLevel(int level);
    // While on, the state command is answered with the shutdown request.
    void setShutdownRequest(bool on);
    void setSerialNumber(int serial);
    void setFirmwareVersion(int version);

    // --- faults
    // The next answer to cmd is (b0, b1) instead of the normal one; queued per command.
    void queueReply(uint8_t cmd, uint8_t b0, uint8_t b1);
    // Bytes already waiting in the board's output, shifting the next answers.
    void insertStrayBytes(const std::vector<uint8_t>& bytes);
    // A board that stops answering: every transfer fails as an unacknowledged one.
    void setResponding(bool responding);
    // Reads return 0xFF only, like a bus with nobody driving it.
    void setAllOnes(bool on);
    // The next n reads deliver at most maxBytes bytes each.
    void setShortReads(int n, int maxBytes = 1);
    void setOpenFails(bool fails);
    void setSelectFails(bool fails);

    // --- what the program did
    int commandCount(uint8_t cmd) const;
    std::vector<uint8_t> commands() const;
    void clearCommands();
    // Amplifier registers 0..7 (0 unused).
    std::array<uint8_t, 8> amplifierRegisters() const;
    int amplifierWrites() const;
    // State byte as the board would report it now.
    uint8_t stateByte() const;

    // A bus onto this board (each with its own selected address, like a descriptor).
    std::unique_ptr<I2cBus> makeBus();
    // Makes every new board link in this process use this board.
    void install();
    static void uninstall();

private:
    SimulatedBoard() = default;
    friend class SimulatedBoardBus;

    int busOpen();
    int busSelect(int address);
    int busWriteByte(int address, uint8_t value);
    int busReceiveByte(int address);
    ssize_t busRead(int address, uint8_t* buf, size_t len);
    ssize_t busWrite(int address, const uint8_t* buf, size_t len);
    std::pair<uint8_t, uint8_t> answerLocked(uint8_t cmd);
    uint8_t popLocked();

    mutable std::mutex m_mutex;
    uint8_t m_buttons = 0;
    bool m_armOpen = true;
    int m_battery = 200;
    bool m_shutdown = false;
    int m_serial = 0x1234;
    int m_firmware = 7;
    std::map<uint8_t, std::deque<std::pair<uint8_t, uint8_t>>> m_queued;
    std::deque<uint8_t> m_output;
    bool m_responding = true;
    bool m_allOnes = false;
    int m_shortReads = 0;
    int m_shortMax = 1;
    bool m_openFails = false;
    bool m_selectFails = false;
    std::vector<uint8_t> m_commands;
    std::array<uint8_t, 8> m_amp{};
    uint8_t m_ampPointer = 0;
    int m_ampWrites = 0;
};

} // namespace nelvo::device
