// Sign-in through the real binary and the shipped database.
#include "platform/codec/base64.h"
#include "platform/codec/http_date.h"
#include "platform/http/session.h"
#include "support/api.h"
#include "support/database.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <ctime>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace testing_support;

std::vector<std::string> keysOf(const boost::json::object& object) {
    std::vector<std::string> keys;
    for (const auto& member : object) keys.emplace_back(member.key());
    return keys;
}

const std::vector<std::string> kLoginKeys = {"state", "code", "message", "account", "name",
                                             "role",  "icon", "menus",   "roles"};
const std::vector<std::string> kMenuKeys = {"name", "title", "url", "blank"};

// The value of the "mysession" cookie in a "mysession=..." pair.
std::string cookieValue(const std::string& pair) {
    const std::string prefix = "mysession=";
    return pair.rfind(prefix, 0) == 0 ? pair.substr(prefix.size()) : std::string();
}

// The moment a cookie value was signed, read from its first field.
std::int64_t signedAt(const std::string& value) {
    const auto decoded = platform::base64UrlDecode(value);
    if (!decoded) return -1;
    return std::stoll(decoded->substr(0, decoded->find('|')));
}

platform::SessionValues decodeCookie(const std::string& value) {
    const platform::CookieStore store("mysession", kTestSessionKey);
    std::string reason;
    auto values = store.decode(value, static_cast<std::int64_t>(std::time(nullptr)), reason);
    EXPECT_TRUE(values.has_value()) << reason;
    return values.value_or(platform::SessionValues{});
}

std::string text(const platform::SessionValues& values, const std::string& key) {
    const auto it = values.find(key);
    if (it == values.end()) return "<absent>";
    const auto* value = std::get_if<std::string>(&it->second);
    return value == nullptr ? "<not a text>" : *value;
}

class LoginTest : public ApiTest {
protected:
    // A protected endpoint that answers "获取成功" only to a signed-in user.
    bool signedIn(const std::string& cookie) {
        const auto answer = post("/api/get-user-info/me", {}, cookie);
        return answer.at("message") == "获取成功";
    }
};

TEST_F(LoginTest, AdministratorSignsInWithMenusAndRoles) {
    const auto before = static_cast<std::int64_t>(std::time(nullptr));
    const auto answer =
        postRaw("/api/login", {{"username", kAdminAccount}, {"password", kAdminPassword}}, "");
    const auto after = static_cast<std::int64_t>(std::time(nullptr));
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.header("Content-Type"), "application/json; charset=utf-8");
    const auto json = parseJson(answer.body).as_object();
    EXPECT_EQ(keysOf(json), kLoginKeys) << answer.body;
    EXPECT_EQ(json.at("state"), "成功");
    EXPECT_EQ(json.at("code"), "成功");
    EXPECT_EQ(json.at("message"), "成功");
    EXPECT_EQ(json.at("account"), kAdminAccount);
    EXPECT_EQ(json.at("name"), "管理员");
    EXPECT_EQ(json.at("role"), "admin");
    EXPECT_EQ(json.at("icon"), "");
    EXPECT_EQ(json.at("roles"), boost::json::array({"admin"}));

    // The menus of the role as the database keeps them, in its order.
    std::string rows;
    ASSERT_TRUE(runSql(testDb()->dir,
                       "SELECT name, title, url FROM menus WHERE role = 'admin' ORDER BY sort, id",
                       &rows));
    std::istringstream lines(rows);
    std::string line;
    std::vector<std::string> expected;
    while (std::getline(lines, line)) expected.push_back(line);
    const auto& menus = json.at("menus").as_array();
    ASSERT_EQ(menus.size(), expected.size()) << answer.body;
    ASSERT_FALSE(menus.empty());
    for (std::size_t i = 0; i < menus.size(); ++i) {
        const auto& menu = menus[i].as_object();
        EXPECT_EQ(keysOf(menu), kMenuKeys) << i;
        EXPECT_EQ(menu.at("blank"), "") << i;
        const std::string got = std::string(menu.at("name").as_string()) + "\t" +
                                std::string(menu.at("title").as_string()) + "\t" +
                                std::string(menu.at("url").as_string());
        EXPECT_EQ(got, expected[i]) << i;
    }

    const auto cookies = answer.headerValues("Set-Cookie");
    ASSERT_EQ(cookies.size(), 1u);
    const std::string& header = cookies[0];
    const std::string value = cookieValue(cookiePair(header));
    ASSERT_FALSE(value.empty()) << header;
    const std::int64_t stamp = signedAt(value);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    EXPECT_EQ(header, "mysession=" + value + "; Path=/; Expires=" +
                          platform::formatHttpDate(static_cast<std::time_t>(stamp + 2592000)) +
                          "; Max-Age=2592000; HttpOnly; SameSite=Lax");

    // The four session values, "time" as an integer.
    const auto values = decodeCookie(value);
    EXPECT_EQ(values.size(), 4u);
    EXPECT_EQ(text(values, "account"), kAdminAccount);
    EXPECT_EQ(text(values, "name"), "管理员");
    EXPECT_EQ(text(values, "role"), "admin");
    const auto time = values.find("time");
    ASSERT_NE(time, values.end());
    ASSERT_TRUE(std::holds_alternative<std::int64_t>(time->second));
    EXPECT_GE(std::get<std::int64_t>(time->second), before);
    EXPECT_LE(std::get<std::int64_t>(time->second), after);

    EXPECT_TRUE(signedIn(cookiePair(header)));
}

