/*
 * Keeps the link to the Bluetooth keypad. The keypad address is read from the keypad file, or
 * written to it, and kept in memory under m_mutex. btConnect opens the RFCOMM socket, which is
 * held in the atomic m_sock, and uses whatever address is stored at each attempt. receiveLoopStep
 * then polls that socket without blocking for two-byte frames. A read error or end of stream
 * closes the socket, so the caller's next step is another btConnect.
 */
#include "BTComm.h"

#include "paths.h"
#include "rfcomm.h"
#include "shell.h"

#include <QDebug>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

const char* const kKeypadFile = "/home/pi/keypad_config.txt";

bool isHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// MSG_DONTWAIT keeps recv from blocking. A descriptor that is not a socket falls back to read(),
// which still does not block because readByteFromSocket has already set O_NONBLOCK on it. EINTR is
// retried.
ssize_t readNonBlocking(int fd, unsigned char* buf, size_t len)
{
    for (;;) {
        const ssize_t n = ::recv(fd, buf, len, MSG_DONTWAIT);
        if (n < 0 && errno == ENOTSOCK)
            return ::read(fd, buf, len);
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
}

} // namespace

bool isKeypadAddress(const std::string& address)
{
    if (address.size() != 17)
        return false;
    for (size_t i = 0; i < 17; ++i) {
        // Every third position (2, 5, 8, 11, 14) must be a colon and the rest hex digits, so
        // "0a:1B:2c:3D:4e:5F" passes and "0a-1B-2c-3D-4e-5F" fails.
        if (i % 3 == 2 ? address[i] != ':' : !isHex(address[i]))
            return false;
    }
    return true;
}

int readByteFromSocket(int fd, unsigned char* buf)
{
    if (fd < 0)
        return -1;
    // O_NONBLOCK is left set on the descriptor after the call, so later reads through either path
    // never wait.
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK))
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    ssize_t n = readNonBlocking(fd, buf, 2);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        std::printf("read error. Not WOULDBLOCK\n");
        std::fflush(stdout);
        return -1;
    }
    if (n == 0)
        return -1; // end of stream: the keypad closed the link
    // A lone byte gets one more non-blocking try for its partner. If nothing is waiting yet, 1 is
    // returned, and receiveLoopStep reports that as nothing received.
    if (n == 1) {
        const ssize_t more = readNonBlocking(fd, buf + 1, 1);
        if (more == 1)
            return 2;
        if (more == 0)
            return -1;
        if (more < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            std::printf("read error. Not WOULDBLOCK\n");
            std::fflush(stdout);
            return -1;
        }
        return 1;
    }
    return static_cast<int>(n);
}

BTComm::BTComm() = default;

BTComm::~BTComm()
{
    closeSocket();
}

void BTComm::closeSocket()
{
    // exchange hands the descriptor to exactly one caller, so two threads closing at once never
    // close it twice.
    const int fd = m_sock.exchange(-1);
    if (fd >= 0)
        ::close(fd);
}

int BTComm::init()
{
    return readKpConfig() ? 0 : -1;
}

bool BTComm::readKpConfig()
{
    const std::string file = nelvo::path(kKeypadFile);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        qDebug("Keypad config file not found\n");
        return false;
    }
    char buf[17];
    size_t got = 0;
    // Only the first 17 bytes are read, so anything after the address, such as a trailing newline,
    // is ignored. A shorter file is rejected below.
    while (got < sizeof buf) {
        const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    const std::string address(buf, got);
    if (got < sizeof buf || !isKeypadAddress(address)) {
        qDebug("Keypad config file error\n");
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sKpAddress = address;
    return true;
}

bool BTComm::writeKpFile(const std::string& address)
{
    if (!isKeypadAddress(address)) {
        qWarning() << "setKpConfig: not a keypad address";
        return false;
    }
    // Written beside and renamed, so a power cut leaves the old address or the new one.
    const std::string file = nelvo::path(kKeypadFile);
    const std::string tmp = file + ".new";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        qWarning() << "setKpConfig: cannot write" << file.c_str() << std::strerror(errno);
        return false;
    }
    const bool written = ::write(fd, address.data(), address.size()) == static_cast<ssize_t>(address.size());
    const bool closed = ::close(fd) == 0;
    // The temporary file is removed on any failure, so the old keypad file is left untouched.
    if (!written || !closed || ::rename(tmp.c_str(), file.c_str()) != 0) {
        qWarning() << "setKpConfig: write error" << std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    nelvo::shell::run("sync");
    return true;
}

bool BTComm::setKpConfig(const std::string& address)
{
    if (!writeKpFile(address))
        return false;
    // Memory is updated only after the file write succeeded, so memory and file never disagree
    // after a failed store.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sKpAddress = address;
    return true;
}

std::string BTComm::kpAddress() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sKpAddress;
}

void BTComm::setAudioBusyCheck(std::function<bool()> check)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_audioBusy = std::move(check);
}

int BTComm::btConnect(const std::atomic<bool>& stop)
{
    using namespace std::chrono;
    while (!stop) {
        std::function<bool()> busy;
        std::string address;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Both values are copied so the busy callback runs without m_mutex held, and the
            // address cannot change during one attempt.
            busy = m_audioBusy;
            address = m_sKpAddress;
        }
        if (m_bLocalOutput || !busy || !busy()) {
            qDebug() << "btConnect";
            closeSocket();
            const int fd = nelvo::device::connectRfcomm(address);
            if (fd >= 0) {
                m_sock = fd;
                qDebug("Connected\n");
                return 0;
            }
            std::perror("Connect err: ");
        }
        // The retry period is read on each round, so setRetryPeriodMs takes effect at the next
        // wait. Sleeping in 20 ms steps lets stop end the wait within about 20 ms.
        const auto until = steady_clock::now() + milliseconds(m_nRetryMs.load());
        while (!stop && steady_clock::now() < until)
            std::this_thread::sleep_for(milliseconds(20));
    }
    return -1;
}

int BTComm::receiveLoopStep(int& value)
{
    const int r = readByteFromSocket(m_sock, m_rxBuf);
    if (r < 0) {
        closeSocket();
        return -1;
    }
    // A lone byte (r == 1) and an empty poll both report 0.
    if (r != 2)
        return 0;
    qDebug() << "ReceivedKP: " << m_rxBuf[0] << m_rxBuf[1];
    value = m_rxBuf[1];
    return m_rxBuf[0];
}
