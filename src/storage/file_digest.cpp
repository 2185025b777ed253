#include "storage/file_digest.h"

#include "database/procedure_call.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace {

// A failed call hands digestCallFailed the server's error as it is.
constexpr CallTexts kDigestTexts{.withError = true};

std::atomic<bool>& digestsOn() {
    static std::atomic<bool> on{true};
    return on;
}

// Which file a path names now. A re-upload renames a new file into place, so
// it has another identity; that is how a kept digest notices it without a
// database call.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtimeNs = 0;
    bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identityOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino, static_cast<std::int64_t>(st.st_size),
                        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                            static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

// Recorded digests read here, so that a download costs no second database
// call. An entry serves only while its file is the one it was read beside
// (a re-upload on any instance is seen at once) and for a short while (an
// administrator's acceptance on another instance changes the row, not the
// file). Nothing is kept for an entry without a digest: the scrub may
// record one any time.
class DigestCache {
public:
    static constexpr std::chrono::seconds kFresh{30};

    std::optional<platform::Sha256::Digest> find(std::int64_t fileId, const FileIdentity& file) {
        const std::lock_guard lock(mutex_);
        const auto it = entries_.find(fileId);
        if (it == entries_.end() || !(it->second.file == file) ||
            std::chrono::steady_clock::now() - it->second.read > kFresh) {
            return std::nullopt;
        }
        return it->second.digest;
    }

    void keep(std::int64_t fileId, const FileIdentity& file,
              const platform::Sha256::Digest& digest) {
        const std::lock_guard lock(mutex_);
        // Bounded without bookkeeping: starting over costs one call per file.
        if (entries_.size() >= kMaxEntries && entries_.find(fileId) == entries_.end()) {
            entries_.clear();
        }
        entries_[fileId] = Entry{file, digest, std::chrono::steady_clock::now()};
    }

    void forget(std::int64_t fileId) {
        const std::lock_guard lock(mutex_);
        entries_.erase(fileId);
    }

private:
    static constexpr std::size_t kMaxEntries = 16384;
    struct Entry {
        FileIdentity file;
        platform::Sha256::Digest digest;
        std::chrono::steady_clock::time_point read;
    };
    std::mutex mutex_;
    std::unordered_map<std::int64_t, Entry> entries_;
};

DigestCache& digestCache() {
    static DigestCache cache;
    return cache;
}

}  // namespace

bool fileDigestsOn() { return digestsOn().load(std::memory_order_relaxed); }

void digestCallFailed(const std::string& procedure, const std::string& error) {
    if (optionalObjectMissing(error)) {
        if (digestsOn().exchange(false)) {
            std::cerr << "[varnelo] file digests off: the catalogue database has no " << procedure
                      << " (load db/04_file_digests.sql to turn them on)" << std::endl;
        }
        return;
    }
    std::cerr << "[varnelo] " << procedure << ": " << error << std::endl;
}

void recordFileDigest(db::Pool& pool, std::int64_t fileId, const std::string& path,
                      const std::string& sha256) {
    if (!fileDigestsOn()) return;
    const auto file = identityOf(path);
    if (!file) return;
    digestCache().forget(fileId);
    std::string error;
    auto cur = callProcedure(pool, "call p_web_set_file_digest(?, ?, ?, ?)",
                             {fileId, sha256, file->size, std::int64_t{0}}, kDigestTexts, error);
    if (!cur) digestCallFailed("p_web_set_file_digest", error);
}

void forgetFileDigest(std::int64_t fileId) { digestCache().forget(fileId); }

std::optional<platform::Sha256::Digest> fileDigest(db::Pool& pool, std::int64_t fileId,
                                                   const std::string& path) {
    if (!fileDigestsOn()) return std::nullopt;
    const auto file = identityOf(path);
    if (file) {
        if (auto kept = digestCache().find(fileId, *file)) return kept;
    }
    std::string error;
    auto cur = callProcedure(pool, db::Retry::OnLostConnection, "call p_web_get_file_digest(?)",
                             {fileId}, kDigestTexts, error);
    if (!cur) {
        digestCallFailed("p_web_get_file_digest", error);
        return std::nullopt;
    }
    std::string hex;
    std::int64_t size = -1;
    std::int64_t mtimeNs = 0;
    if (!cur->firstRow() || !cur->scan(hex, size, mtimeNs)) return std::nullopt;
    auto digest = platform::digestFromHex(hex);
    if (digest && file) digestCache().keep(fileId, *file, *digest);
    return digest;
}
