// The signed session cookie, the login window and sign-out through the real
// binary. Cookies for the edge cases are forged with the key the test service
// signs with.
#include "platform/http/session.h"

#include "platform/codec/base64.h"
#include "platform/codec/http_date.h"
#include "support/api.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace testing_support;

// Whole seconds, the unit of both the login time in a session and the signing stamp of a cookie,
// so offsets can be added to it directly.
std::int64_t nowSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

// A "mysession=..." pair for `values`, signed as if at `signedAt`.
std::string forge(const platform::SessionValues& values, std::int64_t signedAt) {
    // Name and key must both equal the service's own, because a cookie signed under another name
    // or with another key is rejected, as the first test below shows.
    const platform::CookieStore store("mysession", kTestSessionKey);
    const auto value = store.encode(values, signedAt);
    // This records a failure without leaving the function, which has to return a string. The
    // caller then gets a pair with an empty value.
    EXPECT_TRUE(value.has_value());
    return "mysession=" + value.value_or("");
}

// Runs `attempt(now)` until the wall clock stayed in the second `now` all
// along, so the service judged the cookie in the very second the test built
// it for; a boundary case cannot then slip by one second.
template <class Attempt>
auto inOneSecond(Attempt attempt) {
    // The attempt may run up to 20 times, so it must build its cookie from the `now` it is given
    // and tolerate being repeated. The 20th result is returned even if the second changed during
    // it, which keeps a slow machine from looping forever.
    for (int tries = 1;; ++tries) {
        const std::int64_t now = nowSeconds();
        auto result = attempt(now);
        if (nowSeconds() == now || tries == 20) return result;
    }
}

// The service's lines about rejected cookies.
std::vector<std::string> rejectionLines(const ServiceProcess& service) {
    std::vector<std::string> lines;
    // Reads everything the service has written so far, not just what is new. Tests that expect a
    // certain number of lines therefore count before and after a request and compare the two.
    std::istringstream in(service.readStderr());
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("[sessions] ERROR! ") != std::string::npos) lines.push_back(line);
    }
    return lines;
}

class SessionTest : public ApiTest {
protected:
    // Asks for the caller's own data: the answer tells whether the service
    // took the request as signed in, and for which account.
    HttpResponse whoAmI(const std::string& cookie) {
        // The request has no form fields, so the cookie alone decides the answer. A caller that
        // wants no session passes an empty string.
        return postRaw("/api/get-user-info/me", {}, cookie);
    }
};

