/*
 * Runs the update daemon's rounds. After a start countdown it relaunches the reading program
 * whenever that program is not running, finds the first sdX disk in the device directory and its
 * largest partition, mounts it or drops a stale mount, and checks a newly mounted key once for an
 * update. m_cDeviceChar holds the drive the daemon has mounted, and m_bLookingForUpdate is set
 * whenever no key is present, so each insertion leads to one check. An update script is run only
 * from a verified staged copy, while a beeping thread runs; stopBeeping ends that thread from the
 * destructor.
 */
#include "refitter.h"

#include "paths.h"
#include "proc.h"
#include "shell.h"
#include "updatesign.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace nelvo::refitter {
namespace {

using DirPtr = std::unique_ptr<DIR, int (*)(DIR*)>;

DirPtr openDir(const std::string& dir)
{
    // The deleter runs closedir only for a directory that opened; a failed opendir yields an empty
    // pointer that callers test.
    return DirPtr(opendir(dir.c_str()), closedir);
}

std::string q(std::string_view devicePath)
{
    return shell::quote(path(devicePath));
}

// A disk entry: a block device, or under a test or simulation root a plain
// file standing in for one.
bool isDiskEntry(const std::string& devDir, const dirent* entry)
{
    unsigned char type = entry->d_type;
    // File systems may report DT_UNKNOWN, so lstat decides; lstat does not follow links, so a
    // link, even one to a block device, ends up neither block nor regular and is rejected.
    if (type == DT_UNKNOWN || type == DT_LNK) {
        struct stat st;
        if (lstat((devDir + "/" + entry->d_name).c_str(), &st) != 0)
            return false;
        if (S_ISBLK(st.st_mode))
            type = DT_BLK;
        else if (S_ISREG(st.st_mode))
            type = DT_REG;
    }
    if (type == DT_BLK)
        return true;
    return type == DT_REG && !rootPrefix().empty();
}

// The partition number of "sda12" for drive 'a', or -1.
int partitionNumber(const std::string& name, char drive)
{
    // Examples for drive 'a': "sda12" gives 12, while "sda" and "sdb1" give -1; at most six digits
    // are accepted, so atoi cannot overflow.
    if (name.size() <= 3 || name.compare(0, 2, "sd") != 0 || name[2] != drive)
        return -1;
    const std::string digits = name.substr(3);
    if (digits.size() > 6 || digits.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return std::atoi(digits.c_str());
}

} // namespace

void writeVersionToTmp()
{
    const std::string file = path(paths::kVersionFile);
    if (FILE* f = std::fopen(file.c_str(), "a")) {
        std::fprintf(f, "Refitter Version: %s\nBuild: %s - %s\n", kVersion, __DATE__, __TIME__);
        std::fclose(f);
    }
}

bool NelvoIsNotRunning()
{
    return getProcIdByName("Nelvo").empty();
}

UsbKey isUsbKeyInserted()
{
    UsbKey key;
    const std::string devDir = path(paths::kDev);
    {
        DirPtr dir = openDir(devDir);
        if (!dir)
            return key;
        // The first three-letter sd name in readdir order is taken as the key, so with several
        // disks the pick depends on directory order.
        while (const dirent* entry = readdir(dir.get())) {
            const std::string name = entry->d_name;
            if (name.size() == 3 && name.compare(0, 2, "sd") == 0 && shell::isPlainName(name) &&
                isDiskEntry(devDir, entry)) {
                key.drive = name[2];
                break;
            }
        }
    }
    if (!key.drive)
        return key;

    // A second pass over the directory collects the chosen drive's partitions.
    DirPtr dir = openDir(devDir);
    if (!dir)
        return key;
    std::vector<int> partitions;
    while (const dirent* entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        const int n = partitionNumber(name, key.drive);
        if (n >= 0 && isDiskEntry(devDir, entry))
            partitions.push_back(n);
    }
    std::uint64_t best = 0;
    for (int n : partitions) {
        // 32 bytes hold "sd", the drive letter and up to six digits with room to spare.
        char device[32];
        std::snprintf(device, sizeof device, "sd%c%d", key.drive, n);
        const std::uint64_t size = ReadPartitionSize(device);
        // Strictly greater keeps the first of equally sized partitions; when none reports a size
        // above zero, key.partition keeps its initial value.
        if (size > best) {
            best = size;
            key.partition = n;
        }
    }
    return key;
}

std::uint64_t parseFdiskSize(const std::string& line)
{
    const auto comma = line.find(',');
    // At least two characters must follow the comma so start stays inside the string; "Disk
    // /dev/sda1: 7.5 GiB, 8053063680 bytes, 15728640 sectors" gives 8053063680. A missing comma, a
    // non-digit there or an out-of-range number gives 0.
    if (comma == std::string::npos || line.size() - comma < 3)
        return 0;
    const char* start = line.c_str() + comma + 2;
    if (*start < '0' || *start > '9')
        return 0;
    errno = 0;
    const unsigned long long size = std::strtoull(start, nullptr, 10);
    return errno == ERANGE ? 0 : size;
}

std::uint64_t ReadPartitionSize(const std::string& device)
{
    // Only plain names reach the sudo command line; any other name counts as size 0.
    if (!shell::isPlainName(device))
        return 0;
    shell::Pipe pipe("sudo fdisk -l " + q("/dev/" + device));
    std::string line;
    if (!pipe.readLine(line, 1001)) {
        std::printf("ReadPartitionSize failed\n");
        return 0;
    }
    pipe.readAll(); // let fdisk finish instead of breaking its pipe
    return parseFdiskSize(line);
}

bool isMounted()
{
    const std::string mp = q(kMountPoint);
    shell::Pipe pipe("if mountpoint -q " + mp + " ; then echo Yes; else echo No; fi");
    std::string line;
    if (!pipe.readLine(line)) {
        std::printf("Check for mount error\n");
        return false;
    }
    // The shell prints Yes or No, so only the first letter is tested.
    return line[0] == 'Y';
}

bool isMountedDirAccesable()
{
    DirPtr dir = openDir(path(kMountPoint));
    if (!dir)
        return false;
    while (const dirent* entry = readdir(dir.get())) {
        if (std::strchr(entry->d_name, '.'))
            return true;
    }
    return false;
}

Refitter::Refitter(Timing timing) : m_timing(timing) {}

Refitter::~Refitter()
{
    stopBeeping();
}

void Refitter::sleepFor(milliseconds d, const std::atomic<bool>* stop) const
{
    // Sliced so that a test's stop request ends the loop promptly.
    const auto until = std::chrono::steady_clock::now() + d;
    // Sleeps in slices of at most 20 ms; with a null stop flag it sleeps the whole duration.
    while (!(stop && *stop)) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until)
            return;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, milliseconds(20)));
    }
}

