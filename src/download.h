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
