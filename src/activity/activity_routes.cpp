#include "activity/activity_routes.h"

#include "api/signed_in.h"
#include "database/procedure_call.h"
#include "platform/codec/calendar_time.h"
#include "platform/codec/text.h"

#include <atomic>
#include <cctype>
#include <charconv>
#include <iostream>
#include <memory>

namespace {

using platform::Context;

constexpr const char* kNotAvailable = "活动日志不可用：目录数据库没有活动日志的表和存储过程";
constexpr const char* kExportFiltersNotAvailable =
    "活动日志导出不能按账号、操作或文件筛选：目录数据库的 p_act_export 是旧版本（请重新加载 "
    "db/05_activity.sql）";
constexpr std::int64_t kExportPiece = 2000;

OptionalFeature activityRoutes(
    "activity log routes off: the catalogue database has no activity log (load "
    "db/05_activity.sql to turn it on)",
    kNotAvailable);

// Appends the cursor's row; its id and time, where the next piece starts.
void appendCsvRow(std::string& out, db::Cursor& cur, std::int64_t& id, std::string& at) {
    std::int64_t fileId = 0;
    std::string account, client, action, name, outcome, detail;
    cur.scan(id, at, account, client, action, fileId, name, outcome, detail);
    out += std::to_string(id);
    for (const std::string* field : {&at, &account, &client, &action}) {
        out += ',';
        appendCsvField(out, *field);
    }
    out += ',';
    if (fileId > 0) out += std::to_string(fileId);
    for (const std::string* field : {&name, &outcome, &detail}) {
        out += ',';
        appendCsvField(out, *field);
    }
    out += "\r\n";
}

struct ExportPiece {
    std::int64_t code = kUnreadable;
    std::size_t rows = 0;
    std::string csv;
    std::string lastAt;
    std::int64_t lastId = 0;
    std::string error;
    unsigned status = 0;  // kFeatureMissingStatus when the catalogue has no activity log
};

// The first piece decides the answer, so it tells a catalogue without the
// log; a later one only ends the stream. The error stays as the server gave
// it: an older p_act_export is told by its number.
constexpr CallTexts kFirstPiece{.withError = true, .feature = &activityRoutes};
constexpr CallTexts kLaterPiece{.withError = true};

// What one export reads: the list's filters, and which p_act_export the
// catalogue has.
struct ExportQuery {
    std::string signedIn;
    std::string account;
    std::string action;
    std::string file;
    std::string from;
    std::string to;
    // The catalogue still has the export of before the filters, which takes
    // only the time range.
    bool rangeOnly = false;

    bool filtered() const { return !account.empty() || !action.empty() || !file.empty(); }
};

bool olderExport(const std::string& error) {
    // 1318: the procedure exists with another number of arguments.
    if (error.rfind("Error 1318:", 0) != 0) return false;
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) {
        std::cerr << "[varnelo] activity export without filters: the catalogue's p_act_export "
                     "takes only a time range (load db/05_activity.sql again to filter): "
                  << error << std::endl;
    }
    return true;
}

// The next piece of an export after (afterAt, afterId).
ExportPiece exportPiece(db::Pool& pool, const ExportQuery& q, const std::string& afterAt,
                        std::int64_t afterId, const CallTexts& texts) {
    ExportPiece piece;
    const Shortfall out{piece.error, piece.status};
    auto answer =
        q.rangeOnly
            ? callForCode(pool, db::Retry::OnLostConnection, "call p_act_export(?,?,?,?,?,?)",
                          {q.signedIn, q.from, q.to, afterAt, afterId, kExportPiece}, texts, out)
            : callForCode(pool, db::Retry::OnLostConnection, "call p_act_export(?,?,?,?,?,?,?,?,?)",
                          {q.signedIn, q.account, q.action, q.file, q.from, q.to, afterAt, afterId,
                           kExportPiece},
                          texts, out);
    // A missing row leaves no error and the code unread.
    if (!answer) return piece;
    piece.code = answer->code;
    db::Cursor& cur = answer->cursor;
    if (piece.code != kDone || !cur.nextResultSet()) return piece;
    while (cur.nextRow()) {
        appendCsvRow(piece.csv, cur, piece.lastId, piece.lastAt);
        ++piece.rows;
    }
    return piece;
}

void listActivity(Context& ctx, db::Pool& pool) {
    ActivityListResp resp;
    const Frame frame(ctx, resp);
    auto& form = ctx.form();
    std::string from = form.get("from");
    std::string to = form.get("to");
    for (std::string* t : {&from, &to}) {
        if (t->empty()) continue;
        const auto canonical = activityFilterTime(*t);
        if (!canonical) {
            resp.Message = "时间格式应为 YYYY-MM-DD HH:MM:SS（UTC）";
            return;
        }
        *t = *canonical;
    }
    const std::int64_t page = platform::text::wholeNumber(form.get("pageid")).value_or(1);
    const std::int64_t size = platform::text::wholeNumber(form.get("pagesize")).value_or(50);
    const std::string account = sessionAccount(*ctx.session);
    static constexpr CallTexts kTexts{.failed = "数据库操作失败",
                                      .noRow = "获取数据库结果失败",
                                      .unreadable = "获取数据库结果失败",
                                      .feature = &activityRoutes};
    auto answer = callForCode(
        pool, db::Retry::OnLostConnection, "call p_act_list(?,?,?,?,?,?,?,?)",
        {account, form.get("account"), form.get("action"), form.get("file"), from, to, page, size},
        kTexts, {resp.Message, ctx.res}, resp.Total, resp.PageId, resp.PageSize);
    if (!answer) return;
    if (answer->code != kDone) {
        resp.Message = answer->code == kNotPermitted ? "权限不足" : "参数错误";
        return;
    }
    db::Cursor& cur = answer->cursor;
    if (cur.nextResultSet()) {
        while (cur.nextRow()) {
            ActivityItem& item = resp.Rows.emplace_back();
            cur.scan(item.Id, item.Time, item.Account, item.Client, item.Action, item.FileId,
                     item.FileName, item.Outcome, item.Detail);
        }
    }
    resp.succeed("查询成功");
}

