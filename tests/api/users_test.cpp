// Adding, changing and listing users through the real binary and the shipped
// database. The user list is shared with tests running in parallel, so the
// checks look only at accounts made here.
#include "support/api.h"
#include "support/database.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace testing_support;

// Iteration follows the order in which the members stand in the answer, so comparing this result
// with a key list checks the order of the keys as well as their names, and an added or missing key
// fails too.
std::vector<std::string> keysOf(const boost::json::object& object) {
    std::vector<std::string> keys;
    for (const auto& member : object) keys.emplace_back(member.key());
    return keys;
}

// Failed list requests are compared with this as well: an error answer has to carry the same eight
// keys as a success.
const std::vector<std::string> kListKeys = {"state",    "code",      "message",   "pageid",
                                            "pagesize", "totalPage", "totalRows", "users"};
// Compared as a whole, so any further column that turned up in a record, such as the salt or the
// password, would fail the tests.
const std::vector<std::string> kUserKeys = {"account", "name", "role", "depart", "status", "time"};

// Only the exact success text gives the success body; any other text lands in the failure body,
// where "code" is empty. The message is inserted without JSON escaping, so it must not contain
// quotes or backslashes. "code" comes before "state" here, while the answers of mod-user-info have
// them the other way round.
std::string addBody(const std::string& message) {
    return message == "添加成功" ? R"({"code":"成功","state":"成功","message":"添加成功"})"
                                 : R"({"code":"","state":"失败","message":")" + message + R"("})";
}

// Asks the database directly and not through the API, so it also sees rows that no answer would
// show. A failed query is recorded as a test failure but does not end the test.
bool accountExists(const std::string& account) {
    std::string out;
    EXPECT_TRUE(runSql(testDb()->dir,
                       "SELECT COUNT(*) FROM users WHERE account = '" + account + "'", &out));
    // The count arrives as a line of text. Anything but exactly "0" and a newline counts as
    // existing.
    return out != "0\n";
}

// An account no one has of exactly `length` characters taken from `alphabet`
// (code points), for the byte-length boundaries where uniqueName() is too long.
std::string freshAccount(const std::vector<std::string>& alphabet, std::size_t length) {
    // Static, so it is seeded once and later calls carry on the same sequence. Seeding from
    // random_device makes different runs try different accounts, which matters because short names
    // cannot carry a long unique part.
    static std::mt19937_64 random{std::random_device{}()};
    // Both ends of the range are included, hence the minus one. The alphabet must not be empty, or
    // the subtraction would wrap around.
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    // Draws again until the table has no such account. Five letters allow 26^5 = 11,881,376 names
    // and two of the 2000 Chinese characters 4,000,000, so a second draw is seldom needed. Nothing
    // is reserved: the account exists only once the test adds it.
    for (;;) {
        std::string account;
        for (std::size_t i = 0; i < length; ++i) account += alphabet[pick(random)];
        if (!accountExists(account)) return account;
    }
}

// One string per letter, so that freshAccount() can pick whole elements from this alphabet and
// from the multi-byte one in the same way.
std::vector<std::string> lowerLetters() {
    std::vector<std::string> letters;
    for (char c = 'a'; c <= 'z'; ++c) letters.emplace_back(1, c);
    return letters;
}

// Common Chinese characters, three UTF-8 bytes each.
std::vector<std::string> chineseCharacters() {
    std::vector<std::string> out;
    // The encoding below holds for code points from 0x800 to 0xFFFF. This range, 0x4E00 to 0x55CF,
    // lies inside it; a wider one would have to stay there.
    for (char32_t cp = 0x4E00; cp < 0x4E00 + 2000; ++cp) {
        // The code point is split into 4, 6 and 6 bits. For 0x4E00 these are 4, 0x38 and 0, which
        // gives the bytes E4 B8 80.
        out.push_back({static_cast<char>(0xE0 | (cp >> 12)),
                       static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (cp & 0x3F))});
    }
    return out;
}

class UsersTest : public ApiTest {
protected:
    // One user's record as `cookie` may see it, or an empty object.
    boost::json::object userRecord(const std::string& cookie, const std::string& account) {
        // The last path segment only has to differ from "list" for the account field to count;
        // ListOrOneUserByThePathSegment covers that choice.
        const auto answer = post("/api/get-user-info/one", {{"account", account}}, cookie);
        EXPECT_EQ(answer.at("message"), "获取成功") << boost::json::serialize(answer);
        const auto& users = answer.at("users").as_array();
        // A record the caller may not see is still answered with success and an empty array, so
        // the message check above does not catch it. Callers that go on to use at() on the empty
        // object get an exception, which fails their test.
        if (users.size() != 1) return {};
        // Returned as a copy, because `users` refers into `answer`, which ends with this function.
        return users[0].as_object();
    }

