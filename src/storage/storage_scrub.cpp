#include "storage/storage_scrub.h"

#include "database/procedure_call.h"
#include "platform/codec/sha256.h"
#include "platform/system/descriptor.h"
#include "storage/commit_intent.h"
#include "storage/file_digest.h"
#include "storage/storage_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <iostream>
#include <memory>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr CallTexts kScrubTexts{.withError = true};

// Result codes of the scrub's procedures beyond kDone.
constexpr std::int64_t kAlready = 3;        // recorded before / already damaged / not damaged
constexpr std::int64_t kDigestChanged = 6;  // the row no longer holds the digest checked against

std::atomic<std::uint64_t> checkedBytes{0};

OptionalFeature scrubObjects(
    "storage scrub off: the catalogue database has no storage scrub (load "
    "db/04_file_digests.sql to turn it on)");

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t mtimeNs = 0;
    bool operator==(const FileIdentity&) const = default;
};

FileIdentity identityOf(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size,
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

std::optional<FileIdentity> identityOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return identityOf(st);
}

struct Hashed {
    ScrubOutcome failure = ScrubOutcome::Matches;  // Matches: read whole
    std::string hex;
    std::uint64_t size = 0;
    FileIdentity file;
};

// Reads and hashes the file at `path` in moderate pieces, paced, counting
// every piece as it is read.
Hashed hashFile(const std::string& path, ScrubPacer& pacer, std::atomic<std::uint64_t>* read) {
    Hashed out;
    const platform::Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    if (fd.fd() < 0) {
        out.failure = errno == ENOENT ? ScrubOutcome::Missing : ScrubOutcome::Unreadable;
        return out;
    }
    if (::fstat(fd.fd(), &st) != 0 || !S_ISREG(st.st_mode)) {
        out.failure = ScrubOutcome::Unreadable;
        return out;
    }
    out.file = identityOf(st);
    ::posix_fadvise(fd.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
    constexpr std::size_t kPiece = 256U << 10U;
    const auto buf = std::make_unique<char[]>(kPiece);
    platform::Sha256 hash;
    for (;;) {
        const ssize_t n = ::read(fd.fd(), buf.get(), kPiece);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            out.failure = ScrubOutcome::Unreadable;
            return out;
        }
        if (n == 0) break;
        hash.update(std::string_view(buf.get(), static_cast<std::size_t>(n)));
        out.size += static_cast<std::uint64_t>(n);
        if (read != nullptr) read->fetch_add(static_cast<std::uint64_t>(n));
        if (!pacer.read(static_cast<std::uint64_t>(n))) {
            out.failure = ScrubOutcome::Stopped;
            return out;
        }
    }
    // Pages read only for the check are of no use to the downloads.
    ::posix_fadvise(fd.fd(), 0, 0, POSIX_FADV_DONTNEED);
    out.hex = platform::digestHex(hash.digest());
    return out;
}

// A call whose answer is one result code; kUnreadable with `error` set when
// the call failed.
std::int64_t callForCodeOnly(db::Pool& pool, std::string_view statement,
                             std::initializer_list<db::Arg> args, std::string& error) {
    auto cur = callProcedure(pool, statement, args, kScrubTexts, error);
    std::int64_t code = kUnreadable;
    if (!cur) return code;
    if (!cur->firstRow() || !cur->resultCode(code)) {
        error = "no result code";
        return kUnreadable;
    }
    return code;
}

// The digest recorded for an entry now; empty when none (or unreadable).
std::string recordedNow(db::Pool& pool, std::int64_t id) {
    std::string error;
    auto cur = callProcedure(pool, db::Retry::OnLostConnection, "call p_web_get_file_digest(?)",
                             {id}, kScrubTexts, error);
    std::string hex;
    std::int64_t size = -1;
    std::int64_t mtimeNs = 0;
    if (!cur || !cur->firstRow() || !cur->scan(hex, size, mtimeNs)) return {};
    return hex;
}

// Whether a commit of the stored path is under way or waits for recovery: its
// intent file is there. The catalogue and the disk may then disagree for a
// moment (the digest is recorded before the rename) or until recovery
// finishes the commit, which is no damage.
bool commitPending(const std::string& path) {
    const auto intent = intentNameOf(path);
    return intent && pathExists(storagePath(*intent));
}

ScrubResult failed(ScrubOutcome outcome, const Hashed& hashed = {}) {
    return ScrubResult{outcome, hashed.hex, hashed.size, {}};
}

ScrubResult catalogueFailed(const Hashed& hashed, std::string error) {
    return ScrubResult{ScrubOutcome::CatalogueFailed, hashed.hex, hashed.size, std::move(error)};
}

}  // namespace

