/*
 * Runs the reading program's start-up chores through shell commands and the file system. hciconfig
 * output is scanned to wait for a Bluetooth adapter and to check that it is up. A marker file
 * limits reboots for a down adapter to one per fault. A start sound plays unless the first
 * argument is "silent", other processes with this program's name are killed, and LC_ALL is set to
 * C. runStartupChores sets the order in which these run.
 */
#include "startup.h"

#include "paths.h"
#include "proc.h"
#include "shell.h"

#include <QDebug>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Scans the output of hciconfig for `needle`; -1 when hciconfig cannot run.
int hciconfigHas(const char* needle, size_t bufferSize)
{
    nelvo::shell::Pipe pipe("hciconfig");
    if (!pipe.isOpen()) {
        qDebug() << "Failed to run command\n";
        return -1;
    }
    std::string line;
    while (pipe.readLine(line, bufferSize)) {
        if (line.find(needle) != std::string::npos)
            return 1;
    }
    return 0;
}

} // namespace

int FindBtAdaptor()
{
    // A -1 (hciconfig could not run) counts as no adapter, so the caller keeps polling.
    return hciconfigHas("hci", 1035) == 1 ? 1 : 0;
}

int IsBtRunning()
{
    // An unreadable hciconfig counts as running: never reboot on a guess.
    return hciconfigHas("UP RUNNING", 256) == 0 ? 0 : 1;
}

bool file_exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

void RebootOnBtError()
{
    const std::string marker = nelvo::path(nelvo::paths::kBtErrorMarker);
    const bool running = IsBtRunning() == 1;
    const bool marked = file_exists(marker);
    // While Bluetooth is up, a leftover marker is removed so that a later fault can reboot once
    // again.
    if (running) {
        if (marked)
            std::remove(marker.c_str());
        return;
    }
    if (marked)
        return; // already rebooted once for this fault
    // The marker is created and then flushed to disk by sync before the reboot, so it survives the
    // restart and prevents a second reboot for the same fault.
    std::ofstream(marker).flush();
    nelvo::shell::run("sync");
    nelvo::shell::run("reboot");
}

void KillProgramsByName(const std::string& name)
{
    const int self = getpid();
    for (int pid : nelvo::getProcIdByName(name)) {
        // Skipping its own pid keeps the new instance alive while older ones with the same name
        // are killed.
        if (pid != self)
            nelvo::shell::run("kill -9 " + std::to_string(pid));
    }
}

bool isSilentStart(int argc, char** argv)
{
    return argc > 1 && argv[1] && std::strcmp(argv[1], "silent") == 0;
}

void runStartupChores(int argc, char** argv, unsigned sleepMicroseconds)
{
    if (FindBtAdaptor() == 0) {
        int found;
        // The loop has no limit and waits until the adapter appears; the pause follows every poll,
        // including the one that finds it.
        do {
            found = FindBtAdaptor();
            usleep(sleepMicroseconds);
        } while (found != 1);
    }
    RebootOnBtError();
    if (!isSilentStart(argc, argv))
        nelvo::shell::runBackground("aplay " + nelvo::path("/opt/nelvo/Distrib/Data/start_up.wav") + " &");
    if (argc > 0 && argv[0])
        KillProgramsByName(nelvo::GetProgName(argv[0]));
    setenv("LC_ALL", "C", 1);
}
