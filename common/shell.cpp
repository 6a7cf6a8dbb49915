/*
 * Starts child processes with posix_spawnp. A command made only of plain words runs directly,
 * split on blanks; any other command runs through /bin/sh -c. run waits and returns the exit
 * status, or 128 plus the signal number when the child was killed. runBackground detaches the
 * command through a shell that exits at once. Pipe and output read the child's stdout through a
 * pipe. Every child starts with an empty signal mask and the default handling of SIGPIPE and
 * SIGCHLD.
 */
#include "shell.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace nelvo::shell {
namespace {

bool needsShell(std::string_view cmd)
{
    // Any of these characters sends the whole command to the shell: "ls -l" runs directly as two
    // words, while "ls *.txt" goes through sh -c.
    static constexpr std::string_view kSpecial = "|&;<>()$`\\\"'*?[]#~=%{}\n!";
    return cmd.find_first_of(kSpecial) != std::string_view::npos;
}

std::string stripBackground(const std::string& command)
{
    std::string cmd = command;
    while (!cmd.empty() && (cmd.back() == ' ' || cmd.back() == '\t'))
        cmd.pop_back();
    // Removes one trailing '&' but leaves "&&" alone: "job &" becomes "job", while "a &&" keeps
    // both characters.
    if (!cmd.empty() && cmd.back() == '&' && (cmd.size() < 2 || cmd[cmd.size() - 2] != '&'))
        cmd.pop_back();
    while (!cmd.empty() && (cmd.back() == ' ' || cmd.back() == '\t'))
        cmd.pop_back();
    return cmd;
}

std::vector<std::string> argvFor(const std::string& command)
{
    std::vector<std::string> args;
    if (needsShell(command)) {
        args = {"/bin/sh", "-c", command};
        return args;
    }
    std::string word;
    // Splits only on spaces and tabs, so a blank command yields no arguments and spawn then
    // returns -1.
    for (char c : command) {
        if (c == ' ' || c == '\t') {
            if (!word.empty())
                args.push_back(std::move(word));
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty())
        args.push_back(std::move(word));
    return args;
}

// posix_spawnp with optional stdout pipe and stdin from /dev/null when detached.
pid_t spawn(const std::vector<std::string>& args, int stdoutFd, bool newSession)
{
    if (args.empty())
        return -1;
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdoutFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The empty mask and the default dispositions keep the parent's blocked signals and ignored
    // SIGPIPE from carrying over into the child; SETSID gives the child its own session.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (newSession)
        flags |= POSIX_SPAWN_SETSID;
    sigset_t none, dflt;
    sigemptyset(&none);
    sigemptyset(&dflt);
    sigaddset(&dflt, SIGPIPE);
    sigaddset(&dflt, SIGCHLD);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &dflt);
    posix_spawnattr_setflags(&attr, flags);

    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp reports failure through its return value rather than errno, so any nonzero
    // value becomes -1.
    return rc == 0 ? pid : -1;
}

int waitStatus(pid_t pid)
{
    int status = 0;
    // Waits through interruptions; any other waitpid error gives -1.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

} // namespace

int run(const std::string& command)
{
    pid_t pid = spawn(argvFor(command), -1, false);
    if (pid < 0)
        return -1;
    return waitStatus(pid);
}

bool runBackground(const std::string& command)
{
    // Through an intermediate shell that exits at once, so the real child is
    // re-parented and never becomes our zombie.
    const std::string cmd = stripBackground(command);
    if (cmd.empty())
        return false;
    // The shell backgrounds cmd with stdin from /dev/null and then exits. A result of 0 only means
    // that shell exited cleanly, not that the command succeeded.
    pid_t pid = spawn({"/bin/sh", "-c", cmd + " </dev/null &"}, -1, true);
    if (pid < 0)
        return false;
    return waitStatus(pid) == 0;
}

std::string quote(std::string_view arg)
{
    std::string out = "'";
    for (char c : arg) {
        // Each single quote closes the quoting, adds an escaped quote and reopens it: it's becomes
        // 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

bool isPlainName(std::string_view name)
{
    if (name.empty())
        return false;
    for (unsigned char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

Pipe::Pipe(const std::string& command)
{
    int fds[2];
    // Both ends are close-on-exec; dup2 in spawn gives the child a stdout without that flag, so
    // only the child holds the write end.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return;
    m_pid = spawn(argvFor(command), fds[1], false);
    ::close(fds[1]);
    if (m_pid < 0) {
        ::close(fds[0]);
        return;
    }
    m_file = fdopen(fds[0], "r");
    if (!m_file)
        ::close(fds[0]);
}

Pipe::~Pipe()
{
    close();
}

bool Pipe::readLine(std::string& line, size_t maxLen)
{
    line.clear();
    // fgets needs room for at least one character plus the NUL. The line keeps its newline, and a
    // line longer than maxLen-1 arrives in pieces over several calls.
    if (!m_file || maxLen < 2)
        return false;
    std::vector<char> buf(maxLen);
    if (!fgets(buf.data(), static_cast<int>(maxLen), m_file))
        return false;
    line.assign(buf.data());
    return true;
}

std::string Pipe::readAll()
{
    std::string out;
    if (!m_file)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, m_file)) > 0)
        out.append(buf, n);
    return out;
}

int Pipe::close()
{
    if (m_file) {
        fclose(m_file);
        m_file = nullptr;
    }
    if (m_pid > 0) {
        // Waits for the child only once; later calls, including the one in the destructor, return
        // -1.
        int status = waitStatus(m_pid);
        m_pid = -1;
        return status;
    }
    return -1;
}

std::string output(const std::string& command, size_t maxBytes)
{
    Pipe pipe(command);
    std::string out = pipe.readAll();
    pipe.close();
    // Reads everything first and only then truncates to maxBytes; the child's exit status is
    // discarded.
    if (out.size() > maxBytes)
        out.resize(maxBytes);
    return out;
}

} // namespace nelvo::shell
