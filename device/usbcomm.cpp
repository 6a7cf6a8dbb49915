/*
 * Reads keypad frames from a serial device. Init opens the port raw at 115200 baud with 8 data
 * bits, no parity and one stop bit. readChar fetches one byte with a timeout, and Receive
 * assembles a frame from it: key frames give a key number, address frames fill the serial through
 * FillSerialNumber. The device path sits in a mutex-guarded global shared by all instances. Each
 * instance holds one descriptor, which Init replaces and Close or the destructor releases.
 */
#include "usbcomm.h"

#include <QDebug>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {
std::mutex g_deviceMutex;
std::string g_deviceName;

// Only ASCII '0'..'9', independent of locale.
bool isDigit(int c)
{
    return c >= '0' && c <= '9';
}
} // namespace

std::string USBComm::deviceName()
{
    std::lock_guard<std::mutex> lock(g_deviceMutex);
    return g_deviceName;
}

void USBComm::setDeviceName(const std::string& path)
{
    std::lock_guard<std::mutex> lock(g_deviceMutex);
    g_deviceName = path;
}

USBComm::~USBComm()
{
    Close();
}

bool USBComm::Init()
{
    return Init(deviceName());
}

bool USBComm::Init(const std::string& path)
{
    // Closing first means a repeated Init never keeps two descriptors.
    Close();
    if (path.empty())
        return false;
    // Non-blocking, so a read on an empty line returns at once; readChar does its waiting in poll
    // instead.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        qWarning() << "USBComm: cannot open" << path.c_str() << strerror(errno);
        return false;
    }
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        qWarning() << "USBComm: not a serial port" << path.c_str();
        ::close(fd);
        return false;
    }
    cfmakeraw(&tio);
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    tio.c_cflag |= (CLOCAL | CREAD);
    tio.c_cflag &= ~(PARENB | CSTOPB | CSIZE);
    tio.c_cflag |= CS8;
    // With VMIN and VTIME at zero, read returns whatever is there without waiting.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        qWarning() << "USBComm: cannot set up" << path.c_str() << strerror(errno);
        ::close(fd);
        return false;
    }
    // Adapters want DTR and RTS; a pseudo-terminal has neither, which is fine.
    int status = 0;
    if (ioctl(fd, TIOCMGET, &status) == 0) {
        status |= TIOCM_DTR | TIOCM_RTS;
        ioctl(fd, TIOCMSET, &status);
    }
    m_fd = fd;
    return true;
}

void USBComm::Close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

void USBComm::setTimeouts(int idleMs, int frameMs)
{
    m_nIdleTimeoutMs = idleMs;
    m_nFrameTimeoutMs = frameMs;
}

// The first read picks up a byte already buffered without a poll call. Only when none is there
// does it wait up to timeoutMs and read once more. Any failure, timeout or hangup yields -1.
int USBComm::readChar(int timeoutMs)
{
    if (m_fd < 0)
        return -1;
    unsigned char c = 0;
    ssize_t n = ::read(m_fd, &c, 1);
    if (n == 1)
        return c;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        return -1; // adapter gone
    pollfd p{m_fd, POLLIN, 0};
    const int r = poll(&p, 1, timeoutMs);
    if (r <= 0 || !(p.revents & POLLIN))
        return -1; // timed out, or hung up without data
    n = ::read(m_fd, &c, 1);
    return n == 1 ? c : -1;
}

int USBComm::Receive(int& value)
{
    const int c = readChar(m_nIdleTimeoutMs);
    // Anything below '0' is taken as idle or a stray control byte, and no frame is read.
    if (c < '0')
        return -1;
    const int type = c - '0';
    char buf[21] = {};
    // Address frames carry 18 digits plus "k\n", 20 bytes after the type. Key frames carry "k",
    // two digits and "k\n", 5 bytes.
    const int count = type == 6 ? 20 : 5;
    for (int i = 0; i < count; ++i) {
        const int ch = readChar(m_nFrameTimeoutMs);
        if (ch < 0) {
            // The keypad went away or stalled mid-frame: half a frame is no key.
            qWarning() << "USBComm: frame cut off after" << i << "characters";
            return -1;
        }
        buf[i] = static_cast<char>(ch);
    }
    if (type == 6) {
        // The address is taken only from the first valid address frame; later ones leave m_sSerial
        // as it is.
        if (m_sSerial.empty())
            FillSerialNumber(buf);
        if (buf[19] != '\n')
            qWarning() << "serial mismatch";
        return type;
    }
    if (buf[4] != '\n')
        qWarning() << "key serial mismatch";
    if (type == 3 || type == 5)
        return type;
    if (!isDigit(buf[1]) || !isDigit(buf[2])) {
        qWarning() << "USBComm: key frame without digits, type" << type;
        return -1;
    }
    // From "1k05k\n" the buffer holds "k05k\n", so the value is 10*0+5 = 5 and the type is 1.
    value = 10 * (buf[1] - '0') + (buf[2] - '0');
    return type;
}

// For example "064245032071171205" becomes "40:f5:20:47:ab:cd". A group like "256" or a non-digit
// stops the conversion and keeps the previous serial.
void USBComm::FillSerialNumber(const char* digits)
{
    // strnlen caps the scan at 18, so a buffer without a terminator is not read past the digits
    // needed.
    if (!digits || strnlen(digits, 18) < 18)
        return;
    std::string out;
    for (int g = 0; g < 6; ++g) {
        const char* d = digits + 3 * g;
        if (!isDigit(d[0]) || !isDigit(d[1]) || !isDigit(d[2])) {
            qWarning() << "FillSerialNumber: not a number in group" << g;
            return;
        }
        const int v = 100 * (d[0] - '0') + 10 * (d[1] - '0') + (d[2] - '0');
        if (v > 255) {
            qWarning() << "FillSerialNumber: group out of range" << v;
            return;
        }
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02x", v);
        if (g)
            out += ':';
        out += hex;
    }
    m_sSerial = out;
}