void Refitter::start()
{
    begin(nullptr);
}

void Refitter::begin(const std::atomic<bool>* stop)
{
    // Each start resets the countdown and forgets any mounted drive before the first round.
    m_nCountdown = kStartCountdown;
    sleepFor(m_timing.start, stop);
    m_cDeviceChar = 0;
    writeVersionToTmp();
}

void Refitter::run(const std::atomic<bool>* stop)
{
    begin(stop);
    while (!(stop && *stop)) {
        sleepFor(m_timing.round, stop);
        // Checked again after the sleep, so a stop request during the sleep skips the round.
        if (stop && *stop)
            break;
        runRound();
    }
}

void Refitter::runRound()
{
    // The reading program is relaunched only after kStartCountdown rounds have passed, and then in
    // any round where no process named Nelvo is found.
    if (m_nCountdown > 0)
        --m_nCountdown;
    else if (NelvoIsNotRunning())
        shell::runBackground(q(kReadingProgram) + " silent &");

    const UsbKey key = isUsbKeyInserted();
    // A mount is dropped when the key is gone or isMountedDirAccesable reports it unreadable, and
    // the drive is forgotten so that a key is mounted afresh.
    if (isMounted() && (key.drive == 0 || !isMountedDirAccesable())) {
        std::printf("Unmounting\n");
        shell::run("sudo umount " + q(kMountPoint));
        m_cDeviceChar = 0;
    }
    if (key.drive) {
        // Mounting is tried only while no drive is recorded, so a failed mount is tried again in
        // the next round.
        if (m_cDeviceChar == 0 && MountUsbkey(key.drive, key.partition))
            m_cDeviceChar = key.drive;
    } else {
        m_bLookingForUpdate = true;
        // Nothing of ours can be mounted without a key; otherwise a mount that
        // vanished on its own would keep the next key from ever being mounted.
        m_cDeviceChar = 0;
    }

    // When a local log exists, it is moved to the key first and the post-update folder is checked;
    // otherwise the update folder is checked.
    if (m_cDeviceChar && m_bLookingForUpdate) {
        m_bLookingForUpdate = false;
        if (fs::exists(path(kLogFile))) {
            moveLogToKey();
            CheckForUpdate(kPostUpdateFolder);
        } else {
            CheckForUpdate(kUpdateFolder);
        }
    }
    std::fflush(stdout);
}

namespace {

// Copies onto the key without following a link planted there: the daemon is
// root, and a link named log.txt must not make it overwrite a device file.
bool copyLogTo(const std::string& from, const std::string& to, std::string& error)
{
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(to, ec)))
        fs::remove(to, ec);
    std::FILE* in = std::fopen(from.c_str(), "rb");
    if (!in) {
        error = std::strerror(errno);
        return false;
    }
    // O_NOFOLLOW makes the open fail if a link reappears at the target after the removal above.
    const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = std::strerror(errno);
        std::fclose(in);
        return false;
    }
    char buf[1 << 14];
    size_t n;
    bool ok = true;
    // A short write counts as a failure and stops the copy; read errors are checked after the
    // loop.
    while (ok && (n = std::fread(buf, 1, sizeof buf, in)) > 0)
        ok = ::write(fd, buf, n) == static_cast<ssize_t>(n);
    ok = ok && !std::ferror(in);
    if (!ok)
        error = "write failed";
    std::fclose(in);
    // A close error is reported only when the copy had succeeded, so an earlier error message is
    // kept.
    if (::close(fd) != 0 && ok) {
        error = std::strerror(errno);
        ok = false;
    }
    return ok;
}

} // namespace

