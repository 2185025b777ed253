/*
 * Changes a user's data or password for a signed-in caller. Both the caller's account and the
 * target account go to the procedure, and its result code decides the answer.
 */
#include "mod_user.h"

#include "login.h"
#include "varnelo.h"

void modifyUserInfo(platform::Context& ctx) {
    ModUserResp resp;
    Frame frame(ctx, resp);
    if (!checkLogin(*ctx.session)) {
        resp.Message = "请重新登录";
        return;
    }
    const std::string signedIn = sessionAccount(*ctx.session);
    const auto& form = ctx.form();
    ModUserReq req{form.get("account"), form.get("name"),   form.get("password"),
                   form.get("depart"),  form.get("status"), form.get("role")};
    // Without an account in the form, callers change their own entry.
    if (req.Account.empty()) req.Account = signedIn;
    // An empty password skips this check, since it selects the change of the other data; sizes 6
    // and 16 pass, 5 and 17 do not.
    if (!req.Password.empty() && (req.Password.size() < 6 || req.Password.size() > 16)) {
        resp.Message = "密码长度应介于6至16之间";
        return;
    }
    // Counts only when no password came: the password call sends NULL for the status.
    if (req.Status.empty()) req.Status = "100";
    // One request changes either the password alone or the other data.
    auto cur =
        req.Password.empty()
            ? db::call(*varnelo->Mysql, "call p_sys_change_user(?,?, ?,?,?,?, ?,?)",
                       {signedIn, req.Account, req.Name, std::string_view(), req.Password,
                        req.Depart, req.Status, req.Role})
            : db::call(*varnelo->Mysql, "call p_sys_change_user(?,?, NULL,NULL,?,NULL, NULL,NULL)",
                       {signedIn, req.Account, req.Password});
    if (!cur.ok()) {
        resp.Message = "数据库失败: " + cur.error();
        return;
    }
    if (!cur.firstRow()) {
        resp.Message = "获取操作结果失败";
        return;
    }
    std::int64_t code = -1;
    if (!cur.resultCode(code) || code != 0) {
        resp.Message = "操作失败";
        return;
    }
    resp.State = kSuccess;
    resp.Code = kSuccess;
    resp.Message = "修改成功";
}