    // Gives back the raw response, so that tests can check the status, the headers and the exact
    // body text, including the order of the keys.
    HttpResponse addUser(const Fields& fields, const std::string& cookie) {
        return postRaw("/api/add-user", fields, cookie);
    }
};

TEST_F(UsersTest, AdministratorAddsAUserWhoCanSignIn) {
    const std::string account = uniqueName("usadd");
    const auto added = addUser({{"account", account},
                                {"name", "李四"},
                                {"password", userPassword(account)},
                                {"depart", "Research"},
                                {"role", "user"}},
                               adminCookie());
    EXPECT_EQ(added.status, 200u);
    EXPECT_EQ(added.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(added.body, addBody("添加成功"));

    // Depart and password reach their own columns although the call sends
    // them in the other order than the form.
    const std::string cookie = signIn(account, userPassword(account));
    ASSERT_FALSE(cookie.empty());
    // Had the two values been swapped, this sign-in would succeed and the one before it would
    // fail. The depart check below covers the other column.
    EXPECT_TRUE(signIn(account, "Research").empty());
    const auto record = userRecord(adminCookie(), account);
    EXPECT_EQ(keysOf(record), kUserKeys);
    EXPECT_EQ(record.at("account"), boost::json::value(account));
    EXPECT_EQ(record.at("name"), "李四");
    EXPECT_EQ(record.at("role"), "user");
    EXPECT_EQ(record.at("depart"), "Research");
    // No status was sent, so this is the value a new user starts with. It is a text, not a number.
    EXPECT_EQ(record.at("status"), "100");
    // regex_match has to cover the whole text, so fractions of a second or a time zone at the end
    // would fail. Only the shape is checked, not whether the time is close to now.
    EXPECT_TRUE(std::regex_match(std::string(record.at("time").as_string()),
                                 std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")))
        << record.at("time");
    // The new user sees their own record too.
    EXPECT_EQ(userRecord(cookie, account).at("depart"), "Research");

    // Empty depart and role are passed on; the database makes the role "user".
    const std::string bare = uniqueName("usbare");
    EXPECT_EQ(
        addUser({{"account", bare}, {"name", "Bare"}, {"password", "12345678"}}, adminCookie())
            .body,
        addBody("添加成功"));
    const auto bareRecord = userRecord(adminCookie(), bare);
    EXPECT_EQ(bareRecord.at("role"), "user");
    EXPECT_EQ(bareRecord.at("depart"), "");
    EXPECT_FALSE(signIn(bare, "12345678").empty());

    // An administrator made by an administrator can add users as well.
    std::string second;
    const std::string secondCookie = newUser("usadm", "admin", &second);
    ASSERT_FALSE(secondCookie.empty());
    EXPECT_EQ(addUser({{"account", uniqueName("usby2")}, {"name", "Xy"}, {"password", "12345678"}},
                      secondCookie)
                  .body,
              addBody("添加成功"));
}

// The rules for adding are: account at least 6 bytes, name at least 2, password 8 to 16. They are
// checked in that order and the first one broken decides the message: "abc", "x" and "1" break all
// three and get the message about the account.
TEST_F(UsersTest, AddUserLengthRulesCountBytes) {
    const auto letters = lowerLetters();
    const auto chinese = chineseCharacters();
    struct Case {
        const char* name;
        std::string account;
        std::string userName;
        std::string password;
        const char* message;
    };
    // Chinese characters tell bytes from characters. Two make an account of 6 bytes, which is
    // accepted, and one makes a name of 3 bytes. As passwords, two have 6 bytes and are too short,
    // three have 9 and pass, and six have 18 and are too long. The accounts of 5 and 6 bytes must
    // be unused: the first is later expected to be absent, and the second could not be added if it
    // were taken.
    const Case cases[] = {
        {"account of 5 bytes", freshAccount(letters, 5), "Xy", "12345678", "用户名不能低于6字节"},
        {"no account", "", "Xy", "12345678", "用户名不能低于6字节"},
        {"account checked first", "abc", "x", "1", "用户名不能低于6字节"},
        {"account of 6 bytes", freshAccount(letters, 6), "Xy", "12345678", "添加成功"},
        {"account of two Chinese characters", freshAccount(chinese, 2), "Xy", "12345678",
         "添加成功"},
        {"name of 1 byte", uniqueName("usnm"), "x", "12345678", "用户姓名不能少于2字节"},
        {"no name", uniqueName("usnm"), "", "12345678", "用户姓名不能少于2字节"},
        {"name checked before password", uniqueName("usnm"), "x", "1", "用户姓名不能少于2字节"},
        {"name of 2 bytes", uniqueName("usnm"), "Xy", "12345678", "添加成功"},
        {"name of one Chinese character", uniqueName("usnm"), "张", "12345678", "添加成功"},
        {"password of 7 bytes", uniqueName("uspw"), "Xy", "1234567", "密码不能低于8字节"},
        {"no password", uniqueName("uspw"), "Xy", "", "密码不能低于8字节"},
        {"password of two Chinese characters", uniqueName("uspw"), "Xy", "密码",
         "密码不能低于8字节"},
        {"password of 8 bytes", uniqueName("uspw"), "Xy", "12345678", "添加成功"},
        {"password of three Chinese characters", uniqueName("uspw"), "Xy", "密码啊", "添加成功"},
        // The longest a password change takes, so every new password can be
        // set again.
        {"password of 16 bytes", uniqueName("uspw"), "Xy", "1234567890abcdef", "添加成功"},
        {"password of 17 bytes", uniqueName("uspw"), "Xy", "1234567890abcdefg",
         "密码不能超过16字节"},
        {"password of six Chinese characters", uniqueName("uspw"), "Xy", "六个汉字密码",
         "密码不能超过16字节"},
    };
    for (const auto& c : cases) {
        // Names the case in each failure reported from this round of the loop.
        SCOPED_TRACE(c.name);
        const auto answer =
            addUser({{"account", c.account}, {"name", c.userName}, {"password", c.password}},
                    adminCookie());
        EXPECT_EQ(answer.body, addBody(c.message));
        EXPECT_TRUE(answer.headerValues("Set-Cookie").empty());
        // One side is turned into a string because comparing two const char pointers would compare
        // addresses, not texts.
        if (std::string(c.message) == "添加成功") {
            const std::string cookie = signIn(c.account, c.password);
            EXPECT_FALSE(cookie.empty());
            // A change accepts 6 to 16 bytes, so the 8 to 16 allowed for a new user fit inside. If
            // the sign-in above had failed, the empty cookie would make this answer a request to
            // sign in again, and the comparison would fail too.
            EXPECT_EQ(postRaw("/api/mod-user-info", {{"password", c.password}}, cookie).body,
                      R"({"state":"成功","code":"成功","message":"修改成功"})")
                << "the password a user was given can be set again";
        } else if (!c.account.empty()) {
            // The case without an account is left out, as there is no name to look up.
            EXPECT_FALSE(accountExists(c.account)) << "a refused user was stored";
        }
    }
}

TEST_F(UsersTest, AddUserRefusals) {
    std::string normal;
    const std::string normalCookie = newUser("usnorm", "user", &normal);
    ASSERT_FALSE(normalCookie.empty());
    const std::string taken = uniqueName("ustaken");
    ASSERT_EQ(
        addUser({{"account", taken}, {"name", "Xy"}, {"password", "12345678"}}, adminCookie()).body,
        addBody("添加成功"));

    struct Case {
        const char* name;
        std::string cookie;
        Fields fields;
        const char* message;
    };
    const std::string fresh = uniqueName("usfresh");
    // Valid in itself, so in the first two cases only the session can be the reason for the
    // refusal.
    const Fields good = {{"account", fresh}, {"name", "Xy"}, {"password", "12345678"}};
    // A caller without the right role, an existing account and an unknown role all get the same
    // message. The answer alone does not tell them apart, and an administrator sees this text as
    // well.
    const Case cases[] = {
        {"not signed in", "", good, "未登录或会话超时"},
        {"a normal user", normalCookie, good, "添加用户，请确保您是超级管理员"},
        {"an account that exists",
         adminCookie(),
         {{"account", taken}, {"name", "Xy"}, {"password", "12345678"}},
         "添加用户，请确保您是超级管理员"},
        {"an unknown role",
         adminCookie(),
         {{"account", fresh}, {"name", "Xy"}, {"password", "12345678"}, {"role", "nosuchrole"}},
         "添加用户，请确保您是超级管理员"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = addUser(c.fields, c.cookie);
        EXPECT_EQ(answer.status, 200u);
        EXPECT_EQ(answer.body, addBody(c.message));
    }
    // Three of the four cases used this account, so one look after the loop covers them all.
    EXPECT_FALSE(accountExists(fresh));

    // Fields in the query string are not read.
    HttpRequest query;
    // Built by hand because the fields must stand in the target while the body stays empty. The
    // session and the values would be good enough to add the user, so the refusal can only come
    // from where the fields were put.
    query.method = "POST";
    query.target = "/api/add-user?account=" + fresh + "&name=Xy&password=12345678";
    query.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                     {"Cookie", adminCookie()}};
    // The complaint about the account length shows that the handler saw an empty account.
    EXPECT_EQ(send(port(), query).body, addBody("用户名不能低于6字节"));
    EXPECT_FALSE(accountExists(fresh));
}

TEST_F(UsersTest, NormalUserChangesOwnNameAndPasswordOnly) {
    std::string me;
    const std::string cookie = newUser("usself", "user", &me);
    ASSERT_FALSE(cookie.empty());
    std::string other;
    ASSERT_FALSE(newUser("usother", "user", &other).empty());

    const auto notSignedIn = postRaw("/api/mod-user-info", {{"name", "Xy"}}, "");
    EXPECT_EQ(notSignedIn.body, R"({"state":"失败","code":"失败","message":"请重新登录"})");

    // Another user's data or password: refused, and nothing changes.
    for (const Fields& fields : {Fields{{"account", other}, {"name", "Hijacked"}},
                                 Fields{{"account", other}, {"password", "hijacked1"}},
                                 Fields{{"account", kAdminAccount}, {"password", "hijacked1"}}}) {
        // The session is valid but belongs to a normal user. Naming someone else is refused in the
        // same words for a name, for a password and for the administrator's account.
        const auto answer = postRaw("/api/mod-user-info", fields, cookie);
        EXPECT_EQ(answer.body, R"({"state":"失败","code":"失败","message":"操作失败"})");
    }
    // newUser() names its users "Tester" and the prefix it was given, so this is the untouched
    // name.
    EXPECT_EQ(userRecord(adminCookie(), other).at("name"), "Tester usother");
    // Signing in with the old passwords shows that they were not replaced, which no user record
    // could show.
    EXPECT_FALSE(signIn(other, userPassword(other)).empty());
    EXPECT_FALSE(signIn(kAdminAccount, kAdminPassword).empty());

    // Own data, without naming the account and by naming it.
    const auto renamed =
        postRaw("/api/mod-user-info", {{"name", "王五"}, {"depart", "Ops"}}, cookie);
    EXPECT_EQ(renamed.body, R"({"state":"成功","code":"成功","message":"修改成功"})");
    EXPECT_EQ(userRecord(cookie, me).at("name"), "王五");
    EXPECT_EQ(userRecord(cookie, me).at("depart"), "Ops");
    EXPECT_EQ(post("/api/mod-user-info", {{"account", me}, {"name", "赵六"}}, cookie).at("message"),
              "修改成功");
    EXPECT_EQ(userRecord(cookie, me).at("name"), "赵六");
    EXPECT_EQ(userRecord(cookie, me).at("depart"), "Ops") << "an empty depart keeps the old one";

    // A role or status sent for oneself is ignored by the database.
    EXPECT_EQ(
        post("/api/mod-user-info", {{"role", "admin"}, {"status", "0"}}, cookie).at("message"),
        "修改成功");
    // Read as the administrator, so the result does not depend on what the user's own session
    // shows.
    const auto after = userRecord(adminCookie(), me);
    EXPECT_EQ(after.at("role"), "user");
    EXPECT_EQ(after.at("status"), "100");
    // The record could say "user" while the session had gained rights, so the same cookie also
    // tries something only an administrator may do.
    EXPECT_EQ(addUser({{"account", uniqueName("usprom")}, {"name", "Xy"}, {"password", "12345678"}},
                      cookie)
                  .body,
              addBody("添加用户，请确保您是超级管理员"));

    // A password change with a name in the same request changes the password
    // alone.
    EXPECT_EQ(post("/api/mod-user-info", {{"password", "new-pass-1"}, {"name", "Ignored"}}, cookie)
                  .at("message"),
              "修改成功");
    // The cookie was issued before the password change and is still accepted here. The name is the
    // one set earlier in this test, so the steps must keep their order.
    EXPECT_EQ(userRecord(cookie, me).at("name"), "赵六");
    EXPECT_TRUE(signIn(me, userPassword(me)).empty()) << "the old password still works";
    EXPECT_FALSE(signIn(me, "new-pass-1").empty());
}

// The lower limit here is 6 bytes, not the 8 that adding a user asks for; the upper limit of 16 is
// the same.
TEST_F(UsersTest, PasswordChangeLengthRuleCountsBytes) {
    std::string me;
    const std::string cookie = newUser("uspwlen", "user", &me);
    ASSERT_FALSE(cookie.empty());
    struct Case {
        const char* name;
        std::string password;
        bool accepted;
    };
    // The cases run in order on one user, and each accepted password must differ from the one
    // before it, or the check that the old one stopped working would fail. "五个汉字密1" has 5 * 3 + 1
    // = 16 bytes, just within the limit.
    const Case cases[] = {
        {"5 bytes", "abcde", false},
        {"6 bytes", "abcdef", true},
        {"16 bytes", "abcdefghijklmnop", true},
        {"17 bytes", "abcdefghijklmnopq", false},
        {"six Chinese characters, 18 bytes", "六个汉字密码", false},
        {"two Chinese characters, 6 bytes", "汉字", true},
        {"five Chinese characters and one byte, 16 bytes", "五个汉字密1", true},
    };
    // The password that should work at this moment. It moves on only when a change is accepted:
    // "abcde" is refused and leaves the first one valid, "abcdef" replaces it, and the 17 bytes
    // later on leave the 16-byte one in force.
    std::string current = userPassword(me);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = postRaw("/api/mod-user-info", {{"password", c.password}}, cookie);
        EXPECT_EQ(answer.body,
                  c.accepted
                      ? R"({"state":"成功","code":"成功","message":"修改成功"})"
                      : R"({"state":"失败","code":"失败","message":"密码长度应介于6至16之间"})");
        if (c.accepted) {
            // Must come before `current` is updated, since it tests the password just replaced.
            EXPECT_TRUE(signIn(me, current).empty());
            current = c.password;
        }
        // Runs after refusals too, where it shows that the former password was kept.
        EXPECT_FALSE(signIn(me, current).empty());
    }
}

TEST_F(UsersTest, AdministratorChangesUsersAndStatusDecidesSignIn) {
    std::string user;
    const std::string userCookie = newUser("usstat", "user", &user);
    ASSERT_FALSE(userCookie.empty());
    const std::string password = userPassword(user);

    EXPECT_EQ(post("/api/mod-user-info", {{"account", user}, {"status", "0"}}, adminCookie())
                  .at("message"),
              "修改成功");
    EXPECT_EQ(userRecord(adminCookie(), user).at("status"), "0");
    // The password is correct, so the status alone causes the refusal. The login is posted
    // directly because the message is wanted, not just a missing cookie.
    const auto refused =
        parseJson(postRaw("/api/login", {{"username", user}, {"password", password}}, "").body);
    EXPECT_EQ(refused.at("message"), "登录失败");

    // A data change without a status sends "100", which unlocks the user.
    EXPECT_EQ(post("/api/mod-user-info", {{"account", user}, {"depart", "Lab"}}, adminCookie())
                  .at("message"),
              "修改成功");
    const auto record = userRecord(adminCookie(), user);
    EXPECT_EQ(record.at("status"), "100");
    EXPECT_EQ(record.at("depart"), "Lab");
    EXPECT_FALSE(signIn(user, password).empty());

    // Role, name and password of another user.
    EXPECT_EQ(post("/api/mod-user-info",
                   {{"account", user}, {"role", "admin"}, {"name", "Promoted"}, {"status", "100"}},
                   adminCookie())
                  .at("message"),
              "修改成功");
    EXPECT_EQ(userRecord(adminCookie(), user).at("role"), "admin");
    // Sent in a request of its own: when a password comes along with other data, only the password
    // is changed, as NormalUserChangesOwnNameAndPasswordOnly shows.
    EXPECT_EQ(
        post("/api/mod-user-info", {{"account", user}, {"password", "reset-pw"}}, adminCookie())
            .at("message"),
        "修改成功");
    EXPECT_FALSE(signIn(user, "reset-pw").empty());

    // Refusals of the database.
    for (const Fields& fields : {Fields{{"account", uniqueName("usnone")}, {"name", "Xy"}},
                                 Fields{{"account", user}, {"role", "nosuchrole"}}}) {
        // An account that was not created and a role that does not exist get the same answer,
        // although the caller is an administrator.
        EXPECT_EQ(postRaw("/api/mod-user-info", fields, adminCookie()).body,
                  R"({"state":"失败","code":"失败","message":"操作失败"})");
    }
}

TEST_F(UsersTest, DatabaseErrorsArePassedOnInTheMessage) {
    // Bytes that are not UTF-8 are refused by the database as arguments; its
    // error text follows the handler's own words.
    struct Case {
        const char* target;
        Fields fields;
        std::string prefix;  // the body up to the server's message
    };
    const std::string account = uniqueName("usbad");
    // The bad values are long enough to pass the length rules and reach the database: "x\xFFy" has
    // 3 bytes and the password 6, the minimum for a change. In "x\xFFy" the escape ends at the y;
    // a hexadecimal digit there would be taken as part of it. The two reading calls use a slightly
    // longer wording before the error.
    const Case cases[] = {
        {"/api/add-user",
         {{"account", account}, {"name", "x\xFFy"}, {"password", "12345678"}},
         R"({"code":"","state":"失败","message":"数据库失败: Error 1366: )"},
        {"/api/mod-user-info",
         {{"name", "x\xFFy"}},
         R"({"state":"失败","code":"失败","message":"数据库失败: Error 1366: )"},
        {"/api/mod-user-info",
         {{"password", "\xFF\xFF\xFF\xFF\xFF\xFF"}},
         R"({"state":"失败","code":"失败","message":"数据库失败: Error 1366: )"},
        {"/api/get-user-info/list",
         {{"pageid", "\xFF"}},
         R"({"state":"失败","code":"失败","message":"数据库操作失败: Error 1366: )"},
        {"/api/get-user-info/one",
         {{"account", "\xFF"}},
         R"({"state":"失败","code":"失败","message":"数据库操作失败: Error 1366: )"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto answer = postRaw(c.target, c.fields, adminCookie());
        EXPECT_EQ(answer.status, 200u);
        // Searching backwards from position 0 can only match at the start, so this tests for a
        // prefix. What follows it is the database's own text and is left open.
        EXPECT_EQ(answer.body.rfind(c.prefix, 0), 0u) << answer.body;
    }
    const auto list =
        parseJson(postRaw("/api/get-user-info/list", {{"pageid", "\xFF"}}, adminCookie()).body)
            .as_object();
    // Even after a database error the list keeps its full shape, with a total of 0 and an empty
    // array instead of null.
    EXPECT_EQ(keysOf(list), kListKeys);
    EXPECT_EQ(list.at("totalRows"), 0);
    EXPECT_EQ(list.at("users"), boost::json::array());
    EXPECT_FALSE(accountExists(account));
}

TEST_F(UsersTest, ListingPagesThroughMoreThanAHundredUsers) {
    // Seeded straight into the table: the list only needs them to exist.
    constexpr int kSeeded = 130;
    // Sets the seeded rows apart from those of parallel tests and other runs; the index is
    // appended after an underscore.
    const std::string prefix = uniqueName("usl");
    std::string insert =
        "INSERT INTO users (account, name, depart, role, status, salt, password) VALUES ";
    // How often each seeded account turned up in the current walk. Accounts not in here belong to
    // others and are skipped.
    std::map<std::string, int> seen;
    for (int i = 0; i < kSeeded; ++i) {
        const std::string account = prefix + "_" + std::to_string(i);
        seen[account] = 0;
        // Builds one statement for all rows, with a comma before each but the first. Odd indexes
        // get status "100" and even ones "200", so the status can be worked out again from the
        // account. Salt and password stay empty because nobody signs in as these users.
        insert += (i ? ", ('" : "('") + account + "', 'Seed " + std::to_string(i) +
                  "', 'Seeds', 'user', '" + (i % 2 ? "100" : "200") + "', '', '')";
    }
    ASSERT_TRUE(runSql(testDb()->dir, insert));

    // With more than 130 rows, a size of 40 needs at least four pages, while 500 brings more than
    // 100 rows in a single answer.
    for (const int pageSize : {40, 500}) {
        SCOPED_TRACE("page size " + std::to_string(pageSize));
        // A walk that overlaps a removal by a parallel test may miss a row
        // (the rows after it move one page up): a walk that missed one of
        // ours while the total moved is repeated.
        bool retry = true;
        // Up to five walks. Another one follows only if the total changed and some account was not
        // seen exactly once; a wrong count under a steady total ends the loop and fails in the
        // check after it.
        for (int walk = 0; walk < 5 && retry; ++walk) {
            bool moved = false;
            for (auto& [account, count] : seen) count = 0;
            // -1 means that no page has been read yet, so the first total does not count as a
            // change. Starting with one page gets the first request sent; after that each answer
            // sets the limit anew, and the walk follows a list that grows or shrinks.
            std::int64_t lastTotal = -1;
            std::int64_t totalPages = 1;
            for (std::int64_t page = 1; page <= totalPages; ++page) {
                const auto answer = postRaw(
                    "/api/get-user-info/list",
                    {{"pageid", std::to_string(page)}, {"pagesize", std::to_string(pageSize)}},
                    adminCookie());
                const auto json = parseJson(answer.body).as_object();
                // These two end the test at once, because the values read below would be missing
                // or meaningless otherwise.
                ASSERT_EQ(keysOf(json), kListKeys) << answer.body.substr(0, 300);
                ASSERT_EQ(json.at("message"), "获取成功");
                EXPECT_EQ(json.at("state"), "成功");
                EXPECT_EQ(json.at("code"), "成功");
                EXPECT_EQ(json.at("pageid"), page);
                EXPECT_EQ(json.at("pagesize"), pageSize);
                const std::int64_t total = json.at("totalRows").as_int64();
                totalPages = json.at("totalPage").as_int64();
                // Division rounded up: 131 rows at 40 per page give (131 + 39) / 40 = 4 pages.
                EXPECT_EQ(totalPages, (total + pageSize - 1) / pageSize);
                // Strictly more, because the administrator is in the list besides the seeded
                // users.
                EXPECT_GT(total, kSeeded);
                if (lastTotal >= 0 && total != lastTotal) moved = true;
                lastTotal = total;
                const auto& users = json.at("users").as_array();
                if (page < totalPages) {
                    EXPECT_EQ(users.size(), static_cast<std::size_t>(pageSize));
                } else {
                    // The last page has a range instead of an exact size, as other tests add users
                    // meanwhile. With 131 rows, page 4 must hold at least 131 - 120 = 11 users and
                    // at most 40.
                    EXPECT_LE(users.size(), static_cast<std::size_t>(pageSize));
                    EXPECT_GE(users.size(),
                              static_cast<std::size_t>(total - (page - 1) * pageSize));
                }
                if (page == 1 && pageSize == 500) {
                    EXPECT_GT(users.size(), 100u) << "100 is only the initial room of the list";
                }
                for (const auto& user : users) {
                    const auto it = seen.find(std::string(user.at("account").as_string()));
                    if (it == seen.end()) continue;
                    ++it->second;
                    const auto& record = user.as_object();
                    EXPECT_EQ(keysOf(record), kUserKeys);
                    // Skips the prefix and the underscore, leaving for example "17". That user
                    // must be called "Seed 17" and, being odd, have status "100".
                    const std::string index = it->first.substr(prefix.size() + 1);
                    EXPECT_EQ(record.at("name"), boost::json::value("Seed " + index));
                    EXPECT_EQ(record.at("depart"), "Seeds");
                    EXPECT_EQ(record.at("status"), std::stoi(index) % 2 ? "100" : "200");
                }
            }
            // Exactly once: a row seen twice, because the list shifted between two pages, counts
            // against the walk just like a missing one.
            const bool complete = std::all_of(seen.begin(), seen.end(),
                                              [](const auto& entry) { return entry.second == 1; });
            retry = moved && !complete;
        }
        for (const auto& [account, count] : seen) EXPECT_EQ(count, 1) << account;
    }

    // A page past the end is a success with an empty list.
    const auto past = post("/api/get-user-info/list",
                           {{"pageid", "999999999"}, {"pagesize", "500"}}, adminCookie());
    EXPECT_EQ(past.at("message"), "获取成功");
    // The page asked for is sent back unchanged and not brought down to the last one that exists.
    EXPECT_EQ(past.at("pageid"), 999999999);
    EXPECT_EQ(past.at("users"), boost::json::array());
}

TEST_F(UsersTest, ListOrOneUserByThePathSegment) {
    std::string user;
    const std::string userCookie = newUser("usone", "user", &user);
    ASSERT_FALSE(userCookie.empty());

    struct Case {
        const char* name;
        std::string target;
        Fields fields;
        bool asAdmin;
        // The single account shown, or empty for "the whole list".
        std::string only;
        std::int64_t pageid;
        std::int64_t pagesize;
    };
    const std::string admin = kAdminAccount;
    // The segment is compared with case: only "list" gives the whole list, and "LIST" is treated
    // like any other word, which without an account field means the signed-in user. Page 1 and
    // size 15 are the defaults, used for missing, empty and non-numeric values. Numbers sent as
    // text come back as JSON numbers.
    const Case cases[] = {
        {"list ignores the account field",
         "/api/get-user-info/list",
         {{"account", user}},
         true,
         "",
         1,
         15},
        {"LIST shows the signed-in user", "/api/get-user-info/LIST", {}, true, admin, 1, 15},
        {"another segment shows the named user",
         "/api/get-user-info/x",
         {{"account", user}},
         true,
         user,
         1,
         15},
        {"a normal user's list holds only them", "/api/get-user-info/list", {}, false, user, 1, 15},
        {"a normal user's own record", "/api/get-user-info/me", {}, false, user, 1, 15},
        {"page and size as texts",
         "/api/get-user-info/list",
         {{"pageid", "2"}, {"pagesize", "7"}},
         true,
         "",
         2,
         7},
        {"page \"abc\" is passed on and read as none",
         "/api/get-user-info/list",
         {{"pageid", "abc"}, {"pagesize", "abc"}},
         true,
         "",
         1,
         15},
        {"empty page and size",
         "/api/get-user-info/list",
         {{"pageid", ""}, {"pagesize", ""}},
         true,
         "",
         1,
         15},
        {"query string not read",
         "/api/get-user-info/list?pageid=3&pagesize=2",
         {},
         true,
         "",
         1,
         15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = postRaw(c.target, c.fields, c.asAdmin ? adminCookie() : userCookie);
        EXPECT_TRUE(answer.headerValues("Set-Cookie").empty());
        const auto json = parseJson(answer.body).as_object();
        EXPECT_EQ(keysOf(json), kListKeys);
        EXPECT_EQ(json.at("message"), "获取成功") << answer.body.substr(0, 300);
        EXPECT_EQ(json.at("pageid"), c.pageid);
        EXPECT_EQ(json.at("pagesize"), c.pagesize);
        const auto& users = json.at("users").as_array();
        if (c.only.empty()) {
            const std::int64_t total = json.at("totalRows").as_int64();
            // At least the administrator and the user made above are in the table.
            EXPECT_GT(total, 1);
            // What is left from this page on: with 10 users, page 2 of size 7 must hold at least
            // 3. With 5 users it would be -2, and the clamp to 0 keeps that from turning into a
            // huge unsigned number.
            const std::int64_t rest = total - (c.pageid - 1) * c.pagesize;
            EXPECT_GE(users.size(),
                      static_cast<std::size_t>(std::clamp<std::int64_t>(rest, 0, c.pagesize)));
            EXPECT_LE(users.size(), static_cast<std::size_t>(c.pagesize));
        } else {
            // The totals count what the caller is shown, not the whole table, so a normal user's
            // list also reports one row on one page.
            EXPECT_EQ(json.at("totalRows"), 1);
            EXPECT_EQ(json.at("totalPage"), 1);
            ASSERT_EQ(users.size(), 1u);
            EXPECT_EQ(users[0].at("account"), boost::json::value(c.only));
        }
    }

    // What a normal user may not see: an empty page, still a success, with
    // "users" an array.
    const auto hidden = postRaw("/api/get-user-info/x", {{"account", kAdminAccount}}, userCookie);
    // Compared as a whole text, which also shows that the totals are 0 and that page and size
    // still carry their defaults.
    EXPECT_EQ(hidden.body,
              R"({"state":"成功","code":"成功","message":"获取成功","pageid":1,"pagesize":15,)"
              R"("totalPage":0,"totalRows":0,"users":[]})");
}

}  // namespace
