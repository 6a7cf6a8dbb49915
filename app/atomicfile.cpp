/*
 * Writes content to a unique temporary file that mkstemp creates beside the target, forces it to
 * disk, renames it over the target and then syncs the folder so that the rename itself survives;
 * writeAll and folderOf are its helpers.
 */
#include "atomicfile.h"

#include <QDebug>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool writeAll(int fd, const char* data, size_t len)
{
    while (len > 0) {
        // A write interrupted by a signal is retried, and a short write advances data and loops
        // for the rest.
        const ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

std::string folderOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

bool writeFileAtomically(const std::string& path, const std::string& content)
{
    std::string tmp = path + ".XXXXXX";
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0) {
        qWarning() << "writeFileAtomically can't create a file beside" << path.c_str() << strerror(errno);
        return false;
    }
    ::fchmod(fd, 0644);
    const bool ok = writeAll(fd, content.data(), content.size()) && ::fsync(fd) == 0;
    // close may change errno, so the write or fsync error is kept for the message.
    const int saved = errno;
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        qWarning() << "writeFileAtomically failed for" << path.c_str() << strerror(ok ? errno : saved);
        ::unlink(tmp.c_str());
        return false;
    }
    const int dir = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}
