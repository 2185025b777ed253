#pragma once

// Re-reading stored files against the digests recorded when their bytes
// arrived (db/04_file_digests.sql). One check serves both the background
// scrub of the service and `varnelo verify`:
//
// - a file whose entry has no digest yet (stored before digests were kept)
//   gets one, marked as recorded later, once; never again for that entry;
// - a file that differs from its recorded digest is damage: recorded in the
//   catalogue (with an activity entry) and reported until a re-upload
//   replaces the digest, a later check finds the bytes restored (cleared,
//   with an activity entry) or an administrator accepts the bytes;
// - a mismatch is confirmed after a short grace first, so that a re-upload
//   whose digest and file change one after the other is not taken for
//   damage, and a path with a commit under way or waiting for recovery (its
//   intent file, storage/commit_intent.h) is left for a later check.
//
// The background scrub reads at a configured rate, one pass after another,
// and instances sharing a catalogue share each pass: every batch of entries
// is claimed from the catalogue (p_sys_scrub_claim), so each file is read
// once a pass between them.

#include "database/pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

// A catalogue entry as a check takes it.
struct ScrubEntry {
    std::int64_t id = 0;
    std::string path;
    std::string sha256;  // empty when none is recorded
    std::int64_t size = -1;
    bool damaged = false;     // recorded as damaged before this check
    std::string foundSha256;  // what was read then
};

// A stop that sleeping readers notice at once.
class ScrubStop {
public:
    void request();
    bool requested() const { return stopped_.load(); }
    // Sleeps `span`, or less when a stop comes; false when stopped.
    bool sleepFor(std::chrono::steady_clock::duration span);
    bool sleepUntil(std::chrono::steady_clock::time_point when);

private:
    std::atomic<bool> stopped_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
};

// Spreads reads out to at most a rate, over many files: it sleeps until the
// bytes read since the last start are due. 0 bytes a second: no bound.
class ScrubPacer {
public:
    ScrubPacer(std::uint64_t bytesPerSecond, ScrubStop& stop)
        : bytesPerSecond_(bytesPerSecond), stop_(stop) {}
    // Starts counting afresh (after a pause, so idle time buys no burst).
    void restart();
    // `bytes` were read; false when a stop came while waiting.
    bool read(std::uint64_t bytes);
    ScrubStop& stop() { return stop_; }

private:
    std::uint64_t bytesPerSecond_;
    ScrubStop& stop_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::uint64_t since_ = 0;
};

enum class ScrubOutcome {
    Matches,          // the bytes are the recorded ones
    Recorded,         // had no digest; one was recorded from the bytes now
    Damaged,          // newly found not to match; recorded
    StillDamaged,     // was recorded as damaged and still does not match
    Restored,         // was recorded as damaged and matches again; cleared
    Changed,          // replaced while it was read (a re-upload); checked next time
    Missing,          // the entry's stored file is not there
    Unreadable,       // there, but could not be read
    Outside,          // the entry's path is not inside the storage root
    Stopped,          // a stop came first
    CatalogueFailed,  // what was found could not be recorded
};

struct ScrubResult {
    ScrubOutcome outcome = ScrubOutcome::Stopped;
    std::string found;  // the digest read (lowercase hexadecimal), when read
    std::uint64_t size = 0;
    std::string error;  // the catalogue's error for CatalogueFailed
};

// Checks one entry's stored file as described above. `account` names the
// checker in the activity log ("(scrub)", "(verify)"); `read` counts every
// byte read as it is read.
ScrubResult checkStoredFile(db::Pool& pool, const ScrubEntry& entry, ScrubPacer& pacer,
                            const std::string& account, std::chrono::milliseconds grace,
                            std::atomic<std::uint64_t>* read = nullptr);

struct ScrubOptions {
    // Bytes read a second by this instance; 0 turns the scrub off.
    std::uint64_t bytesPerSecond = 8ULL << 20U;
    // Time from the end of a pass to the start of the next, across instances.
    std::chrono::seconds pause{3600};
    // Entries one claim takes at most.
    std::int64_t batch = 100;
    std::chrono::milliseconds grace{2000};
};

// Bytes the scrub of this process has read, ever.
std::uint64_t scrubCheckedBytes();

// The background scrub: one thread, started by the constructor when the
// rate is above 0, stopped (promptly, mid-file) by the destructor.
class StorageScrub {
public:
    StorageScrub(db::Pool& pool, ScrubOptions options);
    StorageScrub(const StorageScrub&) = delete;
    StorageScrub& operator=(const StorageScrub&) = delete;
    ~StorageScrub();

private:
    void run();
    // One claim and its checks; how long to wait before the next.
    std::chrono::steady_clock::duration step(ScrubPacer& pacer);

    db::Pool& pool_;
    const ScrubOptions options_;
    ScrubStop stop_;
    // Each missing file is told once while it stays missing.
    std::set<std::int64_t> toldMissing_;
    std::thread thread_;
};

// What every instance reports of the storage, read from the catalogue at most
// every few seconds (a scrape in between gets the last reading).
struct StorageHealth {
    bool known = false;  // false without the catalogue's objects or before a reading
    std::int64_t damagedFiles = 0;
    std::int64_t lastPassCompleted = 0;  // Unix seconds; 0: none yet
};
StorageHealth storageHealth(db::Pool& pool);
