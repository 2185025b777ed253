/*
 * Takes this instance's turn from the catalogue, then purges old versions, purges expired trash
 * and sweeps orphaned blobs, in that order. Each purge deletes rows in the catalogue, which
 * returns their blobs, and the files are unlinked afterwards. The claim call also tells whether
 * the catalogue supports versions and trash, and sets the flags of kept_bytes accordingly.
 * Failures are logged and leave the rest to a later round.
 */
#include "storage/kept_retention.h"

#include "database/procedure_call.h"
#include "platform/system/crash_point.h"
#include "storage/kept_bytes.h"

#include <iostream>
#include <string>
#include <vector>

namespace {

OptionalFeature keptRetention(
    "versions and the trash are off: the catalogue database has no p_sys_claim (load "
    "db/10_versions_trash.sql)");

constexpr CallTexts kTexts{.withError = true, .feature = &keptRetention};
// Rows per call, so one purge never holds its locks for long.
constexpr std::int64_t kBatch = 500;

// The blobs a purging procedure deleted the rows of; nothing on failure.
std::optional<std::vector<std::string>> purged(db::Pool& pool, std::string_view statement,
                                               std::initializer_list<db::Arg> args) {
    std::string error;
    auto cur = callProcedure(pool, statement, args, kTexts, error);
    if (!cur) {
        std::cerr << "[varnelo] retention: " << error << std::endl;
        return std::nullopt;
    }
    std::vector<std::string> blobs;
    std::string blob;
    while (cur->nextRow()) {
        if (cur->scan(blob)) blobs.push_back(blob);
    }
    return blobs;
}

// Purges in batches until a call brings fewer than a batch; the bytes go
// after their rows, so a crash in between leaves orphans for the sweep,
// never a row without its bytes.
std::size_t purgeAll(db::Pool& pool, std::string_view statement,
                     std::initializer_list<db::Arg> args) {
    std::size_t removed = 0;
    // With 1200 rows due, the calls bring 500, 500 and 200, and the third ends the loop; with
    // exactly 1000, a third, empty call ends it. This holds only while `args` passes kBatch as the
    // procedure's limit.
    for (;;) {
        const auto blobs = purged(pool, statement, args);
        // Batches before the failure are already purged, so their count is still returned.
        if (!blobs) return removed;
        if (!blobs->empty()) platform::crashPoint("mid-purge");
        removeKept(*blobs);
        // Counts the blobs returned, not the files unlinked.
        removed += blobs->size();
        if (blobs->size() < static_cast<std::size_t>(kBatch)) return removed;
    }
}

}  // namespace

RetentionReport applyRetention(db::Pool& pool, const KeepRetention& retention,
                               std::chrono::seconds interval, std::time_t now) {
    RetentionReport report;
    std::string error;
    unsigned status = 0;
    {
        auto cur = callFirstRow(
            pool, "call p_sys_claim(?, ?)",
            {std::string_view("kept-retention"), static_cast<std::int64_t>(interval.count())},
            kTexts, {error, status});
        if (!cur) {
            // Only a missing procedure turns keeping off; after any other error the flags stay as
            // they were.
            if (status == kFeatureMissingStatus) {
                setVersionsKept(false);
                setTrashKept(false);
            } else {
                std::cerr << "[varnelo] retention: " << error << std::endl;
            }
            return report;
        }
        if (keptRetention.returned()) {
            std::cerr << "[varnelo] versions and the trash are on" << std::endl;
        }
        // Set before the claim is looked at, so an instance without the turn also learns that the
        // feature is there.
        setVersionsKept(true);
        setTrashKept(true);
        bool claimed = false;
        // An unreadable answer counts as no turn.
        if (!cur->scan(claimed) || !claimed) return report;
    }
    report.ran = true;
    report.versions = purgeAll(pool, "call p_sys_versions_thin(?, ?, ?)",
                               {retention.versionsKeepLast, retention.versionsKeepDays, kBatch});
    report.trashed =
        purgeAll(pool, "call p_sys_trash_purge(?, ?)", {retention.trashKeepDays, kBatch});
    report.orphans = sweepKeptOrphans(pool, now);
    // Orphans are left out because sweepKeptOrphans logs its own removals.
    if (report.versions + report.trashed > 0) {
        std::cerr << "[varnelo] retention: " << report.versions << " version(s) and "
                  << report.trashed << " kept file(s) of purged trash removed" << std::endl;
    }
    return report;
}
