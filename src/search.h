/*
 * Holds the request and answer of the paged search, with the parser for query-string numbers and
 * the handler that joins them. The handler fills a QueryReq from the body and the URL, passes it
 * to the database and copies the result into a QueryResp. The jsonFields tuples tie JSON keys to
 * members, so a key can differ from its member's name, as pageid does from PageId.
 */
#pragma once

#include "platform/context.h"
#include "platform/json_writer.h"
#include "response_frame.h"
#include "varnelo_mysql.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct QueryReq {
    std::string Query;
    // Zero stands for not given: searchFile then looks in the query string and falls back to 15
    // rows, or to page 1 for Pageid.
    std::int64_t PageSize = 0;
    std::int64_t Pageid = 0;
};

struct QueryRespItem {
    std::string Id;
    std::string Name;
    std::string Fname;
    std::string Product;
    std::string Type;
    std::string Time;
    std::string Uploader;
    std::string Download;
    bool Editable = false;
    static constexpr auto jsonFields =
        std::make_tuple(platform::jsonField("id", &QueryRespItem::Id),
                        platform::jsonField("name", &QueryRespItem::Name),
                        platform::jsonField("fname", &QueryRespItem::Fname),
                        platform::jsonField("product", &QueryRespItem::Product),
                        platform::jsonField("type", &QueryRespItem::Type),
                        platform::jsonField("time", &QueryRespItem::Time),
                        platform::jsonField("uploader", &QueryRespItem::Uploader),
                        platform::jsonField("download", &QueryRespItem::Download),
                        platform::jsonField("editable", &QueryRespItem::Editable));
};

struct QueryResp : Envelope {
    std::int64_t PageId = 0;
    std::int64_t TotalRows = 0;
    std::int64_t TotalPage = 0;
    std::int64_t PageSize = 0;
    std::vector<QueryRespItem> Rows;
    // Envelope's fields are joined in explicitly because this jsonFields hides the inherited one.
    static constexpr auto jsonFields =
        std::tuple_cat(Envelope::jsonFields,
                       std::make_tuple(platform::jsonField("pageid", &QueryResp::PageId),
                                       platform::jsonField("totalRows", &QueryResp::TotalRows),
                                       platform::jsonField("totalPage", &QueryResp::TotalPage),
                                       platform::jsonField("pagesize", &QueryResp::PageSize),
                                       platform::jsonField("rows", &QueryResp::Rows)));
};

// Reads a search body; false with the reader's error text.
bool readQueryBody(std::string_view body, QueryReq& req, std::string& error);

// A decimal integer with an optional sign; out-of-range numbers clamp to the
// 64-bit limits; anything else is 0.
std::int64_t parseQueryInt(std::string_view text);

// A refused body sets status 400; a database failure leaves the status alone and shows only in
// Message.
void searchFile(platform::Context& ctx, db::Pool& pool);
