/*
 * Simulates the device's board and amplifier behind the I2cBus interface. install registers a
 * factory so each later makeI2cBus returns a SimulatedBoardBus, which keeps its own open flag and
 * selected address and passes each transfer to the shared SimulatedBoard. The board answers each
 * command byte written to the board address with a two-byte reply appended to an output queue that
 * reads drain. It also keeps eight amplifier registers behind a wrapping pointer and records every
 * command for commandCount and commands. All board state sits behind one mutex, so setters may run
 * on any thread while loops read.
 */
#include "simulatedboard.h"

#include <algorithm>
#include <cerrno>

namespace nelvo::device {

class SimulatedBoardBus : public I2cBus
{
public:
    explicit SimulatedBoardBus(std::shared_ptr<SimulatedBoard> board) : m_board(std::move(board)) {}
    int open() override
    {
        const int r = m_board->busOpen();
        m_open = r == 0;
        return r;
    }
    void close() override
    {
        m_open = false;
        // Closing forgets the selected address, so after reopening, transfers go to -1 and the
        // board answers -EREMOTEIO until select is called again.
        m_address = -1;
    }
    bool isOpen() const override { return m_open; }
    int selectAddress(int address) override
    {
        if (!m_open)
            return -EBADF;
        const int r = m_board->busSelect(address);
        // The address is kept only when the board accepted it.
        if (r == 0)
            m_address = address;
        return r;
    }
    int writeByte(uint8_t value) override { return m_open ? m_board->busWriteByte(m_address, value) : -EBADF; }
    int receiveByte() override { return m_open ? m_board->busReceiveByte(m_address) : -EBADF; }
    ssize_t read(uint8_t* buf, size_t len) override { return m_open ? m_board->busRead(m_address, buf, len) : -EBADF; }
    ssize_t write(const uint8_t* buf, size_t len) override
    {
        return m_open ? m_board->busWrite(m_address, buf, len) : -EBADF;
    }

private:
    std::shared_ptr<SimulatedBoard> m_board;
    bool m_open = false;
    int m_address = -1;
};

std::shared_ptr<SimulatedBoard> SimulatedBoard::create()
{
    // Held by a shared_ptr from the start so makeBus and install can use shared_from_this and
    // weak_from_this.
    return std::shared_ptr<SimulatedBoard>(new SimulatedBoard());
}

void SimulatedBoard::pressButtons(int mask)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The arm bit is masked off: buttons never open the arm, only setArmOpen does.
    m_buttons |= static_cast<uint8_t>(mask & ~kArmBit);
}

void SimulatedBoard::releaseButtons(int mask)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_buttons &= static_cast<uint8_t>(~mask);
}

void SimulatedBoard::setArmOpen(bool open)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_armOpen = open;
}

bool SimulatedBoard::isArmOpen() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_armOpen;
}

void SimulatedBoard::setBatteryLevel(int level)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Clamped to one byte, the size of the reply field: 300 becomes 255.
    m_battery = std::clamp(level, 0, 255);
}

void SimulatedBoard::setShutdownRequest(bool on)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_shutdown = on;
}

void SimulatedBoard::setSerialNumber(int serial)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Sixteen bits, answered as high and low byte by two separate commands.
    m_serial = serial & 0xFFFF;
}

void SimulatedBoard::setFirmwareVersion(int version)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_firmware = version & 0xFF;
}

void SimulatedBoard::queueReply(uint8_t cmd, uint8_t b0, uint8_t b1)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Queued replies for a command are served first, oldest first, before its built-in answer.
    m_queued[cmd].emplace_back(b0, b1);
}

void SimulatedBoard::insertStrayBytes(const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Appended after any pending reply bytes, so reads see them in that order.
    m_output.insert(m_output.end(), bytes.begin(), bytes.end());
}

void SimulatedBoard::setResponding(bool responding)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_responding = responding;
}

void SimulatedBoard::setAllOnes(bool on)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_allOnes = on;
}

void SimulatedBoard::setShortReads(int n, int maxBytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_shortReads = n;
    // The next n reads from the board return at most maxBytes each; a negative maxBytes counts as
    // 0.
    m_shortMax = std::max(0, maxBytes);
}

void SimulatedBoard::setOpenFails(bool fails)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_openFails = fails;
}

void SimulatedBoard::setSelectFails(bool fails)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_selectFails = fails;
}

int SimulatedBoard::commandCount(uint8_t cmd) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(std::count(m_commands.begin(), m_commands.end(), cmd));
}

std::vector<uint8_t> SimulatedBoard::commands() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_commands;
}

void SimulatedBoard::clearCommands()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_commands.clear();
}

std::array<uint8_t, 8> SimulatedBoard::amplifierRegisters() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_amp;
}

int SimulatedBoard::amplifierWrites() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ampWrites;
}

uint8_t SimulatedBoard::stateByte() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<uint8_t>(m_buttons | (m_armOpen ? kArmBit : 0));
}

std::unique_ptr<I2cBus> SimulatedBoard::makeBus()
{
    return std::make_unique<SimulatedBoardBus>(shared_from_this());
}