void ScrubStop::request() {
    {
        const std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    wake_.notify_all();
}

bool ScrubStop::sleepUntil(Clock::time_point when) {
    std::unique_lock lock(mutex_);
    return !wake_.wait_until(lock, when, [this] { return stopped_.load(); });
}

bool ScrubStop::sleepFor(Clock::duration span) { return sleepUntil(Clock::now() + span); }

void ScrubPacer::restart() {
    start_ = Clock::now();
    since_ = 0;
}

bool ScrubPacer::read(std::uint64_t bytes) {
    if (stop_.requested()) return false;
    if (bytesPerSecond_ == 0) return true;
    since_ += bytes;
    const auto due =
        start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                     static_cast<double>(since_) / static_cast<double>(bytesPerSecond_)));
    if (due <= Clock::now()) return true;
    return stop_.sleepUntil(due);
}

ScrubResult checkStoredFile(db::Pool& pool, const ScrubEntry& entry, ScrubPacer& pacer,
                            const std::string& account, std::chrono::milliseconds grace,
                            std::atomic<std::uint64_t>* read) {
    if (!insideStorageRoot(entry.path)) return failed(ScrubOutcome::Outside);
    Hashed hashed = hashFile(entry.path, pacer, read);
    if (hashed.failure == ScrubOutcome::Missing) {
        // A new entry's file is renamed into place just after its catalogue
        // entry commits: only a file still missing after the grace is.
        if (!pacer.stop().sleepFor(grace)) return failed(ScrubOutcome::Stopped);
        if (pathExists(entry.path) || commitPending(entry.path)) {
            return failed(ScrubOutcome::Changed);
        }
    }
    if (hashed.failure != ScrubOutcome::Matches) return failed(hashed.failure, hashed);
    std::string error;

    if (entry.sha256.empty()) {
        const std::int64_t code =
            callForCodeOnly(pool, "call p_sys_scrub_record(?, ?, ?)",
                            {entry.id, hashed.hex, static_cast<std::int64_t>(hashed.size)}, error);
        if (code == kDone) return failed(ScrubOutcome::Recorded, hashed);
        // Recorded meanwhile by an upload: that one stands; the next pass checks it.
        if (code == kAlready) return failed(ScrubOutcome::Changed, hashed);
        return catalogueFailed(hashed, error);
    }

    const bool matches =
        hashed.hex == entry.sha256 && static_cast<std::int64_t>(hashed.size) == entry.size;
    if (matches) {
        if (!entry.damaged) return failed(ScrubOutcome::Matches, hashed);
        const std::int64_t code = callForCodeOnly(pool, "call p_sys_scrub_restored(?, ?, ?)",
                                                  {account, entry.id, entry.sha256}, error);
        if (code == kDone) return failed(ScrubOutcome::Restored, hashed);
        if (code == kAlready) return failed(ScrubOutcome::Matches, hashed);
        if (code == kDigestChanged) return failed(ScrubOutcome::Changed, hashed);
        return catalogueFailed(hashed, error);
    }

    // Damage already on record, unchanged since: nothing new to say.
    if (entry.damaged && hashed.hex == entry.foundSha256) {
        return failed(ScrubOutcome::StillDamaged, hashed);
    }
    // A re-upload records its digest and renames its file one after the
    // other; within the grace both have happened, and the file read was
    // either replaced since or the recorded digest changed.
    if (!pacer.stop().sleepFor(grace)) return failed(ScrubOutcome::Stopped);
    if (identityOf(entry.path) != std::optional<FileIdentity>(hashed.file) ||
        commitPending(entry.path) || recordedNow(pool, entry.id) != entry.sha256) {
        return failed(ScrubOutcome::Changed, hashed);
    }
    const std::int64_t code = callForCodeOnly(
        pool, "call p_sys_scrub_damaged(?, ?, ?, ?, ?)",
        {account, entry.id, entry.sha256, hashed.hex, static_cast<std::int64_t>(hashed.size)},
        error);
    if (code == kDone) return failed(ScrubOutcome::Damaged, hashed);
    if (code == kAlready) return failed(ScrubOutcome::StillDamaged, hashed);
    if (code == kDigestChanged) return failed(ScrubOutcome::Changed, hashed);
    return catalogueFailed(hashed, error);
}

std::uint64_t scrubCheckedBytes() { return checkedBytes.load(); }

StorageScrub::StorageScrub(db::Pool& pool, ScrubOptions options) : pool_(pool), options_(options) {
    if (options_.bytesPerSecond > 0) thread_ = std::thread([this] { run(); });
}

StorageScrub::~StorageScrub() {
    stop_.request();
    if (thread_.joinable()) thread_.join();
}

void StorageScrub::run() {
    ScrubPacer pacer(options_.bytesPerSecond, stop_);
    while (!stop_.requested()) {
        const auto wait = step(pacer);
        if (wait > Clock::duration::zero()) {
            if (!stop_.sleepFor(wait)) return;
            pacer.restart();
        }
    }
}

