/*
 * Adds a user from a form: lengths are checked in turn, then p_sys_add_user is called with the
 * signed-in account as its first argument. The first failed check sets its message and returns, so
 * the procedure is called only for input that passed them all.
 */
#include "users/add_user.h"

#include "api/signed_in.h"
#include "database/procedure_call.h"
#include "users/password.h"

void addUser(platform::Context& ctx, db::Pool& pool) {
    AddUserResp resp;
    Frame frame(ctx, resp);
    const auto& form = ctx.form();
    const AddUserReq req{form.get("account"), form.get("name"), form.get("password"),
                         form.get("depart"), form.get("role")};
    // Lengths are bytes, not characters: a common Chinese character takes three in UTF-8, so two
    // reach this limit.
    if (req.Account.size() < 6) {
        resp.Message = "用户名不能低于6字节";
        return;
    }
    if (req.Name.size() < 2) {
        resp.Message = "用户姓名不能少于2字节";
        return;
    }
    if (req.Password.size() < 8) {
        resp.Message = "密码不能低于8字节";
        return;
    }
    if (req.Password.size() > kPasswordMaxBytes) {
        resp.Message = "密码不能超过16字节";
        return;
    }
    static constexpr CallTexts kTexts{"数据库失败: ", true, "获取结果集失败",
                                      "添加用户，请确保您是超级管理员"};
    const std::string account = sessionAccount(*ctx.session);
    if (!callForDone(pool, "call p_sys_add_user(?,?, ?,?,?,?)",
                     {account, req.Account, req.Name, req.Depart, req.Password, req.Role}, kTexts,
                     resp.Message)) {
        return;
    }
    resp.succeed("添加成功");
}
