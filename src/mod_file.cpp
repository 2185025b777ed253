/*
 * Saves edited file details for a signed-in user. The form is read into ModFileReq and passed with
 * the session's account to one procedure, whose result code decides the answer; until that code is
 * 0 the reply keeps its failure defaults.
 */
#include "mod_file.h"

#include "login.h"
#include "varnelo.h"

void modifyFileInfo(platform::Context& ctx) {
    ModFileResp resp;
    Frame frame(ctx, resp);
    if (!checkLogin(*ctx.session)) {
        resp.Message = "请重新登录";
        return;
    }
    const auto& form = ctx.form();
    const ModFileReq req{form.get("id"),      form.get("name"),    form.get("title"),
                         form.get("type"),    form.get("product"), form.get("ptype"),
                         form.get("version"), form.get("svnpath"), form.get("text")};
    // Only the id is required; other fields left out of the form go on as the form returned them.
    if (req.FileId.empty()) {
        resp.Message = "文件id不能为空";
        return;
    }
    const std::string account = sessionAccount(*ctx.session);
    auto cur = db::call(*varnelo->Mysql, "call p_web_change_file(?,?, ?,?,?,?, ?,?,?,?)",
                        {account, req.FileId, req.Name, req.Title, req.Type, req.Product,
                         req.ProdType, req.Version, req.Svnpath, req.Text});
    if (!cur.ok()) {
        resp.Message = "数据库操作失败";
        return;
    }
    if (!cur.firstRow()) {
        resp.Message = "获取操作结果失败";
        return;
    }
    // Starts at -1, so a code that was never filled in cannot pass for success.
    std::int64_t code = -1;
    if (!cur.resultCode(code) || code != 0) {
        resp.Message = "操作失败";
        return;
    }
    resp.State = kSuccess;
    resp.Code = kSuccess;
    resp.Message = "修改文件信息成功";
}
