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

// Prepares the answer for catalogue entry `fileId`, stored at `stored`, as an
// attachment named `name`: its digest, ranges and conditional requests. The
// one way a catalogue file leaves the service, signed in or through a share
// link; the caller commits the answer (or replaces it).
void prepareStoredFile(platform::Context& ctx, db::Pool& pool, std::int64_t fileId,
                       const std::string& stored, const std::string& name);
