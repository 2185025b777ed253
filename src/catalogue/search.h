#pragma once

#include "api/envelope.h"
#include "database/pool.h"
#include "database/procedure_call.h"
#include "platform/codec/json_writer.h"
#include "platform/server/context.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct QueryReq {
    std::string Query;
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

// What narrows a search beyond its words (optional body members "type",
// "product", "uploader", "from", "to"; JSON strings, empty or null: no
// narrowing). Types, products and uploaders match whole values, ignoring
// case; from and to bound the upload time, both included.
struct SearchFilter {
    std::string Type;
    std::string Product;
    std::string Uploader;
    std::string From;
    std::string To;
    bool any() const {
        return !Type.empty() || !Product.empty() || !Uploader.empty() || !From.empty() ||
               !To.empty();
    }
};

inline constexpr const char* kSearchFilterNotAvailable =
    "筛选功能不可用：目录数据库没有筛选搜索的存储过程（db/07_search_filters.sql）";

// The narrowing objects of the catalogue: a catalogue without them answers
// a narrowed search with kSearchFilterNotAvailable (said once on standard
// error).
extern OptionalFeature searchFilters;

// readQueryBody that also takes the narrowing members.
bool readSearchBody(std::string_view body, QueryReq& req, SearchFilter& filter, std::string& error);

// A time bound as the database takes it, "YYYY-MM-DD HH:MM:SS", from
// "YYYY-MM-DD" (the whole day: its first second for a lower bound, its last
// for an upper one), "YYYY-MM-DD HH:MM" (likewise for the minute) or
// "YYYY-MM-DD HH:MM:SS"; "T" may stand for the blank. Nothing for anything
// else, a day the calendar lacks included.
std::optional<std::string> filterTime(std::string_view text, bool upper);

// Puts the filter's bounds in the database's form; false with a message
// naming the member that is wrong.
bool checkSearchFilter(SearchFilter& filter, std::string& error);

// A decimal integer with an optional sign; out-of-range numbers clamp to the
// 64-bit limits; anything else is 0.
std::int64_t parseQueryInt(std::string_view text);

void searchFile(platform::Context& ctx, db::Pool& pool);

// One suggested value of a filter and how many entries carry it.
struct FacetValue {
    std::string Value;
    std::int64_t Count = 0;
    static constexpr auto jsonFields =
        std::make_tuple(platform::jsonField("value", &FacetValue::Value),
                        platform::jsonField("count", &FacetValue::Count));
};

struct SearchFacetsResp : Envelope {
    std::vector<FacetValue> Types;
    std::vector<FacetValue> Products;
    std::vector<FacetValue> Uploaders;
    static constexpr auto jsonFields = std::tuple_cat(
        Envelope::jsonFields,
        std::make_tuple(platform::jsonField("types", &SearchFacetsResp::Types),
                        platform::jsonField("products", &SearchFacetsResp::Products),
                        platform::jsonField("uploaders", &SearchFacetsResp::Uploaders)));
};

// POST /api/search-facets: the types, products and uploaders the catalogue
// holds, most used first (at most 50 of each).
void searchFacets(platform::Context& ctx, db::Pool& pool);
