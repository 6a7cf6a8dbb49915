/*
 * Resolves absolute device paths under the optional root taken from NELVO_ROOT.
 */
#include "paths.h"

#include <cstdlib>

namespace nelvo {

std::string rootPrefix()
{
    // Read on every call: tests switch roots between cases.
    const char* env = std::getenv("NELVO_ROOT");
    if (!env || !*env)
        return {};
    std::string root(env);
    // Trailing slashes are dropped: "/tmp/r//" becomes "/tmp/r", and "///" shrinks to "/", which
    // counts as no prefix.
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    if (root == "/")
        return {};
    return root;
}

std::string path(std::string_view abs)
{
    std::string result = rootPrefix();
    if (abs.empty() || abs.front() != '/')
        result += '/';
    result.append(abs.data(), abs.size());
    return result;
}

} // namespace nelvo
