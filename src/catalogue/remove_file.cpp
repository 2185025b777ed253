#include "catalogue/remove_file.h"

#include "api/signed_in.h"
#include "database/procedure_call.h"
#include "platform/system/crash_point.h"
#include "storage/storage_tree.h"

#include <cstdio>

RemovalOutcome removeEntry(db::Pool& pool, const std::string& account, const std::string& id) {
    RemovalOutcome out;
    static constexpr CallTexts kTexts{"数据库失败: ", true, "获取数据库操作结果失败"};
    std::int64_t code = kUnreadable;
    std::string path;
    {
        // The connection goes back to the pool before the file is touched.
        const auto answer =
            callForCode(pool, "call p_web_delfile(?,?)", {account, id}, kTexts, out.message, path);
        if (!answer) return out;
        code = answer->code;
    }
    if (code != kDone) {
        out.message = code == kNotPermitted ? "权限不足"
                      : code == kRolledBack ? "数据库操作异常，事物回滚"
                                            : "文件可能不存在";
        return out;
    }
    if (path.empty()) {
        out.message = "文件id非法";
        return out;
    }
    platform::crashPoint("mid-removal");
    // Only stored files are ever removed: a path from the catalogue that points
    // anywhere else is answered as a failed deletion and left alone.
    if (!insideStorageRoot(path) || std::remove(path.c_str()) != 0) {
        out.message = "删除文件失败：" + path;
        return out;
    }
    out.removed = true;
    out.message = "删除文件成功";
    return out;
}

void removeFile(platform::Context& ctx, db::Pool& pool) {
    RemoveFileResp resp;
    Frame frame(ctx, resp);
    const RemoveFileReq req{ctx.form().get("id")};
    if (req.FileId.empty()) {
        resp.Message = "请选择文件";
        return;
    }
    RemovalOutcome outcome = removeEntry(pool, sessionAccount(*ctx.session), req.FileId);
    if (outcome.removed) {
        resp.succeed(std::move(outcome.message));
    } else {
        resp.Message = std::move(outcome.message);
    }
}
