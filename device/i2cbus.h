#pragma once
// The I2C seam: the board link talks to this, and either the kernel's
// "/dev/i2c-1" or the simulated board answers. Results are 0 / counts or
// -errno, never exceptions; callers log with their own context.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>

namespace nelvo::device {

class I2cBus
{
public:
    virtual ~I2cBus() = default;
    virtual int open() = 0;
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    // Selects the peer of the following transfers (I2C_SLAVE).
    virtual int selectAddress(int address) = 0;
    // SMBus write-byte without a register.
    virtual int writeByte(uint8_t value) = 0;
    // SMBus receive-byte: the byte, or -errno.
    virtual int receiveByte() = 0;
    // Plain transfers of several bytes to or from the selected peer.
    virtual ssize_t read(uint8_t* buf, size_t len) = 0;
    virtual ssize_t write(const uint8_t* buf, size_t len) = 0;
};

// The kernel's I2C character device through libi2c.
class LinuxI2cBus : public I2cBus
{
public:
    explicit LinuxI2cBus(std::string devicePath);
    ~LinuxI2cBus() override;
    int open() override;
    void close() override;
    bool isOpen() const override { return m_fd >= 0; }
    int selectAddress(int address) override;
    int writeByte(uint8_t value) override;
    int receiveByte() override;
    ssize_t read(uint8_t* buf, size_t len) override;
    ssize_t write(const uint8_t* buf, size_t len) override;

private:
    std::string m_path;
    int m_fd = -1;
};

using I2cBusFactory = std::function<std::unique_ptr<I2cBus>()>;

// The bus a new board link uses: "/dev/i2c-1" under the current root unless
// the simulation has put its board in place. Thread-safe.
std::unique_ptr<I2cBus> makeI2cBus();
void setI2cBusFactory(I2cBusFactory factory);

} // namespace nelvo::device
