#pragma once

#include "activity/activity_log.h"
#include "database/pool.h"
#include "platform/server/context.h"
#include "platform/server/router.h"

#include <cstdint>
#include <string>

struct DownloadReq {
    std::string Fpath;
    std::string Fname;
};

void downloadFile(platform::Context& ctx, db::Pool& pool);

// What the download route finds for a request before it sends anything: the
// stored file and its catalogue entry, or the status and text it refuses
// with. The route and the check the front end makes before a download take
// the same steps, so the check tells what the download would answer.
struct DownloadTarget {
    unsigned Status = 0;  // 0: found
    std::string Refusal;
    std::string Stored;
    std::int64_t FileId = 0;
    std::string Name;
};
DownloadTarget findDownload(db::Pool& pool, const DownloadReq& req);

// The entry a download answered with, for the activity log; id 0 when the
// request got no file.
struct DownloadedEntry {
    std::int64_t Id = 0;
    std::string Name;
};
void downloadFile(platform::Context& ctx, db::Pool& pool, DownloadedEntry& entry);

// Prepares the answer for catalogue entry `fileId`, stored at `stored`, as an
// attachment named `name`: its digest, ranges and conditional requests. The
// one way a catalogue file leaves the service, signed in or through a share
// link; the caller commits the answer (or replaces it).
void prepareStoredFile(platform::Context& ctx, db::Pool& pool, std::int64_t fileId,
                       const std::string& stored, const std::string& name);

// Whether the answer prepared for `request` hands out bytes of the file: a
// GET answered with the whole file (200) or with ranges of it (206),
// wherever they start. A HEAD, a 304, a 412 and a 416 do not.
bool sendsFileBytes(const platform::Request& request, const platform::Response& response);

// Whether such an answer can be the continuation of a download already
// counted for the same client (a resume, another piece of a download in
// parts): only ranges can; the whole file is a download of its own.
bool canContinueDownload(const platform::Response& response);

// The download route's handler; each download recorded in `log` when given.
platform::HandlerFunc downloadHandler(db::Pool& pool, ActivityLog* log);
