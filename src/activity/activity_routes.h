#pragma once

// The activity log's routes. Against a catalogue without
// the log (db/05_activity.sql) the routes answer 501 "not available".
//
//   POST /api/activity/list     account, action, file, from, to, pageid, pagesize
//                               (administrators; newest first)
//   GET  /api/activity/export?from=&to=&account=&action=&file=
//                               what the list finds for the same filters in the
//                               range [from, to), as CSV in time order

#include "activity/activity_log.h"
#include "api/envelope.h"
#include "api/route.h"
#include "database/pool.h"
#include "platform/codec/json_writer.h"
#include "platform/server/context.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ActivityItem {
    std::int64_t Id = 0;
    std::string Time;
    std::string Account;
    std::string Client;
    std::string Action;
    std::int64_t FileId = 0;
    std::string FileName;
    std::string Outcome;
    std::string Detail;
    static constexpr auto jsonFields =
        std::make_tuple(platform::jsonField("id", &ActivityItem::Id),
                        platform::jsonField("time", &ActivityItem::Time),
                        platform::jsonField("account", &ActivityItem::Account),
                        platform::jsonField("client", &ActivityItem::Client),
                        platform::jsonField("action", &ActivityItem::Action),
                        platform::jsonField("fileId", &ActivityItem::FileId),
                        platform::jsonField("fileName", &ActivityItem::FileName),
                        platform::jsonField("outcome", &ActivityItem::Outcome),
                        platform::jsonField("detail", &ActivityItem::Detail));
};

struct ActivityListResp : Envelope {
    std::int64_t Total = 0;
    std::int64_t PageId = 0;
    std::int64_t PageSize = 0;
    std::vector<ActivityItem> Rows;
    static constexpr auto jsonFields =
        std::tuple_cat(Envelope::jsonFields,
                       std::make_tuple(platform::jsonField("totalRows", &ActivityListResp::Total),
                                       platform::jsonField("pageid", &ActivityListResp::PageId),
                                       platform::jsonField("pagesize", &ActivityListResp::PageSize),
                                       platform::jsonField("rows", &ActivityListResp::Rows)));
};

// A time as the log's filters take it: "YYYY-MM-DD", optionally followed by
// " " or "T" and "HH:MM", ":SS" and ".ffffff", and an optional "Z" (every
// time is UTC). Canonical "YYYY-MM-DD HH:MM:SS.ffffff", or nothing.
std::optional<std::string> activityFilterTime(std::string_view text);

// One CSV text field (RFC 4180): quoted when it holds a comma, quote or line
// break, and starting with "'" when it would start with "=", "+", "-", "@",
// a tab or a carriage return, so no spreadsheet program takes it for a
// formula.
void appendCsvField(std::string& out, std::string_view field);

// Both for signed-in users; the export is refused with a text 403.
std::vector<api::Route> activityRoutes(db::Pool& pool);
