/*
 * Changes an account from a submitted form through one stored procedure, called in one of two
 * shapes. A non-empty password sends the password alone; an empty one sends name, department,
 * status and role. Defaults and the length check come first, and every return leaves resp for the
 * Frame to render.
 */
#include "users/modify_user.h"

#include "api/signed_in.h"
#include "database/procedure_call.h"
#include "users/password.h"

void modifyUserInfo(platform::Context& ctx, db::Pool& pool) {
    ModUserResp resp;
    Frame frame(ctx, resp);
    const std::string signedIn = sessionAccount(*ctx.session);
    const auto& form = ctx.form();
    ModUserReq req{form.get("account"), form.get("name"),   form.get("password"),
                   form.get("depart"),  form.get("status"), form.get("role")};
    // No account in the form means the signed-in user's own.
    if (req.Account.empty()) req.Account = signedIn;
    // Sizes are bytes, not characters: 6 and 16 pass, 5 and 17 are refused, and six three-byte
    // characters make 18, too long.
    if (!req.Password.empty() &&
        (req.Password.size() < 6 || req.Password.size() > kPasswordMaxBytes)) {
        resp.Message = "密码长度应介于6至16之间";
        return;
    }
    if (req.Status.empty()) req.Status = kActiveUserStatus;
    static constexpr CallTexts kTexts{"数据库失败: ", true, "获取操作结果失败", "操作失败"};
    // One request changes either the password alone or the other data.
    const bool done =
        req.Password.empty()
            ? callForDone(pool, "call p_sys_change_user(?,?, ?,?,?,?, ?,?)",
                          {signedIn, req.Account, req.Name, std::string_view(), req.Password,
                           req.Depart, req.Status, req.Role},
                          kTexts, resp.Message)
                  .has_value()
            : callForDone(pool, "call p_sys_change_user(?,?, NULL,NULL,?,NULL, NULL,NULL)",
                          {signedIn, req.Account, req.Password}, kTexts, resp.Message)
                  .has_value();
    if (done) resp.succeed("修改成功");
}