TEST_F(LoginTest, NewUserSignsInWithTheMenusOfTheirRoleAndTheirIcon) {
    std::string account;
    ASSERT_FALSE(newUser("lgicon", "user", &account).empty());
    ASSERT_TRUE(runSql(testDb()->dir, "UPDATE users SET icon = '/img/<b>&.png' WHERE account = '" +
                                          account + "'"));
    const auto answer =
        postRaw("/api/login", {{"username", account}, {"password", userPassword(account)}}, "");
    const auto json = parseJson(answer.body).as_object();
    EXPECT_EQ(json.at("message"), "成功") << answer.body;
    EXPECT_EQ(json.at("name"), "Tester lgicon");
    EXPECT_EQ(json.at("role"), "user");
    EXPECT_EQ(json.at("icon"), "/img/<b>&.png");
    // The record is written with HTML-sensitive characters escaped.
    EXPECT_NE(answer.body.find(R"("icon":"/img/\u003cb\u003e\u0026.png")"), std::string::npos)
        << answer.body;
    EXPECT_EQ(json.at("roles"), boost::json::array({"user"}));
    std::string count;
    ASSERT_TRUE(runSql(testDb()->dir, "SELECT COUNT(*) FROM menus WHERE role = 'user'", &count));
    EXPECT_EQ(std::to_string(json.at("menus").as_array().size()) + "\n", count);
    for (const auto& menu : json.at("menus").as_array()) {
        EXPECT_EQ(menu.at("blank"), "");
        EXPECT_NE(menu.at("name"), "users") << "a normal user sees no user administration";
    }
}

