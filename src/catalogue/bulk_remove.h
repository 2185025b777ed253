#pragma once

#include "api/envelope.h"
#include "catalogue/bulk_selection.h"
#include "database/pool.h"
#include "platform/codec/json_writer.h"
#include "platform/server/context.h"

#include <string>
#include <vector>

// One id of a bulk removal and the message its single removal gave.
struct RemovalItem {
    std::string Id;
    std::string Message;
    static constexpr auto jsonFields =
        std::make_tuple(platform::jsonField("id", &RemovalItem::Id),
                        platform::jsonField("message", &RemovalItem::Message));
};

// Succeeds when every selected entry was removed; the lists say what
// happened to each id, in the order of the request.
struct BulkRemoveResp : Envelope {
    std::vector<RemovalItem> Removed;
    std::vector<RemovalItem> Refused;
    static constexpr auto jsonFields =
        std::tuple_cat(Envelope::jsonFields,
                       std::make_tuple(platform::jsonField("removed", &BulkRemoveResp::Removed),
                                       platform::jsonField("refused", &BulkRemoveResp::Refused)));
};

// POST /api/delfiles: removes every selected entry as POST /api/delfile would.
void removeFiles(platform::Context& ctx, db::Pool& pool, const BulkLimits& limits);
