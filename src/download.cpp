/*
 * Answers a download: checks the path parts, looks for the file on disk, asks the catalogue for
 * its id and name, then sets the headers and hands the file to platform::serveFile. Each refusal
 * returns before the commit and leaves entry at its defaults.
 */
#include "download.h"

#include "file_digest.h"
#include "platform/file_server.h"
#include "response_frame.h"
#include "storage.h"

void downloadFile(platform::Context& ctx, db::Pool& pool) {
    DownloadedEntry entry;
    downloadFile(ctx, pool, entry);
}

void downloadFile(platform::Context& ctx, db::Pool& pool, DownloadedEntry& entry) {
    const DownloadReq req{ctx.param("fpath"), ctx.param("fname")};
    if (req.Fpath.empty() || req.Fname.empty() || req.Fpath == ".." || req.Fname == "..") {
        return answerText(ctx, 400, "非法请求");
    }
    const std::string stored = storageRoot() + "/" + req.Fpath + "/" + req.Fname;
    if (!pathExists(stored)) return answerText(ctx, 404, "文件不存在");
    const std::string link = downloadLink(req.Fpath, req.Fname);
    std::string name;
    std::int64_t fileId = 0;
    {
        // The braces end the cursor's life before prepareStoredFile uses pool for the digest.
        auto cur =
            db::call(pool, db::Retry::OnLostConnection, "call p_web_get_link_file(?)", {link});
        // A file that is on disk but has no catalogue row gets 500, not 404.
        if (!cur.ok() || !cur.firstRow()) return answerText(ctx, 500, "内部错误");
        cur.scan(fileId, name);
    }
    prepareStoredFile(ctx, pool, fileId, stored, name);
    ctx.res.commit();
    entry.Id = fileId;
    entry.Name = name;
}

void prepareStoredFile(platform::Context& ctx, db::Pool& pool, std::int64_t fileId,
                       const std::string& stored, const std::string& name) {
    // The whole file's digest, also on a range, so a client can check what it
    // put together (RFC 9530).
    if (const auto digest = fileDigest(pool, fileId, stored)) {
        // With no digest the file is still served, only without this header.
        ctx.res.headers.set("Repr-Digest", platform::reprDigestValue(*digest));
    }
    ctx.res.headers.set(platform::http::field::content_type, "application/octet-stream");
    ctx.res.headers.set(platform::http::field::content_disposition, "attachment;filename=" + name);
    platform::serveFile(ctx.req, ctx.res, stored);
}
