#pragma once

// What the front end asks beside a download, so that only the download
// itself fetches the file (and is recorded once):
//
//   POST /api/file-digest      id: the entry's recorded SHA-256 ("sha256", 64
//                              lowercase hexadecimal digits), as it was taken
//                              from the bytes received; the file is never
//                              hashed again for it. Needs db/04_file_digests.sql;
//                              without it 501 "not available".
//                              Beside it, whether the stored file was found
//                              damaged (FileDigestResp).
//   POST /api/download-check   link: whether the download link would serve,
//                              and if not, the download's own refusal text
//   POST /api/storage/accept   id: an administrator takes a damaged file's
//                              bytes as they are now as the file's; they
//                              are read and their digest recorded
//   POST /api/storage/damaged  the damaged files (administrators)
//
// All are for signed-in users only; the procedures decide who may accept and
// list.

#include "api/envelope.h"
#include "api/route.h"
#include "database/pool.h"
#include "platform/codec/json_writer.h"

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

struct FileDigestResp : Envelope {
    std::string Sha256;
    // Beside a recorded digest: where it came from ("upload"; "scrub" when it
    // was recorded later, from a file stored before digests were kept;
    // "accepted" when an administrator accepted damaged bytes), and whether
    // the stored file was found not to match it, since when (UTC) and what
    // was read instead.
    std::string Source;
    bool Damaged = false;
    std::string DamagedAt;
    std::string FoundSha256;
    std::int64_t FoundSize = -1;
    static constexpr auto jsonFields = std::tuple_cat(
        Envelope::jsonFields,
        std::make_tuple(platform::jsonField("sha256", &FileDigestResp::Sha256),
                        platform::jsonField("source", &FileDigestResp::Source),
                        platform::jsonField("damaged", &FileDigestResp::Damaged),
                        platform::jsonField("damagedAt", &FileDigestResp::DamagedAt),
                        platform::jsonField("foundSha256", &FileDigestResp::FoundSha256),
                        platform::jsonField("foundSize", &FileDigestResp::FoundSize)));
};

// One damaged stored file, for administrators.
struct DamagedFileRow {
    std::int64_t Id = 0;
    std::string Name;
    std::string Path;
    std::string DamagedAt;  // UTC
    std::string Sha256;     // recorded
    std::int64_t Size = 0;  // recorded
    std::string FoundSha256;
    std::int64_t FoundSize = -1;
    static constexpr auto jsonFields =
        std::make_tuple(platform::jsonField("id", &DamagedFileRow::Id),
                        platform::jsonField("name", &DamagedFileRow::Name),
                        platform::jsonField("path", &DamagedFileRow::Path),
                        platform::jsonField("damagedAt", &DamagedFileRow::DamagedAt),
                        platform::jsonField("sha256", &DamagedFileRow::Sha256),
                        platform::jsonField("size", &DamagedFileRow::Size),
                        platform::jsonField("foundSha256", &DamagedFileRow::FoundSha256),
                        platform::jsonField("foundSize", &DamagedFileRow::FoundSize));
};

struct DamagedFilesResp : Envelope {
    std::vector<DamagedFileRow> Rows;
    static constexpr auto jsonFields =
        std::tuple_cat(Envelope::jsonFields,
                       std::make_tuple(platform::jsonField("rows", &DamagedFilesResp::Rows)));
};

std::vector<api::Route> downloadCheckRoutes(db::Pool& pool);
