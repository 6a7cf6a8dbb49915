#pragma once
// The update daemon's work: keeps the reading program running, mounts a USB
// key at "/home/pi/media" and runs a signed update found on a newly inserted
// key. main() only loops; every step is callable on its own.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace nelvo::refitter {

using std::chrono::milliseconds;

inline constexpr const char* kVersion = "6";
inline constexpr std::string_view kMountPoint = "/home/pi/media";
inline constexpr std::string_view kReadingProgram = "/home/pi/Nelvo";
inline constexpr std::string_view kLogFile = "/home/pi/log.txt";
inline constexpr std::string_view kDiskFoundSound = "/home/pi/disk_found.wav";
inline constexpr std::string_view kBeepSound = "/opt/nelvo/Distrib/Data/beep-08b.wav";
// Found through the working directory, which the service sets.
inline constexpr std::string_view kErrorSound = "error1.wav";
// The public half of the key that signs updates; installed by the device setup.
inline constexpr std::string_view kUpdateKey = "/opt/nelvo/update_key.pem";
inline constexpr const char* kUpdateFolder = "_NelvoUpdate";
inline constexpr const char* kPostUpdateFolder = "_NelvoPostUpdate";
inline constexpr int kStartCountdown = 10;

// The device's pace; tests pass shorter ones.
struct Timing
{
    milliseconds start{5000};
    milliseconds round{3000};
    milliseconds poll{100};
    milliseconds beep{1000};
};

struct UsbKey
{
    char drive = 0;     // the "a" of "sda"; 0 when no key
    int partition = -1; // partition to mount; -1 for the whole disk
};

// Appends "Refitter Version: ..." to the (prefixed) "/tmp/nelvo_version.txt".
void writeVersionToTmp();
bool NelvoIsNotRunning();
// The first USB disk in /dev and its largest partition. Names that are not
// plain letters and digits are ignored, so they never reach a command.
UsbKey isUsbKeyInserted();
// Bytes of a partition ("sda1") from fdisk's first line; 0 when unknown.
std::uint64_t ReadPartitionSize(const std::string& device);
// The size fdisk's first line gives ("Disk /dev/sda1: 1 GiB, 1073741824 bytes, ...").
std::uint64_t parseFdiskSize(const std::string& line);
bool isMounted();
bool isMountedDirAccesable();

class Refitter
{
public:
    explicit Refitter(Timing timing = {});
    ~Refitter(); // stops the beep thread
    Refitter(const Refitter&) = delete;
    Refitter& operator=(const Refitter&) = delete;

    // Waits the start delay and writes the version record.
    void start();
    // One round of the loop, without its closing sleep.
    void runRound();
    // start(), then a round every Timing::round until *stop (forever without one).
    void run(const std::atomic<bool>* stop = nullptr);

    bool MountUsbkey(char drive, int partition);
    // Plays the found sound and runs the folder's update if it is signed;
    // false when the folder is not on the key.
    bool CheckForUpdate(const std::string& folder);
    void startBeeping();

    char deviceChar() const { return m_cDeviceChar; }
    bool lookingForUpdate() const { return m_bLookingForUpdate; }
    int countdown() const { return m_nCountdown; }
    bool isBeeping() const { return m_bBeepAlive; }

private:
    void begin(const std::atomic<bool>* stop);
    void sleepFor(milliseconds d, const std::atomic<bool>* stop = nullptr) const;
    void moveLogToKey();
    void stopBeeping();

    Timing m_timing;
    int m_nCountdown = kStartCountdown;
    char m_cDeviceChar = 0;
    bool m_bLookingForUpdate = false;

    std::thread m_beepThread;
    std::atomic<bool> m_bBeepAlive{false};
    std::atomic<bool> m_bStopBeep{false};
    std::mutex m_beepMutex;
    std::condition_variable m_beepWake;
};

} // namespace nelvo::refitter
