/*
 * Finds processes by scanning the numeric entries of the prefixed "/proc" and comparing the last
 * path component of each one's first command-line argument.
 */
#include "proc.h"

#include "paths.h"

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <memory>

namespace nelvo {

std::string GetProgName(const std::string& path)
{
    const auto slash = path.rfind('/');
    // A path that ends in '/' yields an empty name.
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::vector<int> getProcIdByName(const std::string& name)
{
    std::vector<int> pids;
    const std::string procDir = path(paths::kProc);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(procDir.c_str()), closedir);
    if (!dir)
        return pids;

    while (const dirent* entry = readdir(dir.get())) {
        // Names such as "self" parse to 0 and are skipped.
        const int id = std::atoi(entry->d_name);
        if (id < 1)
            continue;
        // A process may vanish between readdir and open: that is just no match.
        std::ifstream cmdline(procDir + "/" + entry->d_name + "/cmdline", std::ios::binary);
        std::string line;
        // cmdline separates arguments with NUL bytes, so the line read up to the first newline is
        // then cut at the first NUL to keep only the first argument.
        if (!cmdline || !std::getline(cmdline, line) || line.empty())
            continue;
        const auto nul = line.find('\0');
        if (nul != std::string::npos)
            line.resize(nul);
        // An empty first argument matches only an empty name.
        if (line.empty()) {
            if (name.empty())
                pids.push_back(id);
            continue;
        }
        if (GetProgName(line) == name)
            pids.push_back(id);
    }
    return pids;
}

} // namespace nelvo
