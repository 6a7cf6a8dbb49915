/*
 * Exercises the refitter daemon inside a private root, where /dev entries, fdisk output and the
 * mount state are played by files and by fake tools whose command lines are recorded.
 * RefitterTest's SetUp scripts those fakes: a marker file in the state directory is the mount,
 * mountpoint reports whether it exists, mount and umount create and delete it, and fdisk prints a
 * per-device file. Most tests drive Refitter one round at a time through runRound, then check the
 * recorded commands, the update log and the files on the fake key. An update is searched for only
 * after the key has been seen absent, so several tests run one round without a key before plugging
 * it in. The last tests run the loop on a thread, check the systemd unit, and start the built
 * program in a child process.
 */
#include "refitter.h"
#include "shell.h"
#include "testsupport.h"
#include "updatesign.h"
#include "updatetestkit.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace nelvo;
using namespace nelvo::refitter;
using namespace std::chrono_literals;

namespace {

// Four short durations, so rounds, polls and beep intervals finish within the tests' waits.
constexpr Timing kFast{1ms, 5ms, 1ms, 10ms};
// First line of fdisk -l output; parseFdiskSize takes the byte count after the first comma,
// 8589934592.
constexpr const char* kGib8 = "Disk /dev/sda2: 8 GiB, 8589934592 bytes, 16777216 sectors\n";
// Same form for a small partition, 104857600 bytes, so the largest-partition choice has a loser.
constexpr const char* kMib100 = "Disk /dev/sda1: 100 MiB, 104857600 bytes, 204800 sectors\n";

// A private root with /dev, /proc and a mount point, and fakes of the tools
// that keep a little state: what is mounted, what fdisk says per device.
class RefitterTest : public ::testing::Test
{
protected:
    // Paths handed to root(...) resolve inside this private root, and the daemon reads /dev, /proc
    // and /tmp there.
    test::TempRoot root;
    // bash is faked too, so update scripts are recorded as "bash <path>" while still running.
    test::FakeTools fakes{{"bash"}};
    test::TempDir state;
    // The mount point the daemon mounts onto, checks and rebuilds.
    std::string media = root("/home/pi/media");

    void SetUp() override
    {
        fs::create_directories(media);
        fs::create_directories(state.path() + "/fdisk");
        const std::string mark = state.path() + "/mounted";
        // Exits 0 exactly when the marker exists, so the daemon sees whatever mount or umount did
        // last.
        fakes.setScript("mountpoint", "[ -f '" + mark + "' ] && exit 0; exit 1");
        fakes.setScript("mount", "touch '" + mark + "'; exit 0");
        fakes.setScript("umount", "rm -f '" + mark + "'; exit 0");
        // fdisk is called as "fdisk -l <device path>", so $2's basename picks the canned file; an
        // unknown device prints nothing and still exits 0.
        fakes.setScript("fdisk",
                        "f='" + state.path() + "/fdisk/'$(basename \"$2\"); [ -f \"$f\" ] && cat \"$f\"; exit 0");
        // Hands the call to the real bash, so update scripts actually run.
        fakes.setScript("bash", "exec /bin/bash \"$@\"");
        // The reading program stand-in notes each start.
        root.writeFile("/home/pi/Nelvo", "#!/bin/sh\necho \"$@\" >> '" + root("/home/pi/nelvo-starts") + "'\n");
        fs::permissions(root("/home/pi/Nelvo"), fs::perms::owner_all);
        // Installs the test signing pair's public key where the daemon verifies updates, so
        // putUpdate's signed folders pass.
        fs::copy_file(test::signingKeys().publicKey, root("/opt/nelvo/update_key.pem"));
    }

