/*
 * Collects readdir's entries, which come in no promised order, and sorts copies of the names,
 * because readdir may reuse an entry's storage on its next call.
 */
#include "platform/system/directory.h"

#include <dirent.h>

#include <algorithm>
#include <string_view>

namespace platform {

std::vector<std::string> directoryNames(const std::string& dir) {
    std::vector<std::string> out;
    DIR* handle = ::opendir(dir.c_str());
    if (handle == nullptr) return out;
    while (const dirent* entry = ::readdir(handle)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") out.emplace_back(name);
    }
    ::closedir(handle);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace platform
