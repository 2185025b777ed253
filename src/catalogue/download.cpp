/*
 * Answers a request for one stored file: findDownload decides whether there is something to send,
 * prepareStoredFile sets the headers and serves it, and the handler records the download
 * afterwards. The decision sends nothing itself, so a check can reuse it without starting a
 * transfer. Recording looks at the finished response, since only its status tells whether bytes of
 * the file went out.
 */
#include "catalogue/download.h"

#include "api/client_address.h"
#include "api/envelope.h"
#include "api/signed_in.h"
#include "catalogue/recent_downloads.h"
#include "database/procedure_call.h"
#include "platform/http/file_server.h"
#include "storage/file_digest.h"
#include "storage/storage_tree.h"

#include <memory>

// For callers that keep no record; the entry is filled and thrown away.
void downloadFile(platform::Context& ctx, db::Pool& pool) {
    DownloadedEntry entry;
    downloadFile(ctx, pool, entry);
}

// Goes from cheap to costly: the path is formed, then the disk is asked, then the database. The
// first step to fail sets Status and Refusal, giving 400, 404 or 500; Status stays 0 when all
// pass.
DownloadTarget findDownload(db::Pool& pool, const DownloadReq& req) {
    DownloadTarget target;
    auto stored = storedPathOf(req.Fpath, req.Fname);
    if (!stored) {
        target.Status = 400;
        target.Refusal = "非法请求";
        return target;
    }
    target.Stored = std::move(*stored);
    if (!pathExists(target.Stored)) {
        target.Status = 404;
        target.Refusal = "文件不存在";
        return target;
    }
    static constexpr CallTexts kTexts{.failed = "内部错误", .noRow = "内部错误"};
    auto cur = callFirstRow(pool, db::Retry::OnLostConnection, "call p_web_get_link_file(?)",
                            {downloadLink(req.Fpath, req.Fname)}, kTexts, target.Refusal);
    if (!cur) {
        target.Status = 500;
        return target;
    }
    // The name offered to the user comes from the catalogue row, not from the request's path.
    cur->scan(target.FileId, target.Name);
    return target;
}

void downloadFile(platform::Context& ctx, db::Pool& pool, DownloadedEntry& entry) {
    const DownloadReq req{ctx.param("fpath"), ctx.param("fname")};
    DownloadTarget target = findDownload(pool, req);
    if (target.Status != 0) return answerText(ctx, target.Status, std::move(target.Refusal));
    prepareStoredFile(ctx, pool, target.FileId, target.Stored, target.Name);
    ctx.res.commit();
    // Set only past the refusal above, so an Id of 0 tells the caller that no file was found.
    entry.Id = target.FileId;
    entry.Name = std::move(target.Name);
}

void prepareStoredFile(platform::Context& ctx, db::Pool& pool, std::int64_t fileId,
                       const std::string& stored, const std::string& name) {
    // The whole file's digest, also on a range, so a client can check what it
    // put together (RFC 9530).
    if (const auto digest = fileDigest(pool, fileId, stored)) {
        ctx.res.headers.set("Repr-Digest", platform::reprDigestValue(*digest));
    }
    ctx.res.headers.set(platform::http::field::content_type, "application/octet-stream");
    ctx.res.headers.set(platform::http::field::content_disposition, "attachment;filename=" + name);
    platform::serveFile(ctx.req, ctx.res, stored);
}

// A request can find its file and still send none of it, for example with 304, so the status is
// tested as well as the method.
bool sendsFileBytes(const platform::Request& request, const platform::Response& response) {
    return request.method == "GET" && (response.status() == 200 || response.status() == 206);
}

bool canContinueDownload(const platform::Response& response) { return response.status() == 206; }

platform::HandlerFunc downloadHandler(db::Pool& pool, ActivityLog* log) {
    if (log == nullptr) return [&pool](platform::Context& ctx) { downloadFile(ctx, pool); };
    // One memory of recent downloads for the handler; copies of the lambda share it through the
    // pointer.
    auto recent = std::make_shared<RecentDownloads>();
    return [&pool, log, recent](platform::Context& ctx) {
        DownloadedEntry entry;
        downloadFile(ctx, pool, entry);
        // Counted as share downloads are: any bytes of the file, unless they
        // continue a download already recorded.
        if (entry.Id == 0 || !sendsFileBytes(ctx.req, ctx.res)) return;
        std::string account = sessionAccount(*ctx.session);
        // A 200 passes false and a 206 passes true. When record answers false, this piece belongs
        // to a download already counted and no line is logged.
        if (!recent->record(account, entry.Id, canContinueDownload(ctx.res))) return;
        ActivityRecord record;
        record.Account = std::move(account);
        record.Client = clientAddress(ctx.req);
        record.Action = "download";
        record.FileId = entry.Id;
        record.FileName = std::move(entry.Name);
        record.Outcome = "ok";
        log->record(std::move(record));
    };
}
