#include "del_file.h"

#include "login.h"
#include "upload.h"
#include "varnelo.h"

#include <cstdio>

void removeFile(platform::Context& ctx) {
    RemoveFileResp resp;
    Frame frame(ctx, resp);
    if (!checkLogin(*ctx.session)) {
        resp.Message = "请重新登录";
        return;
    }
    const RemoveFileReq req{ctx.form().get("id")};
    if (req.FileId.empty()) {
        resp.Message = "请选择文件";
        return;
    }
    const std::string account = sessionAccount(*ctx.session);
    std::int64_t code = -1;
    std::string path;
    {
        auto cur = db::call(*varnelo->Mysql, "call p_web_delfile(?,?)", {account, req.FileId});
        if (!cur.ok()) {
            resp.Message = "数据库失败: " + cur.error();
            return;
        }
        if (!cur.firstRow()) {
            resp.Message = "获取数据库操作结果失败";
            return;
        }
        if (!cur.resultCode(code, path)) code = -1;
    }
    if (code != 0) {
        resp.Message = code == 1   ? "权限不足"
                       : code == 5 ? "数据库操作异常，事物回滚"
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
    resp.State = kSuccess;
    resp.Code = kSuccess;
    resp.Message = "删除文件成功";
}
