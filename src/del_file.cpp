#include "del_file.h"

#include "auth.h"
#include "procedure_call.h"
#include "storage.h"

#include <cstdio>

void removeFile(platform::Context& ctx, db::Pool& pool) {
    RemoveFileResp resp;
    Frame frame(ctx, resp);
    const RemoveFileReq req{ctx.form().get("id")};
    if (req.FileId.empty()) {
        resp.Message = "请选择文件";
        return;
    }
    static constexpr CallTexts kTexts{"数据库失败: ", true, "获取数据库操作结果失败"};
    const std::string account = sessionAccount(*ctx.session);
    std::int64_t code = kUnreadable;
    std::string path;
    {
        // The connection goes back to the pool before the file is touched.
        const auto answer = callForCode(pool, "call p_web_delfile(?,?)", {account, req.FileId},
                                        kTexts, resp.Message, path);
        if (!answer) return;
        code = answer->code;
    }
    if (code != kDone) {
        resp.Message = code == kNotPermitted ? "权限不足"
                       : code == kRolledBack ? "数据库操作异常，事物回滚"
                                             : "文件可能不存在";
        return;
    }
    if (path.empty()) {
        resp.Message = "文件id非法";
        return;
    }
    // Only stored files are ever removed: a path from the catalogue that points
    // anywhere else is answered as a failed deletion and left alone.
    if (!insideStorageRoot(path) || std::remove(path.c_str()) != 0) {
        resp.Message = "删除文件失败：" + path;
        return;
    }
    resp.succeed("删除文件成功");
}
