#pragma once
// The controller's two service operations on the keypad address: entering its
// tail by hand (F5) and speaking it (F6). The controller speaks `message`
// with sayText as written, without the catalogue.
#include <QString>
#include <string>

namespace nelvo::device {

inline constexpr const char* kKeypadPrefix = "40:F5:20:47:";

struct KeypadEntry
{
    bool saved = false;
    std::string address; // the full address when saved
    QString message;     // what to say
};

// write_keypad_config: four upper-case hex digits complete the address, which
// is written to the keypad file. The controller then keeps `address` as its
// keypad serial and has the handler reload the link's address.
KeypadEntry enterKeypadSerial(const std::string& text);

// SaySN: "No keypad", or the last two hex pairs ("AB CD").
QString keypadSerialSpeech(const std::string& serial);

} // namespace nelvo::device
