/*
 * Takes a signed-in user's edited file details from a form and hands them to a stored procedure,
 * whose verdict decides between the success message and a failure text.
 */
#include "catalogue/edit_file.h"

#include "api/signed_in.h"
#include "database/procedure_call.h"

void modifyFileInfo(platform::Context& ctx, db::Pool& pool) {
    ModFileResp resp;
    Frame frame(ctx, resp);
    const auto& form = ctx.form();
    const ModFileReq req{form.get("id"),      form.get("name"),    form.get("title"),
                         form.get("type"),    form.get("product"), form.get("ptype"),
                         form.get("version"), form.get("svnpath"), form.get("text")};
    if (req.FileId.empty()) {
        resp.Message = "文件id不能为空";
        return;
    }
    static constexpr CallTexts kTexts{"数据库操作失败", false, "获取操作结果失败", "操作失败"};
    const std::string account = sessionAccount(*ctx.session);
    // The ten placeholders are filled by position: the account first, then the nine request fields
    // in their declared order.
    if (callForDone(pool, "call p_web_change_file(?,?, ?,?,?,?, ?,?,?,?)",
                    {account, req.FileId, req.Name, req.Title, req.Type, req.Product, req.ProdType,
                     req.Version, req.Svnpath, req.Text},
                    kTexts, resp.Message)) {
        resp.succeed("修改文件信息成功");
    }
}
