/*
 * Handles the request that adds a user: sign-in first, then the form's lengths, then a stored
 * procedure that gets the signed-in account beside the new user's data. Each refusal only sets a
 * message and returns, and the frame sends the record.
 */
#include "add_user.h"

#include "login.h"
#include "varnelo.h"

void addUser(platform::Context& ctx) {
    AddUserResp resp;
    // Declared after resp, so it is destroyed first and renders the record while that still
    // exists.
    Frame frame(ctx, resp);
    if (!checkLogin(*ctx.session)) {
        resp.Message = "未登录或会话超时";
        return;
    }
    const auto& form = ctx.form();
    const AddUserReq req{form.get("account"), form.get("name"), form.get("password"),
                         form.get("depart"), form.get("role")};
    if (req.Account.size() < 6) {
        resp.Message = "用户名不能低于6字节";
        return;
    }
    // Bytes, not characters: one Chinese character, three bytes in UTF-8, passes.
    if (req.Name.size() < 2) {
        resp.Message = "用户姓名不能少于2字节";
        return;
    }
    if (req.Password.size() < 8) {
        resp.Message = "密码不能低于8字节";
        return;
    }
    const std::string account = sessionAccount(*ctx.session);
    auto cur = db::call(*varnelo->Mysql, "call p_sys_add_user(?,?, ?,?,?,?)",
                        {account, req.Account, req.Name, req.Depart, req.Password, req.Role});
    if (!cur.ok()) {
        resp.Message = "数据库失败: " + cur.error();
        return;
    }
    if (!cur.firstRow()) {
        resp.Message = "获取结果集失败";
        return;
    }
    std::int64_t code = -1;
    if (!cur.resultCode(code) || code != 0) {
        resp.Message = "添加用户，请确保您是超级管理员";
        return;
    }
    resp.Code = kSuccess;
    resp.State = kSuccess;
    resp.Message = "添加成功";
}
