#pragma once

#include "platform/context.h"
#include "varnelo_mysql.h"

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
