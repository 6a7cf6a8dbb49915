#pragma once
// Shared test fixtures: a private root for every absolute device path, and
// recording fakes of the shell tools the device runs.
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace nelvo::test {

// Creates a fresh folder; removed with everything in it on destruction.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// Sets NELVO_ROOT to a new temporary folder for its lifetime, with the
// device's usual folders (home, data, /tmp, /proc, /dev) created empty.
class TempRoot
{
public:
    TempRoot();
    ~TempRoot();
    const std::string& root() const { return m_dir.path(); }
    // The prefixed form of a device path.
    std::string operator()(const std::string& devicePath) const { return root() + devicePath; }
    void writeFile(const std::string& devicePath, const std::string& content) const;
    std::string readFile(const std::string& devicePath) const;
    bool exists(const std::string& devicePath) const;
    // Copies the installed data (the checkout's data/opt) into the root.
    void installData() const;
    // A fake process entry under the prefixed /proc.
    void addProcess(int pid, const std::string& cmdline) const;

private:
    TempDir m_dir;
    std::string m_oldRoot;
    bool m_hadRoot = false;
};

// Puts recording fakes first on PATH. Every fake appends its name and
// arguments as one line to the log, prints its configured output and exits
// with its configured status. "sudo" records itself and then runs the rest.
class FakeTools
{
public:
    // Always faked, so that no test can reboot, kill or mount for real.
    static std::vector<std::string> defaultTools();

    explicit FakeTools(std::vector<std::string> extra = {});
    ~FakeTools();

    void setOutput(const std::string& tool, const std::string& output);
    void setExitCode(const std::string& tool, int code);
    // Replaces the fake's behaviour after recording with a shell script body.
    void setScript(const std::string& tool, const std::string& body);
    std::vector<std::string> commands() const;
    // Commands whose first word is tool.
    std::vector<std::string> commandsOf(const std::string& tool) const;
    void clear();
    const std::string& binDir() const { return m_bin; }

private:
    void writeFake(const std::string& tool, const std::string& afterRecord);

    TempDir m_dir;
    std::string m_bin;
    std::string m_log;
    std::string m_oldPath;
};

// Waits up to timeoutMs for pred(), running the Qt event loop if one exists.
bool waitFor(const std::function<bool()>& pred, int timeoutMs);

// Folders of the checkout and of the shared page data.
std::string sourceDir();
std::string sharedDataDir();

} // namespace nelvo::test
