/*
 * Opens a connected RFCOMM stream to a keypad, either through a connector registered with
 * setRfcommConnector or, when none is set, through a Bluetooth socket of its own.
 */
#include "rfcomm.h"

#include <bluetooth/bluetooth.h>
#include <bluetooth/rfcomm.h>
#include <cerrno>
#include <mutex>
#include <sys/socket.h>
#include <unistd.h>

namespace nelvo::device {
namespace {

std::mutex g_mutex;
RfcommConnector g_connector;

int connectBluetooth(const std::string& address)
{
    const int sock = ::socket(AF_BLUETOOTH, SOCK_STREAM | SOCK_CLOEXEC, BTPROTO_RFCOMM);
    if (sock < 0)
        return -1;
    sockaddr_rc addr{};
    addr.rc_family = AF_BLUETOOTH;
    str2ba(address.c_str(), &addr.rc_bdaddr);
    // The keypad is always reached on channel 1.
    addr.rc_channel = 1;
    if (::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // Saved across close so the caller still sees the errno from connect.
        const int err = errno;
        ::close(sock);
        errno = err;
        return -1;
    }
    return sock;
}

} // namespace

int connectRfcomm(const std::string& address)
{
    RfcommConnector connector;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Copied under the lock and called outside it, so a slow connect never blocks
        // setRfcommConnector.
        connector = g_connector;
    }
    return connector ? connector(address) : connectBluetooth(address);
}

void setRfcommConnector(RfcommConnector connector)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_connector = std::move(connector);
}

} // namespace nelvo::device
