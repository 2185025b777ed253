/*
 * Answers questions about stored files without sending them: the recorded digest, whether a
 * download would work, which files are damaged, and the acceptance of a damaged file's present
 * content. Each handler fills a response held by a Frame and returns early with a message when a
 * step fails. The database procedures return a result code first, which also carries the
 * permission decision, and further columns or result sets count only when that code is kDone.
 */
#include "catalogue/download_checks.h"

#include "api/signed_in.h"
#include "catalogue/download.h"
#include "database/procedure_call.h"
#include "platform/codec/sha256.h"
#include "platform/codec/text.h"
#include "storage/file_digest.h"
#include "storage/storage_tree.h"

#include <optional>
#include <string_view>
#include <utility>

namespace {

using platform::Context;

// Result codes of p_web_file_digest: the catalogue's unknown entry, and its
// own for an entry without a recorded digest.
constexpr std::int64_t kUnknownEntry = 2;
// The same number as kNotDamaged below: codes have meaning only together with the procedure that
// returned them, so each family has its own switch.
constexpr std::int64_t kNoDigest = 3;
constexpr const char* kNotAvailable = "文件摘要不可用：目录数据库没有文件摘要的表和存储过程";

// Named in the call texts of the digest call, which ties that call to the script that provides its
// procedure.
OptionalFeature digestRoute(
    "file digest route off: the catalogue database has no p_web_file_digest (load "
    "db/04_file_digests.sql to turn it on)",
    kNotAvailable);

// Looks up the recorded digest of one entry and adds what is known of damage. The stored file
// itself is not read here.
void fileDigestAnswer(Context& ctx, db::Pool& pool) {
    FileDigestResp resp;
    const Frame frame(ctx, resp);
    const std::string id = ctx.form().get("id");
    if (id.empty()) {
        resp.Message = "请选择文件";
        return;
    }
    std::string hex;
    // Size, time and path are scanned because the row holds them after the digest; the answer does
    // not use them.
    std::int64_t size = -1;
    std::int64_t mtimeNs = 0;
    std::string path;
    static constexpr CallTexts kTexts{.failed = "数据库操作失败",
                                      .noRow = "获取数据库结果失败",
                                      .unreadable = "获取数据库结果失败",
                                      .feature = &digestRoute};
    auto answer = callForCode(pool, db::Retry::OnLostConnection, "call p_web_file_digest(?,?)",
                              {sessionAccount(*ctx.session), id}, kTexts, {resp.Message, ctx.res},
                              hex, size, mtimeNs, path);
    // An empty answer means the call itself failed; it was given resp.Message and the response to
    // report that.
    if (!answer) return;
    switch (answer->code) {
        case kDone:
            break;
        case kNotPermitted:
            resp.Message = "权限不足";
            return;
        case kUnknownEntry:
            resp.Message = "文件不存在";
            return;
        case kNoDigest:
            resp.Message = "没有记录该文件的 SHA-256";
            return;
        default:
            resp.Message = "获取数据库结果失败";
            return;
    }
    // Parsing and printing the digest again turns a malformed stored value into an error instead
    // of passing it on to the client.
    const auto digest = platform::digestFromHex(hex);
    if (!digest) {
        resp.Message = "获取数据库结果失败";
        return;
    }
    // The digest recorded when the bytes arrived, also when the stored file
    // no longer matches it: then the answer says so beside it.
    std::int64_t damaged = 0;
    // The second result set may be absent or empty; `damaged` then stays 0 and the entry is
    // reported as intact.
    if (answer->cursor.nextResultSet() && answer->cursor.nextRow()) {
        answer->cursor.scan(resp.Source, damaged, resp.DamagedAt, resp.FoundSha256, resp.FoundSize);
    }
    resp.Damaged = damaged != 0;
    resp.Sha256 = platform::digestHex(*digest);
    // Damage is still a successful answer: the client gets the recorded digest, with the Damaged
    // flag and the message telling the difference.
    resp.succeed(resp.Damaged ? "存储的文件已损坏：与记录的 SHA-256 不符" : "查询成功");
}

// Result codes of the damage procedures.
constexpr std::int64_t kNotDamaged = 3;
constexpr std::int64_t kBadValue = 4;

// Shared by the accepting and the listing call.
OptionalFeature damageRoutes(
    "storage damage routes off: the catalogue database has no p_web_storage_accept (load "
    "db/04_file_digests.sql to turn them on)",
    kNotAvailable);

// Makes the present content of a damaged file the recorded one. The order matters: permission and
// path from the database, then the place of the path, then hashing, then storing the new digest
// and size.
void acceptDamagedFile(Context& ctx, db::Pool& pool) {
    Envelope resp;
    const Frame frame(ctx, resp);
    const std::string id = ctx.form().get("id");
    if (id.empty()) {
        resp.Message = "请选择文件";
        return;
    }
    const std::string account = sessionAccount(*ctx.session);
    static constexpr CallTexts kTexts{.failed = "数据库操作失败",
                                      .noRow = "获取数据库结果失败",
                                      .unreadable = "获取数据库结果失败",
                                      .feature = &damageRoutes};
    // Shared by both calls of this function, so a code gives the same text whether the first look
    // or the final acceptance returned it.
    const auto refuse = [&resp](std::int64_t code) {
        switch (code) {
            case kNotPermitted:
                resp.Message = "权限不足";
                break;
            case kUnknownEntry:
                resp.Message = "文件不存在";
                break;
            case kNotDamaged:
                resp.Message = "该文件没有损坏记录";
                break;
            case kBadValue:
                resp.Message = "无法读取存储的文件";
                break;
            default:
                resp.Message = "数据库操作失败";
                break;
        }
    };
    // The permission first, so that nobody else makes the service read a file.
    std::string path;
    {
        // The scope releases this answer and its cursor before the file is hashed, which can take
        // long for a large one.
        const auto answer =
            callForCode(pool, db::Retry::OnLostConnection, "call p_web_storage_damaged_file(?,?)",
                        {account, id}, kTexts, {resp.Message, ctx.res}, path);
        if (!answer) return;
        if (answer->code != kDone) return refuse(answer->code);
    }
    // The path comes from a database row, so it is held to the storage root before the service
    // opens it.
    if (!insideStorageRoot(path)) {
        resp.Message = "无法读取存储的文件";
        return;
    }
    std::uint64_t size = 0;
    const auto digest = platform::sha256File(path, &size);
    if (!digest) {
        resp.Message = "无法读取存储的文件";
        return;
    }
    // The reading calls here pass Retry::OnLostConnection; this one changes records and does not,
    // as a lost connection leaves open whether the change was already made.
    const auto answer =
        callForCode(pool, "call p_web_storage_accept(?,?,?,?)",
                    {account, id, platform::digestHex(*digest), static_cast<std::int64_t>(size)},
                    kTexts, {resp.Message, ctx.res});
    if (!answer) return;
    if (answer->code != kDone) return refuse(answer->code);
    // Drops the digest remembered for this file, which may describe the content before acceptance.
    // It comes after the database agreed, so a refusal leaves it alone.
    if (const auto fileId = platform::text::wholeNumber<std::int64_t>(id)) {
        forgetFileDigest(*fileId);
    }
    resp.succeed("已接受文件当前的内容");
}

// Lists the damage records the account may see. No rows is a success with an empty list, and a row
// that cannot be scanned is left out without failing the rest.
void listDamagedFiles(Context& ctx, db::Pool& pool) {
    DamagedFilesResp resp;
    const Frame frame(ctx, resp);
    static constexpr CallTexts kTexts{.failed = "数据库操作失败",
                                      .noRow = "获取数据库结果失败",
                                      .unreadable = "获取数据库结果失败",
                                      .feature = &damageRoutes};
    auto answer =
        callForCode(pool, db::Retry::OnLostConnection, "call p_web_storage_damaged_list(?)",
                    {sessionAccount(*ctx.session)}, kTexts, {resp.Message, ctx.res});
    if (!answer) return;
    if (answer->code != kDone) {
        resp.Message = answer->code == kNotPermitted ? "权限不足" : "获取数据库结果失败";
        return;
    }
    if (answer->cursor.nextResultSet()) {
        while (answer->cursor.nextRow()) {
            DamagedFileRow row;
            if (answer->cursor.scan(row.Id, row.Name, row.Path, row.DamagedAt, row.Sha256, row.Size,
                                    row.FoundSha256, row.FoundSize)) {
                resp.Rows.push_back(std::move(row));
            }
        }
    }
    resp.succeed("查询成功");
}

// Runs findDownload, the same steps as the download route, so both agree on the outcome. Its
// status serves only to detect a refusal; the client sees the text in the envelope.
void downloadCheck(Context& ctx, db::Pool& pool) {
    Envelope resp;
    const Frame frame(ctx, resp);
    const std::string link = ctx.form().get("link");
    const auto segments = linkSegments(link);
    if (!segments) {
        resp.Message = "非法请求";
        return;
    }
    const DownloadTarget target =
        findDownload(pool, {std::string(segments->yearHash), std::string(segments->nameHash)});
    if (target.Status != 0) {
        resp.Message = target.Refusal;
        return;
    }
    resp.succeed("可以下载");
}

}  // namespace

// The gates here only ask for a signed-in user; the finer permission for digests and damage comes
// from the procedures' result codes. The pool is held by reference and must outlive the routes.
std::vector<api::Route> downloadCheckRoutes(db::Pool& pool) {
    return {
        {"POST", "/api/file-digest", api::signedIn<FileDigestResp>(),
         [&pool](Context& ctx) { fileDigestAnswer(ctx, pool); }, "fileDigest"},
        {"POST", "/api/download-check", api::signedIn<Envelope>(),
         [&pool](Context& ctx) { downloadCheck(ctx, pool); }, "downloadCheck"},
        {"POST", "/api/storage/accept", api::signedIn<Envelope>(),
         [&pool](Context& ctx) { acceptDamagedFile(ctx, pool); }, "storageAccept"},
        {"POST", "/api/storage/damaged", api::signedIn<DamagedFilesResp>(),
         [&pool](Context& ctx) { listDamagedFiles(ctx, pool); }, "storageDamaged"},
    };
}
