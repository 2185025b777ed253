#include "ops/backup.h"

#include "config/config.h"
#include "database/pool.h"
#include "database/procedure_call.h"
#include "ops/db_client.h"
#include "ops/dump_reader.h"
#include "ops/kept_list.h"
#include "ops/manifest.h"
#include "ops/object_store.h"
#include "platform/codec/sha256.h"
#include "platform/system/descriptor.h"
#include "platform/system/directory.h"
#include "storage/commit_intent.h"
#include "storage/commit_recovery.h"
#include "storage/kept_bytes.h"
#include "storage/storage_tree.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using ops::CaptureError;
using ops::FileIdentity;
using ops::KeptEntry;
using ops::ManifestEntry;

// Dumps taken before giving up on entries that change under every one.
constexpr int kRounds = 10;
// A file whose last rename is this much older than the dump's start was in
// place before the dump began (the kernel's file times run on a coarser
// clock than the one the start is read from).
constexpr std::int64_t kClockSlackNs = 100'000'000;

std::int64_t nowNs() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

bool isDigest(std::string_view s) {
    return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// How long a freeze waits for uploads the catalogue accepted just before
// it to rename their file into place and record its digest.
constexpr auto kSettle = std::chrono::milliseconds(250);

// Whether the first bytes written to `path` hold `text`.
bool fileHolds(const std::string& path, std::string_view text) {
    const platform::Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd() < 0) return false;
    std::string head(64 * 1024, '\0');
    const ssize_t n = ::pread(fd.fd(), head.data(), head.size(), 0);
    return n > 0 && std::string_view(head.data(), static_cast<std::size_t>(n)).find(text) !=
                        std::string_view::npos;
}

// Holds every change of the catalogue back while it lives: the lock of the
// generation row, which every change of `files` takes through its triggers
// in its own transaction. With the catalogue still, the files its entries
// name can be taken and the dump's snapshot opened with nothing between
// them; otherwise an entry replaced every few hundred milliseconds would
// almost never have, in a backup, the bytes a dump describes. Uploads wait
// for it (a quarter of a second and the time to take what changed). When
// the lock cannot be had, the backup goes on without it and relies on its
// rounds.
class CatalogueFreeze {
public:
    // `heldFor` adds up the time the catalogue was held.
    CatalogueFreeze(const DbConfig& db, double& heldFor) : heldFor_(heldFor) {
        std::string error;
        pool_ = db::initDb(db, error, {1, 1});
        if (!pool_) return;
        // One connection: the transaction lives on it between the calls.
        if (!db::call(*pool_, "START TRANSACTION", {}).ok()) return;
        db::Cursor cur = db::call(*pool_, "SELECT gen FROM search_gen WHERE id = 1 FOR UPDATE", {});
        held_ = cur.ok() && cur.firstRow();
        since_ = std::chrono::steady_clock::now();
        if (!held_)
            std::fprintf(stderr, "backup: the catalogue cannot be held still: %s\n",
                         cur.error().c_str());
    }
    CatalogueFreeze(const CatalogueFreeze&) = delete;
    CatalogueFreeze& operator=(const CatalogueFreeze&) = delete;
    ~CatalogueFreeze() { release(); }

    bool held() const { return held_; }
    void release() {
        if (pool_) db::call(*pool_, "ROLLBACK", {});
        if (held_) {
            heldFor_ +=
                std::chrono::duration<double>(std::chrono::steady_clock::now() - since_).count();
        }
        pool_.reset();
        held_ = false;
    }

private:
    std::unique_ptr<db::Pool> pool_;
    bool held_ = false;
    double& heldFor_;
    std::chrono::steady_clock::time_point since_;
};

struct Observation {
    FileIdentity identity;
    std::string sha256;
};

class Backup {
public:
    Backup(std::string dir, bool copyOnly)
        : dir_(std::move(dir)), store_(dir_ + "/files", copyOnly) {}

