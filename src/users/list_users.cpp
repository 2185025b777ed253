/*
 * Answers one page of users. p_sys_get_user_info returns the paging figures in its first result
 * set and the users in its second, and both are copied into the response.
 */
#include "users/list_users.h"

#include "api/signed_in.h"
#include "database/procedure_call.h"

void getUserInfo(platform::Context& ctx, db::Pool& pool) {
    GetUserResp resp;
    resp.Users.reserve(100);
    Frame frame(ctx, resp);
    const auto& form = ctx.form();
    GetUserReq req{ctx.param("howmany"), form.get("pageid"), form.get("pagesize")};
    // push_back rather than assigning a literal: GCC 12 at -O2 warns falsely
    // (-Wrestrict) on assigning a short literal to a string here.
    if (req.Pageid.empty()) req.Pageid.push_back('0');
    if (req.PageSize.empty()) req.PageSize.push_back('0');
    const std::string signedIn = sessionAccount(*ctx.session);
    std::string account;
    // For "list" the account stays empty. For other values it is the form's account, or the
    // caller's own when the form names none.
    if (req.Howmany != "list") {
        account = form.get("account");
        if (account.empty()) account = signedIn;
    }
    static constexpr CallTexts kTexts{"数据库操作失败: ", true, "获取分页信息失败"};
    auto cur = callFirstRow(pool, db::Retry::OnLostConnection, "call p_sys_get_user_info(?,?, ?,?)",
                            {signedIn, account, req.Pageid, req.PageSize}, kTexts, resp.Message);
    if (!cur) return;
    cur->scan(resp.Pageid, resp.PageSize, resp.TotalPage, resp.TotalRows);
    // Set before the users are read, so an answer without a second result set succeeds with an
    // empty list.
    resp.succeed("获取成功");
    if (!cur->nextResultSet()) return;
    while (cur->nextRow()) {
        UserInfo& user = resp.Users.emplace_back();
        cur->scan(user.Account, user.Name, user.Role, user.Depart, user.Status, user.Time);
    }
}
