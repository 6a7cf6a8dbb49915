#pragma once
// The simulation's control language: one command per line, read from
// standard input or a local socket. Parsing is pure so that every kind of
// bad line can be tried without a device.
#include <string>
#include <string_view>

namespace nelvo::sim {

enum class CommandKind
{
    None,       // empty line or comment
    Place,      // lay a page image on the tray
    Remove,     // take the page away
    Read,       // wait for the reader, place the page, wait for the end of the text, take it away
    ArmOpen,
    ArmClose,
    ButtonDown, // device button mask
    ButtonUp,
    ButtonTap,  // down, hold, up
    KeyDown,    // keypad key 1..10
    KeyUp,
    KeyTap,
    QrShow,     // hold a QR code with this text under the camera
    QrHide,
    UsbInsert,  // a USB key whose contents are this folder
    UsbRemove,
    WaitReady,  // until the camera reports the empty tray
    WaitEnd,    // until the page has been read to its end
    WaitIdle,   // until nothing is being spoken
    Sleep,
    Quit,
    Help,       // list the commands
};

struct Command
{
    CommandKind kind = CommandKind::None;
    std::string text; // path or QR text
    int value = 0;    // button mask, key number, milliseconds
    int holdMs = 0;   // for taps
};

struct ParseResult
{
    bool ok = false;
    Command command;
    std::string error; // one short sentence for the operator
};

// Longer lines are refused whole; a path or QR text never needs more.
inline constexpr size_t kMaxLineLength = 4096;
// Upper bound of waits and holds, so that a typo cannot stall a run for hours.
inline constexpr int kMaxWaitMs = 600000;
inline constexpr int kDefaultTapMs = 100;

ParseResult parseCommand(std::string_view line);

// One line per command, for the operator and for error replies.
std::string commandHelp();

// Parses decimal or 0x-hexadecimal; false on anything else or overflow.
bool parseNumber(std::string_view text, long long& value);

} // namespace nelvo::sim
