#include "login.h"

#include "platform/crypto.h"
#include "varnelo.h"

#include <ctime>

namespace {

// The same clock as the cookie signature's timestamp: the coarse time(2) may
// trail system_clock by a tick, and a login must never look signed before
// it was made.
std::int64_t nowSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace

std::string Md5(std::string_view plain) { return platform::md5Hex(plain); }

bool expired(platform::Session& session, std::int64_t now) {
    const auto* value = session.get("time");
    const auto* time = value == nullptr ? nullptr : std::get_if<std::int64_t>(value);
    if (time == nullptr) return true;
    // A login time in the future counts as valid. The difference is taken
    // unsigned so that no pair of values can overflow.
    if (*time >= now) return false;
    return static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(*time) >
           static_cast<std::uint64_t>(kLoginWindow);
}

bool expired(platform::Session& session) { return expired(session, nowSeconds()); }

std::string sessionAccount(platform::Session& session) {
    const auto* value = session.get("account");
    const auto* account = value == nullptr ? nullptr : std::get_if<std::string>(value);
    return account == nullptr ? std::string() : *account;
}

bool checkLogin(platform::Session& session, std::int64_t now) {
    if (expired(session, now)) return false;
    return !sessionAccount(session).empty();
}

bool checkLogin(platform::Session& session) { return checkLogin(session, nowSeconds()); }

void login(platform::Context& ctx) {
    LoginResp resp;
    resp.Menus.reserve(16);
    resp.Roles.reserve(3);
    Frame frame(ctx, resp);

    auto& form = ctx.form();
    const std::string username = form.get("username");
    const std::string password = form.get("password");
    resp.Account = username;
    if (!form.get("requiredName").empty() || !form.get("requiredPwd").empty()) {
        resp.Message = "登录失败";
        return;
    }
    if (username.empty() || password.empty()) {
        resp.Message = "用户名或密码不能为空";
        return;
    }
    const std::string hash = Md5(password);
    auto cur = db::call(*varnelo->Mysql, "call p_sys_login(?,?)", {username, hash});
    if (!cur.ok()) {
        resp.Message = cur.error();
        return;
    }
    if (!cur.firstRow()) {
        resp.Message = "登录失败";
        return;
    }
    std::int64_t code = -1;
    if (!cur.resultCode(code, resp.Name, resp.Role, resp.Icon) || code != 0) {
        resp.Message = "登录失败";
        return;
    }
    if (!cur.nextResultSet()) {
        resp.Message = "获取用户菜单失败";
        return;
    }
    while (cur.nextRow()) {
        LoginMenu& menu = resp.Menus.emplace_back();
        cur.scan(menu.Name, menu.Title, menu.Url);
    }
    if (!cur.nextResultSet()) {
        resp.Message = "获取角色们失败";
        return;
    }
    while (cur.nextRow()) cur.scan(resp.Roles.emplace_back());

    auto& session = *ctx.session;
    session.set("account", username);
    session.set("name", resp.Name);
    session.set("role", resp.Role);
    session.set("time", nowSeconds());
    std::string error;
    if (!session.save(&error)) {
        // Without the cookie the browser is not signed in; saying so beats a
        // success that leaves the user locked out.
        resp.Message = "登录失败：无法写入会话";
        return;
    }
    resp.State = kSuccess;
    resp.Code = kSuccess;
    resp.Message = kSuccess;
}
