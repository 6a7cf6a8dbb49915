/*
 * Provides the shared test fixtures: temporary folders deleted on destruction, a private device
 * root published through NELVO_ROOT, and shell-script fakes put first on PATH that log every call.
 * TempRoot and FakeTools each own a TempDir and change a process-wide environment variable in
 * their constructor, then put back the earlier value in their destructor. Each fake reads its
 * output and exit-status files on every run, so setOutput and setExitCode take effect on the next
 * call without rewriting the script. waitFor polls a predicate and pumps Qt events only when it
 * runs on the application's thread.
 */
#include "testsupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace nelvo::test {

TempDir::TempDir()
{
    // mkdtemp replaces the XXXXXX in place, so it needs the writable buffer of a std::string
    // rather than a temporary path.
    std::string tmpl = (fs::temp_directory_path() / "nelvo-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = tmpl;
}

TempDir::~TempDir()
{
    // The error_code overload keeps remove_all from throwing out of a destructor; a folder that
    // cannot be removed is left behind without an error.
    std::error_code ec;
    fs::remove_all(m_path, ec);
}

TempRoot::TempRoot()
{
    // Kept so that the destructor can put back a value set by an outer fixture instead of
    // unsetting it.
    if (const char* old = std::getenv("NELVO_ROOT")) {
        m_hadRoot = true;
        m_oldRoot = old;
    }
    // These folders exist before NELVO_ROOT is set, so code started afterwards finds the usual
    // device folders, empty.
    for (const char* d : {"/home/pi", "/opt/nelvo/Distrib/Data", "/opt/nelvo/ve/languages", "/tmp", "/proc", "/dev"})
        fs::create_directories(root() + d);
    setenv("NELVO_ROOT", root().c_str(), 1);
}

TempRoot::~TempRoot()
{
    if (m_hadRoot)
        setenv("NELVO_ROOT", m_oldRoot.c_str(), 1);
    else
        unsetenv("NELVO_ROOT");
}

void TempRoot::writeFile(const std::string& devicePath, const std::string& content) const
{
    // A device path such as "/home/pi/a.txt" lands at root() + "/home/pi/a.txt", with any missing
    // parent folders created first.
    const fs::path p = root() + devicePath;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

std::string TempRoot::readFile(const std::string& devicePath) const
{
    std::ifstream in(root() + devicePath, std::ios::binary);
    std::stringstream ss;
    // When the file is missing, nothing is copied and the result is an empty string.
    ss << in.rdbuf();
    return ss.str();
}

bool TempRoot::exists(const std::string& devicePath) const
{
    return fs::exists(root() + devicePath);
}

void TempRoot::installData() const
{
    // overwrite_existing lets this run after writeFile has already placed files under /opt.
    fs::copy(sourceDir() + "/data/opt", root() + "/opt",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

void TempRoot::addProcess(int pid, const std::string& cmdline) const
{
    writeFile("/proc/" + std::to_string(pid) + "/cmdline", cmdline);
}

std::vector<std::string> FakeTools::defaultTools()
{
    return {"aplay",  "hciconfig", "kill",      "sync",  "reboot", "sudo",  "bluetoothctl", "pacmd",
            "vcgencmd", "mount",   "umount",    "mountpoint", "fdisk", "shutdown", "poweroff", "service",
            "systemctl", "pactl",  "paplay"};
}

FakeTools::FakeTools(std::vector<std::string> extra)
{
    // m_dir is a member, so it is constructed and its folder exists before this body runs.
    m_bin = m_dir.path() + "/bin";
    m_log = m_dir.path() + "/commands.log";
    fs::create_directories(m_bin);
    fs::create_directories(m_dir.path() + "/out");
    fs::create_directories(m_dir.path() + "/rc");
    // Creates an empty log, so commands() returns no lines before any fake has run.
    std::ofstream(m_log).flush();
    auto tools = defaultTools();
    tools.insert(tools.end(), extra.begin(), extra.end());
    for (const auto& t : tools)
        writeFake(t, t == "sudo" ? "exec \"$@\"" : "");
    // When PATH is unset, the fallback becomes the part of the search path that follows the fake
    // folder.
    m_oldPath = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", (m_bin + ":" + m_oldPath).c_str(), 1);
}

FakeTools::~FakeTools()
{
    setenv("PATH", m_oldPath.c_str(), 1);
}

void FakeTools::writeFake(const std::string& tool, const std::string& afterRecord)
{
    const std::string file = m_bin + "/" + tool;
    std::ofstream out(file);
    // The name and each argument are joined with single spaces on one log line, so "mount -o ro x"
    // is logged exactly like that. The output file is printed when it exists, afterRecord runs
    // next, and the exit status comes from the rc file, or 0 when there is none.
    out << "#!/bin/sh\n"
        << "{ printf '%s' '" << tool << "'; for a in \"$@\"; do printf ' %s' \"$a\"; done; printf '\\n'; } >> '"
        << m_log << "'\n"
        << "[ -f '" << m_dir.path() << "/out/" << tool << "' ] && cat '" << m_dir.path() << "/out/" << tool
        << "'\n"
        << afterRecord << "\n"
        << "exit $(cat '" << m_dir.path() << "/rc/" << tool << "' 2>/dev/null || echo 0)\n";
    out.close();
    // The execute bits are needed for the PATH lookup to run the fake at all.
    fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

void FakeTools::setOutput(const std::string& tool, const std::string& output)
{
    std::ofstream(m_dir.path() + "/out/" + tool, std::ios::binary) << output;
}

void FakeTools::setExitCode(const std::string& tool, int code)
{
    std::ofstream(m_dir.path() + "/rc/" + tool) << code;
}

void FakeTools::setScript(const std::string& tool, const std::string& body)
{
    // The configured output is still printed before the body, and the rc file still sets the
    // status unless the body exits first.
    writeFake(tool, body);
}

std::vector<std::string> FakeTools::commands() const
{
    std::vector<std::string> lines;
    std::ifstream in(m_log);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

std::vector<std::string> FakeTools::commandsOf(const std::string& tool) const
{
    std::vector<std::string> out;
    for (const auto& c : commands()) {
        // Matching the name followed by a space keeps "kill" from also picking up lines of a tool
        // whose name only starts with "kill".
        if (c == tool || c.rfind(tool + " ", 0) == 0)
            out.push_back(c);
    }
    return out;
}

void FakeTools::clear()
{
    std::ofstream(m_log, std::ios::trunc).flush();
}

bool waitFor(const std::function<bool()>& pred, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    // processEvents is only valid on the application's own thread; anywhere else the loop just
    // sleeps.
    const bool haveLoop = QCoreApplication::instance() &&
                          QThread::currentThread() == QCoreApplication::instance()->thread();
    // The predicate is tested before the timeout, so a predicate that is already true returns at
    // once. An always-false predicate turns this into a delay of timeoutMs that keeps pumping
    // events.
    while (!pred()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        if (haveLoop)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::string sourceDir()
{
    const char* s = std::getenv("NELVO_SOURCE_DIR");
    // The environment variable overrides the compile-time default, so tests can run against
    // another checkout.
    return s ? s : NELVO_SOURCE_DIR_DEFAULT;
}

std::string sharedDataDir()
{
    const char* s = std::getenv("NELVO_SHARED_DATA");
    // Without an override, the shared data is taken from the folder next to the source folder.
    return s ? s : sourceDir() + "/../shared/data";
}

} // namespace nelvo::test