TEST_F(LoginTest, RefusedLoginsLeaveAnExistingSessionAlone) {
    std::string disabled;
    ASSERT_FALSE(newUser("lgoff", "user", &disabled).empty());
    const auto off =
        post("/api/mod-user-info", {{"account", disabled}, {"status", "0"}}, adminCookie());
    ASSERT_EQ(off.at("message"), "修改成功") << boost::json::serialize(off);

    struct Case {
        const char* name;
        Fields fields;
        std::string account;  // the echo expected under "account"
        const char* message;
    };
    const std::string admin = kAdminAccount;
    const std::string password = kAdminPassword;
    const std::string nobody = uniqueName("lgnobody");
    const Case cases[] = {
        {"wrong password", {{"username", admin}, {"password", password + "x"}}, admin, "登录失败"},
        {"unknown account", {{"username", nobody}, {"password", password}}, nobody, "登录失败"},
        {"disabled user",
         {{"username", disabled}, {"password", userPassword(disabled)}},
         disabled,
         "登录失败"},
        {"trap field requiredName",
         {{"username", admin}, {"password", password}, {"requiredName", "bot"}},
         admin,
         "登录失败"},
        {"trap field requiredPwd",
         {{"username", admin}, {"password", password}, {"requiredName", ""}, {"requiredPwd", "x"}},
         admin,
         "登录失败"},
        {"trap field before the empty check", {{"requiredPwd", "x"}}, "", "登录失败"},
        {"empty password", {{"username", admin}, {"password", ""}}, admin, "用户名或密码不能为空"},
        {"no password", {{"username", admin}}, admin, "用户名或密码不能为空"},
        {"empty username", {{"username", ""}, {"password", password}}, "", "用户名或密码不能为空"},
        {"both empty", {}, "", "用户名或密码不能为空"},
    };
    const std::string cookie = adminCookie();
    for (const auto& c : cases) {
        for (const std::string& sent : {std::string(), cookie}) {
            SCOPED_TRACE(std::string(c.name) + (sent.empty() ? " (no cookie)" : " (signed in)"));
            const auto answer = postRaw("/api/login", c.fields, sent);
            EXPECT_EQ(answer.status, 200u);
            const auto json = parseJson(answer.body).as_object();
            EXPECT_EQ(keysOf(json), kLoginKeys) << answer.body;
            EXPECT_EQ(json.at("state"), "失败");
            EXPECT_EQ(json.at("code"), "失败");
            EXPECT_EQ(json.at("message"), c.message);
            EXPECT_EQ(json.at("account"), boost::json::value(c.account));
            EXPECT_EQ(json.at("name"), "");
            EXPECT_EQ(json.at("role"), "");
            EXPECT_EQ(json.at("icon"), "");
            EXPECT_EQ(json.at("menus"), boost::json::array());
            EXPECT_EQ(json.at("roles"), boost::json::array());
            EXPECT_TRUE(answer.headerValues("Set-Cookie").empty());
        }
    }
    EXPECT_TRUE(signedIn(cookie)) << "a refused login signed the administrator out";
}

TEST_F(LoginTest, FieldsComeFromTheBodyOnlyAndTheFirstValueCounts) {
    // Credentials in the query string are not read.
    HttpRequest query;
    query.method = "POST";
    query.target = "/api/login?username=" + urlEncode(kAdminAccount) +
                   "&password=" + urlEncode(kAdminPassword);
    query.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    const auto fromQuery = send(port(), query);
    const auto queryJson = parseJson(fromQuery.body).as_object();
    EXPECT_EQ(queryJson.at("message"), "用户名或密码不能为空");
    EXPECT_EQ(queryJson.at("account"), "");
    EXPECT_TRUE(fromQuery.headerValues("Set-Cookie").empty());

    // A repeated key counts by its first value.
    const auto repeated = post("/api/login",
                               {{"username", kAdminAccount},
                                {"username", "someone-else"},
                                {"password", kAdminPassword},
                                {"password", "wrong"}},
                               "");
    EXPECT_EQ(repeated.at("message"), "成功");
    EXPECT_EQ(repeated.at("account"), kAdminAccount);

    // A multipart form reads like a URL-encoded one, trap fields included.
    for (const bool trap : {false, true}) {
        std::vector<Part> parts = {{"username", kAdminAccount, "", false},
                                   {"password", kAdminPassword, "", false}};
        if (trap) parts.push_back({"requiredName", "x", "", false});
        HttpRequest multipart;
        multipart.method = "POST";
        multipart.target = "/api/login";
        multipart.headers = {{"Content-Type", "multipart/form-data; boundary=b0undary"}};
        multipart.body = multipartBody(parts, "b0undary");
        const auto answer = send(port(), multipart);
        const auto json = parseJson(answer.body).as_object();
        EXPECT_EQ(json.at("message"), trap ? "登录失败" : "成功") << answer.body;
        EXPECT_EQ(json.at("account"), kAdminAccount);
        EXPECT_EQ(answer.headerValues("Set-Cookie").size(), trap ? 0u : 1u);
    }
}

