/*
 * Answers catalogue searches a page at a time and lists the values a search can be filtered by. A
 * search takes its settings from the JSON body, falls back to the URL for query, page size and
 * page number, then calls one of two procedures depending on whether a filter is set. Both
 * handlers read their rows from the result set after the first. The filtered search and the value
 * list share one optional feature, which the plain search does not refer to.
 */
#include "catalogue/search.h"

#include "api/signed_in.h"
#include "database/procedure_call.h"
#include "platform/codec/calendar_time.h"
#include "platform/codec/json_reader.h"
#include "platform/codec/text.h"

#include <algorithm>
#include <atomic>
#include <iostream>

namespace {

// 1048576 bytes; a longer body is answered with status 400.
constexpr std::size_t kMaxBody = 1U << 20U;
// Room reserved up front for a page; a larger page still grows as rows arrive.
constexpr std::int64_t kMaxReserve = 1000;

}  // namespace

OptionalFeature searchFilters(
    "search filters off: the catalogue database has no filter procedures (load "
    "db/07_search_filters.sql to turn them on)",
    kSearchFilterNotAvailable);

// The entries point straight into req and filter: text goes through the third slot, numbers
// through the fourth with the third null. On false the reason is in error, which searchFile sends
// with a 400.
bool readSearchBody(std::string_view body, QueryReq& req, SearchFilter& filter,
                    std::string& error) {
    using platform::JsonMember;
    using Kind = JsonMember::Kind;
    const std::vector<JsonMember> members = {
        {"query", Kind::Text, &req.Query},
        {"pagesize", Kind::Int64, nullptr, &req.PageSize},
        {"pageid", Kind::Int64, nullptr, &req.Pageid},
        {"type", Kind::Text, &filter.Type},
        {"product", Kind::Text, &filter.Product},
        {"uploader", Kind::Text, &filter.Uploader},
        {"from", Kind::Text, &filter.From},
        {"to", Kind::Text, &filter.To},
    };
    return platform::readJsonObject(body, members, platform::JsonTypeMismatch::Fail, error);
}

// Brings a bound to the one form that is compared and sent to the procedure; nullopt for text that
// is no time or that carries fractions of a second. As an upper bound a bare day becomes 23:59:59
// of that day and 10:20 becomes 10:20:59, while a time given to the second stays as it is.
std::optional<std::string> filterTime(std::string_view text, bool upper) {
    auto time = platform::parseCalendarTime(text);
    if (!time || time->given == platform::CalendarTime::Given::Fraction) return std::nullopt;
    // An upper bound takes in the whole day or minute it names.
    if (upper && time->given == platform::CalendarTime::Given::Day) {
        time->hour = 23;
        time->minute = 59;
    }
    // Also true for a bare day, whose hour and minute were set above; fractions have already been
    // refused.
    if (upper && time->given != platform::CalendarTime::Given::Second) time->second = 59;
    return platform::formatCalendarTime(*time, false);
}

// Rewrites From and To in place, so the caller must pass on this same filter. An empty bound stays
// open, and checking stops at the first bad one. The same day in both passes, since only the upper
// bound is moved to the day's end.
bool checkSearchFilter(SearchFilter& filter, std::string& error) {
    const auto bound = [&error](std::string& value, bool upper, const char* name) {
        if (value.empty()) return true;
        auto time = filterTime(value, upper);
        if (!time) {
            error = std::string(name) +
                    " is not a date or time (YYYY-MM-DD, YYYY-MM-DD HH:MM or YYYY-MM-DD HH:MM:SS)";
            return false;
        }
        value = std::move(*time);
        return true;
    };
    if (!bound(filter.From, false, "from") || !bound(filter.To, true, "to")) return false;
    // Both have one fixed form now, so text order is time order.
    if (!filter.From.empty() && !filter.To.empty() && filter.From > filter.To) {
        error = "from is later than to";
        return false;
    }
    return true;
}

bool readQueryBody(std::string_view body, QueryReq& req, std::string& error) {
    using platform::JsonMember;
    using Kind = JsonMember::Kind;
    const std::vector<JsonMember> members = {
        {"query", Kind::Text, &req.Query},
        {"pagesize", Kind::Int64, nullptr, &req.PageSize},
        {"pageid", Kind::Int64, nullptr, &req.Pageid},
    };
    return platform::readJsonObject(body, members, platform::JsonTypeMismatch::Fail, error);
}

// Text that holds no number gives 0, not the caller's default.
std::int64_t parseQueryInt(std::string_view text) {
    return platform::text::wholeNumber(text, {.plus = true, .clamp = true}).value_or(0);
}

