#pragma once

// Work on many catalogue entries in one request: download them as one ZIP
// archive (POST /api/archive) and remove them (POST /api/delfiles). Both
// take the same selection: every "id" form field, in order, once each.

#include "activity.h"
#include "config_parser.h"
#include "platform/form.h"
#include "platform/router.h"
#include "varnelo_mysql.h"

#include <cstdint>
#include <string>
#include <vector>

struct BulkLimits {
    // Entries in one request, and stored bytes in one archive.
    std::size_t maxFiles = 1000;
    std::uint64_t maxBytes = std::uint64_t{20} << 30U;
    // 0: stored; 1 to 9: deflate at that level.
    int level = 0;
};

// The limits of the configuration; values that are not numbers in range
// keep their defaults (said on standard error).
BulkLimits bulkLimits(const ArchiveConfig& cfg);

// The ids a form selects: the values of "id", each also split at commas and
// white space, empty ones dropped, repeats dropped, order kept.
std::vector<std::string> selectedIds(const platform::Form& form);

// Archive downloads go to `activity` when given: one record per file.
void registerBulkApi(platform::Router& router, db::Pool& pool, const BulkLimits& limits,
                     ActivityLog* activity = nullptr);
