/*
 * Drives the I2C bus shared by the control board and the speaker amplifier. Every public call
 * takes m_mutex for a whole transaction, and the private *Locked helpers assume it is already
 * held. The board is the selected peer between calls. Writing an amplifier preset selects the
 * amplifier and then the board again, and a failed selection ends the process.
 */
#include "BaseComm.h"

#include <QDebug>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Registers 1..7 of the amplifier for presets 1..5.
constexpr unsigned char kPresets[5][7] = {
    {0xC3, 0x05, 0x0B, 0x00, 0x06, 0x3A, 0xC3}, {0xC3, 0x3F, 0x3F, 0x3F, 0x06, 0x06, 0xC2},
    {0xC3, 0x01, 0x01, 0x00, 0x06, 0x1F, 0xC2}, {0xC3, 0x01, 0x01, 0x00, 0x04, 0x10, 0xC0},
    {0xC3, 0x3F, 0x3F, 0x3F, 0x16, 0x1F, 0x23},
};

} // namespace

BaseComm::BaseComm() : m_bus(nelvo::device::makeI2cBus()) {}

BaseComm::BaseComm(std::unique_ptr<nelvo::device::I2cBus> bus) : m_bus(std::move(bus)) {}

BaseComm::~BaseComm()
{
    close();
}

void BaseComm::close()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bus)
        m_bus->close();
}

bool BaseComm::isOpen() const
{
    return m_bus && m_bus->isOpen();
}

void BaseComm::selectOrExit(int address)
{
    const int r = m_bus->selectAddress(address);
    if (r == 0)
        return;
    // The daemon starts the program again; say why before going, so that a loose
    // board cable shows up in the log instead of as silent restarts.
    qCritical("BaseComm: cannot select I2C address 0x%x: %s. The board does not answer; exiting for a restart.",
              address, std::strerror(-r));
    // _Exit skips destructors and atexit handlers, so every stdio stream is flushed first or the
    // message could be lost.
    std::fflush(nullptr);
    std::_Exit(1);
}

int BaseComm::init()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_bus)
        return -1;
    const int r = m_bus->open();
    if (r < 0) {
        std::printf("i2cOpen error %d\n", -r);
        std::fflush(stdout);
        return -1;
    }
    // writePresetLocked leaves the amplifier selected, hence the board selection right after.
    writePresetLocked(4);
    selectOrExit(kBoardAddress);
    return 0;
}

int BaseComm::sendCommand(unsigned char cmd, unsigned char reply[2], bool check)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_bus)
        return -1;
    int r = m_bus->writeByte(cmd);
    if (r < 0) {
        qWarning() << "I2C write error" << std::strerror(-r);
        return -1;
    }
    // The board is given 10 ms to prepare its two-byte reply.
    sleepMs(10);
    unsigned char buf[2] = {0, 0};
    ssize_t n = m_bus->read(buf, 2);
    if (n < 0) {
        qWarning("I2C read error %d %s\n", static_cast<int>(n), std::strerror(static_cast<int>(-n)));
        return -1;
    }
    // A short read is completed once more, after another 10 ms. For example, after 1 byte only
    // buf[1] is requested.
    if (n < 2) {
        sleepMs(10);
        qWarning("I2C read less then 2 bytes. Re-trying\n");
        const ssize_t more = m_bus->read(buf + n, static_cast<size_t>(2 - n));
        if (more < 2 - n) {
            qWarning("I2C read error. Not enough bytes read.\n");
            return -1;
        }
    }
    // In a checked reply both bytes must be equal. For example, 0x40 0x40 passes and 0x40 0x41
    // fails. A failure waits 100 ms and reads two stray bytes to drain the board, logging how many
    // were read. reply is left untouched on every failure.
    if (check && buf[1] != buf[0]) {
        std::printf("I2C read data error %x %x     %x\n", cmd, buf[0], buf[1]);
        sleepMs(100);
        const int d0 = readByteLocked();
        const int d1 = readByteLocked();
        std::printf("I2C read clean up, %d     %x %x\n", (d0 >= 0) + (d1 >= 0), d0 & 0xFF, d1 & 0xFF);
        std::fflush(stdout);
        return -1;
    }
    reply[0] = buf[0];
    reply[1] = buf[1];
    return 0;
}

int BaseComm::readByteLocked()
{
    return m_bus ? m_bus->receiveByte() : -1;
}

int BaseComm::ReadByte()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return readByteLocked();
}

// This assumes the amplifier is selected. It sets the register pointer to 1 and reads back the 7
// preset registers for the log.
int BaseComm::printRegsLocked()
{
    unsigned char reg = 1;
    if (m_bus->write(&reg, 1) != 1)
        return -1;
    unsigned char regs[7] = {};
    if (m_bus->read(regs, sizeof regs) != static_cast<ssize_t>(sizeof regs))
        return -1;
    QString line;
    for (unsigned char v : regs)
        line += QString::asprintf("0x%x  ", v);
    qDebug().noquote() << line;
    return 0;
}

int BaseComm::writePresetLocked(int n)
{
    if (n < 1 || n > 5) {
        qWarning() << "setSpeakerSetting wrong arg" << n;
        return -1;
    }
    selectOrExit(kAmplifierAddress);
    unsigned char data[8];
    // The first byte is the starting register, so the 7 preset bytes land in registers 1 to 7 as
    // one 8-byte write.
    data[0] = 1;
    std::memcpy(data + 1, kPresets[n - 1], 7);
    const ssize_t w = m_bus->write(data, sizeof data);
    if (w != static_cast<ssize_t>(sizeof data)) {
        // A short but non-negative write carries no errno, so EIO is reported instead.
        const int err = w < 0 ? static_cast<int>(-w) : EIO;
        qWarning() << "I2C write error" << w << err << std::strerror(err);
        return -1;
    }
    printRegsLocked();
    return 0;
}

int BaseComm::setSpeakerSetting(int n)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (n < 1 || n > 5) {
        qWarning() << "setSpeakerSetting wrong arg" << n;
        return -1;
    }
    if (!m_bus || !m_bus->isOpen()) {
        qWarning() << "setSpeakerSetting: I2C bus not open";
        return -1;
    }
    // The board is selected again even when the preset write failed.
    const int r = writePresetLocked(n);
    // Board commands that follow must reach the board, not the amplifier.
    selectOrExit(kBoardAddress);
    return r;
}
