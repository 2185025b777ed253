#pragma once

#include <string>
#include <vector>

namespace platform {

// The names in directory `dir` but "." and "..", sorted bytewise; none when
// it cannot be read.
std::vector<std::string> directoryNames(const std::string& dir);

}  // namespace platform