// Nine cookies, each broken in its own way, go to two routes that need a session and one that does
// not. A broken cookie must look like no cookie to the client, while the service logs one line for
// each request that reads it.
TEST_F(SessionTest, BrokenCookiesAreLoggedOnceAndServedAsSignedOut) {
    const std::string good = adminCookie();
    const std::string value = good.substr(std::string("mysession=").size());
    std::string changed = value;
    // Picking B when the character is already A ensures that the value really changes. Both
    // letters belong to the base64 alphabet, so the text still decodes, in contrast to the !!!!
    // case.
    changed[value.size() / 2] = changed[value.size() / 2] == 'A' ? 'B' : 'A';
    const std::int64_t now = nowSeconds();
    const platform::SessionValues admin = {{"account", std::string(kAdminAccount)}, {"time", now}};
    // Each of these two stores differs from the service's in one respect only, the key here and
    // the cookie name in the next, so that a rejection can be traced to that one difference.
    const platform::CookieStore otherKey("mysession", "fedcba9876543210fedcba9876543210");
    const platform::CookieStore otherName("othersession", kTestSessionKey);

    struct Case {
        const char* name;
        std::string cookie;
    };
    // The last case is one second over the limit: 30 * 86400 = 2592000, and the stamp is 2592001
    // seconds old. Its login time is current, so the age of the cookie itself is what fails.
    const Case cases[] = {
        {"one character changed", "mysession=" + changed},
        {"cut short", "mysession=" + value.substr(0, value.size() - 4)},
        {"not base64", "mysession=" + value.substr(0, value.size() - 4) + "!!!!"},
        {"no separators", "mysession=" + platform::base64UrlEncode("no bars here")},
        {"longer than 4096 characters", "mysession=" + std::string(4100, 'A')},
        {"signed with another key", "mysession=" + otherKey.encode(admin, now).value_or("")},
        {"signed for another cookie name",
         "mysession=" + otherName.encode(admin, now).value_or("")},
        {"inner timestamp past 30 days", forge(admin, now - 2592001)},
    };
    // A line must hold date, time, the sessions tag and a reason that starts with something other
    // than a blank.
    const std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[sessions\] ERROR! \S.*$)");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The service's error output keeps growing over the cases, so each case starts from its
        // own count.
        const std::size_t before = rejectionLines(service()).size();

        const auto refused = whoAmI(c.cookie);
        EXPECT_EQ(refused.status, 200u);
        // The refusal comes with status 200 and is told only in the body, whose figures are zero
        // and whose user list is empty.
        EXPECT_EQ(refused.body,
                  R"({"state":"失败","code":"失败","message":"请重新登录","pageid":0,)"
                  R"("pagesize":0,"totalPage":0,"totalRows":0,"users":[]})");
        EXPECT_TRUE(refused.headerValues("Set-Cookie").empty()) << "a bad cookie is not cleared";
        auto lines = rejectionLines(service());
        // Stops the test unless exactly one line was added; that also ensures there is a last line
        // to match next.
        ASSERT_EQ(lines.size(), before + 1) << service().readStderr();
        EXPECT_TRUE(std::regex_match(lines.back(), line)) << lines.back();

        const auto add = postRaw("/api/add-user", {}, c.cookie);
        EXPECT_EQ(add.body, R"({"code":"","state":"失败","message":"未登录或会话超时"})");
        EXPECT_TRUE(add.headerValues("Set-Cookie").empty());
        // A second request with the same cookie logs a second line. The service thus reports per
        // request and does not remember cookies it has already complained about.
        EXPECT_EQ(rejectionLines(service()).size(), before + 2);

        // Routes that never use the session do not read the cookie.
        const auto page = get(port(), "/", {{"Cookie", c.cookie}});
        EXPECT_EQ(page.status, 200u);
        // The count stays at two more than before, although the page request carried the same
        // broken cookie.
        EXPECT_EQ(rejectionLines(service()).size(), before + 2);
    }
    // The reason names no part of the cookie value.
    for (const auto& logged : rejectionLines(service())) {
        // The changed character sits in the middle, so the first 16 are shared with the good
        // cookie and with its shortened forms. One search therefore covers all the cases made from
        // that value.
        EXPECT_EQ(logged.find(changed.substr(0, 16)), std::string::npos) << logged;
    }
}

// The counterpart of the test above: absent and valid cookies must leave the error output free of
// session lines. The count is taken once at the end, so it covers every request made here.
TEST_F(SessionTest, RequestsWithoutCookieOrWithAGoodOneLogNothing) {
    EXPECT_NE(whoAmI("").body.find("请重新登录"), std::string::npos);
    const auto answer = whoAmI(adminCookie());
    EXPECT_NE(answer.body.find("获取成功"), std::string::npos) << answer.body;
    // The good cookie next to other cookies, and in quotes, is found as well.
    const std::string value = adminCookie().substr(std::string("mysession=").size());
    // The first header puts the session between two unrelated cookies; the second wraps its value
    // in double quotes, which must be stripped before the signature is checked.
    for (const std::string& header :
         {"theme=dark; mysession=" + value + "; lang=zh", "mysession=\"" + value + "\""}) {
        EXPECT_NE(whoAmI(header).body.find("获取成功"), std::string::npos) << header;
    }
    EXPECT_TRUE(rejectionLines(service()).empty()) << service().readStderr();
}

