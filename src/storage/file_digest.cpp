#include "storage/file_digest.h"

#include "database/procedure_call.h"

#include <sys/stat.h>

#include <atomic>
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

struct FileStamp {
    std::int64_t size = 0;
    std::int64_t mtimeNs = 0;
};

std::optional<FileStamp> stampOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileStamp{static_cast<std::int64_t>(st.st_size),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                         static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

// Digests already read or recorded here, keyed like the recorded row is
// checked: entry, size and modification time of the file. A hit gives exactly
// what the database row would (a replaced file has another time and misses),
// and saves every download its second database call.
class DigestCache {
public:
    std::optional<platform::Sha256::Digest> find(std::int64_t fileId, const FileStamp& stamp) {
        std::lock_guard lock(mutex_);
        const auto it = entries_.find(fileId);
        if (it == entries_.end() || it->second.stamp.size != stamp.size ||
            it->second.stamp.mtimeNs != stamp.mtimeNs) {
            return std::nullopt;
        }
        return it->second.digest;
    }

    void keep(std::int64_t fileId, const FileStamp& stamp, const platform::Sha256::Digest& digest) {
        std::lock_guard lock(mutex_);
        // Bounded without bookkeeping: starting over costs one call per file.
        if (entries_.size() >= kMaxEntries && entries_.find(fileId) == entries_.end()) {
            entries_.clear();
        }
        entries_[fileId] = Entry{stamp, digest};
    }

private:
    static constexpr std::size_t kMaxEntries = 16384;
    struct Entry {
        FileStamp stamp;
        platform::Sha256::Digest digest;
    };
    std::mutex mutex_;
    std::unordered_map<std::int64_t, Entry> entries_;
};

DigestCache& digestCache() {
    static DigestCache cache;
    return cache;
}

}  // namespace

bool fileMatchesRecord(const std::string& path, std::int64_t size, std::int64_t mtimeNs) {
    const auto stamp = stampOf(path);
    return stamp && stamp->size == size && stamp->mtimeNs == mtimeNs;
}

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
                      const platform::Sha256::Digest& digest) {
    if (!fileDigestsOn()) return;
    const auto stamp = stampOf(path);
    if (!stamp) return;
    const std::string hex = platform::digestHex(digest);
    std::string error;
    auto cur = callProcedure(pool, "call p_web_set_file_digest(?, ?, ?, ?)",
                             {fileId, hex, stamp->size, stamp->mtimeNs}, kDigestTexts, error);
    std::int64_t code = -1;
    if (!cur) {
        digestCallFailed("p_web_set_file_digest", error);
    } else if (cur->firstRow() && cur->scan(code) && code == 0) {
        digestCache().keep(fileId, *stamp, digest);
    }
}

std::optional<platform::Sha256::Digest> fileDigest(db::Pool& pool, std::int64_t fileId,
                                                   const std::string& path) {
    if (!fileDigestsOn()) return std::nullopt;
    const auto stamp = stampOf(path);
    if (!stamp) return std::nullopt;
    if (auto kept = digestCache().find(fileId, *stamp)) return kept;
    {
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
        if (cur->firstRow() && cur->scan(hex, size, mtimeNs) && size == stamp->size &&
            mtimeNs == stamp->mtimeNs) {
            if (auto digest = platform::digestFromHex(hex)) {
                digestCache().keep(fileId, *stamp, *digest);
                return digest;
            }
        }
    }
    // Stored before digests were kept, or replaced since: hashed once now.
    std::uint64_t size = 0;
    auto digest = platform::sha256File(path, &size);
    if (!digest) return std::nullopt;
    const auto after = stampOf(path);
    // A file that changed while it was read gets no digest this time.
    if (!after || after->size != stamp->size || after->mtimeNs != stamp->mtimeNs ||
        static_cast<std::int64_t>(size) != stamp->size) {
        return std::nullopt;
    }
    recordFileDigest(pool, fileId, path, *digest);
    return digest;
}
