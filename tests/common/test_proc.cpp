/*
 * Checks that GetProgName keeps what follows the last slash. Checks that getProcIdByName scans the
 * process folders under the test root and matches the name only against the last path part of each
 * process's first argument.
 */
#include "proc.h"
#include "testsupport.h"

#include <filesystem>
#include <gtest/gtest.h>

using namespace nelvo;

TEST(Proc, GetProgName)
{
    EXPECT_EQ(GetProgName("/home/pi/Nelvo"), "Nelvo");
    EXPECT_EQ(GetProgName("Nelvo"), "Nelvo");
    EXPECT_EQ(GetProgName("/home/pi/"), "");
    EXPECT_EQ(GetProgName(""), "");
}

TEST(Proc, MatchesProgramNameOfFirstArgumentOnly)
{
    test::TempRoot root;
    using namespace std::string_literals;
    // Each entry writes a cmdline whose arguments are separated by NULs; the s suffix keeps the
    // embedded NULs in the string.
    root.addProcess(10, "/home/pi/Nelvo\0silent\0"s);
    root.addProcess(11, "Nelvo\0"s);
    root.addProcess(12, "/usr/bin/other\0Nelvo\0"s);
    root.addProcess(13, "/opt/x/Nelvo"s);          // no NUL at all
    root.addProcess(14, ""s);                      // kernel thread
    root.addProcess(15, "\0\0"s);                  // empty first argument
    root.addProcess(16, "/home/pi/Nelvo2\0"s);
    root.addProcess(17, "/home/pi/nelvo\0"s);
    root.addProcess(18, "/x/Nelvo\nmore\0"s);      // line cut at the newline
    root.writeFile("/proc/self/cmdline", "Nelvo"s);  // not a number
    root.writeFile("/proc/0/cmdline", "Nelvo"s);     // below 1
    std::filesystem::create_directories(root("/proc/19")); // vanished: no cmdline

    // The result is sorted because directory order is not fixed. 12 fails since the name is its
    // second argument, 14 has no argument at all, 16 and 17 differ in spelling or case, and self,
    // 0 and 19 are skipped.
    auto pids = getProcIdByName("Nelvo");
    std::sort(pids.begin(), pids.end());
    EXPECT_EQ(pids, (std::vector<int>{10, 11, 13, 18}));
    EXPECT_EQ(getProcIdByName(""), std::vector<int>{15});
}

TEST(Proc, MissingProcGivesEmptyList)
{
    test::TempRoot root;
    std::filesystem::remove_all(root("/proc"));
    EXPECT_TRUE(getProcIdByName("Nelvo").empty());
}
