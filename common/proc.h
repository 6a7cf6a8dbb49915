#pragma once
// The process table under the (prefixed) "/proc".
#include <string>
#include <vector>

namespace nelvo {

// Ids of the processes whose program name (first argument, after its last
// '/') equals `name`, in directory order.
std::vector<int> getProcIdByName(const std::string& name);

// The last component of a path; the whole text when it has no '/'.
std::string GetProgName(const std::string& path);

} // namespace nelvo
