#pragma once
// What a bulk request may select, and how its selection is read; shared by
// the archive download and the bulk removal.

#include "config/config.h"
#include "platform/http/form.h"

#include <cstddef>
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
