#include "ops/verify.h"

#include "config/config.h"
#include "database/pool.h"
#include "database/procedure_call.h"
#include "ops/kept_list.h"
#include "platform/codec/sha256.h"
#include "platform/http/tus.h"
#include "platform/system/directory.h"
#include "storage/commit_intent.h"
#include "storage/commit_recovery.h"
#include "storage/file_digest.h"
#include "storage/kept_bytes.h"
#include "storage/staging.h"
#include "storage/storage_scrub.h"
#include "storage/storage_tree.h"
#include "uploads/resumable_upload.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

bool yearDirectoryName(std::string_view name) {
    return name.size() == 32 && std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// What the top of the storage root holds besides year directories.
struct Unexpected {
    std::vector<std::string> odd;      // not a directory, not a dot file
    std::vector<std::string> dirs;     // directories not named as a year
    std::vector<std::string> dot;      // names beginning with "."
    std::vector<std::string> kept;     // blobs in the kept folder (when the catalogue keeps any)
    std::vector<std::string> keptOdd;  // anything else there
};

// Every regular file a stored path can name: <root>/<year hash>/<name hash>.
// Files whose names begin with "." at the top are reported apart: staging
// files of uploads, and anything else.
// With `keptKnown` (a catalogue with versions and trash) the kept folder is
// the service's own and its names are listed apart.
std::set<std::string> storedFiles(Unexpected& unexpected, bool keptKnown) {
    std::set<std::string> out;
    const std::string root = storageRoot();
    for (const auto& top : platform::directoryNames(root)) {
        const std::string path = root + "/" + top;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (keptKnown && top == kKeptDirectory && S_ISDIR(st.st_mode)) {
            for (const auto& name : platform::directoryNames(path)) {
                struct stat blob {};
                const bool file =
                    ::lstat((path + "/" + name).c_str(), &blob) == 0 && S_ISREG(blob.st_mode);
                (file && isBlobName(name) ? unexpected.kept : unexpected.keptOdd).push_back(name);
            }
            std::sort(unexpected.keptOdd.begin(), unexpected.keptOdd.end());
        } else if (S_ISDIR(st.st_mode)) {
            for (const auto& name : platform::directoryNames(path)) out.insert(path + "/" + name);
            if (!yearDirectoryName(top)) unexpected.dirs.push_back(path);
        } else if (top.front() != '.') {
            unexpected.odd.push_back(path);
        } else {
            unexpected.dot.push_back(top);
        }
    }
    std::sort(unexpected.dirs.begin(), unexpected.dirs.end());
    std::sort(unexpected.dot.begin(), unexpected.dot.end());
    return out;
}

long long seconds(std::time_t t) { return static_cast<long long>(t); }

// Staging files of plain uploads: listed with their age; a problem when no
// live writer owns one (the sweep's judgement, staging.h) or when one has not
// been written to for longer than any live upload waits.
std::size_t reportStaging(const std::vector<StagingFile>& files) {
    std::size_t problems = 0;
    for (const auto& f : files) {
        const std::string path = storagePath(f.name);
        const auto size = static_cast<unsigned long long>(f.size);
        if (f.state == StagingState::Abandoned) {
            std::printf(
                "stale     %s: staging file, %llu bytes, written %lld s ago, left by an upload "
                "whose writer is gone; the next sweep removes it\n",
                path.c_str(), size, seconds(f.idle));
            ++problems;
        } else if (f.idle > kStaleAfter) {
            std::printf(
                "stale     %s: staging file, %llu bytes, written %lld s ago, still held by its "
                "writer\n",
                path.c_str(), size, seconds(f.idle));
            ++problems;
        } else if (f.state == StagingState::Writing) {
            std::printf("staging   %s: %llu bytes, written %lld s ago, upload in progress\n",
                        path.c_str(), size, seconds(f.idle));
        } else {
            std::printf(
                "staging   %s: %llu bytes, written %lld s ago, by another host or an earlier "
                "run; removed after %lld s without a write\n",
                path.c_str(), size, seconds(f.idle), seconds(kStaleAfter));
        }
    }
    return problems;
}

// A file of a resumable upload: listed with its age and expiry; a problem
// once it has outlived its expiry by a whole sweep interval.
std::size_t reportResumable(const platform::tus::Store& store, const platform::tus::NamedFile& file,
                            const std::string& path, const struct stat& st, std::time_t now) {
    const std::time_t expireSeconds = store.limits().expireSeconds;
    std::time_t expires = st.st_mtime + expireSeconds;
    if (file.role != platform::tus::FileRole::StateBeingWritten) {
        if (const auto up = store.saved(file.id)) expires = up->expires;
    }
    const std::time_t sweepEvery = sweepInterval(store.limits()).count();
    const auto size = static_cast<unsigned long long>(st.st_size);
    const long long written = seconds(std::max<std::time_t>(0, now - st.st_mtime));
    if (now > expires + sweepEvery) {
        std::printf(
            "stale     %s: resumable upload, %llu bytes, written %lld s ago, expired %lld s ago; "
            "the next sweep removes it\n",
            path.c_str(), size, written, seconds(now - expires));
        return 1;
    }
    if (now > expires) {
        std::printf(
            "staging   %s: resumable upload, %llu bytes, written %lld s ago, expired %lld s ago\n",
            path.c_str(), size, written, seconds(now - expires));
    } else {
        std::printf(
            "staging   %s: resumable upload, %llu bytes, written %lld s ago, expires in %lld s\n",
            path.c_str(), size, written, seconds(expires - now));
    }
    return 0;
}

// The commits' intent files: one a live process holds is listed; one its
// holder left is a problem until the next sweep finishes or discards it.
std::size_t reportIntents(const std::vector<IntentFile>& intents) {
    std::size_t problems = 0;
    for (const IntentFile& f : intents) {
        const std::string path = storagePath(f.name);
        const std::string what =
            f.target.empty() ? std::string("no intent written yet") : "for " + f.target;
        switch (f.state) {
            case IntentFile::State::Committing:
                std::printf("commit    %s: %s, in progress\n", path.c_str(), what.c_str());
                break;
            case IntentFile::State::Waiting:
                if (f.target.empty()) {
                    std::printf(
                        "commit    %s: no intent written yet, %lld s ago; removed after %lld s "
                        "without one\n",
                        path.c_str(), seconds(f.idle), seconds(kEmptyIntentGrace));
                    break;
                }
                std::printf(
                    "commit    %s: %s, written %lld s ago by another host or just now; judged "
                    "after %lld s\n",
                    path.c_str(), what.c_str(), seconds(f.idle), seconds(kStaleAfter));
                break;
            case IntentFile::State::Abandoned:
                std::printf(
                    "stale     %s: %s, left by a stopped process %lld s ago; the next sweep "
                    "finishes or discards it\n",
                    path.c_str(), what.c_str(), seconds(f.idle));
                ++problems;
                break;
        }
    }
    return problems;
}

// The names the commit intents hold now; a moment's patience while one is
// being written.
std::set<std::string> intentNames() {
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (auto named = namesInIntents(storageRoot())) return std::move(*named);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
}

struct KeptCounts {
    std::size_t versions = 0;
    std::size_t trashed = 0;
    std::size_t problems = 0;
};

// The kept bytes against the catalogue's rows: each row's blob is there and
// holds what was recorded; each blob on disk has its row. A blob appears
// only after its row was committed and goes only after its row was deleted,
// so a row whose blob is gone, or a blob without its row, is asked about
// again before it is called a problem: a purge, a restore or a re-upload
// may have moved on since the list was read.
KeptCounts checkKept(db::Pool& pool, const ops::KeptListing& listing,
                     const std::vector<std::string>& onDisk, std::uint64_t rate,
                     std::atomic<std::uint64_t>& bytes, std::time_t now, std::time_t sweepEvery) {
    KeptCounts counts;
    std::set<std::string> left(onDisk.begin(), onDisk.end());
    const std::set<std::string> named = intentNames();
    for (const ops::KeptBlob& b : listing.blobs) {
        const std::string what = ops::describeKept(b);
        if (!isBlobName(b.blob)) {
            std::printf("stray     blob \"%s\" (%s): not a name the service makes\n",
                        b.blob.c_str(), what.c_str());
            ++counts.problems;
            continue;
        }
        const std::string path = keptPath(b.blob);
        const bool listed = left.erase(b.blob) > 0;
        if (named.count(keptName(b.blob)) != 0) {
            std::printf("commit    %s (%s): being committed\n", path.c_str(), what.c_str());
            continue;
        }
        struct stat st {};
        const bool present = ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        if (!present) {
            // Gone since the list was read (purged, deleted, restored): no
            // longer the catalogue's.
            if (blobKnown(pool, b.blob) == false) continue;
            std::printf("missing   %s (%s): no file%s\n", path.c_str(), what.c_str(),
                        listed ? ", gone while verify looked" : "");
            ++counts.problems;
            continue;
        }
        std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
        std::string found;
        if (!b.sha256.empty()) {
            const auto digest = platform::sha256File(path, &size, rate);
            if (!digest) {
                if (blobKnown(pool, b.blob) == false) continue;
                std::printf("unreadable %s (%s)\n", path.c_str(), what.c_str());
                ++counts.problems;
                continue;
            }
            bytes += size;
            found = platform::digestHex(*digest);
        }
        const bool sizeDiffers = b.size >= 0 && static_cast<std::int64_t>(size) != b.size;
        if ((!found.empty() && found != b.sha256) || sizeDiffers) {
            std::printf(
                "mismatch  %s (%s): recorded sha256 %s size %lld, found sha256 %s size %llu\n",
                path.c_str(), what.c_str(), b.sha256.empty() ? "unknown" : b.sha256.c_str(),
                static_cast<long long>(b.size), found.empty() ? "not read" : found.c_str(),
                static_cast<unsigned long long>(size));
            ++counts.problems;
            continue;
        }
        ++(b.trash ? counts.trashed : counts.versions);
    }
    // Blobs without a row: asked about once more, then the intents, then the
    // disk, in the order their makers go the other way.
    std::vector<std::string> orphans;
    for (const std::string& blob : left) {
        if (blobKnown(pool, blob) == false) orphans.push_back(blob);
    }
    if (orphans.empty()) return counts;
    const std::set<std::string> namedNow = intentNames();
    for (const std::string& blob : orphans) {
        const std::string path = keptPath(blob);
        if (namedNow.count(keptName(blob)) != 0) {
            std::printf("commit    %s: being committed\n", path.c_str());
            continue;
        }
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        // Aged by its change time, as the sweep judges it: a rename sets it.
        const std::time_t age = std::max<std::time_t>(0, now - st.st_ctime);
        const auto size = static_cast<unsigned long long>(st.st_size);
        if (age > kStaleAfter + sweepEvery) {
            std::printf(
                "stale     %s: %llu bytes, an orphan no version or trashed entry keeps, there "
                "%lld s; the next sweep removes it\n",
                path.c_str(), size, seconds(age));
            ++counts.problems;
        } else {
            // What a crash between a purge and its removal leaves: the sweep
            // takes it in its time.
            std::printf(
                "orphan    %s: %llu bytes, no version or trashed entry keeps it, there %lld s; "
                "the orphan sweep removes it once it is %lld s old\n",
                path.c_str(), size, seconds(age), seconds(kStaleAfter));
        }
    }
    return counts;
}

int usage() {
    std::fputs("usage: varnelo verify [--rate MIB_PER_SECOND] [--record-missing]\n", stderr);
    return 2;
}

}  // namespace