TEST_F(LoginTest, PasswordIsHashedOverItsUtf8BytesAsGiven) {
    // The database hashes the clear text it was given at creation; login
    // sends the MD5 of the bytes as received, so the two must meet.
    const std::string account = uniqueName("lgutf");
    const std::string password = " 密码 pass ";
    const auto added =
        post("/api/add-user", {{"account", account}, {"name", "张三"}, {"password", password}},
             adminCookie());
    ASSERT_EQ(added.at("message"), "添加成功");
    EXPECT_FALSE(signIn(account, password).empty());
    EXPECT_TRUE(signIn(account, "密码 pass").empty()) << "the password must not be trimmed";
    EXPECT_TRUE(signIn(account, " 密码 PASS ").empty());
}

TEST_F(LoginTest, DatabaseErrorIsTheMessage) {
    // A user name that is not UTF-8 is refused by the database itself.
    const auto answer = postRaw("/api/login",
                                {{"username",
                                  "ab\xFF"
                                  "cd"},
                                 {"password", "secret"}},
                                "");
    const auto json = parseJson(answer.body).as_object();
    EXPECT_EQ(keysOf(json), kLoginKeys);
    EXPECT_EQ(json.at("state"), "失败");
    EXPECT_EQ(std::string(json.at("message").as_string()).rfind("Error 1366: ", 0), 0u)
        << answer.body;
    // The echo is written as valid UTF-8.
    EXPECT_NE(answer.body.find(R"("account":"ab\ufffdcd")"), std::string::npos) << answer.body;
    EXPECT_EQ(json.at("menus"), boost::json::array());
    EXPECT_TRUE(answer.headerValues("Set-Cookie").empty());
}

TEST_F(LoginTest, LoginOverARejectedCookieSignsIn) {
    // Only a successful login reads the incoming cookie, so only it reports
    // a bad one, once.
    const std::string bad = "mysession=" + std::string(40, 'A');
    const auto refused =
        postRaw("/api/login", {{"username", kAdminAccount}, {"password", "wrong"}}, bad);
    EXPECT_EQ(parseJson(refused.body).at("message"), "登录失败");
    EXPECT_EQ(service().readStderr().find("[sessions] ERROR! "), std::string::npos);
    const auto answer =
        postRaw("/api/login", {{"username", kAdminAccount}, {"password", kAdminPassword}}, bad);
    EXPECT_EQ(parseJson(answer.body).at("message"), "成功");
    const auto cookies = answer.headerValues("Set-Cookie");
    ASSERT_EQ(cookies.size(), 1u);
    EXPECT_EQ(decodeCookie(cookieValue(cookiePair(cookies[0]))).size(), 4u);
    const std::string err = service().readStderr();
    const auto first = err.find("[sessions] ERROR! ");
    EXPECT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find("[sessions] ERROR! ", first + 1), std::string::npos) << err;
}

TEST_F(LoginTest, NewLoginReplacesTheSessionOfAnotherAccount) {
    std::string account;
    ASSERT_FALSE(newUser("lgswap", "user", &account).empty());
    const auto answer = postRaw(
        "/api/login", {{"username", account}, {"password", userPassword(account)}}, adminCookie());
    const auto cookies = answer.headerValues("Set-Cookie");
    ASSERT_EQ(cookies.size(), 1u);
    const auto values = decodeCookie(cookieValue(cookiePair(cookies[0])));
    EXPECT_EQ(text(values, "account"), account);
    EXPECT_EQ(text(values, "name"), "Tester lgswap");
    EXPECT_EQ(text(values, "role"), "user");
    // The new cookie acts for the new account: one user only in "list".
    const auto list = post("/api/get-user-info/list", {}, cookiePair(cookies[0]));
    EXPECT_EQ(list.at("totalRows"), 1);
    ASSERT_EQ(list.at("users").as_array().size(), 1u);
    EXPECT_EQ(list.at("users").as_array()[0].at("account"), boost::json::value(account));
}

}  // namespace
