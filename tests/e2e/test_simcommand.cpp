/*
 * Checks the simulation control channel's line parser against tables of lines that must be
 * accepted and lines that must be refused. For each accepted line it compares the parsed kind,
 * text, value and hold time, and for each refused line it checks that the error contains a given
 * phrase. Further tests cover the line-length limit, the rules parseNumber applies to numbers, and
 * a run of random lines that must each come back either accepted or with a non-empty error.
 */
#include "simulationcommand.h"

#include <gtest/gtest.h>
#include <random>
#include <string>

using namespace nelvo::sim;

namespace {

// One accepted line and the fields parseCommand must fill: text holds a file, folder or code
// argument, value holds a mask, key number or milliseconds, and holdMs is set only for taps.
struct Good
{
    const char* line;
    CommandKind kind;
    const char* text;
    int value;
    int holdMs;
};

// The table shows that keywords ignore case ("PLACE", "wait END") and that outer blanks are
// trimmed while spaces inside a file name are kept. Masks and keys may be decimal or 0x hex,
// "wait" with a number means Sleep, and blank or '#' lines give None. A tap without a time gets
// kDefaultTapMs.
const Good kGood[] = {
    {"place /tmp/page one.png", CommandKind::Place, "/tmp/page one.png", 0, 0},
    {"  PLACE   a.png  ", CommandKind::Place, "a.png", 0, 0},
    {"read pages/p1.jpg", CommandKind::Read, "pages/p1.jpg", 0, 0},
    {"remove", CommandKind::Remove, "", 0, 0},
    {"arm open", CommandKind::ArmOpen, "", 0, 0},
    {"arm close", CommandKind::ArmClose, "", 0, 0},
    {"arm closed", CommandKind::ArmClose, "", 0, 0},
    {"button down 0x01", CommandKind::ButtonDown, "", 1, 0},
    {"button up 16", CommandKind::ButtonUp, "", 16, 0},
    {"button down 0x14", CommandKind::ButtonDown, "", 0x14, 0},
    {"button tap 0x80", CommandKind::ButtonTap, "", 0x80, kDefaultTapMs},
    {"button tap 1 1600", CommandKind::ButtonTap, "", 1, 1600},
    {"key down 6", CommandKind::KeyDown, "", 6, 0},
    {"key up 10", CommandKind::KeyUp, "", 10, 0},
    {"key tap 8", CommandKind::KeyTap, "", 8, kDefaultTapMs},
    {"key tap 0x6 2000", CommandKind::KeyTap, "", 6, 2000},
    {"qr eng;espeak;English", CommandKind::QrShow, "eng;espeak;English", 0, 0},
    {"qr off", CommandKind::QrHide, "", 0, 0},
    {"usb insert /tmp/key folder", CommandKind::UsbInsert, "/tmp/key folder", 0, 0},
    {"usb remove", CommandKind::UsbRemove, "", 0, 0},
    {"wait ready", CommandKind::WaitReady, "", 0, 0},
    {"wait END", CommandKind::WaitEnd, "", 0, 0},
    {"wait idle", CommandKind::WaitIdle, "", 0, 0},
    {"wait 250", CommandKind::Sleep, "", 250, 0},
    {"sleep 0", CommandKind::Sleep, "", 0, 0},
    {"quit", CommandKind::Quit, "", 0, 0},
    {"help", CommandKind::Help, "", 0, 0},
    {"", CommandKind::None, "", 0, 0},
    {"   \t ", CommandKind::None, "", 0, 0},
    {"# a comment", CommandKind::None, "", 0, 0},
    {"remove\r", CommandKind::Remove, "", 0, 0}, // CR LF from a socket client
};

// errorPart only has to appear somewhere in the error text, so the rest of the message can change
// freely.
struct Bad
{
    const char* line;
    const char* errorPart;
};

// The ranges are taken from these cases: a mask must be 1 to 0xFF, so 0, 0x100 and -1 fail, and a
// key must be 1 to 10. A hold time that is negative, overflows or is not a number fails, and "wait
// 700000" fails while "wait 250" passes.
const Bad kBad[] = {
    {"fly away", "unknown command \"fly\""},
    {"place", "needs a file name"},
    {"read   ", "needs a file name"},
    {"remove now", "takes no argument"},
    {"arm", "open or close"},
    {"arm sideways", "open or close"},
    {"button", "down, up or tap"},
    {"button down", "needs a button mask"},
    {"button press 1", "down, up or tap"},
    {"button down 0", "1 to 0xFF"},
    {"button down 0x100", "1 to 0xFF"},
    {"button down -1", "1 to 0xFF"},
    {"button down zz", "1 to 0xFF"},
    {"button down 1 2", "takes only a mask"},
    {"button tap 1 -5", "hold time"},
    {"button tap 1 99999999999999999999999", "hold time"},
    {"key", "down, up or tap"},
    {"key up", "needs a key number"},
    {"key down 0", "1 to 10"},
    {"key down 11", "1 to 10"},
    {"key down 3 4", "takes only a key number"},
    {"key tap 3 x", "hold time"},
    {"qr", "needs the code's text"},
    {"usb", "insert FOLDER or remove"},
    {"usb insert", "needs a folder"},
    {"usb remove now", "takes no argument"},
    {"wait", "wait needs"},
    {"wait forever", "wait needs"},
    {"wait 700000", "wait needs"},
    {"wait ready now", "one argument"},
    {"sleep", "sleep needs"},
    {"sleep 1.5", "sleep needs"},
    {"quit now", "takes no argument"},
    {"help me", "takes no argument"},
    {"place a\x01.png", "control characters"},
};

} // namespace

