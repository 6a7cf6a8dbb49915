/*
 * Drives the kernel I2C character device through a file descriptor, with each call returning 0, a
 * count or a received byte on success and -errno on failure, and -EBADF whenever the bus is not
 * open. makeI2cBus builds a new bus from a factory registered with setI2cBusFactory, or opens the
 * default device path when none is set.
 */
#include "i2cbus.h"

#include "paths.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <mutex>
#include <sys/ioctl.h>
#include <unistd.h>
extern "C" {
#include <i2c/smbus.h>
}

namespace nelvo::device {

LinuxI2cBus::LinuxI2cBus(std::string devicePath) : m_path(std::move(devicePath)) {}

LinuxI2cBus::~LinuxI2cBus()
{
    close();
}

int LinuxI2cBus::open()
{
    // Closing first means a second open replaces the old descriptor instead of leaking it.
    close();
    m_fd = ::open(m_path.c_str(), O_RDWR | O_CLOEXEC);
    return m_fd >= 0 ? 0 : -errno;
}

void LinuxI2cBus::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    // Reset to -1 so isOpen turns false and a repeated close does nothing.
    m_fd = -1;
}

int LinuxI2cBus::selectAddress(int address)
{
    if (m_fd < 0)
        return -EBADF;
    return ioctl(m_fd, I2C_SLAVE, address) < 0 ? -errno : 0;
}

int LinuxI2cBus::writeByte(uint8_t value)
{
    if (m_fd < 0)
        return -EBADF;
    return i2c_smbus_write_byte(m_fd, value) < 0 ? -errno : 0;
}

int LinuxI2cBus::receiveByte()
{
    if (m_fd < 0)
        return -EBADF;
    const int r = i2c_smbus_read_byte(m_fd);
    // A non-negative result is the byte itself, 0 to 255.
    return r < 0 ? -errno : r;
}

ssize_t LinuxI2cBus::read(uint8_t* buf, size_t len)
{
    if (m_fd < 0)
        return -EBADF;
    const ssize_t r = ::read(m_fd, buf, len);
    return r < 0 ? -errno : r;
}

ssize_t LinuxI2cBus::write(const uint8_t* buf, size_t len)
{
    if (m_fd < 0)
        return -EBADF;
    const ssize_t r = ::write(m_fd, buf, len);
    return r < 0 ? -errno : r;
}

namespace {
std::mutex g_factoryMutex;
I2cBusFactory g_factory;
} // namespace

std::unique_ptr<I2cBus> makeI2cBus()
{
    {
        std::lock_guard<std::mutex> lock(g_factoryMutex);
        // The factory runs with the mutex held, so it must not call setI2cBusFactory itself.
        if (g_factory)
            return g_factory();
    }
    return std::make_unique<LinuxI2cBus>(nelvo::path("/dev/i2c-1"));
}

void setI2cBusFactory(I2cBusFactory factory)
{
    std::lock_guard<std::mutex> lock(g_factoryMutex);
    g_factory = std::move(factory);
}

} // namespace nelvo::device
