#pragma once

// Earlier versions of an entry: a re-upload keeps what it replaces
// (storage/upload_commit.h), and these routes list, download, restore and
// delete what was kept. The catalogue decides who may (db/10); against a
// catalogue without versions every route answers 501.
//
//   POST /api/versions/list      id (the entry)
//   GET  /api/versions/download  ?id= (the version): its bytes
//   POST /api/versions/restore   id (the version): it becomes current, and
//                                what was current a version
//   POST /api/versions/delete    id (the version)

#include "api/envelope.h"
#include "api/route.h"
#include "database/pool.h"
#include "platform/codec/json_writer.h"

#include <cstdint>
#include <string>
#include <vector>

struct VersionItem {
    std::int64_t Id = 0;
    std::string Name;
    std::string Uploader;  // who uploaded these bytes
    std::string Mtime;     // when they were uploaded
    std::string ReplacedAt;
    std::string ReplacedBy;
    std::int64_t Size = -1;  // -1: never recorded
    std::string Sha256;
    static constexpr auto jsonFields =
        std::make_tuple(platform::jsonField("id", &VersionItem::Id),
                        platform::jsonField("name", &VersionItem::Name),
                        platform::jsonField("uploader", &VersionItem::Uploader),
                        platform::jsonField("mtime", &VersionItem::Mtime),
                        platform::jsonField("replacedAt", &VersionItem::ReplacedAt),
                        platform::jsonField("replacedBy", &VersionItem::ReplacedBy),
                        platform::jsonField("size", &VersionItem::Size),
                        platform::jsonField("sha256", &VersionItem::Sha256));
};

struct VersionListResp : Envelope {
    bool MayChange = false;
    std::string CurrentUploader;  // who uploaded the current bytes
    std::string CurrentMtime;
    std::int64_t CurrentSize = -1;
    std::vector<VersionItem> Rows;
    static constexpr auto jsonFields = std::tuple_cat(
        Envelope::jsonFields,
        std::make_tuple(platform::jsonField("mayChange", &VersionListResp::MayChange),
                        platform::jsonField("currentUploader", &VersionListResp::CurrentUploader),
                        platform::jsonField("currentMtime", &VersionListResp::CurrentMtime),
                        platform::jsonField("currentSize", &VersionListResp::CurrentSize),
                        platform::jsonField("rows", &VersionListResp::Rows)));
};

std::vector<api::Route> versionRoutes(db::Pool& pool);