    int run() {
        const auto start = std::chrono::steady_clock::now();
        Config cfg;
        if (!cfg.LoadConfig()) {
            std::fputs("backup: cannot read ./conf/config.json\n", stderr);
            return 2;
        }
        if (!prepareDir()) return 2;
        std::string error;
        if (!store_.ready(error)) return fail(error);
        readPrevious();
        // Most files are taken here, while the catalogue goes on changing;
        // under the freeze below only what changed meanwhile is left.
        lister_ = db::initDb(cfg.Db, error, {1, 1});
        takeListedFiles(lister_.get());
        takeListedBlobs(lister_.get());

        auto defaults = ops::ClientDefaults::create(cfg.Db, error);
        if (!defaults) return fail(error);
        const std::string dumpTemp = dir_ + "/.catalogue.sql.tmp-" + std::to_string(::getpid());
        std::vector<ManifestEntry> entries;
        std::vector<KeptEntry> kept;
        std::vector<std::string> hot;
        for (int round = 1; round <= kRounds; ++round) {
            CatalogueFreeze freeze(cfg.Db, heldFor_);
            if (freeze.held()) {
                // Uploads the catalogue accepted just before put their file in
                // place and record its digest right after; let them finish.
                std::this_thread::sleep_for(kSettle);
                takeListedFiles(lister_.get());
                takeListedBlobs(lister_.get());
            }
            for (const auto& path : hot) take(path);
            const std::int64_t dumpStart = nowNs();
            if (!dump(*defaults, cfg.Db.Db, dumpTemp, freeze)) {
                ::unlink(dumpTemp.c_str());
                return 2;
            }
            ops::DumpCatalogue catalogue;
            if (!ops::readDumpCatalogue(dumpTemp, catalogue, error)) {
                ::unlink(dumpTemp.c_str());
                return fail(error);
            }
            if (!catalogue.digestTable && round == 1) {
                std::fputs(
                    "backup: the catalogue keeps no digests (db/04_file_digests.sql); every "
                    "file is hashed as it is taken\n",
                    stderr);
            }
            entries = reconcile(catalogue, dumpStart);
            kept = reconcileKept(catalogue);
            // Every version taken stays in the store until the end, so a
            // later dump may find the bytes it describes among them.
            hot.clear();
            for (const auto& e : entries) {
                // A file replaced after the dump began may match the next
                // dump; a damaged or missing one never will.
                if (e.state == "changing") {
                    hot.push_back(e.path);
                }
            }
            std::size_t changing = hot.size();
            for (const auto& k : kept) changing += k.state == "changing" ? 1 : 0;
            if (changing == 0 || round == kRounds) break;
            std::fprintf(stderr,
                         "backup: %zu entr%s changed while the catalogue was read; reading it "
                         "again\n",
                         changing, changing == 1 ? "y" : "ies");
        }
        return commit(dumpTemp, std::move(entries), std::move(kept), start);
    }

private:
    int fail(const std::string& error) {
        std::fprintf(stderr, "backup: %s\n", error.c_str());
        return 2;
    }

    // DIR (private: it holds every user's files and the password hashes),
    // and a lock so two backups never write one DIR at once.
    bool prepareDir() {
        if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) {
            std::fprintf(stderr, "backup: cannot make %s: %s\n", dir_.c_str(),
                         ops::errnoText(errno).c_str());
            return false;
        }
        const std::string lockPath = dir_ + "/.lock";
        lock_.reset(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (lock_.fd() < 0) {
            std::fprintf(stderr, "backup: cannot open %s: %s\n", lockPath.c_str(),
                         ops::errnoText(errno).c_str());
            return false;
        }
        if (::flock(lock_.fd(), LOCK_EX | LOCK_NB) != 0) {
            std::fprintf(stderr, "backup: another backup is writing %s\n", dir_.c_str());
            return false;
        }
        return true;
    }

    // What the last backup knew of files whose digest it computed, so an
    // unchanged one is not read again.
    void readPrevious() {
        ops::Manifest previous;
        std::string error;
        if (!ops::readManifest(dir_, previous, error)) return;
        for (const auto& e : previous.entries) {
            if (e.state == "ok" && e.source) seen_[e.path] = {*e.source, e.sha256};
        }
        for (const auto& k : previous.kept) {
            if (k.state == "ok" && k.source) previousBlobs_[k.blob] = {*k.source, k.sha256};
        }
    }

