#include "catalogue/download_checks.h"

#include "api/signed_in.h"
#include "catalogue/download.h"
#include "database/procedure_call.h"
#include "platform/codec/sha256.h"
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
constexpr std::int64_t kNoDigest = 3;
constexpr const char* kNotAvailable = "文件摘要不可用：目录数据库没有文件摘要的表和存储过程";

OptionalFeature digestRoute(
    "file digest route off: the catalogue database has no p_web_file_digest (load "
    "db/04_file_digests.sql to turn it on)",
    kNotAvailable);

void fileDigestAnswer(Context& ctx, db::Pool& pool) {
    FileDigestResp resp;
    const Frame frame(ctx, resp);
    const std::string id = ctx.form().get("id");
    if (id.empty()) {
        resp.Message = "请选择文件";
        return;
    }
    std::int64_t code = kUnreadable;
    std::string hex;
    std::int64_t size = -1;
    std::int64_t mtimeNs = 0;
    std::string path;
    {
        static constexpr CallTexts kTexts{.failed = "数据库操作失败",
                                          .noRow = "获取数据库结果失败",
                                          .unreadable = "获取数据库结果失败",
                                          .feature = &digestRoute};
        const auto answer =
            callForCode(pool, db::Retry::OnLostConnection, "call p_web_file_digest(?,?)",
                        {sessionAccount(*ctx.session), id}, kTexts, {resp.Message, ctx.res}, hex,
                        size, mtimeNs, path);
        if (!answer) return;
        code = answer->code;
    }
    switch (code) {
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
    const auto digest = platform::digestFromHex(hex);
    if (!digest) {
        resp.Message = "获取数据库结果失败";
        return;
    }
    // A digest describes the bytes it was taken from; a stored file replaced
    // or lost since is told as such, not shown with a digest it may not have.
    if (!insideStorageRoot(path) || !fileMatchesRecord(path, size, mtimeNs)) {
        resp.Message = "存储的文件已不是记录 SHA-256 时的文件";
        return;
    }
    resp.Sha256 = platform::digestHex(*digest);
    resp.succeed("查询成功");
}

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

std::vector<api::Route> downloadCheckRoutes(db::Pool& pool) {
    return {
        {"POST", "/api/file-digest", api::signedIn<FileDigestResp>(),
         [&pool](Context& ctx) { fileDigestAnswer(ctx, pool); }, "fileDigest"},
        {"POST", "/api/download-check", api::signedIn<Envelope>(),
         [&pool](Context& ctx) { downloadCheck(ctx, pool); }, "downloadCheck"},
    };
}