// All cookies here are correctly signed at the current second, so only the values inside decide
// whether the caller counts as signed in. A refusal on these grounds is silent: no rejection line
// and no new cookie.
TEST_F(SessionTest, LoginWindowOfForgedCookies) {
    struct Case {
        const char* name;
        std::optional<platform::SessionValue> time;  // relative to now when an integer
        // An empty optional leaves the entry out of the session altogether, which is a different
        // case from an account that is present but empty.
        std::optional<platform::SessionValue> account;
        bool signedIn;
    };
    const std::string admin = kAdminAccount;
    // The window is inclusive: a login 86400 seconds old still counts and one of 86401 does not. A
    // login time in the future is accepted. The 29-day case would pass the cookie's own 30-day
    // limit, so the login window alone must refuse it.
    const Case cases[] = {
        {"signed in just now", std::int64_t{0}, admin, true},
        {"login exactly 86400 s ago", std::int64_t{-86400}, admin, true},
        {"login 86401 s ago", std::int64_t{-86401}, admin, false},
        {"login 29 days ago", std::int64_t{-29 * 86400}, admin, false},
        {"login time in the future", std::int64_t{365 * 86400}, admin, true},
        {"no login time", std::nullopt, admin, false},
        {"login time as a text", std::string("0"), admin, false},
        {"no account", std::int64_t{0}, std::nullopt, false},
        {"empty account", std::int64_t{0}, std::string(), false},
        {"account as a number", std::int64_t{0}, std::int64_t{42}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The two cases around 86400 seconds are one second apart, so the cookie has to be judged
        // in the same second it was built.
        const auto answer = inOneSecond([&](std::int64_t now) {
            platform::SessionValues values;
            if (c.account) values.emplace("account", *c.account);
            if (c.time) {
                // get_if gives null for a time that is not an integer, and such a value goes in as
                // it stands. Integers are offsets: -86400 becomes now - 86400.
                const auto* offset = std::get_if<std::int64_t>(&*c.time);
                values.emplace("time",
                               offset == nullptr ? *c.time : platform::SessionValue(now + *offset));
            }
            // Name and role are filled in for every case, so a refusal can only come from the time
            // or the account.
            values.emplace("name", std::string("管理员"));
            values.emplace("role", std::string("admin"));
            return whoAmI(forge(values, now));
        });
        const auto json = parseJson(answer.body).as_object();
        EXPECT_TRUE(answer.headerValues("Set-Cookie").empty());
        if (c.signedIn) {
            EXPECT_EQ(json.at("message"), "获取成功") << answer.body;
            // Guards the access to the first user below, and also requires that the caller gets
            // one entry only, his own.
            ASSERT_EQ(json.at("users").as_array().size(), 1u) << answer.body;
            EXPECT_EQ(json.at("users").as_array()[0].at("account"), kAdminAccount);
        } else {
            EXPECT_EQ(json.at("message"), "请重新登录") << answer.body;
        }
    }
    EXPECT_TRUE(rejectionLines(service()).empty())
        << "well-signed cookies are never rejected: " << service().readStderr();
}

// Tests the second, independent limit: the age of the signature. It is checked before the login
// time matters, and unlike an outdated login it does leave a line in the error output.
TEST_F(SessionTest, CookieValuesLiveThirtyDaysFromSigning) {
    struct Case {
        const char* name;
        // Seconds between signing and use. The cookie is signed at now - age, so the negative
        // value -3600 puts the signature one hour ahead of the clock.
        std::int64_t age;
        bool accepted;
    };
    // 30 days are 30 * 86400 = 2592000 seconds. That exact age is still accepted, and one second
    // more is not.
    const Case cases[] = {
        {"signed exactly 2592000 s ago", 2592000, true},
        {"signed 2592001 s ago", 2592001, false},
        {"signed in the future", -3600, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t before = 0;
        // The login time is fresh: only the cookie's own age decides. An
        // attempt that straddled a second may have logged a rejection, so
        // lines are counted from the attempt that counts.
        const auto answer = inOneSecond([&](std::int64_t now) {
            before = rejectionLines(service()).size();
            return whoAmI(
                forge({{"account", std::string(kAdminAccount)}, {"time", now}}, now - c.age));
        });
        const auto json = parseJson(answer.body).as_object();
        EXPECT_EQ(json.at("message"), c.accepted ? "获取成功" : "请重新登录") << answer.body;
        // An accepted cookie adds no line and an expired one adds exactly one, although the client
        // sees the same sign-in message as for an outdated login.
        EXPECT_EQ(rejectionLines(service()).size(), before + (c.accepted ? 0 : 1));
    }
}

// Requests that need a session must not prolong it. The routes are tried with successful answers
// as well as with refused input, since either path could write a cookie.
TEST_F(SessionTest, ProtectedRequestsNeverWriteTheCookie) {
    struct Case {
        const char* target;
        Fields fields;
        const char* message;
    };
    // The messages show that each request got past the session check. The account name short has
    // five bytes, one less than the minimum of six, and the file request fails for want of an ID.
    const Case cases[] = {
        {"/api/get-user-info/list", {}, "获取成功"},
        {"/api/get-user-info/me", {}, "获取成功"},
        {"/api/mod-user-info", {}, "修改成功"},
        {"/api/add-user", {{"account", "short"}}, "用户名不能低于6字节"},
        {"/api/get-file-info", {}, "文件ID不能为空"},
    };
    // A login a day old to the second: a request that refreshed the window
    // would have to write a new cookie.
    for (const auto& c : cases) {
        // The login is as old as the window allows. One second later the service would answer with
        // the sign-in message instead, so the attempt has to finish within its second.
        const auto answer = inOneSecond([&](std::int64_t now) {
            return postRaw(c.target, c.fields,
                           forge({{"account", std::string(kAdminAccount)},
                                  {"name", std::string("管理员")},
                                  {"role", std::string("admin")},
                                  {"time", now - 86400}},
                                 now));
        });
        EXPECT_EQ(parseJson(answer.body).at("message"), c.message) << c.target << answer.body;
        EXPECT_TRUE(answer.headerValues("Set-Cookie").empty()) << c.target;
    }
}

// Checks that session state belongs to a request and not to its connection. If it were kept per
// connection, the second request here would be answered as signed in.
TEST_F(SessionTest, SessionsDoNotCarryOverBetweenRequestsOfOneConnection) {
    // A login, then a request without cookie and a logout, on one kept-alive
    // connection: only the login's answer may set the cookie, and the second
    // request is not signed in by the first.
    const std::string body =
        "username=" + urlEncode(kAdminAccount) + "&password=" + urlEncode(kAdminPassword);
    // All three requests are sent as one block of text. Content-Length must give the exact byte
    // count of the login body, otherwise the next request line would be read from the wrong place.
    // The last request asks the service to close the connection.
    const std::string raw =
        "POST /api/login HTTP/1.1\r\nHost: t\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body +
        "POST /api/get-user-info/me HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n"
        "GET /api/logout HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    const std::string answers = sendRaw(port(), raw);
    std::vector<std::size_t> starts;
    // Each answer begins with its status line, so the positions of HTTP/1.1 mark where the answers
    // start. This holds as long as no body contains that text.
    for (auto at = answers.find("HTTP/1.1 "); at != std::string::npos;
         at = answers.find("HTTP/1.1 ", at + 1)) {
        starts.push_back(at);
    }
    ASSERT_EQ(starts.size(), 3u) << answers;
    // The total length serves as a closing mark, so the last answer is cut out in the same way as
    // the others: answer i runs from starts[i] to starts[i + 1].
    starts.push_back(answers.size());
    std::vector<std::string> parts;
    for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
        parts.push_back(answers.substr(starts[i], starts[i + 1] - starts[i]));
    }
    EXPECT_NE(parts[0].find("\r\nSet-Cookie: mysession="), std::string::npos) << parts[0];
    EXPECT_NE(parts[0].find(R"("message":"成功")"), std::string::npos) << parts[0];
    EXPECT_EQ(parts[1].find("Set-Cookie"), std::string::npos) << parts[1];
    EXPECT_NE(parts[1].find(R"("message":"请重新登录")"), std::string::npos) << parts[1];
    // The logout carried no cookie, so there was nothing to clear, even though a login had taken
    // place on the same connection.
    EXPECT_EQ(parts[2].find("Set-Cookie"), std::string::npos) << parts[2];
    EXPECT_NE(parts[2].find(R"({"state":"成功","code":"成功","message":"成功"})"),
              std::string::npos)
        << parts[2];
}

// Logout does not delete the cookie but replaces it with a newly signed one that holds an empty
// session. The test takes that cookie apart, then uses it again to show that it signs nobody in.
TEST_F(SessionTest, LogoutByGetAndPostEndsTheSession) {
    // A fresh login, a login past its window and values no login wrote: all
    // are removed.
    const std::int64_t now = nowSeconds();
    // Two days exceed the one-day login window but stay far below the 30-day limit of the
    // signature. The cookie therefore still decodes and has values to clear, although it no longer
    // signs anyone in.
    const std::string expired = forge(
        {{"account", std::string(kAdminAccount)}, {"time", now - 2 * 86400}}, now - 2 * 86400);
    // Correctly signed, but with neither account nor login time. Logout must clear it too, so it
    // cannot depend on a valid login.
    const std::string foreign = forge({{"colour", std::string("blue")}}, now);
    for (const std::string method : {"GET", "POST"}) {
        // The list is built anew for each method, so POST gets a login of its own and does not
        // reuse the one already used with GET.
        for (const std::string& cookie :
             {signIn(kAdminAccount, kAdminPassword), expired, foreign}) {
            SCOPED_TRACE(method + " " + cookie);
            // An empty cookie here means that the sign-in failed; going on would test logout
            // without a session, which is a different case.
            ASSERT_FALSE(cookie.empty());
            HttpRequest request;
            request.method = method;
            request.target = "/api/logout";
            request.headers = {{"Cookie", cookie}};
            // The clock is read before and after the request, because the service picks the
            // signing second itself. Its stamp has to lie between the two readings, ends included.
            const std::int64_t before = nowSeconds();
            const auto answer = send(port(), request);
            const std::int64_t after = nowSeconds();
            EXPECT_EQ(answer.status, 200u);
            EXPECT_EQ(answer.header("Content-Type"), "application/json; charset=utf-8");
            EXPECT_EQ(answer.body, R"({"state":"成功","code":"成功","message":"成功"})");

            const auto cookies = answer.headerValues("Set-Cookie");
            ASSERT_EQ(cookies.size(), 1u);
            const std::string pair = cookiePair(cookies[0]);
            ASSERT_EQ(pair.rfind("mysession=", 0), 0u) << cookies[0];
            const std::string value = pair.substr(std::string("mysession=").size());
            const auto decoded = platform::base64UrlDecode(value);
            ASSERT_TRUE(decoded.has_value()) << value;
            // The decoded value starts with the signing time in decimal digits, ended by the first
            // bar; only that part is converted.
            const std::int64_t stamp = std::stoll(decoded->substr(0, decoded->find('|')));
            EXPECT_GE(stamp, before);
            EXPECT_LE(stamp, after);
            // The expected expiry is computed from the cookie's own stamp instead of the test's
            // clock, so a second passing in between cannot upset the comparison. It lies 2592000
            // seconds after the stamp, in line with Max-Age.
            EXPECT_EQ(cookies[0],
                      pair + "; Path=/; Expires=" +
                          platform::formatHttpDate(static_cast<std::time_t>(stamp + 2592000)) +
                          "; Max-Age=2592000; HttpOnly; SameSite=Lax");

            // The new cookie carries an empty session.
            const platform::CookieStore store("mysession", kTestSessionKey);
            std::string reason;
            // Decoding with the service's name and key proves that the replacement is properly
            // signed. An unreadable value would also leave the user signed out, but would log a
            // rejection on every later request.
            const auto values = store.decode(value, nowSeconds(), reason);
            ASSERT_TRUE(values.has_value()) << reason;
            EXPECT_TRUE(values->empty());

            // A browser that took the new cookie is signed out.
            const auto refused = parseJson(whoAmI(pair).body);
            EXPECT_EQ(refused.at("message"), "请重新登录");
            // Logging out again with it has nothing left to clear.
            request.headers = {{"Cookie", pair}};
            const auto again = send(port(), request);
            EXPECT_EQ(again.body, R"({"state":"成功","code":"成功","message":"成功"})");
            // An empty session counts as nothing to clear, so a repeated logout succeeds without
            // writing yet another cookie.
            EXPECT_TRUE(again.headerValues("Set-Cookie").empty());
        }
    }
}

// Logout reports success even when there is no session to end. It writes a cookie only if the
// request brought one that decodes and holds values.
TEST_F(SessionTest, LogoutWithoutASessionAnswersSuccessAndWritesNothing) {
    struct Case {
        const char* name;
        std::string cookie;
        // Number of lines the request should add to the service's error output.
        std::size_t rejections;
    };
    // The 40 letters form valid base64 but carry no signature, so that cookie is rejected and
    // logged once. The unrelated cookie is ignored without a line.
    const Case cases[] = {
        {"no cookie", "", 0},
        {"another cookie only", "theme=dark", 0},
        {"a rejected cookie", "mysession=" + std::string(40, 'A'), 1},
    };
    for (const std::string method : {"GET", "POST"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(method + " " + c.name);
            const std::size_t before = rejectionLines(service()).size();
            HttpRequest request;
            request.method = method;
            request.target = "/api/logout";
            // For the first case the Cookie header is left out entirely, which is not the same as
            // sending an empty one.
            if (!c.cookie.empty()) request.headers = {{"Cookie", c.cookie}};
            const auto answer = send(port(), request);
            EXPECT_EQ(answer.status, 200u);
            EXPECT_EQ(answer.body, R"({"state":"成功","code":"成功","message":"成功"})");
            EXPECT_TRUE(answer.headerValues("Set-Cookie").empty());
            EXPECT_EQ(rejectionLines(service()).size(), before + c.rejections);
        }
    }
}

}  // namespace