    // Each name becomes an empty regular file under /dev; the default is a bare key with no
    // partitions.
    void plugKey(const std::vector<std::string>& entries = {"sda"})
    {
        for (const auto& e : entries)
            root.writeFile("/dev/" + e, "");
    }
    // Removes every /dev entry, taking the key out.
    void unplugKey()
    {
        for (const auto& e : fs::directory_iterator(root("/dev")))
            fs::remove(e.path());
    }
    void fdiskSays(const std::string& device, const std::string& firstLine)
    {
        // The Units line follows the size line, as in real output, so only the first line carries
        // the size.
        std::ofstream(state.path() + "/fdisk/" + device) << firstLine << "Units: sectors of 1 * 512 = 512 bytes\n";
    }
    bool mounted() const { return fs::exists(state.path() + "/mounted"); }
    std::string mountCommand(const std::string& device) const
    {
        // The expected first mount form, read-write and owned by pi; tests compare recorded lines
        // against it exactly.
        return "mount " + root("/dev/" + device) + " " + media + " -o rw -o uid=pi -o gid=pi";
    }
    // Lines the update scripts of the tests append to.
    std::string updateLogPath() const { return root("/home/pi/update-ran"); }
    // One line per update-script run; with no log file the vector is empty.
    std::vector<std::string> updateRuns() const
    {
        std::ifstream in(updateLogPath());
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        return lines;
    }
    // keys chooses the signing pair; nullptr leaves the folder unsigned.
    void putUpdate(const std::string& folder, const std::string& tag, const test::SigningKeys* keys)
    {
        // The script appends its tag and its own folder, e.g. "update /tmp/<copy>", so tests see
        // which update ran and from where.
        test::makeUpdate(media + "/" + folder, "echo " + tag + " \"$(dirname \"$0\")\" >> '" + updateLogPath() + "'\n",
                         {}, keys);
    }
    void putUpdate(const std::string& folder = kUpdateFolder, const std::string& tag = "update")
    {
        putUpdate(folder, tag, &test::signingKeys());
    }
    // Counts whole-line matches only, so the same tool with other arguments is not counted.
    int count(const std::string& tool, const std::string& line) const
    {
        const auto c = fakes.commandsOf(tool);
        return static_cast<int>(std::count(c.begin(), c.end(), line));
    }
    int nelvoStarts() const
    {
        std::ifstream in(root("/home/pi/nelvo-starts"));
        int n = 0;
        for (std::string l; std::getline(in, l);)
            n += l == "silent";
        return n;
    }
};

TEST(FdiskSize, ReadsTheByteCountAfterTheFirstComma)
{
    // Anything without a plain number after the first comma gives 0: a trailing comma, letters, no
    // comma, an empty line, or a count that overflows 64 bits.
    const std::pair<const char*, std::uint64_t> cases[] = {
        {kGib8, 8589934592ull},
        {"Disk /dev/sdb: 28.91 GiB, 31042043904 bytes, 60628992 sectors", 31042043904ull},
        {"Disk /dev/sda1: 100 MiB,", 0},
        {"Disk /dev/sda1: 100 MiB, x", 0},
        {"Disk /dev/sda1: no comma", 0},
        {"", 0},
        {"a, 99999999999999999999999 bytes", 0},
        {"fdisk: cannot open /dev/sdz: No such file or directory", 0},
    };
    for (const auto& [line, size] : cases)
        EXPECT_EQ(parseFdiskSize(line), size) << line;
}

TEST_F(RefitterTest, PartitionSizeComesFromFdisk)
{
    fdiskSays("sda1", kMib100);
    EXPECT_EQ(ReadPartitionSize("sda1"), 104857600u);
    EXPECT_EQ(fakes.commandsOf("sudo"), std::vector<std::string>{"sudo fdisk -l " + root("/dev/sda1")});
    // No canned file for sda3, so fdisk printed nothing and the size is 0.
    EXPECT_EQ(ReadPartitionSize("sda3"), 0u) << "fdisk printed nothing";
    // A name with a semicolon is refused before any command: fdisk stays at two calls.
    EXPECT_EQ(ReadPartitionSize("sda1;reboot"), 0u);
    EXPECT_EQ(fakes.commandsOf("fdisk").size(), 2u);
}

// Each case starts from an empty /dev and fresh fdisk files, then checks the drive letter and
// chosen partition.
TEST_F(RefitterTest, FindsTheKeyAndItsLargestPartition)
{
    struct Case
    {
        std::vector<std::string> entries;
        std::map<std::string, const char*> sizes;
        char drive;
        int partition;
    };
    // Per case: /dev entries, fdisk first lines per partition, expected drive, expected partition
    // (0 and -1 mean none). E.g. the third case picks sda2, 8 GiB against sda1's 100 MiB.
    const Case cases[] = {
        {{}, {}, 0, -1},
        {{"sda"}, {}, 'a', -1},
        {{"sda", "sda1", "sda2"}, {{"sda1", kMib100}, {"sda2", kGib8}}, 'a', 2},
        {{"sda", "sda1", "sda2"}, {{"sda1", kGib8}, {"sda2", kMib100}}, 'a', 1},
        {{"sda", "sda1"}, {}, 'a', -1}, // fdisk knows no size
        {{"sdb", "sdb5", "sda7"}, {{"sdb5", kMib100}, {"sda7", kGib8}}, 'b', 5},
        {{"sda", "sdaa1", "sdax"}, {{"sdaa1", kGib8}}, 'a', -1}, // not partitions of sda
        {{"mmcblk0", "sdab"}, {}, 0, -1},
    };
    for (const auto& c : cases) {
        unplugKey();
        // Clears the previous case's fdisk answers so sizes do not carry over.
        fs::remove_all(state.path() + "/fdisk");
        fs::create_directories(state.path() + "/fdisk");
        plugKey(c.entries);
        for (const auto& [dev, line] : c.sizes)
            fdiskSays(dev, line);
        const UsbKey key = isUsbKeyInserted();
        EXPECT_EQ(key.drive, c.drive) << c.entries.size();
        EXPECT_EQ(key.partition, c.partition) << c.entries.size();
    }
    unplugKey();
    // A directory named like a disk is not taken as a key.
    fs::create_directories(root("/dev/sdc")); // a folder is no disk
    EXPECT_EQ(isUsbKeyInserted().drive, 0);
}

TEST_F(RefitterTest, DeviceNamesWithShellCharactersNeverReachACommand)
{
    // Marker whose absence shows no injected command ran.
    const std::string pwned = root("/pwned");
    plugKey({"sd;", "sd`", "sd$", "sd'", "sd ", "sda", "sda1;touch${IFS}" + std::string("pwned"), "sda2$(touch x)",
             "sda3`id`", "sda4 5", "sda-1"});
    fdiskSays("sda1", kGib8);
    Refitter daemon(kFast);
    // Only the plain "sda" counts as a drive and no entry is a plain partition name, so partition
    // is -1.
    const UsbKey key = isUsbKeyInserted();
    EXPECT_EQ(key.drive, 'a');
    EXPECT_EQ(key.partition, -1);
    EXPECT_TRUE(fakes.commandsOf("fdisk").empty()) << "no plain partition name";
    // With no usable partition the round mounts the whole disk.
    daemon.runRound();
    EXPECT_EQ(count("mount", mountCommand("sda")), 1);
    // Checks every recorded command line of every tool.
    for (const auto& c : fakes.commands())
        EXPECT_EQ(c.find_first_of(";`$'"), std::string::npos) << c;
    // Drive letters other than plain ones are refused before mounting.
    EXPECT_FALSE(daemon.MountUsbkey(';', 1));
    EXPECT_FALSE(daemon.MountUsbkey('\'', -1));
    EXPECT_FALSE(fs::exists(pwned));
    EXPECT_FALSE(fs::exists("x"));
}

TEST_F(RefitterTest, MountStateAndListing)
{
    EXPECT_FALSE(isMounted());
    // media exists, so listing it yields at least ".".
    EXPECT_TRUE(isMountedDirAccesable()) << "\".\" is listed";
    std::ofstream(state.path() + "/mounted").flush();
    EXPECT_TRUE(isMounted());
    EXPECT_EQ(fakes.commandsOf("mountpoint").back(), "mountpoint -q " + media);
    // Once the mount point is gone it cannot be listed.
    fs::remove_all(media);
    EXPECT_FALSE(isMountedDirAccesable());
}

TEST_F(RefitterTest, MountingTriesOptionsThenBareThenRebuildsTheMountPoint)
{
    Refitter daemon(kFast);
    // The fallback form without owner options.
    const std::string bare = "mount " + root("/dev/sda2") + " " + media;

    // The option form succeeds first, so it is the only mount.
    EXPECT_TRUE(daemon.MountUsbkey('a', 2));
    EXPECT_EQ(fakes.commandsOf("mount"), std::vector<std::string>{mountCommand("sda2")});

    // Only the bare form works (a file system that takes no owner options).
    fs::remove(state.path() + "/mounted");
    fakes.clear();
    const std::string mark = state.path() + "/mounted";
    // Exit 32 whenever the third argument is -o, so only the bare form mounts.
    fakes.setScript("mount", "[ \"$3\" = -o ] && exit 32; touch '" + mark + "'");
    EXPECT_TRUE(daemon.MountUsbkey('a', 2));
    EXPECT_EQ(fakes.commandsOf("mount"), (std::vector<std::string>{mountCommand("sda2"), bare}));

    // Nothing works: three attempts, the mount point rebuilt after each.
    fs::remove(mark);
    fakes.clear();
    // Every mount fails.
    fakes.setScript("mount", "exit 32");
    root.writeFile("/home/pi/media/stray.txt", "written while nothing was mounted");
    EXPECT_FALSE(daemon.MountUsbkey('a', -1));
    // Three attempts of two forms each give 6 calls.
    EXPECT_EQ(fakes.commandsOf("mount").size(), 6u);
    // The mount point is removed after each failed attempt and recreated, taking the stray file
    // with it.
    EXPECT_EQ(count("sudo", "sudo rm -r " + media), 3);
    EXPECT_TRUE(fs::is_directory(media));
    EXPECT_FALSE(fs::exists(media + "/stray.txt"));

    // Something is already mounted and listable: not ours, leave it.
    std::ofstream(mark).flush();
    // Marker present and media listable: the mount is left alone.
    fakes.clear();
    EXPECT_FALSE(daemon.MountUsbkey('a', 1));
    EXPECT_TRUE(fakes.commandsOf("mount").empty());
}

TEST_F(RefitterTest, AMountThatArrivesLateIsKeptAndTheKeyNotWiped)
{
    // mountpoint says "no" for the first 12 questions (the pre-check, after
    // each mount form, ten polls) and "yes" from the rebuild check on.
    const std::string counter = state.path() + "/asked";
    // Counts calls in a file; from the 13th on, mountpoint answers yes.
    fakes.setScript("mountpoint", "n=$(($(cat '" + counter + "' 2>/dev/null || echo 0)+1)); echo $n > '" + counter +
                                      "'; [ $n -ge 13 ] && exit 0; exit 1");
    // Would be lost if the mount point were rebuilt.
    root.writeFile("/home/pi/media/NelvoBooks/Book1/page1.txt", "a saved page");
    Refitter daemon(kFast);
    EXPECT_TRUE(daemon.MountUsbkey('a', 1));
    // The rebuild check finds the mount, so nothing is removed.
    EXPECT_EQ(count("sudo", "sudo rm -r " + media), 0);
    EXPECT_EQ(root.readFile("/home/pi/media/NelvoBooks/Book1/page1.txt"), "a saved page");
}

TEST_F(RefitterTest, KeyPresentAtStartIsMountedButSearchedOnlyAfterReinsertion)
{
    putUpdate();
    plugKey();
    Refitter daemon(kFast);
    // start writes the version record under /tmp.
    daemon.start();
    EXPECT_NE(root.readFile("/tmp/nelvo_version.txt").find("Refitter Version: 6\nBuild: "), std::string::npos);

    // A key present at start is mounted but not searched.
    daemon.runRound();
    EXPECT_EQ(fakes.commandsOf("mount"), std::vector<std::string>{mountCommand("sda")});
    EXPECT_EQ(daemon.deviceChar(), 'a');
    // Second round with the key still in: no sound, no update.
    daemon.runRound();
    EXPECT_TRUE(fakes.commandsOf("aplay").empty());
    EXPECT_TRUE(updateRuns().empty());

    unplugKey();
    // The unplug round unmounts and arms the search.
    daemon.runRound();
    EXPECT_EQ(count("sudo", "sudo umount " + media), 1);
    EXPECT_FALSE(mounted());
    EXPECT_EQ(daemon.deviceChar(), 0);
    EXPECT_TRUE(daemon.lookingForUpdate());

    // Three rounds per insertion, then unplug; the update runs once per insertion, not per round.
    for (int insertion = 1; insertion <= 2; ++insertion) {
        plugKey();
        for (int round = 0; round < 3; ++round)
            daemon.runRound();
        EXPECT_EQ(updateRuns().size(), static_cast<size_t>(insertion)) << "once per insertion";
        unplugKey();
        daemon.runRound();
    }
    // One found sound and one sync per insertion.
    EXPECT_EQ(count("aplay", "aplay " + root("/home/pi/disk_found.wav")), 2);
    EXPECT_EQ(count("sync", "sync"), 2);
}

TEST_F(RefitterTest, ASignedUpdateRunsFromAVerifiedCopyWithBeeping)
{
    putUpdate();
    plugKey({"sda", "sda1"});
    fdiskSays("sda1", kGib8);
    Refitter daemon(kFast);
    // Only mounts: the key has not yet been seen absent.
    daemon.runRound(); // no key was seen absent yet
    unplugKey();
    daemon.runRound();
    plugKey({"sda", "sda1"});
    daemon.runRound();
    // With an 8 GiB partition, sda1 is mounted rather than the whole disk.
    EXPECT_EQ(fakes.commandsOf("mount").back(), mountCommand("sda1"));

    const auto runs = updateRuns();
    ASSERT_EQ(runs.size(), 1u);
    // Skips the 7 characters of "update ", leaving the folder the script ran from.
    const std::string ranFrom = runs[0].substr(7);
    EXPECT_EQ(fs::path(ranFrom).parent_path(), fs::path(root("/tmp")));
    // The staged copy under /tmp is removed after the run.
    EXPECT_FALSE(fs::exists(ranFrom)) << "the copy is removed afterwards";
    ASSERT_EQ(fakes.commandsOf("bash").size(), 1u);
    EXPECT_EQ(fakes.commandsOf("bash")[0], "bash " + ranFrom + "/nelvoupdate.sh");

    EXPECT_TRUE(daemon.isBeeping());
    const std::string beep = "aplay " + root("/opt/nelvo/Distrib/Data/beep-08b.wav");
    EXPECT_TRUE(test::waitFor([&] { return count("aplay", beep) >= 3; }, 5000)) << "beeps go on after the script";
    // Beeping is already on, so no second beeping thread starts.
    daemon.startBeeping(); // already beeping: no second thread
    const int before = count("aplay", beep);
    std::this_thread::sleep_for(50ms);
    // Bounds new beeps in 50 ms to at most 7.
    EXPECT_LE(count("aplay", beep) - before, 7) << "one beep per interval, not two";
    EXPECT_EQ(count("aplay", "aplay error1.wav"), 0);
}

TEST_F(RefitterTest, UnsignedOrTamperedUpdatesAreRefusedWithTheErrorSound)
{
    struct Case
    {
        const char* name;
        std::function<void()> prepare;
    };
    // Each case breaks the signature, alters the folder, or removes the installed key.
    const Case cases[] = {
        {"unsigned", [&] { putUpdate(kUpdateFolder, "update", nullptr); }},
        {"signed by a stranger", [&] { putUpdate(kUpdateFolder, "update", &test::strangerKeys()); }},
        {"script replaced",
         [&] {
             putUpdate();
             test::writeTree(media + "/_NelvoUpdate", {{"nelvoupdate.sh", "echo evil >> '" + updateLogPath() + "'\n"}});
         }},
        {"file slipped in",
         [&] {
             putUpdate();
             test::writeTree(media + "/_NelvoUpdate", {{"Nelvo", "trojan"}});
         }},
        {"no key on the device",
         [&] {
             putUpdate();
             fs::remove(root("/opt/nelvo/update_key.pem"));
         }},
    };
    for (const auto& c : cases) {
        // Resets the folder and the installed key, which earlier cases changed.
        fs::remove_all(media + "/_NelvoUpdate");
        fs::copy_file(test::signingKeys().publicKey, root("/opt/nelvo/update_key.pem"),
                      fs::copy_options::overwrite_existing);
        c.prepare();
        fakes.clear();
        Refitter daemon(kFast);
        // True means the folder was found, even though the update is refused.
        EXPECT_TRUE(daemon.CheckForUpdate(kUpdateFolder)) << c.name;
        EXPECT_TRUE(updateRuns().empty()) << c.name;
        EXPECT_TRUE(fakes.commandsOf("bash").empty()) << c.name;
        // The found sound, then the error sound; no beeping follows.
        EXPECT_EQ(fakes.commandsOf("aplay"),
                  (std::vector<std::string>{"aplay " + root("/home/pi/disk_found.wav"), "aplay error1.wav"}))
            << c.name;
        EXPECT_EQ(fakes.commandsOf("sync").size(), 1u) << c.name;
        EXPECT_FALSE(daemon.isBeeping()) << c.name;
    }
    // After five refusals, no staged copy remains in /tmp.
    EXPECT_EQ(std::distance(fs::directory_iterator(root("/tmp")), fs::directory_iterator()), 0)
        << "no staged copies left";
}

TEST_F(RefitterTest, FolderWithoutScriptOrNoFolder)
{
    Refitter daemon(kFast);
    // No folder: false and no command at all.
    EXPECT_FALSE(daemon.CheckForUpdate(kUpdateFolder));
    EXPECT_TRUE(fakes.commands().empty());

    test::writeTree(media + "/_NelvoUpdate", {{"readme.txt", "nothing to run"}});
    // A folder without a script counts as found but ends with the error sound.
    EXPECT_TRUE(daemon.CheckForUpdate(kUpdateFolder));
    EXPECT_EQ(fakes.commandsOf("aplay"),
              (std::vector<std::string>{"aplay " + root("/home/pi/disk_found.wav"), "aplay error1.wav"}));
    EXPECT_EQ(fakes.commandsOf("sync"), std::vector<std::string>{"sync"});
}

TEST_F(RefitterTest, TheLogMovesToTheKeyAndThePostUpdateIsLookedFor)
{
    putUpdate(kUpdateFolder, "update");
    putUpdate(kPostUpdateFolder, "post");
    root.writeFile("/home/pi/log.txt", "log of the last session\n");
    Refitter daemon(kFast);
    // A round with no key, so the next plug counts as a reinsertion.
    daemon.runRound();
    plugKey();
    daemon.runRound();

    EXPECT_EQ(root.readFile("/home/pi/media/log.txt"), "log of the last session\n");
    EXPECT_FALSE(root.exists("/home/pi/log.txt"));
    const auto runs = updateRuns();
    ASSERT_EQ(runs.size(), 1u);
    // Both folders exist, yet only the post-update runs.
    EXPECT_EQ(runs[0].substr(0, 5), "post ");
    // One sync after the log copy, one after the update.
    EXPECT_EQ(fakes.commandsOf("sync").size(), 2u) << "after the log and after the update";
}

TEST_F(RefitterTest, ALogThatCannotBeCopiedStaysOnTheDevice)
{
    fs::create_directories(media + "/log.txt"); // stands in for a full or read-only key
    root.writeFile("/home/pi/log.txt", "keep me\n");
    Refitter daemon(kFast);
    daemon.runRound();
    plugKey();
    daemon.runRound();
    // The failed copy leaves the log on the device.
    EXPECT_EQ(root.readFile("/home/pi/log.txt"), "keep me\n");
    // After the failed log copy no update is searched for.
    EXPECT_FALSE(daemon.lookingForUpdate());
}

TEST_F(RefitterTest, ALinkOnTheKeyCannotRedirectTheLog)
{
    root.writeFile("/etc/important.conf", "device setting\n");
    // A link at the destination pointing outside the key.
    fs::create_symlink(root("/etc/important.conf"), media + "/log.txt");
    root.writeFile("/home/pi/log.txt", "the log\n");
    Refitter daemon(kFast);
    daemon.runRound();
    plugKey();
    daemon.runRound();
    EXPECT_EQ(root.readFile("/etc/important.conf"), "device setting\n");
    // The link is replaced by a regular file holding the log; its target stays untouched.
    EXPECT_FALSE(fs::is_symlink(media + "/log.txt"));
    EXPECT_EQ(root.readFile("/home/pi/media/log.txt"), "the log\n");
    EXPECT_FALSE(root.exists("/home/pi/log.txt"));
}

TEST_F(RefitterTest, TheReadingProgramIsRestartedOnceTheCountdownHasPassed)
{
    Refitter daemon(kFast);
    daemon.start();
    // kStartCountdown rounds bring the countdown to 0.
    for (int round = 0; round < kStartCountdown; ++round)
        daemon.runRound();
    EXPECT_EQ(daemon.countdown(), 0);
    // Gives any start time to reach the log.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(nelvoStarts(), 0) << "not during the countdown";

    using namespace std::string_literals;
    // A /proc entry whose command line is Nelvo with "silent", NUL separated; the daemon sees the
    // program running.
    root.addProcess(4321, "/home/pi/Nelvo\0silent\0"s);
    daemon.runRound();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(nelvoStarts(), 0) << "it runs";

    // With the process gone, the next round starts the program with "silent".
    fs::remove_all(root("/proc/4321"));
    daemon.runRound();
    EXPECT_TRUE(test::waitFor([&] { return nelvoStarts() == 1; }, 5000));
}

TEST_F(RefitterTest, AVanishedMountDoesNotBlockTheNextKey)
{
    plugKey();
    Refitter daemon(kFast);
    daemon.runRound();
    ASSERT_EQ(daemon.deviceChar(), 'a');
    fs::remove(state.path() + "/mounted"); // unmounted behind the daemon's back
    unplugKey();
    // deviceChar still drops to 0 although the mount vanished earlier.
    daemon.runRound();
    EXPECT_EQ(daemon.deviceChar(), 0);
    plugKey();
    daemon.runRound();
    // A second mount follows for the new key.
    EXPECT_EQ(fakes.commandsOf("mount").size(), 2u);
    EXPECT_TRUE(mounted());
}

TEST_F(RefitterTest, TheLoopRunsRoundsUntilStopped)
{
    putUpdate();
    Refitter daemon(kFast);
    std::atomic<bool> stop{false};
    // run repeats rounds until stop is set.
    std::thread loop([&] { daemon.run(&stop); });
    EXPECT_TRUE(test::waitFor([&] { return nelvoStarts() >= 1; }, 10000)) << "restarted after the countdown";
    plugKey();
    EXPECT_TRUE(test::waitFor([&] { return updateRuns().size() == 1; }, 10000));
    // Setting stop lets run return so the thread can be joined.
    stop = true;
    loop.join();
    EXPECT_NE(root.readFile("/tmp/nelvo_version.txt").find("Refitter Version: 6"), std::string::npos);
    // The key stays in, so no second update.
    EXPECT_EQ(updateRuns().size(), 1u);
}

// The boot service as systemd reads it, pointed at the daemon just built.
TEST(BootUnit, SystemdAcceptsItAndItRestartsWithoutKillingChildren)
{
    // Skipped where systemd-analyze is absent.
    if (nelvo::shell::run("systemd-analyze --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no systemd-analyze";
    test::TempDir dir;
    std::ifstream in(test::sourceDir() + "/updater/refitter.service");
    std::map<std::string, std::string> settings;
    std::string unit;
    for (std::string line; std::getline(in, line);) {
        // key=value lines outside comments are read from the source unit.
        const auto eq = line.find('=');
        if (!line.empty() && line[0] != '#' && eq != std::string::npos)
            settings[line.substr(0, eq)] = line.substr(eq + 1);
        // Points ExecStart at the built binary so verify finds it; settings keep the installed
        // path.
        if (line.rfind("ExecStart=", 0) == 0)
            line = std::string("ExecStart=") + NELVO_REFITTER_BIN;
        unit += line + "\n";
    }
    std::ofstream(dir.path() + "/refitter.service") << unit;
    // verify prints nothing when it accepts the unit.
    EXPECT_EQ(nelvo::shell::output("systemd-analyze verify " + nelvo::shell::quote(dir.path() + "/refitter.service") +
                                   " 2>&1"),
              "");
    EXPECT_EQ(settings["ExecStart"], "/usr/local/bin/Refitter");
    EXPECT_EQ(settings["Restart"], "always");
    // process kills only the main process on stop or restart, so started children survive.
    EXPECT_EQ(settings["KillMode"], "process");
    EXPECT_EQ(settings["User"], "root");
    EXPECT_EQ(settings["WantedBy"], "multi-user.target");
}

// The program itself at the device's pace: the record after the 5 s start,
// the key mounted in the first round 3 s later.
TEST_F(RefitterTest, TheDaemonProgramMountsAKeyInItsFirstRound)
{
    plugKey();
    // The child execs the built daemon, or exits with 127 if exec fails.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl(NELVO_REFITTER_BIN, "Refitter", static_cast<char*>(nullptr));
        _exit(127);
    }
    // Waits up to 15 s each for the version record, then the mount.
    const bool recorded = test::waitFor([&] { return root.exists("/tmp/nelvo_version.txt"); }, 15000);
    const bool mountedNow = test::waitFor([&] { return mounted(); }, 15000);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(recorded);
    EXPECT_TRUE(mountedNow);
    EXPECT_EQ(fakes.commandsOf("mount"), std::vector<std::string>{mountCommand("sda")});
    // Killed by SIGTERM rather than having exited on its own.
    EXPECT_TRUE(WIFSIGNALED(status)) << "still running until stopped";
}

} // namespace
