/*
 * Turns one control line into a Command or a one-sentence error without touching any device.
 * parseCommand caps the length, trims, treats blank and '#' lines as None, refuses control bytes,
 * then lowercases the first word and hands the rest to a per-command helper. The helpers split
 * words with firstWord, check numbers through parseNumber against fixed ranges, and build results
 * with done or fail. Paths and QR text keep their case and inner spaces.
 */
#include "simulationcommand.h"

#include <cctype>
#include <climits>
#include <vector>

namespace nelvo::sim {

namespace {

// The cast to unsigned char keeps bytes above 0x7F from reaching isspace as negative values, which
// it does not accept.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

// Splits off the first word; `rest` keeps the remainder trimmed (paths may hold spaces).
std::string_view firstWord(std::string_view s, std::string_view& rest)
{
    s = trim(s);
    size_t i = 0;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i])))
        ++i;
    // For "  place my page.png ", i stops at 5, so the word is "place" and rest is "my page.png";
    // empty input gives an empty word and an empty rest.
    rest = trim(s.substr(i));
    return s.substr(0, i);
}

std::string lower(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Tabs count, so a tab inside a line is refused even though trim removes leading and trailing
// ones; bytes above 0x7F pass, so UTF-8 text is allowed.
bool hasControlChars(std::string_view s)
{
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

ParseResult fail(std::string error)
{
    ParseResult r;
    r.error = std::move(error);
    return r;
}

// Commands without text, number or hold get an empty text and zeros.
ParseResult done(CommandKind kind, std::string text = {}, int value = 0, int holdMs = 0)
{
    ParseResult r;
    r.ok = true;
    r.command.kind = kind;
    r.command.text = std::move(text);
    r.command.value = value;
    r.command.holdMs = holdMs;
    return r;
}

// Optional hold time of a tap; the default when absent.
bool parseHold(std::string_view text, int& holdMs, std::string& error)
{
    // "key tap 3" therefore holds for kDefaultTapMs; zero is accepted as a hold.
    holdMs = kDefaultTapMs;
    if (text.empty())
        return true;
    long long v = 0;
    if (!parseNumber(text, v) || v < 0 || v > kMaxWaitMs) {
        error = "hold time must be 0 to " + std::to_string(kMaxWaitMs) + " ms";
        return false;
    }
    holdMs = static_cast<int>(v);
    return true;
}

// "button tap 0x03 250" gives ButtonTap with mask 3 and hold 250; the range 1 to 0xFF refuses both
// 0 and 0x100.
ParseResult parseButton(std::string_view args)
{
    std::string_view rest;
    const std::string action = lower(firstWord(args, rest));
    std::string_view tail;
    const std::string_view maskText = firstWord(rest, tail);
    if (action != "down" && action != "up" && action != "tap")
        return fail("button needs down, up or tap");
    if (maskText.empty())
        return fail("button " + action + " needs a button mask (1 to 0xFF)");
    long long mask = 0;
    if (!parseNumber(maskText, mask) || mask < 1 || mask > 0xFF)
        return fail("button mask must be 1 to 0xFF");
    if (action == "tap") {
        int hold = 0;
        std::string error;
        if (!parseHold(tail, hold, error))
            return fail(error);
        return done(CommandKind::ButtonTap, {}, static_cast<int>(mask), hold);
    }
    // Down and up accept nothing after the mask, so "button down 1 200" fails here.
    if (!tail.empty())
        return fail("button " + action + " takes only a mask");
    return done(action == "down" ? CommandKind::ButtonDown : CommandKind::ButtonUp, {}, static_cast<int>(mask));
}

// Same shape as parseButton, with key numbers instead of masks; "key tap 0xA" gives key 10 with
// the default hold.
ParseResult parseKey(std::string_view args)
{
    std::string_view rest;
    const std::string action = lower(firstWord(args, rest));
    std::string_view tail;
    const std::string_view keyText = firstWord(rest, tail);
    if (action != "down" && action != "up" && action != "tap")
        return fail("key needs down, up or tap");
    if (keyText.empty())
        return fail("key " + action + " needs a key number (1 to 10)");
    long long key = 0;
    if (!parseNumber(keyText, key) || key < 1 || key > 10)
        return fail("key number must be 1 to 10");
    if (action == "tap") {
        int hold = 0;
        std::string error;
        if (!parseHold(tail, hold, error))
            return fail(error);
        return done(CommandKind::KeyTap, {}, static_cast<int>(key), hold);
    }
    if (!tail.empty())
        return fail("key " + action + " takes only a key number");
    return done(action == "down" ? CommandKind::KeyDown : CommandKind::KeyUp, {}, static_cast<int>(key));
}

// The named waits are matched before any number is tried, and a number yields Sleep, the same kind
// the sleep command produces, so "wait 500" and "sleep 500" are one command.
ParseResult parseWait(std::string_view args)
{
    std::string_view rest;
    const std::string what = lower(firstWord(args, rest));
    if (what.empty())
        return fail("wait needs ready, end, idle or a time in ms");
    if (!rest.empty())
        return fail("wait takes one argument");
    if (what == "ready")
        return done(CommandKind::WaitReady);
    if (what == "end")
        return done(CommandKind::WaitEnd);
    if (what == "idle")
        return done(CommandKind::WaitIdle);
    long long ms = 0;
    if (!parseNumber(what, ms) || ms < 0 || ms > kMaxWaitMs)
        return fail("wait needs ready, end, idle or 0 to " + std::to_string(kMaxWaitMs) + " ms");
    return done(CommandKind::Sleep, {}, static_cast<int>(ms));
}

// The whole trimmed remainder becomes the text, so a file name with spaces survives; whether the
// file exists is not checked here.
ParseResult needPath(CommandKind kind, std::string_view cmd, std::string_view args)
{
    if (args.empty())
        return fail(std::string(cmd) + " needs a file name");
    return done(kind, std::string(args));
}

ParseResult noArgs(CommandKind kind, std::string_view cmd, std::string_view args)
{
    if (!args.empty())
        return fail(std::string(cmd) + " takes no argument");
    return done(kind);
}

} // namespace

// No sign is accepted, so negative numbers fail; "0x1F" strips the prefix, then v goes 1, then
// 1*16+15 = 31.
bool parseNumber(std::string_view text, long long& value)
{
    if (text.empty())
        return false;
    int base = 10;
    // The prefix needs a digit after it, so "0x" alone stays base 10 and fails on the 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    long long v = 0;
    for (char c : text) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        // Rearranges v*base+d <= LLONG_MAX so the test itself cannot overflow.
        if (v > (LLONG_MAX - d) / base)
            return false;
        v = v * base + d;
    }
    // value is written only on success.
    value = v;
    return true;
}

