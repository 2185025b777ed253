#pragma once
// The catalogue's routes, every one for signed-in users:
//   GET  /<DownloadPrefix>/:fpath/:fname   download.h (refused with a text 403)
//   POST /api/get-file-info                file_info.h
//   POST /api/mod-file-info                edit_file.h
//   GET|POST /search, POST /api/search-facets   search.h
//   POST /api/delfile                      remove_file.h

#include "activity/activity_log.h"
#include "api/route.h"
#include "database/pool.h"

#include <vector>

// Downloads are recorded in `log` when given.
std::vector<api::Route> catalogueRoutes(db::Pool& pool, ActivityLog* log);
