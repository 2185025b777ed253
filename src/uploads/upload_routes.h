#pragma once
//   POST /api/upload      (signed in) a file with its metadata (upload.h)
//   OPTIONS /api/upload   (open) the upload's preflight

#include "api/route.h"
#include "database/pool.h"

#include <vector>

std::vector<api::Route> uploadRoutes(db::Pool& pool);