ParseResult parseCommand(std::string_view line)
{
    // Length is measured before trimming, so padding counts toward the limit.
    if (line.size() > kMaxLineLength)
        return fail("line too long (" + std::to_string(line.size()) + " bytes, at most " +
                    std::to_string(kMaxLineLength) + ")");
    line = trim(line);
    // '#' marks a comment only as the first character after trimming; "place a#b" keeps it in the
    // path.
    if (line.empty() || line.front() == '#')
        return done(CommandKind::None);
    if (hasControlChars(line))
        return fail("line holds control characters");

    std::string_view args;
    const std::string_view word = firstWord(line, args);
    const std::string cmd = lower(word);

    if (cmd == "place")
        return needPath(CommandKind::Place, cmd, args);
    if (cmd == "read")
        return needPath(CommandKind::Read, cmd, args);
    if (cmd == "remove")
        return noArgs(CommandKind::Remove, cmd, args);
    // The arguments are lowered as a whole, so "arm OPEN" works but "arm open now" fails.
    if (cmd == "arm") {
        const std::string a = lower(args);
        if (a == "open")
            return done(CommandKind::ArmOpen);
        if (a == "close" || a == "closed")
            return done(CommandKind::ArmClose);
        return fail("arm needs open or close");
    }
    if (cmd == "button")
        return parseButton(args);
    if (cmd == "key")
        return parseKey(args);
    if (cmd == "qr") {
        if (args.empty())
            return fail("qr needs the code's text, or qr off");
        // Only the exact word off, in any case, hides the code; "qr off now" shows the text "off
        // now".
        if (lower(args) == "off")
            return done(CommandKind::QrHide);
        return done(CommandKind::QrShow, std::string(args));
    }
    if (cmd == "usb") {
        std::string_view rest;
        const std::string action = lower(firstWord(args, rest));
        if (action == "insert") {
            if (rest.empty())
                return fail("usb insert needs a folder");
            // The folder is the trimmed remainder after "insert", so it may hold spaces.
            return done(CommandKind::UsbInsert, std::string(rest));
        }
        if (action == "remove")
            return noArgs(CommandKind::UsbRemove, "usb remove", rest);
        return fail("usb needs insert FOLDER or remove");
    }
    if (cmd == "wait")
        return parseWait(args);
    if (cmd == "sleep") {
        long long ms = 0;
        // The whole remainder must be one number, so "sleep 10 20" fails on the space.
        if (args.empty() || !parseNumber(args, ms) || ms < 0 || ms > kMaxWaitMs)
            return fail("sleep needs 0 to " + std::to_string(kMaxWaitMs) + " ms");
        return done(CommandKind::Sleep, {}, static_cast<int>(ms));
    }
    if (cmd == "help" || cmd == "?")
        return noArgs(CommandKind::Help, cmd, args);
    if (cmd == "quit" || cmd == "exit")
        return noArgs(CommandKind::Quit, cmd, args);
    // Echo only a bounded, printable piece of what was sent.
    std::string shown(word.substr(0, 40));
    // The full command list is appended so one error reply also shows what is accepted.
    return fail("unknown command \"" + shown + "\"; commands: " + commandHelp());
}

std::string commandHelp()
{
    // The aliases "?", "exit" and "arm closed" are accepted by parseCommand but not listed.
    return "place FILE | remove | read FILE | arm open|close | button down|up MASK | button tap MASK [MS] | "
           "key down|up N | key tap N [MS] | qr TEXT | qr off | usb insert FOLDER | usb remove | "
           "wait ready|end|idle|MS | sleep MS | help | quit";
}

} // namespace nelvo::sim
