#pragma once

#include "api/envelope.h"
#include "database/pool.h"
#include "platform/codec/json_writer.h"
#include "platform/server/context.h"

#include <string>
#include <vector>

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

struct LoginResp : Envelope {
    std::string Account;
    std::string Name;
    std::string Role;
    std::string Icon;
    std::vector<LoginMenu> Menus;
    std::vector<std::string> Roles;
    static constexpr auto jsonFields = std::tuple_cat(
        Envelope::jsonFields, std::make_tuple(platform::jsonField("account", &LoginResp::Account),
                                              platform::jsonField("name", &LoginResp::Name),
                                              platform::jsonField("role", &LoginResp::Role),
                                              platform::jsonField("icon", &LoginResp::Icon),
                                              platform::jsonField("menus", &LoginResp::Menus),
                                              platform::jsonField("roles", &LoginResp::Roles)));
};

void login(platform::Context& ctx, db::Pool& pool);

enum class SignInOutcome {
    Done,        // signed in
    Refused,     // the catalogue refused the account and password
    Incomplete,  // refused before asking: a field missing
    Failed,      // the database or the session could not be used
};

// login(), telling how it ended. The session records `account` (the account
// as the catalogue stores it) when given, else the name as typed; the answer
// echoes the name as typed either way.
SignInOutcome signIn(platform::Context& ctx, db::Pool& pool, std::string_view account = {});
