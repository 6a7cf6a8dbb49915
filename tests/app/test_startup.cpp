/*
 * Drives the start-up helpers with fake system tools. The faked hciconfig output decides whether a
 * Bluetooth adapter is found and running, and the recorded commands show what each helper ran. The
 * tests cover adapter detection and the reboot rule built on the BtError.txt marker. They also
 * cover killing other running copies by program name, the start-up jingle and LC_ALL, waiting for
 * an adapter to appear, and appending a version record to a file in /tmp.
 */
#include "paths.h"
#include "startup.h"
#include "testsupport.h"
#include "version.h"

#include <QRegularExpression>
#include <QString>
#include <gtest/gtest.h>
#include <unistd.h>

using nelvo::test::FakeTools;
using nelvo::test::TempRoot;

namespace {
// Sample hciconfig output for an adapter that is up; kDown shows the same adapter without UP
// RUNNING.
const char* kUp = "hci0:\tType: Primary  Bus: UART\n\tBD Address: B8:27:EB:00:00:01\n\tUP RUNNING \n";
const char* kDown = "hci0:\tType: Primary  Bus: UART\n\tDOWN \n";
} // namespace

TEST(Startup, AdapterQueries)
{
    TempRoot root;
    FakeTools fakes;
    struct Case { const char* output; int found; int running; };
    // Empty output, or text with no adapter entry, counts as no adapter found and therefore not
    // running.
    const Case cases[] = {{kUp, 1, 1}, {kDown, 1, 0}, {"", 0, 0}, {"no adapters\n", 0, 0}};
    for (const auto& c : cases) {
        fakes.setOutput("hciconfig", c.output);
        EXPECT_EQ(FindBtAdaptor(), c.found) << c.output;
        EXPECT_EQ(IsBtRunning(), c.running) << c.output;
    }
}

TEST(Startup, RebootMarkerTable)
{
    // running is the faked adapter state, marker whether BtError.txt exists before the call,
    // markerAfter whether it exists afterwards.
    struct Case { bool running; bool marker; bool markerAfter; bool reboots; };
    // A running adapter clears any marker. A stopped adapter creates the marker and reboots only
    // when no marker was there; with a marker already present it leaves the marker and does not
    // reboot.
    const Case cases[] = {
        {true, true, false, false},
        {true, false, false, false},
        {false, true, true, false},
        {false, false, true, true},
    };
    for (const auto& c : cases) {
        TempRoot root;
        FakeTools fakes;
        fakes.setOutput("hciconfig", c.running ? kUp : kDown);
        if (c.marker)
            root.writeFile("/home/pi/BtError.txt", "");
        RebootOnBtError();
        EXPECT_EQ(root.exists("/home/pi/BtError.txt"), c.markerAfter) << c.running << c.marker;
        const auto cmds = fakes.commands();
        const bool rebooted = !fakes.commandsOf("reboot").empty();
        EXPECT_EQ(rebooted, c.reboots);
        if (c.reboots) { // the marker must be on disk before the reboot
            // Only hciconfig, sync and reboot run, in exactly that order.
            EXPECT_EQ(cmds, (std::vector<std::string>{"hciconfig", "sync", "reboot"}));
        }
    }
}

TEST(Startup, KillsOtherCopiesButNeverItself)
{
    TempRoot root;
    FakeTools fakes;
    using namespace std::string_literals;
    const int self = getpid();
    // The ""s literals keep the embedded NUL bytes that separate arguments; the own process
    // carries the same program name as the others.
    root.addProcess(self, "/home/pi/Nelvo\0silent\0"s);
    root.addProcess(5000001, "/home/pi/Nelvo\0"s);
    root.addProcess(5000002, "/usr/local/bin/Nelvo\0"s);
    root.addProcess(5000003, "Nelvo\0"s);
    root.addProcess(5000004, "/home/pi/Refitter\0"s);
    // The copies match whatever folder they run from, or none at all. The other program and the
    // calling process itself are left alone.
    KillProgramsByName("Nelvo");
    auto kills = fakes.commandsOf("kill");
    std::sort(kills.begin(), kills.end());
    // Each kill is "kill -9 <pid>"; sorting makes the check independent of the order the processes
    // are visited.
    EXPECT_EQ(kills, (std::vector<std::string>{"kill -9 5000001", "kill -9 5000002", "kill -9 5000003"}));
}