void Refitter::moveLogToKey()
{
    const std::string from = path(kLogFile);
    std::string error;
    const bool copied = copyLogTo(from, path(kMountPoint) + "/log.txt", error);
    // The log is only deleted once its copy is safely on the key.
    shell::run("sync");
    if (!copied) {
        std::fprintf(stderr, "Refitter: log not moved to the key: %s\n", error.c_str());
        return;
    }
    std::error_code ec;
    fs::remove(from, ec);
}

bool Refitter::MountUsbkey(char drive, int partition)
{
    const std::string driveName(1, drive);
    if (!shell::isPlainName(driveName))
        return false;
    std::string device = "/dev/sd" + driveName;
    if (partition >= 0)
        device += std::to_string(partition);
    const std::string command = "sudo mount " + q(device) + " " + q(kMountPoint);

    // Up to three attempts: each runs mount with rw and pi ownership options, falls back to a
    // plain mount, then polls up to ten times, m_timing.poll apart.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (isMounted() && isMountedDirAccesable()) {
            // Before the first attempt it is someone else's mount; later it is
            // ours, arrived after the polls gave up.
            if (attempt == 0)
                return false;
            std::printf("Mounted\n");
            return true;
        }
        shell::run(command + "  -o rw -o uid=pi -o gid=pi");
        if (!isMounted()) {
            std::printf("Trying to mount without arguments\n");
            shell::run(command);
        }
        for (int poll = 0; poll < 10; ++poll) {
            if (isMounted()) {
                std::printf("Mounted\n");
                return true;
            }
            sleepFor(m_timing.poll);
        }
        // Rebuild a mount point that may be broken, but never remove anything
        // through a mount that arrived late: that would wipe the key.
        if (!isMounted()) {
            shell::run("sudo rm -r " + q(kMountPoint));
            sleepFor(m_timing.poll);
            shell::run("mkdir " + q(kMountPoint));
            sleepFor(m_timing.poll);
        }
    }
    return false;
}

bool Refitter::CheckForUpdate(const std::string& folder)
{
    const std::string dir = path(kMountPoint) + "/" + folder;
    std::error_code ec;
    // Returns false only when the folder is absent; a refused or missing script still returns true
    // after the error sound.
    if (!fs::exists(dir, ec))
        return false;
    std::printf("%s exist\n", dir.c_str());
    std::fflush(stdout);
    shell::run("aplay " + q(kDiskFoundSound));

    const std::string script = dir + "/" + update::kScriptName;
    if (fs::exists(script, ec)) {
        std::string staged, why;
        // The script runs from a copy staged under /tmp after verification against the update key,
        // not from the key itself, and the copy is removed afterwards.
        if (update::stageVerifiedFolder(dir, path(kUpdateKey), path("/tmp"), staged, why)) {
            startBeeping();
            const std::string command = "bash " + shell::quote(staged + "/" + update::kScriptName);
            std::printf("%s\n", command.c_str());
            std::fflush(stdout);
            shell::run(command);
            update::removeStaged(staged);
        } else {
            std::fprintf(stderr, "Refitter: update in %s refused: %s\n", dir.c_str(), why.c_str());
            shell::run("aplay " + std::string(kErrorSound));
        }
    } else {
        shell::run("aplay " + std::string(kErrorSound));
    }
    shell::run("sync");
    return true;
}

void Refitter::startBeeping()
{
    // A running beep thread is left alone; a finished one is joined first, because assigning to a
    // joinable std::thread terminates the program.
    if (m_beepThread.joinable() && m_bBeepAlive)
        return;
    if (m_beepThread.joinable())
        m_beepThread.join();
    m_bStopBeep = false;
    m_bBeepAlive = true;
    const std::string command = "aplay " + q(kBeepSound);
    m_beepThread = std::thread([this, command] {
        // Beeps until the daemon ends: an update usually finishes with a reboot.
        while (!m_bStopBeep) {
            shell::run(command);
            std::unique_lock<std::mutex> lock(m_beepMutex);
            // Waits m_timing.beep between beeps and wakes early once m_bStopBeep is set.
            m_beepWake.wait_for(lock, m_timing.beep, [this] { return m_bStopBeep.load(); });
        }
        m_bBeepAlive = false;
    });
}

void Refitter::stopBeeping()
{
    {
        // The flag is set under the mutex so the beep thread cannot miss the notify between
        // checking its predicate and starting to wait.
        std::lock_guard<std::mutex> lock(m_beepMutex);
        m_bStopBeep = true;
    }
    m_beepWake.notify_all();
    if (m_beepThread.joinable())
        m_beepThread.join();
}

} // namespace nelvo::refitter
