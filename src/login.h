#pragma once

#include "platform/context.h"
#include "platform/json_writer.h"
#include "platform/session.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The 32 lowercase hex digits of the MD5 of the text's bytes.
std::string Md5(std::string_view plain);

// Seconds a login stays valid.
inline constexpr std::int64_t kLoginWindow = 86400;

// True when the login window is over or no login time is stored.
bool expired(platform::Session& session, std::int64_t now);
bool expired(platform::Session& session);
// True when the request comes from a signed-in user.
bool checkLogin(platform::Session& session, std::int64_t now);
bool checkLogin(platform::Session& session);
// The signed-in account, or the empty text.
std::string sessionAccount(platform::Session& session);

struct LoginMenu {
    std::string Name;
    std::string Title;
    std::string Url;
    std::string Blank;
    static constexpr auto jsonFields =
        std::make_tuple(platform::jsonField("name", &LoginMenu::Name),
                        platform::jsonField("title", &LoginMenu::Title),
                        platform::jsonField("url", &LoginMenu::Url),
                        platform::jsonField("blank", &LoginMenu::Blank));
};

struct LoginResp {
    std::string State = "失败";
    std::string Code = "失败";
    std::string Message;
    std::string Account;
    std::string Name;
    std::string Role;
    std::string Icon;
    std::vector<LoginMenu> Menus;
    std::vector<std::string> Roles;
    static constexpr auto jsonFields =
        std::make_tuple(platform::jsonField("state", &LoginResp::State),
                        platform::jsonField("code", &LoginResp::Code),
                        platform::jsonField("message", &LoginResp::Message),
                        platform::jsonField("account", &LoginResp::Account),
                        platform::jsonField("name", &LoginResp::Name),
                        platform::jsonField("role", &LoginResp::Role),
                        platform::jsonField("icon", &LoginResp::Icon),
                        platform::jsonField("menus", &LoginResp::Menus),
                        platform::jsonField("roles", &LoginResp::Roles));
};

void login(platform::Context& ctx);