TEST(SimCommand, GoodLines)
{
    for (const auto& c : kGood) {
        const ParseResult r = parseCommand(c.line);
        // ASSERT stops at the first good line that fails to parse, since comparing its other
        // fields would only add noise.
        ASSERT_TRUE(r.ok) << c.line << ": " << r.error;
        EXPECT_EQ(r.command.kind, c.kind) << c.line;
        EXPECT_EQ(r.command.text, c.text) << c.line;
        EXPECT_EQ(r.command.value, c.value) << c.line;
        EXPECT_EQ(r.command.holdMs, c.holdMs) << c.line;
    }
}

TEST(SimCommand, BadLinesSayWhatIsWrong)
{
    for (const auto& c : kBad) {
        const ParseResult r = parseCommand(c.line);
        EXPECT_FALSE(r.ok) << c.line;
        EXPECT_NE(r.error.find(c.errorPart), std::string::npos) << c.line << " -> " << r.error;
    }
}

TEST(SimCommand, LongLinesAreRefusedAndUnknownWordsShownBounded)
{
    // The 10 KiB path goes past the limit and must be refused as too long rather than cut down.
    const std::string longPath = "place /" + std::string(10 * 1024, 'a');
    const ParseResult r = parseCommand(longPath);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("too long"), std::string::npos);

    // The longest accepted line still parses.
    const std::string edge = "place /" + std::string(kMaxLineLength - 7, 'b');
    ASSERT_EQ(edge.size(), kMaxLineLength);
    EXPECT_TRUE(parseCommand(edge).ok);

    // A 3000-character unknown word must still give an error under 600 characters, so the word
    // quoted in it is cut short.
    const ParseResult unknown = parseCommand(std::string(3000, 'x'));
    EXPECT_FALSE(unknown.ok);
    EXPECT_LT(unknown.error.size(), 600u);
}

TEST(SimCommand, Numbers)
{
    struct Case { const char* text; bool ok; long long value; };
    // The cases show decimal or 0x/0X hex, with no sign, exponent or bare "0x".
    // 9223372036854775807 is the largest long long and passes, one more fails, and 0x1 followed by
    // sixteen zeros overflows.
    const Case cases[] = {{"0", true, 0}, {"42", true, 42}, {"0x1f", true, 31}, {"0XFF", true, 255},
                          {"", false, 0}, {"0x", false, 0}, {"1e3", false, 0}, {"+1", false, 0},
                          {"9223372036854775807", true, 9223372036854775807LL},
                          {"9223372036854775808", false, 0}, {"0x10000000000000000", false, 0}};
    for (const auto& c : cases) {
        // v starts at -1 so that a parse which reports success without writing would be caught.
        long long v = -1;
        EXPECT_EQ(parseNumber(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

TEST(SimCommand, RandomBytesNeverCrash)
{
    // The fixed seed makes every run build the same 20000 lines, so a failing line can be
    // reproduced.
    std::mt19937 rng(7);
    const std::string words[] = {"place", "button", "key", "wait", "usb", "qr", "arm", "tap", "down", "0x", "1"};
    for (int i = 0; i < 20000; ++i) {
        std::string line;
        // rng() % 8 gives 0 to 7 pieces, so empty lines are among the inputs. Each piece is either
        // a known word or one random byte, sometimes followed by a space.
        const int n = static_cast<int>(rng() % 8);
        for (int j = 0; j < n; ++j) {
            if (rng() % 2)
                line += words[rng() % std::size(words)];
            else
                line += static_cast<char>(rng() % 256);
            line += (rng() % 3) ? " " : "";
        }
        const ParseResult r = parseCommand(line);
        EXPECT_TRUE(r.ok || !r.error.empty()) << line;
    }
}
