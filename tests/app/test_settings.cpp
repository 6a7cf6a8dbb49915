/*
 * Checks the settings reader and writer and the atomic file writer against a temporary root with
 * faked system tools. A written settings file must read back the same values, leave out unset
 * fields, and run one sync. A damaged file is deleted, followed by one sync, and yields empty
 * settings. A well-formed file with bad values keeps only the fields it can parse. The atomic
 * writer either replaces the target whole or leaves the folder as it was.
 */
#include "atomicfile.h"
#include "settingsfile.h"
#include "testsupport.h"

#include <algorithm>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

using nelvo::test::FakeTools;
using nelvo::test::TempRoot;

TEST(SettingsFile, RoundTripAndDefaults)
{
    TempRoot root;
    FakeTools fakes;
    // With no settings file every optional field must be empty; in the boolean test each optional
    // counts as true only when it holds a value.
    NelvoSettings none = readSettingsFile();
    EXPECT_FALSE(none.nCurrentLangaugeSettingIndx || none.bUseCameraFlash || none.fExposureStep || none.nSpeechRate ||
                 none.bKeyLock);

    NelvoSettings s;
    s.nCurrentLangaugeSettingIndx = 2;
    s.bUseCameraFlash = true;
    s.fExposureStep = 1.5f;
    // The writer leaves a rate of -1 out of the file entirely, which the search for nSpeechRate
    // below relies on.
    s.nSpeechRate = -1;
    s.bKeyLock = false;
    ASSERT_TRUE(writeSettingsFile(s));
    // Each successful write runs sync exactly once, counted through the fake tools.
    EXPECT_EQ(fakes.commandsOf("sync").size(), 1u);
    const std::string text = root.readFile("/home/pi/NelvoSettings.xml");
    EXPECT_EQ(text.find("nSpeechRate"), std::string::npos) << text;
    // Fields are written in a fixed order: language index before flash, exposure before key lock.
    EXPECT_LT(text.find("nCurrentLangaugeSettingIndx"), text.find("bUseCameraFlash"));
    EXPECT_LT(text.find("fExposureStep"), text.find("bKeyLock"));

    s.nSpeechRate = 230;
    s.bKeyLock = true;
    ASSERT_TRUE(writeSettingsFile(s));
    const NelvoSettings back = readSettingsFile();
    EXPECT_EQ(back.nCurrentLangaugeSettingIndx, 2);
    EXPECT_EQ(back.bUseCameraFlash, true);
    // value_or(0) turns a missing exposure into a plain float, so a lost value fails the
    // comparison.
    EXPECT_FLOAT_EQ(back.fExposureStep.value_or(0), 1.5f);
    EXPECT_EQ(back.nSpeechRate, 230);
    EXPECT_EQ(back.bKeyLock, true);
}

TEST(SettingsFile, DamagedAndOddFiles)
{
    // removed says whether the reader must delete the file; only the index, key lock and rate of
    // expect are compared.
    struct Case { const char* body; bool removed; NelvoSettings expect; };
    auto make = [](std::optional<int> idx, std::optional<bool> lock, std::optional<int> rate) {
        NelvoSettings s;
        s.nCurrentLangaugeSettingIndx = idx;
        s.bKeyLock = lock;
        s.nSpeechRate = rate;
        return s;
    };
    // Unparsable, truncated and empty bodies are deleted. Parsable files stay, and a value of the
    // wrong type or outside int range leaves just that field unset. For example, bKeyLock 5 reads
    // as true and 0 as false, "two" and 1.0e30 leave their fields unset, and -7 is kept unchanged.
    const Case cases[] = {
        {"this is not xml", true, {}},
        {"<?xml version=\"1.0\"?>\n<opencv_storage>\n<nSpeechRate>12", true, {}},
        {"", true, {}},
        {"<?xml version=\"1.0\"?>\n<opencv_storage><bKeyLock>5</bKeyLock></opencv_storage>", false, make({}, true, {})},
        {"<?xml version=\"1.0\"?>\n<opencv_storage><nCurrentLangaugeSettingIndx>\"two\"</nCurrentLangaugeSettingIndx>"
         "<nSpeechRate>1.0e30</nSpeechRate><bKeyLock>0</bKeyLock></opencv_storage>", false, make({}, false, {})},
        {"<?xml version=\"1.0\"?>\n<opencv_storage><nCurrentLangaugeSettingIndx>-7</nCurrentLangaugeSettingIndx></opencv_storage>", false,
         make(-7, {}, {})},
    };
    for (const auto& c : cases) {
        // A fresh root and fresh fakes per case, so the file and the sync count start over each
        // time.
        TempRoot root;
        FakeTools fakes;
        root.writeFile("/home/pi/NelvoSettings.xml", c.body);
        const NelvoSettings s = readSettingsFile();
        EXPECT_EQ(!root.exists("/home/pi/NelvoSettings.xml"), c.removed) << c.body;
        EXPECT_EQ(s.nCurrentLangaugeSettingIndx, c.expect.nCurrentLangaugeSettingIndx) << c.body;
        EXPECT_EQ(s.bKeyLock, c.expect.bKeyLock) << c.body;
        EXPECT_EQ(s.nSpeechRate, c.expect.nSpeechRate) << c.body;
        // Deleting a damaged file is followed by one sync; reading a file that is kept runs none.
        EXPECT_EQ(fakes.commandsOf("sync").size(), c.removed ? 1u : 0u);
    }
}

TEST(AtomicFile, ReplacesWholeOrNotAtAll)
{
    TempRoot root;
    const std::string target = root("/home/pi/voices.xml");
    root.writeFile("/home/pi/voices.xml", "old");
    ASSERT_TRUE(writeFileAtomically(target, "new content"));
    EXPECT_EQ(root.readFile("/home/pi/voices.xml"), "new content");

    // Cannot be replaced (a folder stands in the way): the old state stays, no debris.
    ASSERT_EQ(::mkdir(root("/home/pi/blocked").c_str(), 0755), 0);
    // A folder standing at the target path and a missing parent folder both make the write fail
    // without touching other files.
    EXPECT_FALSE(writeFileAtomically(root("/home/pi/blocked"), "x"));
    EXPECT_FALSE(writeFileAtomically(root("/home/pi/missing/folder.xml"), "x"));
    EXPECT_EQ(root.readFile("/home/pi/voices.xml"), "new content");

    // Lists the folder, skipping dot entries, to prove the failed writes left no temporary file
    // behind.
    std::vector<std::string> names;
    DIR* d = ::opendir(root("/home/pi").c_str());
    ASSERT_NE(d, nullptr);
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    ::closedir(d);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"blocked", "voices.xml"}));
}
