/*
 * Moves stored bytes in and out of the kept folder and matches that folder against the catalogue.
 * Bytes come in by rename or hard link under a random blob name, and the directories are synced so
 * the change survives a crash. They go through removeKept, either for blobs handed to it or for
 * those the orphan sweep selects. The sweep removes a blob only when its age, the catalogue and
 * the commit intents all allow it, and removes nothing if the catalogue or the intents cannot be
 * read whole. Two process-wide flags say whether versions and trash are in use.
 */
#include "storage/kept_bytes.h"

#include "database/procedure_call.h"
#include "platform/codec/crypto.h"
#include "platform/system/directory.h"
#include "storage/commit_intent.h"
#include "storage/commit_recovery.h"
#include "storage/staging.h"
#include "storage/storage_tree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iostream>
#include <set>

namespace {

OptionalFeature keptBlobs(
    "kept bytes not checked: the catalogue database has no p_sys_kept_blobs (load "
    "db/10_versions_trash.sql)");

constexpr CallTexts kTexts{.withError = true, .feature = &keptBlobs};

// Uppercase digits are refused, so a blob has one spelling on disk and in comparisons with the
// catalogue's names.
bool lowerHex32(std::string_view text) {
    return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::string keptDirectory() { return storagePath(kKeptDirectory); }

// Both start true, so keeping is assumed until applyRetention learns otherwise from the catalogue.
std::atomic<bool> keepingVersions{true};
std::atomic<bool> keepingTrash{true};

}  // namespace

bool versionsKept() { return keepingVersions.load(); }
void setVersionsKept(bool kept) { keepingVersions.store(kept); }
bool trashKept() { return keepingTrash.load(); }
void setTrashKept(bool kept) { keepingTrash.store(kept); }

bool isBlobName(std::string_view name) { return lowerHex32(name); }

// 16 random bytes give the 32 digits isBlobName demands.
std::string newBlobName() { return platform::randomHex(16); }

std::string keptName(std::string_view blob) {
    return std::string(kKeptDirectory) + "/" + std::string(blob);
}

std::optional<std::string> keptBlobOf(std::string_view name) {
    const std::string prefix = std::string(kKeptDirectory) + "/";
    // The second substr runs only once the prefix has matched, so its position never lies past the
    // end of a shorter name.
    if (name.substr(0, prefix.size()) != prefix || !isBlobName(name.substr(prefix.size()))) {
        return std::nullopt;
    }
    return std::string(name.substr(prefix.size()));
}

std::string keptPath(std::string_view blob) { return storagePath(keptName(blob)); }

bool keptBytesPresent(std::string_view blob) {
    struct stat st {};
    // The name is checked before a path is built from it, and lstat keeps a symbolic link from
    // counting as bytes.
    return isBlobName(blob) && ::lstat(keptPath(blob).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int keepBytes(const std::string& from, const std::string& blob) {
    const std::string dir = keptDirectory();
    // Made on demand like a year directory, with the mode such a one gets.
    if (::mkdir(dir.c_str(), 0777) == 0) syncDirectory(storageRoot());
    // A mkdir that failed because the folder exists is the normal case; any other failure shows up
    // here as the rename's errno.
    if (::rename(from.c_str(), keptPath(blob).c_str()) != 0) return errno;
    // The kept name first: a crash after this leaves the bytes kept, never
    // gone from both names.
    syncDirectory(dir);
    // `from` must contain a slash: "/r/2024/a" is cut to "/r/2024", the directory that lost the
    // name.
    syncDirectory(from.substr(0, from.rfind('/')));
    return 0;
}

int keepReplacedBytes(const std::string& from, const std::string& blob) {
    const std::string dir = keptDirectory();
    if (::mkdir(dir.c_str(), 0777) == 0) syncDirectory(storageRoot());
    // Unlike rename, link never replaces an existing blob: a name already taken comes back as
    // EEXIST.
    if (::link(from.c_str(), keptPath(blob).c_str()) == 0) {
        syncDirectory(dir);
        return 0;
    }
    // Saved before another call can change errno. The three values tested mean that no link can be
    // made here, so the bytes are moved instead, and `from` then names nothing until the caller's
    // rename fills it.
    const int err = errno;
    if (err == EPERM || err == EOPNOTSUPP || err == EMLINK) {
        return keepBytes(from, blob);
    }
    return err;
}

std::size_t removeKept(const std::vector<std::string>& blobs) {
    std::size_t removed = 0;
    for (const std::string& blob : blobs) {
        // Anything but a blob name is skipped, so no path outside the kept folder can be built. A
        // blob already gone is neither counted nor reported, which makes a repeated call harmless.
        if (!isBlobName(blob)) continue;
        if (::unlink(keptPath(blob).c_str()) == 0) {
            ++removed;
        } else if (errno != ENOENT) {
            std::cerr << "[varnelo] kept bytes: " << fsError("unlink", keptPath(blob), errno)
                      << std::endl;
        }
    }
    if (removed > 0) syncDirectory(keptDirectory());
    return removed;
}

std::optional<bool> blobKnown(db::Pool& pool, const std::string& blob) {
    std::string error;
    unsigned status = 0;
    auto cur = callProcedure(pool, db::Retry::OnLostConnection, "call p_sys_kept_blob_known(?)",
                             {blob}, kTexts, {error, status});
    if (!cur) {
        // Without the procedure the answer is a definite no; other failures give nothing, so that
        // a caller does not take an outage for an unknown blob.
        if (status == kFeatureMissingStatus) return false;
        std::cerr << "[varnelo] kept bytes: " << error << std::endl;
        return std::nullopt;
    }
    keptBlobs.returned();
    std::int64_t known = 0;
    if (!cur->firstRow() || !cur->scan(known)) return std::nullopt;
    return known != 0;
}

std::size_t sweepKeptOrphans(db::Pool& pool, std::time_t now) {
    const std::string dir = keptDirectory();
    // On disk first, then the catalogue, then the intents: a blob the
    // catalogue forgot while a restore renames it back is named by that
    // restore's intent, written before the catalogue was asked.
    std::vector<std::string> candidates;
    for (const std::string& name : platform::directoryNames(dir)) {
        if (!isBlobName(name)) continue;
        struct stat st {};
        if (::lstat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // A blob exactly kStaleAfter old still stays.
        if (now - st.st_ctime <= kStaleAfter) continue;
        candidates.push_back(name);
    }
    if (candidates.empty()) return 0;
    std::string error;
    unsigned status = 0;
    auto cur = callProcedure(pool, db::Retry::OnLostConnection, "call p_sys_kept_blobs()", {},
                             kTexts, {error, status});
    if (!cur) {
        if (status != kFeatureMissingStatus) {
            std::cerr << "[varnelo] kept bytes: " << error << std::endl;
        }
        return 0;
    }
    keptBlobs.returned();
    std::set<std::string> known;
    std::string blob;
    while (cur->nextRow()) {
        if (cur->scan(blob)) known.insert(blob);
    }
    // A list cut short by an error would make known blobs look like orphans, so nothing is removed
    // on one.
    if (!cur->ok()) return 0;
    const auto named = namesInIntents(storageRoot());
    if (!named) return 0;
    std::vector<std::string> orphans;
    for (const std::string& name : candidates) {
        if (known.count(name) == 0 && named->count(keptName(name)) == 0) orphans.push_back(name);
    }
    const std::size_t removed = removeKept(orphans);
    if (removed > 0) {
        std::cerr << "[varnelo] kept bytes: removed " << removed
                  << " that the catalogue no longer knows" << std::endl;
    }
    return removed;
}