    // Before the dump: the files the catalogue names now, with their
    // recorded digests. Taking them first means an entry removed or
    // replaced after the dump still has the bytes the dump describes.
    void takeListedFiles(db::Pool* pool) {
        if (pool == nullptr) return;
        static constexpr CallTexts kTexts{.withError = true};
        std::string failed;
        auto cur = callProcedure(*pool, "call p_sys_list_stored_files()", {}, kTexts, failed);
        if (!cur || !cur->firstRow()) return;
        do {
            std::int64_t id = 0;
            std::int64_t size = 0;
            std::string path;
            std::string sha;
            if (!cur->scan(id, path, sha, size) || !isDigest(sha) || store_.has(sha) ||
                linkOfStoredPath(path).empty()) {
                continue;
            }
            take(path);
        } while (cur->nextRow());
    }

    // Before the dump, like the stored files: the kept blobs the catalogue
    // names now. A blob is never changed or reused under its name, so one
    // already taken (by this run, or by the previous backup while it is the
    // same file) is not read again.
    void takeListedBlobs(db::Pool* pool) {
        if (pool == nullptr) return;
        std::string error;
        const auto listing = ops::listKept(*pool, error);
        if (!listing) {
            std::fprintf(stderr, "backup: the kept blobs cannot be listed: %s\n", error.c_str());
            return;
        }
        for (const ops::KeptBlob& b : listing->blobs) {
            if (!isBlobName(b.blob) || (isDigest(b.sha256) && store_.has(b.sha256)) ||
                knownBlob(b.blob)) {
                continue;
            }
            takeBlob(b.blob);
        }
    }

    // Whether the bytes of `blob` are in the store already under a digest
    // this run knows (and from then on in blobs_).
    bool knownBlob(const std::string& blob) {
        if (const auto it = blobs_.find(blob); it != blobs_.end()) {
            return store_.has(it->second.sha256);
        }
        const auto was = previousBlobs_.find(blob);
        struct stat st {};
        if (was == previousBlobs_.end() || ::stat(keptPath(blob).c_str(), &st) != 0 ||
            !was->second.identity.sameFile(FileIdentity::of(st)) ||
            !store_.has(was->second.sha256)) {
            return false;
        }
        blobs_[blob] = was->second;
        return true;
    }

    std::optional<ops::Captured> takeBlob(const std::string& blob, CaptureError* why = nullptr) {
        auto got = take(keptPath(blob), why);
        if (got) blobs_[blob] = {got->identity, got->sha256};
        return got;
    }

    std::optional<ops::Captured> take(const std::string& path, CaptureError* why = nullptr) {
        CaptureError reason = CaptureError::None;
        std::string error;
        auto got = store_.capture(path, reason, error);
        if (why != nullptr) *why = reason;
        if (!got) {
            if (reason == CaptureError::Unwritable || reason == CaptureError::Unreadable) {
                std::fprintf(stderr, "backup: %s\n", error.c_str());
            }
            if (reason == CaptureError::Unwritable) unwritable_ = true;
            return got;
        }
        if (got->added) added_.insert(got->sha256);
        seen_[path] = {got->identity, got->sha256};
        return got;
    }

