// Sign-in and sign-out through the real binary and the shipped database.
#include "support/api.h"

#include <gtest/gtest.h>

namespace {

using namespace testing_support;

// Signs in with the administrator's account and checks both halves of the answer: the JSON body
// with role and menus, and the session cookie in the headers.
class LoginTest : public ApiTest {};

TEST_F(LoginTest, AdministratorSignsInWithMenusAndRoles) {
    // Taken raw because the cookie is in the headers, which parsed JSON would not show; the empty
    // last argument sends no session.
    const auto answer =
        postRaw("/api/login", {{"username", kAdminAccount}, {"password", kAdminPassword}}, "");
    const auto json = parseJson(answer.body).as_object();
    EXPECT_EQ(json.at("state"), "成功");
    EXPECT_EQ(json.at("message"), "成功");
    EXPECT_EQ(json.at("account"), kAdminAccount);
    EXPECT_EQ(json.at("role"), "admin");
    EXPECT_FALSE(json.at("menus").as_array().empty());
    for (const auto& menu : json.at("menus").as_array()) EXPECT_EQ(menu.at("blank"), "");
    EXPECT_EQ(json.at("roles").as_array().front(), "admin");
    const auto cookies = answer.headerValues("Set-Cookie");
    ASSERT_EQ(cookies.size(), 1u);
    EXPECT_EQ(cookies[0].rfind("mysession=", 0), 0u);
    EXPECT_NE(cookies[0].find("; Path=/"), std::string::npos);
    // 2592000 seconds are 30 days: 30 * 24 * 3600.
    EXPECT_NE(cookies[0].find("; Max-Age=2592000"), std::string::npos);
    EXPECT_NE(cookies[0].find("; HttpOnly"), std::string::npos);
    EXPECT_NE(cookies[0].find("; SameSite=Lax"), std::string::npos);
}

}  // namespace