void exportActivity(Context& ctx, db::Pool& pool) {
    const auto fromText = ctx.req.query("from").first;
    const auto toText = ctx.req.query("to").first;
    const auto from = activityFilterTime(fromText);
    const auto to = activityFilterTime(toText);
    if (!from || !to) {
        return answerText(ctx, 400, "请给出时间范围 from 和 to（YYYY-MM-DD HH:MM:SS，UTC）");
    }
    auto query = std::make_shared<ExportQuery>();
    query->signedIn = sessionAccount(*ctx.session);
    query->account = ctx.req.query("account").first;
    query->action = ctx.req.query("action").first;
    query->file = ctx.req.query("file").first;
    query->from = *from;
    query->to = *to;
    auto first = std::make_shared<ExportPiece>(exportPiece(pool, *query, "", 0, kFirstPiece));
    if (olderExport(first->error)) {
        // Exporting everything in the range instead would hand over records
        // the filters were meant to leave out.
        if (query->filtered()) return answerText(ctx, 501, kExportFiltersNotAvailable);
        query->rangeOnly = true;
        *first = exportPiece(pool, *query, "", 0, kFirstPiece);
    }
    if (!first->error.empty()) {
        if (first->status == kFeatureMissingStatus) return answerText(ctx, 501, kNotAvailable);
        return answerText(ctx, 500, "内部错误");
    }
    if (first->code == kNotPermitted) return answerText(ctx, 403, "权限不足!");
    if (first->code != kDone) return answerText(ctx, 500, "内部错误");

    auto& res = ctx.res;
    res.setStatus(200);
    res.headers.set(platform::http::field::content_type, "text/csv; charset=utf-8");
    std::string fileName = "activity-" + fromText.substr(0, 10) + "-" + toText.substr(0, 10);
    res.headers.set(platform::http::field::content_disposition,
                    "attachment; filename=\"" + fileName + ".csv\"");
    res.headers.set(platform::http::field::cache_control, "no-store");
    res.headers.set("X-Content-Type-Options", "nosniff");
    res.body.clear();
    res.pieces.clear();
    // Read and sent in pieces, in time order, so a range of any size costs
    // one piece of memory.
    res.stream = [&pool, query, first](platform::BodyWriter& out) {
        // The byte-order mark makes spreadsheet programs read the file as
        // UTF-8, not as the system's code page.
        std::string head =
            "\xEF\xBB\xBFid,time,account,client,action,file_id,file_name,outcome,detail\r\n";
        if (!out.write(head)) return false;
        ExportPiece piece = std::move(*first);
        for (;;) {
            if (!piece.csv.empty() && !out.write(piece.csv)) return false;
            if (piece.rows < static_cast<std::size_t>(kExportPiece)) return true;
            piece = exportPiece(pool, *query, piece.lastAt, piece.lastId, kLaterPiece);
            if (!piece.error.empty() || piece.code != kDone) return false;
        }
    };
    res.commit();
}

}  // namespace

std::optional<std::string> activityFilterTime(std::string_view text) {
    text = platform::text::trim(text, platform::text::kWhiteSpace);
    if (!text.empty() && (text.back() == 'Z' || text.back() == 'z')) text.remove_suffix(1);
    const auto time = platform::parseCalendarTime(text);
    if (!time) return std::nullopt;
    return platform::formatCalendarTime(*time, true);
}

void appendCsvField(std::string& out, std::string_view field) {
    // A spreadsheet program runs a cell that starts like this as a formula,
    // and these texts come from anyone who can type an account or a file
    // name; a leading quote makes the cell text.
    const bool formula = !field.empty() &&
                         std::string_view("=+-@\t\r").find(field.front()) != std::string_view::npos;
    const bool quoted = field.find_first_of(",\"\r\n") != std::string_view::npos;
    if (quoted) out += '"';
    if (formula) out += '\'';
    for (const char c : field) {
        if (c == '"') out += '"';
        out += c;
    }
    if (quoted) out += '"';
}

std::vector<api::Route> activityRoutes(db::Pool& pool) {
    return {
        {"POST", "/api/activity/list", api::signedIn<ActivityListResp>(),
         [&pool](Context& ctx) { listActivity(ctx, pool); }, "activityList"},
        {"GET", "/api/activity/export", api::signedInOrForbidden(),
         [&pool](Context& ctx) { exportActivity(ctx, pool); }, "activityExport"},
    };
}