int runVerify(int argc, char** argv) {
    std::uint64_t rate = 64ULL << 20U;
    bool record = false;
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--record-missing") {
            record = true;
        } else if (arg == "--rate" && i + 1 < argc) {
            char* end = nullptr;
            const double mib = std::strtod(argv[++i], &end);
            if (end == argv[i] || *end != '\0' || mib < 0) return usage();
            rate = static_cast<std::uint64_t>(mib * 1024 * 1024);
        } else {
            return usage();
        }
    }
    Config cfg;
    if (!cfg.LoadConfig()) {
        std::fputs("verify: cannot read ./conf/config.json\n", stderr);
        return 2;
    }
    std::string error;
    auto pool = db::initDb(cfg.Db, error, {2, 1});
    if (!pool) {
        std::fprintf(stderr, "verify: %s\n", error.c_str());
        return 2;
    }
    std::map<std::string, ScrubEntry> entries;
    {
        // A read, but not retried: its first result set is the whole
        // catalogue, which a retryable call would hold in memory at once.
        static constexpr CallTexts kTexts{.withError = true};
        std::string failed;
        auto cur = callProcedure(*pool, "call p_sys_storage_list()", {}, kTexts, failed);
        if (!cur) {
            std::fprintf(stderr, "verify: p_sys_storage_list: %s\n", failed.c_str());
            return 2;
        }
        // An empty catalogue is no failure.
        if (cur->firstRow()) {
            do {
                ScrubEntry e;
                std::int64_t damaged = 0;
                if (cur->scan(e.id, e.path, e.sha256, e.size, damaged, e.foundSha256)) {
                    e.damaged = damaged != 0;
                    entries[e.path] = e;
                }
            } while (cur->nextRow());
        }
    }

    // The kept bytes' rows, read right after the entries'.
    std::string keptError;
    const auto kept = ops::listKept(*pool, keptError);
    if (!kept) {
        std::fprintf(stderr, "verify: p_sys_kept_list: %s\n", keptError.c_str());
        return 2;
    }
    if (!kept->available) {
        std::printf(
            "off       versions and the trash are off (the catalogue has no p_sys_kept_list: load "
            "db/10_versions_trash.sql); %s is not the service's\n",
            storagePath(kKeptDirectory).c_str());
    }

    const std::time_t now = std::time(nullptr);
    // Stored paths a commit is changing (or a stopped process left changing):
    // neither missing nor damaged while the catalogue and the disk catch up.
    const std::vector<IntentFile> intents = inspectIntents(storageRoot(), now);
    std::set<std::string> committing;
    for (const auto& intent : intents) committing.insert(intent.target);

    Unexpected unexpected;
    std::set<std::string> files = storedFiles(unexpected, kept->available);
    std::size_t problems = 0;
    std::size_t unrecorded = 0;
    std::atomic<std::uint64_t> bytes{0};
    ScrubStop never;
    ScrubPacer pacer(rate, never);
    const auto start = std::chrono::steady_clock::now();
    const std::string account = "(verify)";
    for (const auto& [path, e] : entries) {
        const auto id = static_cast<long long>(e.id);
        if (!insideStorageRoot(path)) {
            std::printf("outside   %s (entry %lld): not inside the storage root\n", path.c_str(),
                        id);
            ++problems;
            continue;
        }
        const bool present = files.erase(path) > 0;
        if (committing.count(path) != 0) {
            std::printf("commit    %s (entry %lld): being committed\n", path.c_str(),
                        static_cast<long long>(e.id));
            continue;
        }
        struct stat st {};
        if (!present || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            std::printf("missing   %s (entry %lld): no file\n", path.c_str(), id);
            ++problems;
            continue;
        }
        if (e.sha256.empty() && !record) {
            // Looked at, not recorded: without --record-missing verify
            // leaves that to the service's scrub.
            std::uint64_t size = 0;
            const auto digest = platform::sha256File(path, &size, rate);
            if (!digest) {
                std::printf("unreadable %s (entry %lld)\n", path.c_str(), id);
                ++problems;
                continue;
            }
            bytes += size;
            std::printf("unrecorded %s (entry %lld): no digest recorded yet, sha256 %s\n",
                        path.c_str(), id, platform::digestHex(*digest).c_str());
            ++unrecorded;
            continue;
        }
        const ScrubResult r =
            checkStoredFile(*pool, e, pacer, account, std::chrono::seconds(1), &bytes);
        const auto foundSize = static_cast<unsigned long long>(r.size);
        switch (r.outcome) {
            case ScrubOutcome::Matches:
                break;
            case ScrubOutcome::Recorded:
                std::printf(
                    "unrecorded %s (entry %lld): no digest recorded yet; recorded sha256 %s\n",
                    path.c_str(), id, r.found.c_str());
                ++unrecorded;
                break;
            case ScrubOutcome::Damaged:
            case ScrubOutcome::StillDamaged:
                std::printf(
                    "mismatch  %s (entry %lld): recorded sha256 %s size %lld, found sha256 %s "
                    "size %llu; %s\n",
                    path.c_str(), id, e.sha256.c_str(), static_cast<long long>(e.size),
                    r.found.c_str(), foundSize,
                    r.outcome == ScrubOutcome::Damaged ? "now recorded as damaged"
                                                       : "recorded as damaged before");
                ++problems;
                break;
            case ScrubOutcome::Restored:
                std::printf(
                    "restored  %s (entry %lld): matches its recorded sha256 again; the damage "
                    "is cleared\n",
                    path.c_str(), id);
                break;
            case ScrubOutcome::Changed:
                std::printf("changed   %s (entry %lld): replaced while it was read\n", path.c_str(),
                            id);
                break;
            case ScrubOutcome::Missing:
                std::printf("missing   %s (entry %lld): no file\n", path.c_str(), id);
                ++problems;
                break;
            case ScrubOutcome::CatalogueFailed:
                std::printf("unrecorded %s (entry %lld): the catalogue did not take it: %s\n",
                            path.c_str(), id, r.error.c_str());
                ++problems;
                break;
            default:
                std::printf("unreadable %s (entry %lld)\n", path.c_str(), id);
                ++problems;
                break;
        }
    }
    for (const auto& path : files) {
        if (committing.count(path) != 0) continue;
        std::printf("stray     %s: no entry names this file\n", path.c_str());
        ++problems;
    }
    for (const auto& path : unexpected.odd) {
        std::printf("stray     %s: not where stored files go\n", path.c_str());
        ++problems;
    }
    for (const auto& path : unexpected.dirs) {
        std::printf("stray     %s/: a directory not named as a year\n", path.c_str());
        ++problems;
    }
    for (const auto& name : unexpected.keptOdd) {
        std::printf("stray     %s: not a file the service makes\n",
                    storagePath(keptName(name)).c_str());
        ++problems;
    }
    KeptCounts keptCounts;
    if (kept->available) {
        keptCounts = checkKept(*pool, *kept, unexpected.kept, rate, bytes, now,
                               sweepInterval(tusLimits(cfg.Tus)).count());
        problems += keptCounts.problems;
    }
    problems += reportIntents(intents);
    const std::vector<StagingFile> staging = inspectStaging(storageRoot(), now);
    problems += reportStaging(staging);
    const platform::tus::Store resumable(storageRoot(), tusLimits(cfg.Tus));
    for (const auto& name : unexpected.dot) {
        if (isIntentName(name) ||
            std::any_of(staging.begin(), staging.end(),
                        [&name](const StagingFile& f) { return f.name == name; })) {
            continue;
        }
        const std::string path = storagePath(name);
        struct stat st {};
        const auto file = platform::tus::parseFileName(name);
        if (file && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            problems += reportResumable(resumable, *file, path, st, now);
            continue;
        }
        std::printf("stray     %s: not a file the service makes\n", path.c_str());
        ++problems;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string keptSummary = kept->available
                                        ? std::to_string(keptCounts.versions) + " version" +
                                              (keptCounts.versions == 1 ? "" : "s") + " and " +
                                              std::to_string(keptCounts.trashed) + " trashed entr" +
                                              (keptCounts.trashed == 1 ? "y" : "ies") + " kept"
                                        : std::string("versions and the trash off");
    std::printf(
        "verify: %zu entries, %llu bytes read in %.1f s; %zu without a recorded digest; %s; %zu "
        "problem%s\n",
        entries.size(), static_cast<unsigned long long>(bytes.load()), seconds, unrecorded,
        keptSummary.c_str(), problems, problems == 1 ? "" : "s");
    return problems == 0 ? 0 : 1;
}
