/*
 * Gives API tests a real service process per test and helpers that turn its HTTP answers into
 * cookies, text and JSON objects. A test signs in first, and the cookie it gets goes along with
 * later posts, uploads and searches; adding a user signs the administrator in on demand. Answers
 * pass through one JSON parser that marks the test failed on bad text and hands back an empty
 * object, so the caller still gets a value.
 */
#include "support/api.h"

#include "platform/codec/crypto.h"
#include "support/database.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace testing_support {

// The process id separates test processes running side by side, the counter separates calls within
// one. The time part keeps the last eight digits of the microseconds: prefix "u", process 41 and a
// clock ending in 12345678 give "u41x12345678n0" on the first call.
std::string uniqueName(const std::string& prefix) {
    static std::atomic<int> counter{0};
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return prefix + std::to_string(::getpid()) + "x" +
           std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count() %
                          100000000) +
           "n" + std::to_string(counter++);
}

std::string currentYearHash() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char year[16];
    // tm_year counts from 1900, so 125 prints as "2025"; the hash is taken of those four
    // characters, in local time.
    std::snprintf(year, sizeof year, "%04d", local.tm_year + 1900);
    return platform::md5Hex(year);
}

// Needs a test database, since the result of testDb() is used at once; ApiTest::SetUp skips the
// test before this could be reached without one.
ServiceProcess::Options fixtureServiceOptions() {
    const auto db = testDb();
    std::string error;
    EXPECT_TRUE(loadTestSql(db->dir, error)) << error;
    ServiceProcess::Options options;
    // The service's own port stays the literal "{port}", while the database port is filled in
    // here. Values are pasted into the JSON unescaped, so the password must hold no quote or
    // backslash.
    options.config = std::string(R"({"Host":"127.0.0.1","Port":"{port}","SessionKey":")") +
                     kTestSessionKey + R"(","Db":{"Host":"127.0.0.1","Port":")" + db->port +
                     R"(","User":"varnelo","Password":")" + db->password + R"(","Db":")" +
                     kFixtureDb + R"("}})";
    return options;
}

// The string "5" and the number 5 both come out as 5, so a test that cares about the type must
// check it separately.
std::string jsonText(const boost::json::value& value) {
    return value.is_string() ? std::string(value.as_string()) : boost::json::serialize(value);
}

// Strips every trailing line feed, so empty rows at the end of a result vanish too.
std::string sqlValue(const std::string& sql) {
    std::string out;
    EXPECT_TRUE(runSql(testDb()->dir, sql, &out)) << sql;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

boost::json::value parseJson(const std::string& text) {
    boost::system::error_code ec;
    auto value = boost::json::parse(text, ec);
    if (ec) {
        // Marks the test failed without ending it; only the first 300 bytes are shown to keep the
        // log readable.
        ADD_FAILURE() << "not JSON: " << text.substr(0, 300);
        return boost::json::object{};
    }
    return value;
}

std::string multipartBody(const std::vector<Part>& parts, const std::string& boundary) {
    std::string body;
    for (const auto& part : parts) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
        // withFilename lets a test send a file part whose filename is empty, which would otherwise
        // become a text field.
        if (part.withFilename || !part.filename.empty()) {
            body += "; filename=\"" + part.filename + "\"";
            body += "\r\nContent-Type: application/octet-stream";
        }
        body += "\r\n\r\n" + part.content + "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    return body;
}

// A skip or a failed assertion here keeps the test body from running, so port() and service() are
// not reached with service_ still null.
void ApiTest::SetUp() {
    const auto db = testDb();
    if (!db) GTEST_SKIP() << "VARNELO_TEST_DB is not set: no test database";
    // Created once per database; later tests find it there (code 2).
    ASSERT_TRUE(runSql(db->dir, std::string("CALL p_sys_bootstrap_admin('") + kAdminAccount +
                                    "', '" + kAdminPassword + "')"))
        << "could not create the administrator";
    service_ = std::make_unique<ServiceProcess>();
    ASSERT_TRUE(service_->start()) << service_->readStdout() << service_->readStderr();
}

// The status is not looked at: a login counts as failed when the answer sets no cookie.
std::string ApiTest::signIn(const std::string& account, const std::string& password) {
    const auto answer =
        postForm(port(), "/api/login", {{"username", account}, {"password", password}});
    const auto cookies = answer.headerValues("Set-Cookie");
    if (cookies.empty()) return {};
    return cookiePair(cookies.front());
}

std::string ApiTest::adminCookie() {
    // A failed sign-in leaves the member empty, so the next call tries again.
    if (adminCookie_.empty()) adminCookie_ = signIn(kAdminAccount, kAdminPassword);
    EXPECT_FALSE(adminCookie_.empty()) << "the administrator cannot sign in";
    return adminCookie_;
}

// The password is derived from the account name, so a test that asks for accountOut can sign the
// user in again later.
std::string ApiTest::newUser(const std::string& prefix, const std::string& role,
                             std::string* accountOut) {
    const std::string account = uniqueName(prefix);
    const auto answer = post("/api/add-user",
                             {{"account", account},
                              {"name", "Tester " + prefix},
                              {"password", userPassword(account)},
                              {"depart", "QA"},
                              {"role", role}},
                             adminCookie());
    EXPECT_EQ(answer.at("state"), "成功") << boost::json::serialize(answer);
    if (accountOut != nullptr) *accountOut = account;
    return signIn(account, userPassword(account));
}

HttpResponse ApiTest::postRaw(const std::string& target, const Fields& fields,
                              const std::string& cookie) {
    return postForm(port(), target, fields, cookie);
}

// Insists on status 200 and the exact content type; tests of other answers use postRaw.
boost::json::object ApiTest::post(const std::string& target, const Fields& fields,
                                  const std::string& cookie) {
    const auto answer = postRaw(target, fields, cookie);
    EXPECT_EQ(answer.status, 200u) << target;
    EXPECT_EQ(answer.header("Content-Type"), "application/json; charset=utf-8") << target;
    auto value = parseJson(answer.body);
    return value.is_object() ? value.as_object() : boost::json::object{};
}

boost::json::object ApiTest::upload(const std::string& cookie, const std::string& filename,
                                    const std::string& content, const Fields& fields) {
    std::vector<Part> parts;
    for (const auto& [key, value] : fields) parts.push_back({key, value, "", false});
    parts.push_back({"file", content, filename, true});
    HttpRequest request;
    request.method = "POST";
    request.target = "/api/upload";
    request.headers = {{"Content-Type", "multipart/form-data; boundary=XyZzY-boundary"},
                       {"Cookie", cookie}};
    // The boundary must equal the one in the Content-Type header and must not occur in the content
    // sent.
    request.body = multipartBody(parts, "XyZzY-boundary");
    const auto answer = send(port(), request);
    EXPECT_EQ(answer.status, 200u);
    auto value = parseJson(answer.body);
    return value.is_object() ? value.as_object() : boost::json::object{};
}

// Unlike post and upload, the status is not checked. The query goes behind the "?" as given, so
// the caller encodes it.
boost::json::object ApiTest::search(const std::string& cookie, const std::string& body,
                                    const std::string& query) {
    HttpRequest request;
    request.method = "POST";
    request.target = "/search" + (query.empty() ? std::string() : "?" + query);
    request.headers = {{"Content-Type", "application/json"}, {"Cookie", cookie}};
    request.body = body;
    const auto answer = send(port(), request);
    auto value = parseJson(answer.body);
    return value.is_object() ? value.as_object() : boost::json::object{};
}

}  // namespace testing_support
