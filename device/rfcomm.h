#pragma once
// The RFCOMM seam: a connected stream socket to the keypad, from the
// Bluetooth stack or, in tests and the simulation, from a socket pair.
#include <functional>
#include <string>

namespace nelvo::device {

// Returns a connected descriptor, or -1 with errno set.
using RfcommConnector = std::function<int(const std::string& address)>;

// Channel 1 of the keypad at address; thread-safe.
int connectRfcomm(const std::string& address);
void setRfcommConnector(RfcommConnector connector);

} // namespace nelvo::device
