/*
 * Converts between download links and paths under the storage root, and picks and checks the place
 * of a new file. The conversions work on text alone: linkSegments splits a link and leaves it to
 * storedPathOf to refuse the pieces, while linkOfStoredPath goes the other way behind
 * insideStorageRoot. Only pathExists, getFileRealName and storableTarget look at the storage on
 * disk. Nothing is kept between calls, but the paths are relative, so they hold only while the
 * working directory stays the same.
 */
#include "storage/storage_tree.h"

#include "platform/codec/crypto.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <system_error>

std::string storageRoot() { return "./" + std::string(StorageDir); }

std::string storagePath(std::string_view name) {
    std::string path = storageRoot();
    path.append("/").append(name);
    return path;
}

std::string downloadLink(std::string_view yearHash, std::string_view nameHash) {
    std::string link = "/";
    link.append(DownloadPrefix).append("/").append(yearHash).append("/").append(nameHash);
    return link;
}

std::optional<std::string> storedPathOf(std::string_view yearHash, std::string_view nameHash) {
    if (yearHash.empty() || nameHash.empty() || yearHash == ".." || nameHash == ".." ||
        nameHash.find('/') != std::string_view::npos) {
        return std::nullopt;
    }
    std::string path = storagePath(yearHash);
    path.append("/").append(nameHash);
    return path;
}

std::optional<LinkSegments> linkSegments(std::string_view link) {
    const std::string prefix = "/" + std::string(DownloadPrefix) + "/";
    if (link.substr(0, prefix.size()) != prefix) return std::nullopt;
    const std::string_view rest = link.substr(prefix.size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    // Splits at the first slash, so a further one stays in the name: "a/b/c" gives "a" and "b/c",
    // which storedPathOf refuses.
    const LinkSegments segments{rest.substr(0, slash), rest.substr(slash + 1)};
    if (!storedPathOf(segments.yearHash, segments.nameHash)) return std::nullopt;
    return segments;
}

std::optional<std::string> storedPathOfLink(std::string_view link) {
    const auto segments = linkSegments(link);
    if (!segments) return std::nullopt;
    return storedPathOf(segments->yearHash, segments->nameHash);
}

std::string linkOfStoredPath(std::string_view path) {
    if (!insideStorageRoot(path)) return {};
    // The check above proved the prefix is there, so this substr cannot run past the end. What
    // remains must hold exactly one slash: "a/b" makes a link, "a" and "a/b/c" do not.
    const std::string_view rest = path.substr(storageRoot().size() + 1);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos || rest.find('/', slash + 1) != std::string_view::npos) {
        return {};
    }
    return downloadLink(rest.substr(0, slash), rest.substr(slash + 1));
}

bool pathExists(const std::string& path) {
    // The system would read the name only up to a NUL, which is another path.
    if (path.find('\0') != std::string::npos) return false;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::tuple<std::string, std::string, std::string> getFileRealName(std::string_view name) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char year[16];
    std::snprintf(year, sizeof year, "%04d", local.tm_year + 1900);
    // The directory follows the local year at the time of the call, so the same name maps to one
    // path within a year and to another after New Year.
    const std::string yearHash = platform::md5Hex(year);
    const std::string nameHash = platform::md5Hex(name);
    const std::string yearDir = storagePath(yearHash);
    // The result is dropped: losing a race to another creator does no harm, and a directory that
    // is really absent is reported by storableTarget.
    if (!pathExists(yearDir)) ::mkdir(yearDir.c_str(), 0777);
    return {yearDir + "/" + nameHash, yearHash, nameHash};
}

bool insideStorageRoot(std::string_view path) {
    // The closing slash keeps out a sibling whose name merely starts with the root's.
    const std::string prefix = storageRoot() + "/";
    if (path.substr(0, prefix.size()) != prefix) return false;
    std::string_view rest = path.substr(prefix.size());
    if (rest.empty()) return false;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
        // Refuses a trailing slash: after "a/" nothing is left, and the loop would otherwise end
        // as a success.
        if (rest.empty()) return false;
    }
    return true;
}

std::string fsError(std::string_view op, const std::string& path, int err) {
    return std::string(op) + " " + path + ": " + std::generic_category().message(err);
}

mode_t currentUmask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) {
            // The digits are octal and stoul skips the blank before them: "0022" becomes 18, which
            // is 022.
            return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
        }
    }
    return 022;
}

bool storableTarget(const std::string& target, std::string& error) {
    const std::string dir = target.substr(0, target.rfind('/'));
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        // Named "mkdir" because a missing directory here means the attempt in getFileRealName did
        // not succeed.
        error = fsError("mkdir", dir, errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = fsError("mkdir", dir, ENOTDIR);
        return false;
    }
    if (::access(dir.c_str(), W_OK | X_OK) != 0) {
        error = fsError("open", target, errno);
        return false;
    }
    // A failing stat is fine here, since a new file does not exist yet; an existing regular file
    // passes too.
    if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        error = fsError("open", target, EISDIR);
        return false;
    }
    return true;
}
