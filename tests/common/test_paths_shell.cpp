/*
 * Checks that path() puts the NELVO_ROOT directory in front of the paths it is given. It also
 * checks the shell helpers against the FakeTools recorder: commands are recorded, exit codes come
 * back, pipes are read line by line, background jobs start without waiting, and quoting keeps the
 * shell from expanding anything.
 */
#include "paths.h"
#include "shell.h"
#include "testsupport.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>

using namespace nelvo;

TEST(Paths, RootPrefixesEveryAbsolutePath)
{
    struct Case { const char* root; const char* in; const char* out; };
    // An unset, empty or "/" root leaves the path unchanged. Trailing slashes on the root
    // collapse, so "/tmp/r///" and "/dev/video0" join to "/tmp/r/dev/video0". A relative path is
    // joined to the root with one slash.
    const Case cases[] = {
        {nullptr, "/home/pi/voices.xml", "/home/pi/voices.xml"},
        {"", "/dev/i2c-1", "/dev/i2c-1"},
        {"/", "/proc", "/proc"},
        {"/tmp/r", "/proc", "/tmp/r/proc"},
        {"/tmp/r///", "/dev/video0", "/tmp/r/dev/video0"},
        {"/tmp/r", "relative", "/tmp/r/relative"},
    };
    // The variable is saved before the loop and put back after it, so later tests in the same
    // process see the environment they started with.
    const char* old = std::getenv("NELVO_ROOT");
    const std::string saved = old ? old : "";
    for (const auto& c : cases) {
        if (c.root)
            setenv("NELVO_ROOT", c.root, 1);
        else
            unsetenv("NELVO_ROOT");
        EXPECT_EQ(path(c.in), c.out) << (c.root ? c.root : "(unset)") << " " << c.in;
    }
    if (old)
        setenv("NELVO_ROOT", saved.c_str(), 1);
    else
        unsetenv("NELVO_ROOT");
}

TEST(Shell, SimpleCommandsReachFakesEvenForShellBuiltins)
{
    test::FakeTools fakes;
    EXPECT_EQ(shell::run("kill -9 4242"), 0);
    EXPECT_EQ(shell::run("sync"), 0);
    EXPECT_EQ(fakes.commands(), (std::vector<std::string>{"kill -9 4242", "sync"}));
}

TEST(Shell, ExitCodesAndPipes)
{
    test::FakeTools fakes;
    fakes.setExitCode("mount", 32);
    EXPECT_EQ(shell::run("mount /dev/sda1 /x"), 32);
    // A program that cannot be found gives -1 instead of a shell exit status.
    EXPECT_EQ(shell::run("definitely-not-a-program-xyz"), -1);
    EXPECT_EQ(shell::run("exit 3; true"), 3); // needs the shell

    fakes.setOutput("hciconfig", "hci0:\tType: Primary\n\tUP RUNNING\n");
    shell::Pipe pipe("hciconfig");
    ASSERT_TRUE(pipe.isOpen());
    std::string line;
    std::vector<std::string> lines;
    // The loop ends when readLine returns false, and each call fills line with no more than the
    // given size allows.
    while (pipe.readLine(line, 8))
        lines.push_back(line);
    EXPECT_EQ(lines.front(), "hci0:\tT"); // buffer of 8 bytes holds 7
    EXPECT_EQ(pipe.close(), 0);
    // output returns everything written to stdout, trailing newline included, and runs a pipeline
    // through the shell.
    EXPECT_EQ(shell::output("echo 'a b' | tr a-z A-Z"), "A B\n");
}

TEST(Shell, BackgroundCommandsDoNotBlock)
{
    test::TempDir dir;
    const std::string marker = dir.path() + "/done";
    // The 0.2 s sleep and the trailing & mean the marker cannot exist when runBackground returns;
    // waitFor then allows up to 5000 ms for it to appear.
    ASSERT_TRUE(shell::runBackground("sleep 0.2; touch " + marker + " &"));
    EXPECT_FALSE(std::ifstream(marker).good());
    EXPECT_TRUE(test::waitFor([&] { return std::ifstream(marker).good(); }, 5000));
}

TEST(Shell, QuotingAndPlainNames)
{
    // printf prints the quoted argument back unchanged, so the quote, the semicolon and $(id)
    // reach it as plain text and are not run.
    EXPECT_EQ(shell::output("printf %s " + shell::quote("a'b; rm -rf x $(id)")), "a'b; rm -rf x $(id)");
    for (const char* good : {"sda", "sdb1", "ttyUSB0"})
        EXPECT_TRUE(shell::isPlainName(good)) << good;
    // Empty names, separators, spaces, path parts, substitutions and non-ASCII bytes are all
    // refused.
    for (const char* bad : {"", "sda;reboot", "sd a", "../sda", "sda$(x)", "sd\xc3\xa9"})
        EXPECT_FALSE(shell::isPlainName(bad)) << bad;
}
