/*
 * Serves the signed-in space routes: checking an upload before it is sent, one's own space,
 * everybody's space, and setting a quota. Each handler reads the form where it has one, asks the
 * catalogue on behalf of the session's account, and turns the result code into a message, calling
 * succeed only after everything has been read. The upload check goes through checkUpload, while
 * the other three use callForCode with the texts from spaceTexts.
 */
#include "space/space_routes.h"

#include "api/signed_in.h"
#include "database/procedure_call.h"
#include "platform/codec/text.h"
#include "space/space.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <limits>
#include <optional>

namespace {

using platform::Context;

constexpr const char* kDatabaseFailed = "数据库操作失败";
constexpr const char* kNoRow = "获取数据库结果失败";
constexpr const char* kNotPermitted = "权限不足";

// A JSON array of at most kMaxCheckNames texts.
std::optional<std::vector<std::string>> nameList(const std::string& text) {
    // With an error code passed in, malformed JSON is reported through `ec` instead of an
    // exception, so bad client input ends as an empty result.
    boost::system::error_code ec;
    const boost::json::value value = boost::json::parse(text, ec);
    if (ec || !value.is_array() || value.as_array().size() > kMaxCheckNames) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& item : value.as_array()) {
        // One item that is not a text refuses the whole list; skipping it would shift the places
        // that the sizes and the answer rows rely on.
        if (!item.is_string()) return std::nullopt;
        names.emplace_back(item.as_string());
    }
    return names;
}

// The sum of a JSON array of `count` byte sizes; an empty text sums to 0.
std::optional<std::uint64_t> sizeSum(const std::string& text, std::size_t count) {
    // Leaving the sizes out is allowed: the check then looks at the names with 0 bytes more.
    if (text.empty()) return 0;
    boost::system::error_code ec;
    const boost::json::value value = boost::json::parse(text, ec);
    if (ec || !value.is_array() || value.as_array().size() != count) return std::nullopt;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::uint64_t sum = 0;
    for (const auto& item : value.as_array()) {
        std::uint64_t size = 0;
        // Boost.JSON parses a whole number as signed when it fits, so ordinary sizes take the
        // second branch and this one sees only values above the signed maximum, refused below.
        // Negative numbers, fractions and forms such as 1e3 end in the last branch.
        if (item.is_uint64()) {
            size = item.as_uint64();
        } else if (item.is_int64() && item.as_int64() >= 0) {
            size = static_cast<std::uint64_t>(item.as_int64());
        } else {
            return std::nullopt;
        }
        // Compared by subtraction so that the addition cannot wrap. `sum` never passes kMax, so
        // the difference is never negative: with 5 bytes of room left, a size of 5 is added and 6
        // is refused.
        if (size > kMax - sum) return std::nullopt;
        sum += size;
    }
    return sum;
}

// The account comes from the session and not from the form, so a client can only ask on its own
// behalf. A name that may not be replaced or bytes that do not fit still make a successful answer;
// the client reads them from the rows and the quota.
void uploadCheck(Context& ctx, db::Pool& pool) {
    UploadCheckResp resp;
    const Frame frame(ctx, resp);
    const auto names = nameList(ctx.form().get("names"));
    if (!names) {
        resp.Message = "names 须为文件名的 JSON 数组，最多 1000 个";
        return;
    }
    const auto bytes = sizeSum(ctx.form().get("sizes"), names->size());
    if (!bytes) {
        resp.Message = "sizes 须为与 names 一一对应的字节数 JSON 数组";
        return;
    }
    std::vector<NameCheck> rows;
    SpaceQuota quota;
    switch (checkUpload(pool, sessionAccount(*ctx.session), *names, *bytes, rows, quota)) {
        case CheckOutcome::Answered:
            break;
        case CheckOutcome::Refused:
            resp.Message = kNotPermitted;
            return;
        // sizeSum already keeps the sum within the signed range, so this outcome can only come
        // from the catalogue's own code.
        case CheckOutcome::BadRequest:
            resp.Message = "sizes 须为与 names 一一对应的字节数 JSON 数组";
            return;
        case CheckOutcome::Unavailable:
            ctx.res.setStatus(kFeatureMissingStatus);
            resp.Message = spaceFeature().unavailable();
            return;
        case CheckOutcome::Failed:
            resp.Message = kDatabaseFailed;
            return;
    }
    resp.Rows.reserve(rows.size());
    // The rows stand in the order of the names sent, so the client can match them by place. The
    // texts are moved out, and `rows` is not used afterwards.
    for (auto& row : rows) {
        resp.Rows.push_back(
            {std::move(row.name), row.exists, row.id, std::move(row.owner), row.mayReplace});
    }
    resp.Quota = {quota.used, quota.limit, quota.fits};
    resp.succeed("查询成功");
}

