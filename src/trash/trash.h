#pragma once

// The trash: a removal (single or in bulk, catalogue/remove_file.h) moves the
// entry and its file there, and these routes list, restore and delete what
// it holds. Owners see their own, administrators everyone's; the catalogue
// decides (db/10), and purges what outlived the retention
// (storage/kept_retention.h). Against a catalogue without a trash every
// route answers 501.
//
//   POST /api/trash/list     all ("1": administrators see everyone's), pageid, pagesize
//   POST /api/trash/restore  id, name (optional: restore under this name instead)
//   POST /api/trash/delete   id: deleted for good
//   POST /api/trash/empty    all: the signed-in user's whole trash (administrators:
//                            "1" for everyone's)

#include "api/envelope.h"
#include "api/route.h"
#include "database/pool.h"
#include "platform/codec/json_writer.h"

#include <cstdint>
#include <string>
#include <vector>

struct TrashItem {
    std::int64_t Id = 0;
    std::string Name;
    std::string Title;
    std::string Uploader;
    std::string Mtime;
    std::string RemovedAt;
    std::string RemovedBy;
    std::int64_t Size = -1;  // -1: never recorded
    std::int64_t Versions = 0;
    static constexpr auto jsonFields = std::make_tuple(
        platform::jsonField("id", &TrashItem::Id), platform::jsonField("name", &TrashItem::Name),
        platform::jsonField("title", &TrashItem::Title),
        platform::jsonField("uploader", &TrashItem::Uploader),
        platform::jsonField("mtime", &TrashItem::Mtime),
        platform::jsonField("removedAt", &TrashItem::RemovedAt),
        platform::jsonField("removedBy", &TrashItem::RemovedBy),
        platform::jsonField("size", &TrashItem::Size),
        platform::jsonField("versions", &TrashItem::Versions));
};

struct TrashListResp : Envelope {
    std::int64_t Total = 0;
    std::int64_t PageId = 0;
    std::int64_t PageSize = 0;
    std::vector<TrashItem> Rows;
    static constexpr auto jsonFields =
        std::tuple_cat(Envelope::jsonFields,
                       std::make_tuple(platform::jsonField("totalRows", &TrashListResp::Total),
                                       platform::jsonField("pageid", &TrashListResp::PageId),
                                       platform::jsonField("pagesize", &TrashListResp::PageSize),
                                       platform::jsonField("rows", &TrashListResp::Rows)));
};

// A restore refused because the name is taken says by whom.
struct TrashRestoreResp : Envelope {
    bool Taken = false;
    std::string Owner;
    static constexpr auto jsonFields =
        std::tuple_cat(Envelope::jsonFields,
                       std::make_tuple(platform::jsonField("taken", &TrashRestoreResp::Taken),
                                       platform::jsonField("owner", &TrashRestoreResp::Owner)));
};

struct TrashEmptyResp : Envelope {
    std::int64_t Removed = 0;
    static constexpr auto jsonFields =
        std::tuple_cat(Envelope::jsonFields,
                       std::make_tuple(platform::jsonField("removed", &TrashEmptyResp::Removed)));
};

std::vector<api::Route> trashRoutes(db::Pool& pool);