Clock::duration StorageScrub::step(ScrubPacer& pacer) {
    static const std::string kAccount = "(scrub)";
    // A claim holds about a minute of reading, so that an instance that
    // stops leaves little of the pass unread, and at least one entry.
    const auto bytesCap = static_cast<std::int64_t>(
        std::min<std::uint64_t>(options_.bytesPerSecond * 60, std::uint64_t{1} << 40U));
    std::vector<ScrubEntry> entries;
    {
        std::string error;
        auto cur =
            db::call(pool_, "call p_sys_scrub_claim(?, ?, ?)",
                     {options_.batch, bytesCap, static_cast<std::int64_t>(options_.pause.count())});
        if (!cur.ok()) {
            if (scrubObjects.missing(cur.error())) return std::chrono::minutes(1);
            // Two instances claiming at once on Galera: one is refused and
            // simply claims again.
            if (cur.error().find("Error 1213") == std::string::npos) {
                std::cerr << "[varnelo] storage scrub: p_sys_scrub_claim: " << cur.error()
                          << std::endl;
            }
            return std::chrono::seconds(5);
        }
        if (scrubObjects.returned()) std::cerr << "[varnelo] storage scrub on" << std::endl;
        std::int64_t code = kUnreadable;
        std::int64_t wait = 0;
        std::int64_t passes = 0;
        if (!cur.firstRow() || !cur.scan(code, wait, passes)) return std::chrono::seconds(5);
        // Never busy: an empty catalogue with no pause still waits a second.
        if (code != kDone) return std::chrono::seconds(std::clamp<std::int64_t>(wait, 1, 60));
        if (cur.nextResultSet()) {
            while (cur.nextRow()) {
                ScrubEntry e;
                std::int64_t damaged = 0;
                if (cur.scan(e.id, e.path, e.sha256, e.size, damaged, e.foundSha256)) {
                    e.damaged = damaged != 0;
                    entries.push_back(std::move(e));
                }
            }
        }
    }
    for (const auto& e : entries) {
        const ScrubResult r =
            checkStoredFile(pool_, e, pacer, kAccount, options_.grace, &checkedBytes);
        if (r.outcome != ScrubOutcome::Missing) toldMissing_.erase(e.id);
        switch (r.outcome) {
            case ScrubOutcome::Stopped:
                return Clock::duration::zero();
            case ScrubOutcome::Damaged:
                std::cerr << "[varnelo] storage scrub: entry " << e.id << " damaged: " << e.path
                          << ": recorded sha256 " << e.sha256 << " size " << e.size
                          << ", found sha256 " << r.found << " size " << r.size << std::endl;
                break;
            case ScrubOutcome::Restored:
                std::cerr << "[varnelo] storage scrub: entry " << e.id << " restored: " << e.path
                          << " matches its recorded sha256 again" << std::endl;
                break;
            case ScrubOutcome::Missing:
                if (toldMissing_.insert(e.id).second) {
                    std::cerr << "[varnelo] storage scrub: entry " << e.id
                              << ": stored file missing: " << e.path << std::endl;
                }
                break;
            case ScrubOutcome::Unreadable:
                std::cerr << "[varnelo] storage scrub: entry " << e.id
                          << ": stored file unreadable: " << e.path << std::endl;
                break;
            case ScrubOutcome::Outside:
                std::cerr << "[varnelo] storage scrub: entry " << e.id
                          << ": path not inside the storage root: " << e.path << std::endl;
                break;
            case ScrubOutcome::CatalogueFailed:
                std::cerr << "[varnelo] storage scrub: entry " << e.id << ": " << r.error
                          << std::endl;
                break;
            default:
                break;
        }
    }
    return Clock::duration::zero();
}

StorageHealth storageHealth(db::Pool& pool) {
    static std::mutex mutex;
    static StorageHealth last;
    static Clock::time_point readAt;
    static std::atomic<bool> reading{false};
    constexpr auto kFresh = std::chrono::seconds(5);
    {
        const std::lock_guard lock(mutex);
        if (readAt != Clock::time_point{} && Clock::now() - readAt < kFresh) return last;
    }
    // A reading under way for another scrape: the last one will do.
    if (reading.exchange(true)) {
        const std::lock_guard lock(mutex);
        return last;
    }
    StorageHealth now;
    {
        auto cur = db::call(pool, db::Retry::OnLostConnection, "call p_sys_scrub_state()", {});
        std::int64_t passes = 0;
        now.known =
            cur.ok() && cur.firstRow() && cur.scan(now.damagedFiles, now.lastPassCompleted, passes);
    }
    {
        const std::lock_guard lock(mutex);
        last = now;
        readAt = Clock::now();
    }
    reading = false;
    return now;
}
