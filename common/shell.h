#pragma once
// Runs the device's shell commands. A command without shell syntax is started
// directly (found on PATH, so tests can put recording fakes in front and no
// shell built-in hides them); anything else goes through /bin/sh.
#include <cstdio>
#include <string>
#include <string_view>

namespace nelvo::shell {

// Runs and waits; returns the exit status (0..255), 128+signal, or -1 when it
// could not be started.
int run(const std::string& command);

// Starts without waiting and without leaving a zombie behind.
// A trailing " &" in `command` is accepted and ignored.
bool runBackground(const std::string& command);

// Single-quotes an argument for /bin/sh.
std::string quote(std::string_view arg);

// True when the text is made only of the given characters' classes:
// letters and digits, for device names that go into commands.
bool isPlainName(std::string_view name);

// Reads a command's standard output, like popen().
class Pipe
{
public:
    explicit Pipe(const std::string& command);
    ~Pipe();
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    bool isOpen() const { return m_file != nullptr; }
    // One line of at most maxLen-1 bytes, newline kept, like fgets().
    bool readLine(std::string& line, size_t maxLen = 1024);
    // Everything that is left.
    std::string readAll();
    // Waits for the command; returns its status like run().
    int close();

private:
    FILE* m_file = nullptr;
    int m_pid = -1;
};

// Everything a command prints (its first maxBytes bytes).
std::string output(const std::string& command, size_t maxBytes = 1 << 20);

} // namespace nelvo::shell
