#pragma once

#include "catalogue/bulk_selection.h"
#include "database/pool.h"
#include "platform/server/context.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// POST /api/archive: the selected entries (the "id" fields), or every hit of
// the search "query" when no id is given (narrowed by the fields "type",
// "product", "uploader", "from" and "to" as the search body's members narrow
// it), as one ZIP archive streamed while
// it is written. Each entry is decided as its single download would be (the
// same procedure, the same name); entries left out are listed in a text file
// at the end of the archive. A selection past the limits is refused with 413
// before anything is sent.
// `entries`, when given, receives the id and name of every file the archive
// holds, for the activity log.
void downloadArchive(platform::Context& ctx, db::Pool& pool, const BulkLimits& limits,
                     std::vector<std::pair<std::int64_t, std::string>>* entries = nullptr);
