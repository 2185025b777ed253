#pragma once

// Work on many catalogue entries in one request: download them as one ZIP
// archive (POST /api/archive) and remove them (POST /api/delfiles). Both
// take the same selection: every "id" form field, in order, once each.

#include "activity/activity_log.h"
#include "api/route.h"
#include "catalogue/bulk_selection.h"
#include "database/pool.h"

#include <cstdint>
#include <string>
#include <vector>

// Archive downloads go to `activity` when given: one record per file.
std::vector<api::Route> bulkRoutes(db::Pool& pool, const BulkLimits& limits,
                                   ActivityLog* activity = nullptr);
