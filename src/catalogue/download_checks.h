#pragma once

// What the front end asks beside a download, so that only the download
// itself fetches the file (and is recorded once):
//
//   POST /api/file-digest      id: the entry's recorded SHA-256 ("sha256", 64
//                              lowercase hexadecimal digits), as it was taken
//                              from the bytes received; the file is never
//                              hashed again for it. Needs db/04_file_digests.sql;
//                              without it 501 "not available".
//   POST /api/download-check   link: whether the download link would serve,
//                              and if not, the download's own refusal text
//
// Both are for signed-in users only.

#include "api/envelope.h"
#include "api/route.h"
#include "database/pool.h"
#include "platform/codec/json_writer.h"

#include <string>
#include <tuple>
#include <vector>

struct FileDigestResp : Envelope {
    std::string Sha256;
    static constexpr auto jsonFields =
        std::tuple_cat(Envelope::jsonFields,
                       std::make_tuple(platform::jsonField("sha256", &FileDigestResp::Sha256)));
};

std::vector<api::Route> downloadCheckRoutes(db::Pool& pool);
