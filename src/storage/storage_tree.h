#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

// Name of the storage root inside the working directory. The scripts read the
// same name from scripts/lib/storage.sh; a unit test keeps the two equal.
inline constexpr std::string_view StorageDir = "e83b0f5c2a7d19c4f6b0a2e5d8c37f91";
// First path segment of every download link.
inline constexpr std::string_view DownloadPrefix = "9c1f7a3e0b6d4825e7f0c3a9b1d56e42";

// "./" + StorageDir: stored paths are relative to the working directory.
std::string storageRoot();

// `name` inside the storage root: storageRoot() + "/" + name, unchecked.
std::string storagePath(std::string_view name);

// A stored file is "./<root>/<year hash>/<name hash>" and its download link
// "/<DownloadPrefix>/<year hash>/<name hash>": the two segments are all the
// link and the path share, so either is made from the other through them.
struct LinkSegments {
    std::string_view yearHash;
    std::string_view nameHash;
};

// The download link of a stored file, from the last two components of its path.
std::string downloadLink(std::string_view yearHash, std::string_view nameHash);

// The stored path two link segments name, when they can name one: neither is
// empty or "..", and the name holds no "/". Whether the file exists is not
// asked.
std::optional<std::string> storedPathOf(std::string_view yearHash, std::string_view nameHash);

// The segments of a download link, when the link has the form uploads give
// it and its segments can name a stored path (storedPathOf). They point into
// `link`.
std::optional<LinkSegments> linkSegments(std::string_view link);

// The stored path behind a download link; nothing when linkSegments finds none.
std::optional<std::string> storedPathOfLink(std::string_view link);

// The download link of a stored path, or the empty text when the path is not
// one: inside the storage root (insideStorageRoot) and exactly two components
// below it.
std::string linkOfStoredPath(std::string_view path);

// True when the status of `path` can be read (following links), whatever it is.
bool pathExists(const std::string& path);

// For an uploaded file name: the stored path, the year hash and the name hash.
// Creates this year's directory when it is missing.
std::tuple<std::string, std::string, std::string> getFileRealName(std::string_view name);

// True when `path` names something inside the storage root, written the way
// stored paths are: "./" + StorageDir + "/" + components without "." or "..".
bool insideStorageRoot(std::string_view path);

// "op path: reason", the way a failed file operation is told to the client.
std::string fsError(std::string_view op, const std::string& path, int err);

// The process's file-creation mask, read without changing it (umask(2) would
// race with other threads creating files).
mode_t currentUmask();

// Whether an upload can go to `target` (a stored path): its year directory
// exists and takes files, and no directory sits where the file goes. Checked
// before the catalogue is asked, so no entry points at a file that cannot be
// stored; `error` says what failed.
bool storableTarget(const std::string& target, std::string& error);