void SimulatedBoard::install()
{
    std::weak_ptr<SimulatedBoard> weak = weak_from_this();
    // The factory holds only a weak pointer: once the board is gone, new buses point at a path
    // that cannot open.
    setI2cBusFactory([weak]() -> std::unique_ptr<I2cBus> {
        if (auto board = weak.lock())
            return board->makeBus();
        return std::make_unique<LinuxI2cBus>("/nonexistent/i2c");
    });
}

void SimulatedBoard::uninstall()
{
    // An empty factory makes makeI2cBus return to the default device.
    setI2cBusFactory({});
}

int SimulatedBoard::busOpen()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_openFails ? -ENOENT : 0;
}

int SimulatedBoard::busSelect(int address)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_selectFails)
        return -EBUSY;
    // Only 7-bit addresses 1 to 0x7F are accepted.
    return (address > 0 && address < 0x80) ? 0 : -EINVAL;
}

std::pair<uint8_t, uint8_t> SimulatedBoard::answerLocked(uint8_t cmd)
{
    auto q = m_queued.find(cmd);
    if (q != m_queued.end() && !q->second.empty()) {
        auto reply = q->second.front();
        q->second.pop_front();
        return reply;
    }
    switch (cmd) {
    case 0x40:
        // With a shutdown request set, the state command answers with a fixed pair instead of the
        // state byte.
        if (m_shutdown)
            return {0x40, 0x12};
        {
            // The state byte, sent twice, is the current buttons with the arm bit added when the
            // arm is open.
            const uint8_t s = static_cast<uint8_t>(m_buttons | (m_armOpen ? kArmBit : 0));
            return {s, s};
        }
    case 0x80:
        return {0x80, static_cast<uint8_t>(m_battery)};
    case 0xD0:
        return {0xD0, 0xD0};
    case 0xD3:
        return {0xD3, static_cast<uint8_t>(m_firmware)};
    case 0xD4:
        return {0xD4, static_cast<uint8_t>(m_serial >> 8)};
    case 0xD5:
        return {0xD5, static_cast<uint8_t>(m_serial & 0xFF)};
    default:
        // Unknown commands answer 0xFF 0xFF.
        return {0xFF, 0xFF};
    }
}

uint8_t SimulatedBoard::popLocked()
{
    // An empty queue reads as 0xFF.
    if (m_output.empty())
        return 0xFF;
    const uint8_t b = m_output.front();
    m_output.pop_front();
    return b;
}

int SimulatedBoard::busWriteByte(int address, uint8_t value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_responding)
        return -EREMOTEIO;
    if (address == kAmplifierAddress) {
        // On the amplifier a single byte only moves the register pointer.
        m_ampPointer = value;
        return 0;
    }
    if (address != kBoardAddress)
        return -EREMOTEIO;
    m_commands.push_back(value);
    // Example: with battery 200, writing 0x80 appends 0x80 and 200 to the output.
    const auto reply = answerLocked(value);
    m_output.push_back(reply.first);
    m_output.push_back(reply.second);
    // A board never holds more than a few replies; older ones are lost.
    while (m_output.size() > 16)
        m_output.pop_front();
    return 0;
}

int SimulatedBoard::busReceiveByte(int address)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_responding || (address != kBoardAddress && address != kAmplifierAddress))
        return -EREMOTEIO;
    if (address == kAmplifierAddress)
        return m_amp[m_ampPointer++ & 7];
    const uint8_t b = popLocked();
    // With all-ones on, the byte is still popped, so the queue keeps moving while reads return
    // 0xFF.
    return m_allOnes ? 0xFF : b;
}

ssize_t SimulatedBoard::busRead(int address, uint8_t* buf, size_t len)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_responding || (address != kBoardAddress && address != kAmplifierAddress))
        return -EREMOTEIO;
    if (address == kAmplifierAddress) {
        for (size_t i = 0; i < len; ++i)
            buf[i] = m_amp[m_ampPointer++ & 7];
        return static_cast<ssize_t>(len);
    }
    size_t n = len;
    if (m_shortReads > 0) {
        --m_shortReads;
        // A short read returns fewer bytes than asked and leaves the rest queued for the next
        // read.
        n = std::min<size_t>(len, static_cast<size_t>(m_shortMax));
    }
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = popLocked();
        buf[i] = m_allOnes ? 0xFF : b;
    }
    return static_cast<ssize_t>(n);
}

ssize_t SimulatedBoard::busWrite(int address, const uint8_t* buf, size_t len)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_responding)
        return -EREMOTEIO;
    if (address != kAmplifierAddress) {
        if (address != kBoardAddress)
            return -EREMOTEIO;
        // A plain write to the board records commands but, unlike writeByte, queues no reply.
        for (size_t i = 0; i < len; ++i)
            m_commands.push_back(buf[i]);
        return static_cast<ssize_t>(len);
    }
    if (len == 0)
        return 0;
    // The first byte sets the pointer and the rest fill registers from there: {2, 5, 6} writes 5
    // to register 2 and 6 to register 3.
    m_ampPointer = buf[0];
    for (size_t i = 1; i < len; ++i)
        m_amp[m_ampPointer++ & 7] = buf[i];
    // Only writes carrying register data are counted; a pointer-only write is not.
    if (len > 1)
        ++m_ampWrites;
    return static_cast<ssize_t>(len);
}

} // namespace nelvo::device
