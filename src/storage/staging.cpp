#include "storage/staging.h"

#include "platform/codec/crypto.h"
#include "platform/http/form.h"
#include "platform/system/descriptor.h"
#include "platform/system/directory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <optional>

namespace {

constexpr std::size_t kHostDigits = 32;
// What mkostemp puts in place of "XXXXXX".
constexpr std::size_t kUniqueChars = 6;
// The in-memory staging of older versions: 12 random bytes in hexadecimal.
constexpr std::size_t kOldHexDigits = 24;

bool lowerHex(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool alnum(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
}

std::string readHostTag() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
    if (id.size() == kHostDigits && lowerHex(id)) return id;
    return platform::randomHex(kHostDigits / 2);
}

// The writer's host of a staging file's name; empty for an older version's
// untagged name.
std::string_view hostOf(std::string_view name) {
    const std::string_view rest = name.substr(platform::kSpillPrefix.size());
    if (rest.size() == kHostDigits + 1 + kUniqueChars) return rest.substr(0, kHostDigits);
    return {};
}

std::vector<std::string> stagingNames(const std::string& root) {
    std::vector<std::string> out = platform::directoryNames(root);
    out.erase(std::remove_if(out.begin(), out.end(),
                             [](const std::string& name) { return !isStagingName(name); }),
              out.end());
    return out;
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

// What a sweep makes of one file, and with `remove` its removal when it is
// abandoned; nothing when it is not a regular file (or gone meanwhile).
std::optional<StagingFile> judge(const std::string& root, const std::string& name, std::time_t now,
                                 bool remove, bool& removed) {
    removed = false;
    const std::string path = root + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // O_RDWR: NFS grants an exclusive flock only to a writable descriptor.
    const platform::Descriptor fd(
        ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    bool locked = false;
    StagingFile out;
    out.name = name;
    if (fd.fd() >= 0) {
        if (::flock(fd.fd(), LOCK_EX | LOCK_NB) == 0) {
            locked = true;
        } else if (errno == EWOULDBLOCK) {
            out.state = StagingState::Writing;
        }
        struct stat held {};
        if (::fstat(fd.fd(), &held) != 0 || !sameFile(held, st)) return std::nullopt;
        st = held;
    } else if (errno == ENOENT) {
        return std::nullopt;
    }
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.idle = std::max<std::time_t>(0, now - st.st_mtime);
    if (out.state == StagingState::Writing) return out;
    // A lock this kernel grants proves the writer gone; any other free lock
    // may be a lock that does not reach the writer's host.
    const bool ownKernel = locked && hostOf(name) == hostTag();
    out.state =
        ownKernel || out.idle > kStaleAfter ? StagingState::Abandoned : StagingState::Waiting;
    if (remove && out.state == StagingState::Abandoned) {
        // Only the file judged, not one that took its name meanwhile.
        struct stat named {};
        if (::lstat(path.c_str(), &named) == 0 && sameFile(named, st) &&
            ::unlink(path.c_str()) == 0) {
            removed = true;
        }
    }
    return out;
}

}  // namespace

const std::string& hostTag() {
    static const std::string tag = readHostTag();
    return tag;
}

std::string stagingPrefix() { return std::string(platform::kSpillPrefix) + hostTag() + "-"; }

bool isStagingName(std::string_view name) {
    if (name.substr(0, platform::kSpillPrefix.size()) != platform::kSpillPrefix) return false;
    const std::string_view rest = name.substr(platform::kSpillPrefix.size());
    if (rest.size() == kHostDigits + 1 + kUniqueChars) {
        return lowerHex(rest.substr(0, kHostDigits)) && rest[kHostDigits] == '-' &&
               alnum(rest.substr(kHostDigits + 1));
    }
    if (rest.size() == kUniqueChars) return alnum(rest);
    return rest.size() == kOldHexDigits && lowerHex(rest);
}

std::vector<StagingFile> inspectStaging(const std::string& root, std::time_t now) {
    std::vector<StagingFile> out;
    for (const auto& name : stagingNames(root)) {
        bool removed = false;
        if (auto file = judge(root, name, now, false, removed)) out.push_back(std::move(*file));
    }
    return out;
}

std::size_t sweepStaging(const std::string& root, std::time_t now,
                         const std::set<std::string>& keep) {
    std::size_t count = 0;
    for (const auto& name : stagingNames(root)) {
        if (keep.count(name) != 0) continue;
        bool removed = false;
        judge(root, name, now, true, removed);
        if (removed) ++count;
    }
    return count;
}
