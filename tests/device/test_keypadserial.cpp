// Entering the keypad address by hand and speaking it.
#include "BTComm.h"
#include "keypadserial.h"
#include "testsupport.h"

#include <filesystem>
#include <gtest/gtest.h>

using nelvo::device::enterKeypadSerial;
using nelvo::device::keypadSerialSpeech;

namespace {

TEST(KeypadSerial, HandEntry)
{
    struct Case
    {
        const char* text;
        bool saved;
    };
    // Only four uppercase hex digits are saved; lowercase, wrong lengths, spaces, newlines and
    // shell characters are rejected.
    const Case cases[] = {
        {"A1B2", true},   {"0000", true},  {"FFFF", true},  {"a1b2", false},  {"A1B", false},
        {"A1B2C", false}, {"zzzz", false}, {"", false},     {"A;B2", false},  {"$(x)", false},
        {"A1 2", false},  {"A:B2", false}, {"`id`", false}, {"A1\nB", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        nelvo::test::TempRoot root;
        nelvo::test::FakeTools tools;
        const auto entry = enterKeypadSerial(c.text);
        EXPECT_EQ(entry.saved, c.saved);
        if (c.saved) {
            // For example "A1B2" becomes "40:F5:20:47:A1:B2".
            const std::string expected =
                std::string("40:F5:20:47:") + std::string(c.text).substr(0, 2) + ":" + std::string(c.text).substr(2);
            EXPECT_EQ(entry.address, expected);
            EXPECT_EQ(entry.message, "Serial number saved");
            EXPECT_EQ(root.readFile("/home/pi/keypad_config.txt"), expected);
            // Saving runs sync exactly once.
            EXPECT_EQ(tools.commandsOf("sync").size(), 1u);
            // The link takes it over when told to reload.
            BTComm bt;
            EXPECT_TRUE(bt.readKpConfig());
            EXPECT_EQ(bt.kpAddress(), expected);
        } else {
            EXPECT_EQ(entry.message, "Invalid serial number");
            EXPECT_FALSE(root.exists("/home/pi/keypad_config.txt"));
            // Rejected input must run no command at all.
            EXPECT_TRUE(tools.commands().empty()) << "no command for rejected input";
        }
    }
}

TEST(KeypadSerial, FileThatCannotBeWrittenIsNotReportedAsSaved)
{
    nelvo::test::TempRoot root;
    nelvo::test::FakeTools tools;
    // A directory at the config path makes writing the file fail.
    std::filesystem::create_directories(root("/home/pi/keypad_config.txt/x"));
    const auto entry = enterKeypadSerial("A1B2");
    EXPECT_FALSE(entry.saved);
    EXPECT_NE(entry.message, "Serial number saved");
}

TEST(KeypadSerial, Speech)
{
    EXPECT_EQ(keypadSerialSpeech(""), "No keypad");
    // The last two octets are spoken with a space between them, keeping their case.
    EXPECT_EQ(keypadSerialSpeech("40:F5:20:47:A1:B2"), "A1 B2");
    EXPECT_EQ(keypadSerialSpeech("40:f5:20:47:ab:cd"), "ab cd");
}

} // namespace
