/*
 * Lists, downloads, restores and deletes the kept earlier versions of a file. The catalogue
 * decides by account and id what exists and what is allowed, while the bytes lie in storage under
 * a blob name it supplies. Download and restore both begin with findVersion() and then check that
 * the bytes are present, as the two can disagree. List, restore and delete answer with a JSON
 * record through a Frame; download answers with the file or a plain text.
 */
#include "versions/versions.h"

#include "api/signed_in.h"
#include "database/procedure_call.h"
#include "platform/codec/sha256.h"
#include "platform/http/file_server.h"
#include "storage/kept_bytes.h"
#include "storage/storage_tree.h"
#include "storage/upload_commit.h"

namespace {

using platform::Context;

// The answer code for an id the catalogue does not find; it has to agree with the stored
// procedures.
constexpr std::int64_t kUnknown = 2;
constexpr const char* kNotAvailable = "历史版本不可用：目录数据库没有版本的表和存储过程";

OptionalFeature versions(
    "versions off: the catalogue database has no p_web_versions (load "
    "db/10_versions_trash.sql)",
    kNotAvailable);

constexpr CallTexts kTexts{.failed = "数据库操作失败",
                           .noRow = "获取数据库结果失败",
                           .refused = "权限不足",
                           .unreadable = "获取数据库结果失败",
                           .feature = &versions};

// A code not named here reads as a lack of permission, so an unexpected one is still reported as a
// refusal.
const char* refusal(std::int64_t code) {
    return code == kUnknown      ? "版本不存在"
           : code == kRolledBack ? "数据库操作异常，事务回滚"
                                 : "权限不足";
}

// A version as the catalogue names it, for a download or a restore.
struct KeptVersion {
    std::int64_t FileId = 0;
    std::string Name;
    std::string Blob;
    std::int64_t Size = -1;
    std::string Sha256;
    std::string Path;
    std::string Link;
    // Starts at 0, which restore() treats as not allowed, so the right has to come from the
    // catalogue.
    std::int64_t MayChange = 0;
};

// Gives nothing both when the call fails and when the catalogue refuses; the reason is then in
// `out`, so callers can return at once.
std::optional<KeptVersion> findVersion(db::Pool& pool, const std::string& account,
                                       const std::string& id, Shortfall out) {
    KeptVersion v;
    const auto answer = callForCode(
        pool, db::Retry::OnLostConnection, "call p_web_version_get(?, ?)", {account, id}, kTexts,
        out, v.FileId, v.Name, v.Blob, v.Size, v.Sha256, v.Path, v.Link, v.MayChange);
    if (!answer) return std::nullopt;
    if (answer->code != kDone) {
        out.say(refusal(answer->code));
        return std::nullopt;
    }
    return v;
}

void list(Context& ctx, db::Pool& pool) {
    // Declared before the Frame, which renders it on leaving, early returns included.
    VersionListResp resp;
    const Frame frame(ctx, resp);
    const std::string id = ctx.form().get("id");
    if (id.empty()) {
        resp.Message = "请选择文件";
        return;
    }
    auto answer =
        callForCode(pool, db::Retry::OnLostConnection, "call p_web_versions(?, ?)",
                    {sessionAccount(*ctx.session), id}, kTexts, {resp.Message, ctx.res},
                    resp.MayChange, resp.CurrentUploader, resp.CurrentMtime, resp.CurrentSize);
    if (!answer) return;
    if (answer->code != kDone) {
        // The id here names a file, not a version, hence a text of its own instead of refusal().
        resp.Message = answer->code == kUnknown ? "文件不存在" : "权限不足";
        return;
    }
    db::Cursor& cur = answer->cursor;
    if (cur.nextResultSet()) {
        while (cur.nextRow()) {
            VersionItem item;
            cur.scan(item.Id, item.Name, item.Uploader, item.Mtime, item.ReplacedAt,
                     item.ReplacedBy, item.Size, item.Sha256);
            resp.Rows.push_back(std::move(item));
        }
    }
    resp.succeed("查询成功");
}

void download(Context& ctx, db::Pool& pool) {
    std::string message;
    // Stays 0 unless the lookup sets a status; 0 is then answered as 404.
    unsigned status = 0;
    const auto v = findVersion(pool, sessionAccount(*ctx.session), ctx.req.query("id").first,
                               {message, status});
    if (!v) return answerText(ctx, status != 0 ? status : 404, std::move(message));
    // Checked before any header is set, so the text answer carries neither the digest nor the
    // attachment headers.
    if (!keptBytesPresent(v->Blob)) return answerText(ctx, 404, "文件不存在");
    const std::string path = keptPath(v->Blob);
    // The digest header is sent only if the catalogue's hex text parses; otherwise the download
    // goes on without it.
    if (const auto digest = platform::digestFromHex(v->Sha256)) {
        ctx.res.headers.set("Repr-Digest", platform::reprDigestValue(*digest));
    }
    ctx.res.headers.set(platform::http::field::content_type, "application/octet-stream");
    ctx.res.headers.set(platform::http::field::content_disposition,
                        "attachment;filename=" + v->Name);
    platform::serveFile(ctx.req, ctx.res, path);
}

// Puts a kept version back at its file's path. The checks run first, then commitKeptPlacement()
// places the bytes and calls back for the catalogue's part, and its result decides the answer.
void restore(Context& ctx, db::Pool& pool) {
    Envelope resp;
    const Frame frame(ctx, resp);
    const std::string id = ctx.form().get("id");
    if (id.empty()) {
        resp.Message = "请选择版本";
        return;
    }
    const std::string account = sessionAccount(*ctx.session);
    const auto v = findVersion(pool, account, id, {resp.Message, ctx.res});
    if (!v) return;
    // Being able to find a version is not enough to restore it; the right to change the file is a
    // separate flag.
    if (v->MayChange == 0) {
        resp.Message = "权限不足";
        return;
    }
    // The path comes from the catalogue and is about to be written to, so one outside the storage
    // root stops here.
    if (!insideStorageRoot(v->Path)) {
        resp.Message = "文件路径非法";
        return;
    }
    // Bytes that are not there may have just been restored by a request
    // sent at the same time: the catalogue tells which.
    const auto bytesGone = [&] {
        // Takes the second lookup's own message, which would otherwise replace the one chosen
        // here. A version still listed has lost its bytes; one no longer listed is reported as not
        // existing.
        std::string ignored;
        resp.Message = findVersion(pool, account, id, ignored) ? "该版本的文件内容已丢失，无法恢复"
                                                               : "版本不存在";
    };
    if (!keptBytesPresent(v->Blob)) return bytesGone();
    // The same new name goes to commitKeptPlacement() and to the procedure, so storage and
    // catalogue agree on it.
    const std::string keep = newBlobName();
    const UploadCommit result = commitKeptPlacement(
        pool, v->Blob, {v->Path, v->Link}, v->Sha256, keep,
        [&](const UploadTarget&, const CommitRecord& record, std::string& message) {
            db::Cursor cur = db::call(pool, "call p_web_version_restore(?, ?, ?, ?, ?)",
                                      {account, id, v->Blob, keep, record.id});
            // Starts as unreadable, so an answer that yields no code cannot pass for kDone.
            std::int64_t code = kUnreadable;
            CatalogueAnswer out = commitAnswer(cur, code);
            out.fileId = v->FileId;
            out.kept = true;
            // Tested before the code, because with these verdicts the code holds no decision of
            // the catalogue to report.
            if (out.verdict == CatalogueVerdict::Unknown ||
                out.verdict == CatalogueVerdict::Unreachable) {
                message = "数据库操作失败";
            } else if (code != kDone) {
                message = refusal(code);
            }
            return out;
        },
        resp.Message);
    // The bytes were present at the first check, but a parallel request may have taken them since.
    // An unusable target can have other causes, so their presence is tested again before blaming
    // that.
    if (result == UploadCommit::TargetUnusable && !keptBytesPresent(v->Blob)) return bytesGone();
    if (result == UploadCommit::RecoveryPending) resp.Message = "数据库操作失败";
    // Other results keep the message already written during the commit.
    if (result != UploadCommit::Stored) return;
    resp.succeed("已恢复该版本");
}

void remove(Context& ctx, db::Pool& pool) {
    Envelope resp;
    const Frame frame(ctx, resp);
    const std::string id = ctx.form().get("id");
    if (id.empty()) {
        resp.Message = "请选择版本";
        return;
    }
    std::string blob;
    // No retry is asked for, unlike in the lookups: a repeat after a lost connection could find
    // the version already deleted and report it as unknown.
    const auto answer =
        callForCode(pool, "call p_web_version_delete(?, ?)", {sessionAccount(*ctx.session), id},
                    kTexts, {resp.Message, ctx.res}, blob);
    if (!answer) return;
    if (answer->code != kDone) {
        resp.Message = refusal(answer->code);
        return;
    }
    // The catalogue forgot it first: a crash here leaves bytes nobody names,
    // which the retention's orphan sweep removes.
    removeKept({blob});
    resp.succeed("已删除该版本");
}

}  // namespace

// GET and HEAD share the download handler, and their guard names no record type since the answer
// is not a JSON record. The lambdas refer to the pool, which must outlive the routes.
std::vector<api::Route> versionRoutes(db::Pool& pool) {
    return {
        {"POST", "/api/versions/list", api::signedIn<VersionListResp>(),
         [&pool](Context& ctx) { list(ctx, pool); }, "versionList"},
        {"GET", "/api/versions/download", api::signedInOrForbidden(),
         [&pool](Context& ctx) { download(ctx, pool); }, "versionDownload"},
        {"HEAD", "/api/versions/download", api::signedInOrForbidden(),
         [&pool](Context& ctx) { download(ctx, pool); }, "versionDownload"},
        {"POST", "/api/versions/restore", api::signedIn<Envelope>(),
         [&pool](Context& ctx) { restore(ctx, pool); }, "versionRestore"},
        {"POST", "/api/versions/delete", api::signedIn<Envelope>(),
         [&pool](Context& ctx) { remove(ctx, pool); }, "versionDelete"},
    };
}
