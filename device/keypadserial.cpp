/*
 * Turns four typed hex digits into a full keypad address and saves it, and turns a stored address
 * into the short text spoken for it.
 */
#include "keypadserial.h"

#include "BTComm.h"

#include <QRegularExpression>

namespace nelvo::device {

KeypadEntry enterKeypadSerial(const std::string& text)
{
    KeypadEntry entry;
    entry.message = QStringLiteral("Invalid serial number");
    if (text.size() != 4)
        return entry;
    // For "AB12" this gives "40:F5:20:47:AB:12".
    const std::string address = std::string(kKeypadPrefix) + text.substr(0, 2) + ":" + text.substr(2, 2);
    // Upper-case only: "ab12" fails here.
    static const QRegularExpression kAddress(QStringLiteral("^([0-9A-F]{2}[:-]){5}([0-9A-F]{2})$"));
    if (!kAddress.match(QString::fromStdString(address)).hasMatch())
        return entry;
    if (!BTComm::writeKpFile(address)) {
        entry.message = QStringLiteral("Serial number not saved");
        return entry;
    }
    entry.saved = true;
    entry.address = address;
    entry.message = QStringLiteral("Serial number saved");
    return entry;
}

QString keypadSerialSpeech(const std::string& serial)
{
    if (serial.empty())
        return QStringLiteral("No keypad");
    QString s = QString::fromStdString(serial);
    s.replace(QLatin1Char(':'), QLatin1Char(' '));
    // "40 F5 20 47 AB 12" has its last two pairs from index 12, so this yields "AB 12".
    return s.mid(12);
}

} // namespace nelvo::device