// Built once and shared by the handlers that use callForCode. The pointer to the feature stays
// valid because spaceFeature returns a function static.
const CallTexts& spaceTexts() {
    static const CallTexts texts{.failed = kDatabaseFailed,
                                 .noRow = kNoRow,
                                 .unreadable = kNoRow,
                                 .feature = &spaceFeature()};
    return texts;
}

void spaceMine(Context& ctx, db::Pool& pool) {
    SpaceMineResp resp;
    const Frame frame(ctx, resp);
    const auto answer =
        callForCode(pool, db::Retry::OnLostConnection, "call p_web_space_mine(?)",
                    {sessionAccount(*ctx.session)}, spaceTexts(), {resp.Message, ctx.res},
                    resp.Current, resp.Versions, resp.Trash, resp.Total, resp.Quota);
    if (!answer) return;
    if (answer->code != kDone) {
        // The figures were handed to callForCode before the code could be looked at, so the whole
        // response is reset to keep a refusal from carrying any of them.
        resp = SpaceMineResp{};
        resp.Message = kNotPermitted;
        return;
    }
    resp.succeed("查询成功");
}

// Reads three result sets in a fixed order: the code, one row per account, then a single row of
// totals. Whether this account may see the others is decided by the procedure; the route itself
// asks only for a signed-in session.
void spaceUsers(Context& ctx, db::Pool& pool) {
    SpaceUsersResp resp;
    const Frame frame(ctx, resp);
    auto answer =
        callForCode(pool, db::Retry::OnLostConnection, "call p_web_space_users(?)",
                    {sessionAccount(*ctx.session)}, spaceTexts(), {resp.Message, ctx.res});
    if (!answer) return;
    if (answer->code != kDone) {
        resp.Message = kNotPermitted;
        return;
    }
    db::Cursor& cur = answer->cursor;
    if (!cur.nextResultSet()) {
        resp.Message = kNoRow;
        return;
    }
    while (cur.nextRow()) {
        SpaceUserRow row;
        if (!cur.scan(row.Account, row.Current, row.Versions, row.Trash, row.Total, row.Quota)) {
            // Rows already read are dropped, so a failure never goes out with part of the list.
            resp.Rows.clear();
            resp.Message = kNoRow;
            return;
        }
        resp.Rows.push_back(std::move(row));
    }
    SpaceTotalsRow& t = resp.Totals;
    // The totals are required: without them the answer fails as a whole and the complete user list
    // is cleared too.
    if (!cur.nextResultSet() || !cur.nextRow() ||
        !cur.scan(t.Current, t.Versions, t.Trash, t.Total)) {
        resp.Rows.clear();
        resp.Totals = {};
        resp.Message = kNoRow;
        return;
    }
    resp.succeed("查询成功");
}

void setQuota(Context& ctx, db::Pool& pool) {
    Envelope resp;
    const Frame frame(ctx, resp);
    const std::string account = ctx.form().get("account");
    if (account.empty()) {
        resp.Message = "请选择用户";
        return;
    }
    const auto bytes = platform::text::wholeNumber<std::int64_t>(ctx.form().get("bytes"), {}, 0);
    if (!bytes) {
        resp.Message = "配额须为不小于 0 的整数字节数（0 表示不限）";
        return;
    }
    // Unlike the two reading calls above, this one changes data and does not ask for a retry on a
    // lost connection.
    const auto answer = callForCode(pool, "call p_web_space_quota(?,?,?)",
                                    {sessionAccount(*ctx.session), account, *bytes}, spaceTexts(),
                                    {resp.Message, ctx.res});
    if (!answer) return;
    switch (answer->code) {
        case kDone:
            // 0 is stored as "no quota", hence the separate text for removing one.
            resp.succeed(*bytes == 0 ? "已取消该用户的配额" : "配额已设置");
            return;
        case 2:
            resp.Message = "用户不存在";
            return;
        case 4:
            resp.Message = "配额须为不小于 0 的整数字节数（0 表示不限）";
            return;
        // Any code not listed above is shown as a lack of permission.
        default:
            resp.Message = kNotPermitted;
            return;
    }
}

}  // namespace

// The handlers capture `pool` by reference, so it must outlive the returned routes.
std::vector<api::Route> spaceRoutes(db::Pool& pool) {
    return {
        {"POST", "/api/upload/check", api::signedIn<UploadCheckResp>(),
         [&pool](Context& ctx) { uploadCheck(ctx, pool); }, "uploadCheck"},
        {"POST", "/api/space/mine", api::signedIn<SpaceMineResp>(),
         [&pool](Context& ctx) { spaceMine(ctx, pool); }, "spaceMine"},
        {"POST", "/api/space/users", api::signedIn<SpaceUsersResp>(),
         [&pool](Context& ctx) { spaceUsers(ctx, pool); }, "spaceUsers"},
        {"POST", "/api/users/quota", api::signedIn<Envelope>(),
         [&pool](Context& ctx) { setQuota(ctx, pool); }, "setQuota"},
    };
}