TEST(Startup, JingleUnlessSilentAndLocale)
{
    struct Case { std::vector<std::string> args; bool jingle; };
    // Only an exact, case-sensitive "silent" as the first argument suppresses the jingle; other
    // spellings or later positions still play it.
    const Case cases[] = {
        {{"/home/pi/Nelvo"}, true},
        {{"/home/pi/Nelvo", "silent"}, false},
        {{"/home/pi/Nelvo", "Silent"}, true},
        {{"/home/pi/Nelvo", "silent2"}, true},
        {{"/home/pi/Nelvo", "x", "silent"}, true},
    };
    for (const auto& c : cases) {
        TempRoot root;
        FakeTools fakes;
        fakes.setOutput("hciconfig", kUp);
        std::vector<char*> argv;
        for (const auto& a : c.args)
            argv.push_back(const_cast<char*>(a.c_str()));
        // LC_ALL is cleared first, so the check at the end shows runStartupChores itself sets it
        // to "C".
        unsetenv("LC_ALL");
        runStartupChores(static_cast<int>(argv.size()), argv.data(), 0);
        // Polls for the aplay call because it need not have happened when runStartupChores
        // returns; when no jingle is expected only 300 ms are waited.
        const bool played = nelvo::test::waitFor([&] { return !fakes.commandsOf("aplay").empty(); },
                                                 c.jingle ? 5000 : 300);
        EXPECT_EQ(played, c.jingle) << c.args.size();
        if (played) {
            EXPECT_EQ(fakes.commandsOf("aplay").front(), "aplay " + root("/opt/nelvo/Distrib/Data/start_up.wav"));
        }
        EXPECT_STREQ(getenv("LC_ALL"), "C");
    }
}

TEST(Startup, WaitsForTheAdapterToAppear)
{
    TempRoot root;
    FakeTools fakes;
    // No adapter for the first three calls, then an adapter that is up.
    const std::string counter = root("/tmp/hci_calls");
    // The fake hciconfig keeps its call count in a file and prints a running adapter only from the
    // fourth call on.
    fakes.setScript("hciconfig", "n=$(cat '" + counter + "' 2>/dev/null || echo 0); n=$((n+1)); echo $n > '" +
                                     counter + "'; [ $n -gt 3 ] && printf 'hci0:\\n\\tUP RUNNING\\n'");
    char arg0[] = "Nelvo";
    char arg1[] = "silent";
    char* argv[] = {arg0, arg1};
    runStartupChores(2, argv, 0);
    EXPECT_EQ(root.readFile("/tmp/hci_calls"), "5\n"); // 4 finds, then the running check
    // The adapter ends up running, so no reboot is issued.
    EXPECT_TRUE(fakes.commandsOf("reboot").empty());
}

TEST(Startup, VersionRecordIsAppended)
{
    TempRoot root;
    // Existing content must be kept: the new records are appended after it.
    root.writeFile("/tmp/nelvo_version.txt", "Refitter Version: 6\nBuild: x - y\n");
    writeVersionToTmp();
    writeVersionToTmp();
    const QString content = QString::fromStdString(root.readFile("/tmp/nelvo_version.txt"));
    // Two identical-format records, one per call, each a version line and a build line of the form
    // "Mmm dd yyyy - hh:mm:ss" with a space-padded day.
    const QRegularExpression record(
        "^Refitter Version: 6\nBuild: x - y\n(Nelvo Version: 1\\.30\nBuild: [A-Z][a-z]{2} [ 0-9]\\d \\d{4} - "
        "\\d\\d:\\d\\d:\\d\\d\n){2}$");
    EXPECT_TRUE(record.match(content).hasMatch()) << content.toStdString();
    // file_exists is true for a directory as well as a file.
    EXPECT_TRUE(file_exists(root("/tmp")));
    EXPECT_FALSE(file_exists(root("/tmp/none")));
}
