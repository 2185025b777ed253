/*
 * Lists, restores and permanently deletes trashed entries, with the catalogue's procedures
 * deciding who may do what and their result codes worded for the client. A restore first looks the
 * entry up, then hands its blob to commitKeptPlacement, which calls back into a lambda here to ask
 * the catalogue between writing the intent and renaming the file. Deleting runs the other way: the
 * catalogue drops the entries and returns their blob names, and the files go afterwards. Handlers
 * keep no state between requests; they share only the pool.
 */
#include "trash/trash.h"

#include "api/signed_in.h"
#include "database/procedure_call.h"
#include "storage/kept_bytes.h"
#include "storage/storage_tree.h"
#include "storage/upload_commit.h"

namespace {

using platform::Context;

constexpr std::int64_t kUnknown = 2;
constexpr std::int64_t kTaken = 3;
constexpr const char* kNotAvailable = "回收站不可用：目录数据库没有回收站的表和存储过程";

OptionalFeature trash(
    "the trash routes are off: the catalogue database has no p_web_trash_list (load "
    "db/10_versions_trash.sql)",
    kNotAvailable);

// Shared by the callForCode calls of the three handlers. The restore call itself goes through
// db::call, so its lambda words a failed call by hand.
constexpr CallTexts kTexts{.failed = "数据库操作失败",
                           .noRow = "获取数据库结果失败",
                           .refused = "权限不足",
                           .unreadable = "获取数据库结果失败",
                           .feature = &trash};

// For codes other than kDone. Any code without its own text, including the -1 commitAnswer leaves
// for an unreadable one, reads as missing permission.
const char* refusal(std::int64_t code) {
    return code == kUnknown      ? "回收站中没有该文件"
           : code == kRolledBack ? "数据库操作异常，事务回滚"
                                 : "权限不足";
}

void list(Context& ctx, db::Pool& pool) {
    TrashListResp resp;
    const Frame frame(ctx, resp);
    auto& form = ctx.form();
    auto answer = callForCode(
        pool, db::Retry::OnLostConnection, "call p_web_trash_list(?,?,?,?)",
        {sessionAccount(*ctx.session), form.get("all"), form.get("pageid"), form.get("pagesize")},
        kTexts, {resp.Message, ctx.res}, resp.Total, resp.PageId, resp.PageSize);
    if (!answer) return;
    if (answer->code != kDone) {
        resp.Message = refusal(answer->code);
        return;
    }
    // The first result set held the code and paging numbers; the entries follow in a second one.
    db::Cursor& cur = answer->cursor;
    if (cur.nextResultSet()) {
        while (cur.nextRow()) {
            TrashItem item;
            cur.scan(item.Id, item.Name, item.Title, item.Uploader, item.Mtime, item.RemovedAt,
                     item.RemovedBy, item.Size, item.Versions);
            resp.Rows.push_back(std::move(item));
        }
    }
    resp.succeed("查询成功");
}

void restore(Context& ctx, db::Pool& pool) {
    TrashRestoreResp resp;
    const Frame frame(ctx, resp);
    auto& form = ctx.form();
    const std::string id = form.get("id");
    std::string newName = form.get("name");
    if (id.empty()) {
        resp.Message = "请选择文件";
        return;
    }
    const std::string account = sessionAccount(*ctx.session);
    std::string name;
    std::string path;
    std::string link;
    std::string blob;
    std::int64_t size = -1;
    {
        // The block ends the answer, and the cursor it holds, before the commit makes its own
        // calls on the pool.
        const auto answer = callForCode(pool, db::Retry::OnLostConnection,
                                        "call p_web_trash_get(?, ?)", {account, id}, kTexts,
                                        {resp.Message, ctx.res}, name, path, link, blob, size);
        if (!answer) return;
        if (answer->code != kDone) {
            resp.Message = refusal(answer->code);
            return;
        }
    }
    // Asking for the name the entry already has is a plain restore: "a.txt" for "a.txt" clears
    // newName, so the recorded path and link are used, not newly computed ones.
    if (newName == name) newName.clear();
    UploadTarget target{path, link};
    if (!newName.empty()) {
        auto [realPath, yearHash, nameHash] = getFileRealName(newName);
        target = {std::move(realPath), downloadLink(yearHash, nameHash)};
    }
    // Covers the catalogue's recorded path as well as a computed one, before anything is changed.
    if (!insideStorageRoot(target.path)) {
        resp.Message = "文件路径非法";
        return;
    }
    // Bytes that are not there may have just been restored by a request
    // sent at the same time: the catalogue tells which.
    const auto bytesGone = [&] {
        std::string ignored;
        const auto again =
            callForCode(pool, db::Retry::OnLostConnection, "call p_web_trash_get(?, ?)",
                        {account, id}, kTexts, ignored);
        resp.Message = again && again->code == kDone ? "回收站中该文件的内容已丢失，无法恢复"
                                                     : "回收站中没有该文件";
    };
    if (!keptBytesPresent(blob)) return bytesGone();
    // Set by the lambda; a commit that ends before the catalogue is asked leaves it as it is.
    std::int64_t code = kUnreadable;
    // The empty digest and keep mean that no hash goes with the record and no blob name is offered
    // for bytes already at the target.
    const UploadCommit result = commitKeptPlacement(
        pool, blob, target, {}, {},
        [&](const UploadTarget& to, const CommitRecord& record, std::string& message) {
            // Empty path and link accompany an empty newName, so the procedure gets a new location
            // only for a rename.
            db::Cursor cur =
                db::call(pool, "call p_web_trash_restore(?, ?, ?, ?, ?, ?, ?)",
                         {account, id, newName, newName.empty() ? std::string() : to.path,
                          newName.empty() ? std::string() : to.link, blob, record.id});
            CatalogueAnswer out = commitAnswer(cur, code, resp.Owner);
            // Not always final: after Unknown, commitPlacement asks the catalogue again and may
            // still go on to Stored.
            if (out.verdict == CatalogueVerdict::Unknown ||
                out.verdict == CatalogueVerdict::Unreachable) {
                message = "数据库操作失败";
            } else if (code == kTaken) {
                message = "同名文件已存在（上传者：" + resp.Owner + "），可改名恢复";
            } else if (code != kDone) {
                message = refusal(code);
            }
            return out;
        },
        resp.Message);
    // Code 3 makes commitAnswer say Refused, so no file has moved. Returning here keeps Owner in
    // the response.
    if (code == kTaken) {
        resp.Taken = true;
        return;
    }
    // TargetUnusable also stands for a path that cannot take the file, so the blob is checked
    // again to tell the two apart.
    if (result == UploadCommit::TargetUnusable && !keptBytesPresent(blob)) return bytesGone();
    resp.Owner.clear();
    // commitPlacement sets no message for this result.
    if (result == UploadCommit::RecoveryPending) resp.Message = "数据库操作失败";
    // The result decides, not the code: an accepted restore can still end in PlaceFailed, and
    // finishing an earlier intent for the same blob gives Stored without asking.
    if (result != UploadCommit::Stored) return;
    resp.succeed(newName.empty() ? "已恢复" : "已恢复为“" + newName + "”");
}

// Deletes for good: one entry (`id`), or a whole trash.
void purge(Context& ctx, db::Pool& pool, bool one) {
    TrashEmptyResp resp;
    const Frame frame(ctx, resp);
    auto& form = ctx.form();
    const std::string id = one ? form.get("id") : std::string();
    if (one && id.empty()) {
        resp.Message = "请选择文件";
        return;
    }
    // Unlike the lookups, this does not request OnLostConnection: a delete whose answer was lost
    // may already have taken effect.
    auto answer = callForCode(pool, "call p_web_trash_delete(?, ?, ?)",
                              {sessionAccount(*ctx.session), id, one ? "" : form.get("all")},
                              kTexts, {resp.Message, ctx.res}, resp.Removed);
    if (!answer) return;
    if (answer->code != kDone) {
        resp.Message = refusal(answer->code);
        return;
    }
    std::vector<std::string> blobs;
    db::Cursor& cur = answer->cursor;
    if (cur.nextResultSet()) {
        std::string blob;
        while (cur.nextRow()) {
            if (cur.scan(blob)) blobs.push_back(blob);
        }
    }
    // The catalogue forgot them first: a crash here leaves bytes nobody
    // names, which the retention's orphan sweep removes.
    removeKept(blobs);
    resp.succeed(one ? "已彻底删除" : "回收站已清空");
}

}  // namespace

// The handlers capture the pool by reference, so it must outlive the routes.
std::vector<api::Route> trashRoutes(db::Pool& pool) {
    return {
        {"POST", "/api/trash/list", api::signedIn<TrashListResp>(),
         [&pool](Context& ctx) { list(ctx, pool); }, "trashList"},
        {"POST", "/api/trash/restore", api::signedIn<TrashRestoreResp>(),
         [&pool](Context& ctx) { restore(ctx, pool); }, "trashRestore"},
        {"POST", "/api/trash/delete", api::signedIn<TrashEmptyResp>(),
         [&pool](Context& ctx) { purge(ctx, pool, true); }, "trashDelete"},
        {"POST", "/api/trash/empty", api::signedIn<TrashEmptyResp>(),
         [&pool](Context& ctx) { purge(ctx, pool, false); }, "trashEmpty"},
    };
}
