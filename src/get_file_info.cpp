/*
 * Answers with one file's details for a signed-in user. The procedure's first result set holds the
 * file's own row, and the optional second one fills the list in Asso.
 */
#include "get_file_info.h"

#include "login.h"
#include "varnelo.h"

void getFileInfo(platform::Context& ctx) {
    FileInfoResp resp;
    resp.Asso.reserve(30);
    // Built before the checks: it alone ties resp to ctx, and the early returns only set Message.
    Frame frame(ctx, resp);
    if (!checkLogin(*ctx.session)) {
        resp.Message = "请重新登录";
        return;
    }
    const FileInfoReq req{ctx.form().get("id")};
    if (req.FileId.empty()) {
        resp.Message = "文件ID不能为空";
        return;
    }
    const std::string account = sessionAccount(*ctx.session);
    auto cur = db::call(*varnelo->Mysql, "call p_web_get_finfo(?, ?)", {account, req.FileId});
    if (!cur.ok()) {
        resp.Message = "数据库操作失败";
        return;
    }
    if (!cur.firstRow()) {
        resp.Message = "获取基本文件信息失败";
        return;
    }
    resp.Id = req.FileId;
    cur.scan(resp.Name, resp.Path, resp.Title, resp.Type, resp.Product, resp.Uploader, resp.Mtime,
             resp.ProdType, resp.Version, resp.Svnpath, resp.Tester, resp.Text);
    resp.State = kSuccess;
    resp.Code = kSuccess;
    resp.Message = "获取成功";
    // Success is already set, so a file without a second result set succeeds with an empty Asso.
    if (!cur.nextResultSet()) return;
    while (cur.nextRow()) {
        FileInfoAsso& asso = resp.Asso.emplace_back();
        cur.scan(asso.Text, asso.Link);
    }
}
