/*
 * Signs a user in with one procedure call whose answer comes in three parts: the code with the
 * account's data, then the menus, then the roles. Only when all three are read is the session
 * filled and saved. Each way out sets the message and returns the outcome by which loginHandler
 * settles its throttle count.
 */
#include "users/sign_in.h"

#include "api/signed_in.h"
#include "database/procedure_call.h"
#include "users/password.h"

void login(platform::Context& ctx, db::Pool& pool) { signIn(ctx, pool); }

SignInOutcome signIn(platform::Context& ctx, db::Pool& pool, std::string_view account) {
    LoginResp resp;
    resp.Menus.reserve(16);
    resp.Roles.reserve(3);
    // Declared after resp, so it is destroyed, and renders, while resp still exists.
    Frame frame(ctx, resp);

    auto& form = ctx.form();
    const std::string username = form.get("username");
    const std::string password = form.get("password");
    resp.Account = username;
    // Either field being non-empty ends the attempt before any password is checked, so it does not
    // count as a wrong guess.
    if (!form.get("requiredName").empty() || !form.get("requiredPwd").empty()) {
        resp.Message = "登录失败";
        return SignInOutcome::Incomplete;
    }
    if (username.empty() || password.empty()) {
        resp.Message = "用户名或密码不能为空";
        return SignInOutcome::Incomplete;
    }
    const std::string hash = Md5(password);
    // A failed call is answered with the database's error text alone.
    static constexpr CallTexts kTexts{"", true, "登录失败", "登录失败"};
    auto answer =
        callForCode(pool, db::Retry::OnLostConnection, "call p_sys_login(?,?)", {username, hash},
                    kTexts, resp.Message, resp.Name, resp.Role, resp.Icon);
    // Not Refused: a call that failed says nothing about the password, and loginHandler counts
    // only Refused as a failure.
    if (!answer) return SignInOutcome::Failed;
    if (answer->code != kDone) {
        resp.Message = kTexts.refused;
        return SignInOutcome::Refused;
    }
    db::Cursor* cur = &answer->cursor;
    if (!cur->nextResultSet()) {
        resp.Message = "获取用户菜单失败";
        return SignInOutcome::Failed;
    }
    while (cur->nextRow()) {
        // Blank is not among the scanned columns and stays empty.
        LoginMenu& menu = resp.Menus.emplace_back();
        cur->scan(menu.Name, menu.Title, menu.Url);
    }
    if (!cur->nextResultSet()) {
        resp.Message = "获取角色们失败";
        return SignInOutcome::Failed;
    }
    while (cur->nextRow()) cur->scan(resp.Roles.emplace_back());

    auto& session = *ctx.session;
    session.set("account", account.empty() ? username : std::string(account));
    session.set("name", resp.Name);
    session.set("role", resp.Role);
    session.set("time", nowSeconds());
    std::string error;
    if (!session.save(&error)) {
        // Without the cookie the browser is not signed in; saying so beats a
        // success that leaves the user locked out.
        resp.Message = "登录失败：无法写入会话";
        return SignInOutcome::Failed;
    }
    resp.succeed(kSuccess);
    return SignInOutcome::Done;
}
