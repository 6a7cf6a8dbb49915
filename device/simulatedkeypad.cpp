/*
 * Stands in for a USB keypad with a pseudo-terminal pair whose slave is reached through a link
 * under a /dev name. plug builds the pair and the link; unplug and the destructor tear both down
 * through closeLocked. The send methods write frames into the master, so the program reading the
 * slave receives them. All of this happens under one mutex, so a frame never goes out while the
 * pair is being replaced.
 */
#include "simulatedkeypad.h"

#include "paths.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace nelvo::device {

SimulatedUsbKeypad::~SimulatedUsbKeypad()
{
    unplug();
}

bool SimulatedUsbKeypad::plug(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Any earlier pair and link go first, so a second plug replaces the keypad rather than leaking
    // its descriptors.
    closeLocked();
    // A name with a slash could reach outside the /dev folder, so it is refused, as is an empty
    // one.
    if (name.empty() || name.find('/') != std::string::npos)
        return false;
    m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_master < 0)
        return false;
    char buf[128];
    if (grantpt(m_master) != 0 || unlockpt(m_master) != 0 || ptsname_r(m_master, buf, sizeof buf) != 0) {
        closeLocked();
        return false;
    }
    m_slavePath = buf;
    // Held open so the line stays raw between the program's opens and closes.
    m_slave = ::open(m_slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_slave >= 0) {
        termios tio{};
        // Raw mode turns off echo and line editing, so frame bytes pass through unchanged and are
        // not echoed back into the master.
        if (tcgetattr(m_slave, &tio) == 0) {
            cfmakeraw(&tio);
            tcsetattr(m_slave, TCSANOW, &tio);
        }
    }
    m_link = nelvo::path("/dev/" + name);
    ::unlink(m_link.c_str());
    // The stale link was removed just above, so symlink does not fail because the name already
    // exists. On failure, everything built so far is undone and the keypad stays unplugged.
    if (::symlink(m_slavePath.c_str(), m_link.c_str()) != 0) {
        m_link.clear();
        closeLocked();
        return false;
    }
    return true;
}

void SimulatedUsbKeypad::closeLocked()
{
    // The link is removed before the master closes. A watcher stops finding the device before
    // readers of the slave see the hangup.
    if (!m_link.empty())
        ::unlink(m_link.c_str());
    m_link.clear();
    if (m_master >= 0)
        ::close(m_master);
    if (m_slave >= 0)
        ::close(m_slave);
    // Resetting to -1 makes isPlugged false and makes a second call do nothing.
    m_master = m_slave = -1;
    m_slavePath.clear();
}

void SimulatedUsbKeypad::unplug()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    closeLocked();
}

bool SimulatedUsbKeypad::isPlugged() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_master >= 0;
}

std::string SimulatedUsbKeypad::slavePath() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_slavePath;
}

// For example, type 1 and key 5 give "1k05k\n". Key 10 gives "1k10k\n". The key is taken modulo
// 100 so it always fits two digits.
std::string SimulatedUsbKeypad::keyFrame(int type, int key)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%dk%02dk\n", type, key % 100);
    return buf;
}

std::string SimulatedUsbKeypad::addressFrame(const std::string& address)
{
    std::string frame = "6";
    for (size_t i = 0; i < 6; ++i) {
        // Each hex pair at offsets 0, 3, 6 and so on becomes three decimal digits. For
        // "40:f5:20:47:ab:cd" the first two groups are "064" and "245", giving a 21-byte frame
        // ending in "k\n".
        const std::string pair = address.substr(i * 3, 2);
        char buf[8];
        std::snprintf(buf, sizeof buf, "%03ld", std::strtol(pair.c_str(), nullptr, 16));
        frame += buf;
    }
    return frame + "k\n";
}

bool SimulatedUsbKeypad::pressKey(int key)
{
    return sendRaw(keyFrame(1, key));
}

bool SimulatedUsbKeypad::releaseKey(int key)
{
    return sendRaw(keyFrame(2, key));
}

bool SimulatedUsbKeypad::sendAddress(const std::string& address)
{
    // Seventeen characters is the length of "xx:xx:xx:xx:xx:xx"; addressFrame reads pairs at those
    // fixed positions.
    if (address.size() != 17)
        return false;
    return sendRaw(addressFrame(address));
}

bool SimulatedUsbKeypad::sendRaw(const std::string& bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_master < 0)
        return false;
    size_t done = 0;
    // write may take only part of the frame, so the loop continues from where it stopped. An
    // interrupted call is retried; any other error ends the send with false.
    while (done < bytes.size()) {
        const ssize_t n = ::write(m_master, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace nelvo::device
