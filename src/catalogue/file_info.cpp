/*
 * Answers one entry's details to a signed-in account from a single procedure call: the first
 * result set's row fills the details, and the second set's rows become the text and link pairs.
 */
#include "catalogue/file_info.h"

#include "api/signed_in.h"
#include "database/procedure_call.h"

void getFileInfo(platform::Context& ctx, db::Pool& pool) {
    FileInfoResp resp;
    resp.Asso.reserve(30);
    Frame frame(ctx, resp);
    const FileInfoReq req{ctx.form().get("id")};
    if (req.FileId.empty()) {
        resp.Message = "文件ID不能为空";
        return;
    }
    static constexpr CallTexts kTexts{"数据库操作失败", false, "获取基本文件信息失败"};
    const std::string account = sessionAccount(*ctx.session);
    auto cur = callFirstRow(pool, db::Retry::OnLostConnection, "call p_web_get_finfo(?, ?)",
                            {account, req.FileId}, kTexts, resp.Message);
    if (!cur) return;
    resp.Id = req.FileId;
    // Twelve columns land here by position; Link is not among them.
    cur->scan(resp.Name, resp.Path, resp.Title, resp.Type, resp.Product, resp.Uploader, resp.Mtime,
              resp.ProdType, resp.Version, resp.Svnpath, resp.Tester, resp.Text);
    resp.succeed("获取成功");
    // Success is already set, so an answer without a second set still succeeds, with Asso empty.
    if (!cur->nextResultSet()) return;
    while (cur->nextRow()) {
        FileInfoAsso& asso = resp.Asso.emplace_back();
        cur->scan(asso.Text, asso.Link);
    }
}
