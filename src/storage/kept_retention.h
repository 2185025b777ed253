#pragma once

// How long versions and trashed entries are kept, applied by the periodic
// sweep. In a cluster one instance per interval does the work: the catalogue
// hands the turn out (p_sys_claim), so two instances never purge at once.
//
// Versions: the newest `versionsKeepLast` of each entry always stay; beyond
// those, a version replaced within the last day stays, one replaced within
// `versionsKeepDays` stays if it is the last of its day, and older ones go.
// Trashed entries go, with their versions, `trashKeepDays` after their
// removal.

#include "database/pool.h"

#include <chrono>
#include <cstdint>
#include <ctime>

struct KeepRetention {
    std::int64_t versionsKeepLast = 10;
    std::int64_t versionsKeepDays = 30;
    std::int64_t trashKeepDays = 30;
};

struct RetentionReport {
    bool ran = false;  // this instance had the turn
    std::size_t versions = 0;
    std::size_t trashed = 0;  // blobs of purged entries and their versions
    std::size_t orphans = 0;
};

// Applies `retention` if this instance has the turn for `interval`; a
// catalogue without versions and trash is left alone (and uploads and
// removals stop asking for them until it has them).
RetentionReport applyRetention(db::Pool& pool, const KeepRetention& retention,
                               std::chrono::seconds interval, std::time_t now);