void searchFile(platform::Context& ctx, db::Pool& pool) {
    QueryReq req;
    QueryResp resp;
    resp.Rows.reserve(1);
    Frame frame(ctx, resp);
    boost::system::error_code ec;
    const std::string body = platform::readBody(*ctx.req.body, kMaxBody, ec);
    std::string error;
    if (ec) {
        error = ec == boost::system::errc::value_too_large ? "request body too large"
                                                           : "unexpected EOF";
    }
    SearchFilter filter;
    // A failed read skips the parsing and keeps its own message.
    if (!error.empty() || !readSearchBody(body, req, filter, error)) {
        ctx.res.setStatus(400);
        resp.Message = "parse param failed: " + error;
        return;
    }
    if (filter.any() && !checkSearchFilter(filter, error)) {
        ctx.res.setStatus(400);
        resp.Message = "bad filter: " + error;
        return;
    }
    if (req.Query.empty()) req.Query = ctx.req.query("query").first;
    // Zero counts as not given, even when the body says it. The default 15 stands in for an absent
    // parameter; pagesize=abc gives 0, and that is what the procedure receives.
    if (req.PageSize == 0) {
        auto [text, present] = ctx.req.query("pagesize");
        req.PageSize = parseQueryInt(present ? text : "15");
    }
    if (req.Pageid == 0) {
        auto [text, present] = ctx.req.query("pageid");
        req.Pageid = parseQueryInt(present ? text : "1");
    }
    const std::string account = sessionAccount(*ctx.session);
    static constexpr CallTexts kTexts{"数据库操作失败", false, "获取总计信息失败"};
    static constexpr CallTexts kFilteredTexts{
        .failed = kTexts.failed, .noRow = kTexts.noRow, .feature = &searchFilters};
    // p_web_page also keeps its answer in search_cache; storing the same
    // answer a second time changes nothing, so the search counts as a read.
    auto cur =
        filter.any()
            ? callFirstRow(pool, db::Retry::OnLostConnection,
                           "call p_web_page_filter(?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           {account, req.Query, req.Pageid, req.PageSize, filter.Type,
                            filter.Product, filter.Uploader, filter.From, filter.To},
                           kFilteredTexts, {resp.Message, ctx.res})
            : callFirstRow(pool, db::Retry::OnLostConnection, "call p_web_page(?, ?, ?, ?)",
                           {account, req.Query, req.Pageid, req.PageSize}, kTexts, resp.Message);
    if (!cur) return;
    cur->scan(resp.PageId, resp.PageSize, resp.TotalPage, resp.TotalRows);
    resp.Rows = {};
    // Sized by the page size the procedure returned, not the one asked for: 5000 reserves 1000,
    // and a negative one reserves nothing instead of turning into a huge unsigned count.
    resp.Rows.reserve(
        static_cast<std::size_t>(std::clamp<std::int64_t>(resp.PageSize, 0, kMaxReserve)));
    if (!cur->nextResultSet()) {
        resp.Message = "获取结果失败";
        return;
    }
    while (cur->nextRow()) {
        QueryRespItem& item = resp.Rows.emplace_back();
        cur->scan(item.Id, item.Name, item.Fname, item.Product, item.Type, item.Time, item.Uploader,
                  item.Editable, item.Download);
    }
    resp.succeed(kSuccess);
}

// Sorts one result set into three lists by the kind named in each row, keeping arrival order; a
// row of another kind is dropped.
void searchFacets(platform::Context& ctx, db::Pool& pool) {
    SearchFacetsResp resp;
    const Frame frame(ctx, resp);
    // Any code but kDone, or none, is a session the catalogue does not know.
    static constexpr CallTexts kTexts{.failed = "数据库操作失败",
                                      .noRow = "请重新登录",
                                      .refused = "请重新登录",
                                      .feature = &searchFilters};
    auto cur = callForDone(pool, db::Retry::OnLostConnection, "call p_web_search_facets(?)",
                           {sessionAccount(*ctx.session)}, kTexts, {resp.Message, ctx.res});
    if (!cur) return;
    if (!cur->nextResultSet()) {
        resp.Message = "获取结果失败";
        return;
    }
    while (cur->nextRow()) {
        // Declared inside the loop, so a value that was moved into a list is not reused for the
        // next row.
        std::string kind;
        FacetValue value;
        cur->scan(kind, value.Value, value.Count);
        if (kind == "type") {
            resp.Types.push_back(std::move(value));
        } else if (kind == "product") {
            resp.Products.push_back(std::move(value));
        } else if (kind == "uploader") {
            resp.Uploaders.push_back(std::move(value));
        }
    }
    resp.succeed(kSuccess);
}