    // Runs mariadb-dump into `target`, letting the catalogue go on as soon
    // as the dump has its snapshot (it has read a table: its transaction
    // began before that).
    bool dump(const ops::ClientDefaults& defaults, const std::string& database,
              const std::string& target, CatalogueFreeze& freeze) {
        platform::Descriptor out(
            ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
        platform::Descriptor none(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (out.fd() < 0 || none.fd() < 0) {
            std::fprintf(stderr, "backup: cannot write %s: %s\n", target.c_str(),
                         ops::errnoText(errno).c_str());
            return false;
        }
        std::string error;
        const pid_t pid =
            ops::spawn(ops::dumpArguments(defaults.path(), database), none.fd(), out.fd(), error);
        if (pid < 0) {
            std::fprintf(stderr, "backup: cannot start %s\n", error.c_str());
            return false;
        }
        int status = -1;
        while (freeze.held()) {
            if (ops::childEnded(pid, status) || fileHolds(target, "CREATE TABLE")) {
                freeze.release();
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        if (status < 0) status = ops::waitChild(pid);
        if (status != 0) {
            std::fprintf(stderr,
                         "backup: mariadb-dump ended with status %d; the account of "
                         "conf/config.json must be able to read the catalogue's routines "
                         "(MariaDB: GRANT SELECT ON mysql.proc; MySQL: SHOW_ROUTINE)\n",
                         status);
            return false;
        }
        if (::fsync(out.fd()) != 0 || out.close() != 0) {
            std::fprintf(stderr, "backup: cannot sync %s: %s\n", target.c_str(),
                         ops::errnoText(errno).c_str());
            return false;
        }
        return true;
    }

    std::vector<ManifestEntry> reconcile(const ops::DumpCatalogue& catalogue,
                                         std::int64_t dumpStart) {
        std::vector<ManifestEntry> out;
        out.reserve(catalogue.entries.size());
        for (const auto& d : catalogue.entries) {
            ManifestEntry e;
            e.id = d.id;
            e.link = d.link;
            e.path = d.path;
            e.size = d.size;
            if (linkOfStoredPath(d.path).empty()) {
                e.state = "outside";
            } else if (!d.sha256.empty()) {
                e.sha256 = d.sha256;
                e.state = recorded(e, dumpStart);
            } else {
                e.computed = true;
                e.state = computed(e, dumpStart);
            }
            out.push_back(std::move(e));
        }
        return out;
    }

    // The dump's digest is the truth: its object is there already, or the
    // stored file is taken again and must match it.
    std::string recorded(ManifestEntry& e, std::int64_t dumpStart) {
        if (!isDigest(e.sha256)) {
            e.sha256.clear();  // not a digest: nothing can match it
            return "mismatch";
        }
        if (store_.has(e.sha256)) return "ok";
        CaptureError why = CaptureError::None;
        const auto got = take(e.path, &why);
        if (!got) return why == CaptureError::Missing ? "missing" : "unreadable";
        if (got->sha256 != e.sha256) return changedOrDamaged(e, *got, dumpStart);
        e.source = got->identity;
        return "ok";
    }

    // A stored file that does not hold the dump's digest was either replaced
    // since the dump (another dump will match it) or is damaged (none ever
    // will). Under the stored path's commit lock no commit of it is half-way,
    // so the catalogue's digest now and the file agree unless the file is
    // damaged. Without the lock (a storage root this process may not write),
    // the file's change time decides.
    std::string changedOrDamaged(ManifestEntry& e, const ops::Captured& got,
                                 std::int64_t dumpStart) {
        std::string error;
        auto lock = TargetLock::acquire(storageRoot(), e.path, error);
        if (!lock || lister_ == nullptr) {
            return got.identity.ctimeNs >= dumpStart - kClockSlackNs ? "changing" : "mismatch";
        }
        // A commit its process left half-way waits for recovery.
        if (lock->pending()) return "mismatch";
        const auto now = take(e.path);
        if (!now) return "missing";
        if (now->sha256 == e.sha256) {
            e.source = now->identity;
            return "ok";
        }
        db::Cursor cur = db::call(*lister_, db::Retry::OnLostConnection,
                                  "call p_web_get_file_digest(?)", {e.id});
        std::string sha;
        std::string size;
        std::string mtime;
        // Only the digest is read: the columns after it may change.
        if (cur.ok() && cur.firstRow() && (cur.scan(sha, size, mtime) || cur.scan(sha, size)) &&
            sha == now->sha256) {
            return "changing";
        }
        return "mismatch";
    }

    // The kept blobs the dump names. A blob's bytes never change under its
    // name, so what was taken of it at any time is what the dump describes;
    // a blob the dump names that is gone now was purged or restored since
    // (the next dump no longer names it) unless the catalogue still keeps it.
    std::vector<KeptEntry> reconcileKept(const ops::DumpCatalogue& catalogue) {
        std::vector<KeptEntry> out;
        out.reserve(catalogue.blobs.size());
        for (const auto& d : catalogue.blobs) {
            if (!isBlobName(d.blob)) {
                std::fprintf(stderr,
                             "backup: entry %lld: the catalogue names a kept blob \"%s\" that "
                             "is not a blob's name\n",
                             static_cast<long long>(d.fileId), d.blob.c_str());
                badBlobs_ = true;
                continue;
            }
            KeptEntry k;
            k.blob = d.blob;
            k.trash = d.trash;
            k.fileId = d.fileId;
            k.versionId = d.versionId;
            k.size = d.size;
            k.computed = d.sha256.empty();
            k.sha256 = d.sha256;
            k.state = keptState(k);
            out.push_back(std::move(k));
        }
        return out;
    }

    std::string keptState(KeptEntry& k) {
        if (!k.computed && !isDigest(k.sha256)) {
            k.sha256.clear();
            return "mismatch";
        }
        if (!k.computed && store_.has(k.sha256)) return "ok";
        Observation got;
        if (knownBlob(k.blob)) {
            got = blobs_[k.blob];
        } else {
            CaptureError why = CaptureError::None;
            const auto taken = takeBlob(k.blob, &why);
            if (!taken) {
                if (why != CaptureError::Missing) return "unreadable";
                return goneBlob(k.blob);
            }
            got = {taken->identity, taken->sha256};
        }
        if (k.computed) {
            k.sha256 = got.sha256;
            k.size = got.identity.size;
        } else if (got.sha256 != k.sha256 || (k.size >= 0 && got.identity.size != k.size)) {
            // Never replaced under its name: these bytes are damaged.
            return "mismatch";
        }
        k.source = got.identity;
        return "ok";
    }

    // A blob the dump names but the storage root does not hold.
    std::string goneBlob(const std::string& blob) {
        if (lister_ == nullptr) return "missing";
        // Its commit is under way (or waits for recovery): the next reading
        // finds it in place.
        const auto named = namesInIntents(storageRoot());
        if (!named || named->count(keptName(blob)) != 0) return "changing";
        const auto known = blobKnown(*lister_, blob);
        return known == false ? "changing" : "missing";
    }

    // No digest to check against: the bytes count as the dump's when the
    // file was renamed into place before the dump began.
    std::string computed(ManifestEntry& e, std::int64_t dumpStart) {
        struct stat st {};
        if (::stat(e.path.c_str(), &st) != 0) return "missing";
        const FileIdentity now = FileIdentity::of(st);
        Observation known;
        if (const auto it = seen_.find(e.path); it != seen_.end() &&
                                                it->second.identity.sameFile(now) &&
                                                store_.has(it->second.sha256)) {
            known = {now, it->second.sha256};
        } else {
            CaptureError why = CaptureError::None;
            const auto got = take(e.path, &why);
            if (!got) return why == CaptureError::Missing ? "missing" : "unreadable";
            known = {got->identity, got->sha256};
        }
        e.sha256 = known.sha256;
        e.size = known.identity.size;
        e.source = known.identity;
        return known.identity.ctimeNs < dumpStart - kClockSlackNs ? "ok" : "changing";
    }

    int commit(const std::string& dumpTemp, std::vector<ManifestEntry> entries,
               std::vector<KeptEntry> kept, std::chrono::steady_clock::time_point start) {
        std::string error;
        std::uint64_t dumpSize = 0;
        const auto dumpDigest = platform::sha256File(dumpTemp, &dumpSize);
        if (!dumpDigest) {
            ::unlink(dumpTemp.c_str());
            return fail("cannot read " + dumpTemp);
        }
        ops::Manifest m;
        m.dumpSha256 = platform::digestHex(*dumpDigest);
        m.dumpName = "catalogue-" + m.dumpSha256 + ".sql";
        m.dumpSize = dumpSize;
        const std::string dumpPath = dir_ + "/" + m.dumpName;
        if (::rename(dumpTemp.c_str(), dumpPath.c_str()) != 0) {
            const int err = errno;
            ::unlink(dumpTemp.c_str());
            return fail("cannot rename into " + dumpPath + ": " + ops::errnoText(err));
        }
        if (!store_.sync(error)) return fail(error);

        std::set<std::string> keep;
        std::set<std::string> reused;
        std::uint64_t bytes = 0;
        std::size_t problems = 0;
        for (const auto& e : entries) {
            if (e.state != "ok") {
                ++problems;
                std::fprintf(stderr, "backup: entry %lld (%s): %s\n", static_cast<long long>(e.id),
                             e.path.c_str(),
                             e.state == "mismatch"
                                 ? "its stored bytes do not match the catalogue's digest"
                             : e.state == "missing"  ? "no stored file"
                             : e.state == "changing" ? "replaced during every reading"
                             : e.state == "outside"  ? "its stored path is not in the storage root"
                                                     : "its stored file cannot be read");
                continue;
            }
            keep.insert(e.sha256);
            if (added_.count(e.sha256) == 0) reused.insert(e.sha256);
            bytes += static_cast<std::uint64_t>(std::max<std::int64_t>(e.size, 0));
        }
        for (const auto& k : kept) {
            const std::string what = k.trash ? "trashed entry " + std::to_string(k.fileId)
                                             : "version " + std::to_string(k.versionId) +
                                                   " of entry " + std::to_string(k.fileId);
            if (k.state != "ok") {
                ++problems;
                std::fprintf(
                    stderr, "backup: %s (%s): %s\n", what.c_str(), keptPath(k.blob).c_str(),
                    k.state == "mismatch"   ? "its kept bytes do not match the catalogue's digest"
                    : k.state == "missing"  ? "no kept file"
                    : k.state == "changing" ? "changed during every reading"
                                            : "its kept file cannot be read");
                continue;
            }
            keep.insert(k.sha256);
            if (added_.count(k.sha256) == 0) reused.insert(k.sha256);
            bytes += static_cast<std::uint64_t>(std::max<std::int64_t>(k.size, 0));
        }
        m.whole = problems == 0 && !unwritable_ && !badBlobs_;
        m.entries = std::move(entries);
        m.kept = std::move(kept);
        if (!ops::writeManifest(dir_, m, error)) return fail(error);

        // The manifest now names this backup: what only the previous one
        // needed goes.
        std::size_t added = 0;
        for (const auto& name : platform::directoryNames(dir_ + "/files")) {
            if (keep.count(name) > 0) {
                added += added_.count(name);
                continue;
            }
            if (isDigest(name) || name.rfind(".tmp-", 0) == 0) {
                ::unlink((dir_ + "/files/" + name).c_str());
            }
        }
        for (const auto& name : platform::directoryNames(dir_)) {
            const bool oldDump = name.rfind("catalogue-", 0) == 0 && name != m.dumpName;
            const bool leftOver = name.rfind(".catalogue.sql.tmp-", 0) == 0 ||
                                  name.rfind(std::string(ops::kManifestName) + ".tmp-", 0) == 0;
            if (oldDump || leftOver) ::unlink((dir_ + "/" + name).c_str());
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf(
            "backup: %zu entries, %zu kept files, %llu bytes, %zu new objects, %zu reused objects, "
            "%.1f s (%s; catalogue held still %.2f s)%s\n",
            m.entries.size(), m.kept.size(), static_cast<unsigned long long>(bytes), added,
            reused.size(), seconds, store_.linking() ? "hard links" : "copies", heldFor_,
            m.whole ? "" : "; NOT WHOLE");
        return m.whole ? 0 : 1;
    }

    std::string dir_;
    ops::ObjectStore store_;
    platform::Descriptor lock_;
    std::map<std::string, Observation> seen_;           // stored path -> what was taken from it
    std::map<std::string, Observation> blobs_;          // kept blob -> its bytes in the store
    std::map<std::string, Observation> previousBlobs_;  // what the last backup took of each
    bool badBlobs_ = false;             // the catalogue named a blob no path may be made of
    std::set<std::string> added_;       // objects this run made
    double heldFor_ = 0;                // seconds the catalogue was held still
    std::unique_ptr<db::Pool> lister_;  // reads the live catalogue
    bool unwritable_ = false;
};

int usage(const char* command) {
    std::fprintf(stderr, "usage: varnelo %s [--copy] DIR\n", command);
    return 2;
}

}  // namespace

int runBackup(int argc, char** argv) {
    bool copy = false;
    std::string dir;
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--copy") {
            copy = true;
        } else if (dir.empty() && !arg.empty() && arg.front() != '-') {
            dir = arg;
        } else {
            return usage("backup");
        }
    }
    if (dir.empty()) return usage("backup");
    return Backup(dir, copy).run();
}
