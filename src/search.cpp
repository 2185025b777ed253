/*
 * Answers a paged search: the JSON body is read first, the URL's query string fills what it left
 * empty or zero, and p_web_page runs under the session's account. The first result set carries the
 * page and its totals, the second the rows, so they must be read in that order. Success is set
 * only after the last row; each earlier return leaves its reason in Message.
 */
#include "search.h"

#include "auth.h"
#include "platform/json_reader.h"
#include "procedure_call.h"

#include <algorithm>
#include <limits>

namespace {

constexpr std::size_t kMaxBody = 1U << 20U;
// Room reserved up front for a page; a larger page still grows as rows arrive.
constexpr std::int64_t kMaxReserve = 1000;

}  // namespace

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

std::int64_t parseQueryInt(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return 0;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::uint64_t value = 0;
    bool overflow = false;
    for (const char c : text) {
        if (c < '0' || c > '9') return 0;
        if (overflow) continue;
        // Tested before multiplying so value cannot wrap: at 922337203685477580 one more digit
        // still fits in 64 unsigned bits, and the check after it catches a final 9. The loop goes
        // on after an overflow because a later letter still makes the result 0.
        if (value > (kMax + 1) / 10) {
            overflow = true;
        } else {
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
            overflow = value > kMax + 1;
        }
    }
    if (negative) {
        // 2^63 has no positive counterpart in int64, so -9223372036854775808 is returned as the
        // limit, not by negation.
        if (overflow || value > kMax) return std::numeric_limits<std::int64_t>::min();
        return -static_cast<std::int64_t>(value);
    }
    if (overflow || value > kMax) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(value);
}

void searchFile(platform::Context& ctx, db::Pool& pool) {
    QueryReq req;
    QueryResp resp;
    resp.Rows.reserve(1);
    // Declared after resp, so it is destroyed first, while resp still exists.
    Frame frame(ctx, resp);
    boost::system::error_code ec;
    const std::string body = platform::readBody(*ctx.req.body, kMaxBody, ec);
    std::string error;
    if (ec) {
        error = ec == boost::system::errc::value_too_large ? "request body too large"
                                                           : "unexpected EOF";
    }
    if (!error.empty() || !readQueryBody(body, req, error)) {
        ctx.res.setStatus(400);
        resp.Message = "parse param failed: " + error;
        return;
    }
    if (req.Query.empty()) req.Query = ctx.req.query("query").first;
    if (req.PageSize == 0) {
        auto [text, present] = ctx.req.query("pagesize");
        // An absent pagesize gives 15, but one that is present and unreadable, such as abc, gives
        // 0, which goes to the procedure as it is.
        req.PageSize = parseQueryInt(present ? text : "15");
    }
    if (req.Pageid == 0) {
        auto [text, present] = ctx.req.query("pageid");
        req.Pageid = parseQueryInt(present ? text : "1");
    }
    const std::string account = sessionAccount(*ctx.session);
    static constexpr CallTexts kTexts{"数据库操作失败", false, "获取总计信息失败"};
    auto cur = callFirstRow(pool, "call p_web_page(?, ?, ?, ?)",
                            {account, req.Query, req.Pageid, req.PageSize}, kTexts, resp.Message);
    if (!cur) return;
    cur->scan(resp.PageId, resp.PageSize, resp.TotalPage, resp.TotalRows);
    resp.Rows = {};
    // A negative size becomes 0 here; cast directly, -1 would ask for the largest size_t.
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
