// Handlers run in-process: the real route table and its guards, bound to a
// pool on the fixture database, with requests built in memory.
#include "app/route_table.h"

#include "activity/activity_log.h"
#include "api/signed_in.h"
#include "catalogue/bulk_selection.h"
#include "database/pool.h"
#include "platform/http/session.h"
#include "platform/server/router.h"
#include "storage/storage_tree.h"
#include "support/api.h"
#include "support/database.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <utility>

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// Gives each test a router whose session middleware reads cookies through the same store that
// signedInCookie() writes with, so a request can be signed in without a login call.
class InProcessHandlerTest : public DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        // A skip in the base SetUp returns only from that function, so it has to be checked again
        // here before a pool is opened.
        if (IsSkipped()) return;
        DbConfig fixtures = config();
        fixtures.Db = kFixtureDb;
        std::string error;
        pool_ = db::initDb(fixtures, error);
        // A fatal failure in SetUp keeps the test body from running, which is why the tests can
        // dereference pool_ unchecked.
        ASSERT_TRUE(pool_) << error;
        // Goes in ahead of the routes and hands on with next(), so that the session exists by the
        // time a route looks for it.
        router_.use([this](platform::Context& ctx) {
            ctx.session.emplace(store_, ctx.req, ctx.res);
            ctx.next();
        });
        registerRoutes(router_, contractRoutes(*pool_));
    }

    // If encoding yields nothing, the cookie has an empty value and the signed-in cases fail on
    // their expected bodies.
    std::string signedInCookie() const {
        const std::int64_t now = nowSeconds();
        const auto value = store_.encode({{"account", "fixture-user"}, {"time", now}}, now);
        return "mysession=" + value.value_or("");
    }

    // The form is sent as given, without percent-encoding, so a value holding "&", "+" or "%" must
    // arrive here already encoded. The body source lives on this stack frame, which is enough
    // because the response is complete when serve() returns.
    platform::Response post(const std::string& path, const std::string& form,
                            const std::string& cookie) {
        platform::StringBodySource body(form);
        platform::Request request;
        request.method = "POST";
        request.target = path;
        request.path = path;
        request.protocol = "HTTP/1.1";
        request.headers.set(platform::http::field::content_type,
                            "application/x-www-form-urlencoded");
        // An empty cookie means no header at all, which is how a signed-out request is made.
        if (!cookie.empty()) request.headers.set(platform::http::field::cookie, cookie);
        request.body = &body;
        platform::Response response;
        router_.serve(request, response);
        return response;
    }

    // Serves one bodiless request without a cookie through `router`.
    static platform::Response signedOut(const platform::Router& router, const std::string& method,
                                        const std::string& path) {
        platform::StringBodySource body("");
        platform::Request request;
        request.method = method;
        request.target = path;
        request.path = path;
        request.protocol = "HTTP/1.1";
        request.body = &body;
        platform::Response response;
        router.serve(request, response);
        return response;
    }

    // Declared before router_ and so destroyed after it, since the routes are bound to this pool.
    std::unique_ptr<db::Pool> pool_;
    // The name has to match the "mysession=" prefix that signedInCookie() builds.
    platform::CookieStore store_{"mysession", kTestSessionKey};
    platform::Router router_{nullptr};
};

// The message is pasted in unescaped and the result is compared byte for byte, so key order
// matters and a message with a quote or backslash would need escaping first.
std::string envelope(const std::string& message) {
    return R"({"state":"失败","code":"失败","message":")" + message + "\"}";
}

TEST_F(InProcessHandlerTest, RemovalAnswersEveryShapeOfTheProcedure) {
    const std::string root = "./" + std::string(StorageDir);
    const fs::path previous = fs::current_path();
    const fs::path dir = fs::temp_directory_path() / uniqueName("varnelo-inprocess-");
    const std::string outside = (dir / "outside").string();
    struct Case {
        const char* name;
        bool signedIn;
        std::string id;  // "<code>:<path>" for the fixture procedure
        std::string body;
    };
    // The number before the colon picks the outcome: 1 is refused, 5 reports a rollback, and 2 and
    // null share one answer. Only 0 goes on to the path, which must be present and lie under the
    // root before the file is deleted.
    const Case cases[] = {
        {"signed out", false, "0:" + root + "/y/n", envelope("请重新登录")},
        {"no id", true, "", envelope("请选择文件")},
        {"not permitted", true, "1:" + root + "/y/n", envelope("权限不足")},
        {"rolled back", true, "5:" + root + "/y/n", envelope("数据库操作异常，事物回滚")},
        {"unknown id", true, "2:", envelope("文件可能不存在")},
        {"unreadable code", true, "null:" + root + "/y/n", envelope("文件可能不存在")},
        {"no row", true, "no-row", envelope("获取数据库操作结果失败")},
        {"failed call", true, "signal", envelope("数据库失败: Error 1644: fixture failure")},
        {"no path", true, "0:", envelope("文件id非法")},
        {"path outside the root", true, "0:" + outside, envelope("删除文件失败：" + outside)},
        {"path climbing out of the root", true, "0:" + root + "/../n",
         envelope("删除文件失败：" + root + "/../n")},
        {"stored file", true, "0:" + root + "/y/n",
         R"({"state":"成功","code":"成功","message":"删除文件成功"})"},
    };
    // Stored paths are relative to the working directory.
    fs::create_directories(dir / StorageDir / "y");
    // The working directory belongs to the whole process, so the old one is kept in `previous` and
    // restored below. The checks in the loop are EXPECTs, so a failing row still reaches that
    // restore.
    fs::current_path(dir);
    const std::string cookie = signedInCookie();
    for (const auto& c : cases) {
        // Both files are written anew for each row, so no row depends on what an earlier one
        // deleted. The temporary streams close at the end of their statements, before the request
        // is sent.
        std::ofstream(fs::path(root) / "y" / "n") << "content";
        std::ofstream(outside) << "content";
        const platform::Response response =
            post("/api/delfile", c.id.empty() ? "" : "id=" + c.id, c.signedIn ? cookie : "");
        EXPECT_EQ(response.status(), 200u) << c.name;
        EXPECT_EQ(response.body, c.body) << c.name;
        // The std::string makes this a comparison of text; two plain literals would be compared by
        // address.
        EXPECT_EQ(fs::exists(fs::path(root) / "y" / "n"), c.name != std::string("stored file"))
            << c.name;
        EXPECT_TRUE(fs::exists(outside)) << c.name;
    }
    fs::current_path(previous);
    // Removed only after the process has left it, so later tests don't run in a deleted directory.
    fs::remove_all(dir);
}

// A route declared open by mistake would serve anyone; the table is where
// that shows, so every route of it is asked without a session.
TEST_F(InProcessHandlerTest, EveryRouteButTheOpenOnesRefusesASignedOutRequest) {
    // Compared for equality with what the table declares, so opening a route or closing one of
    // these both need a change here.
    const std::set<std::pair<std::string, std::string>> open = {
        {"POST", "/api/login"},         {"POST", "/api/logout"},
        {"GET", "/api/logout"},         {"OPTIONS", "/api/upload"},
        {"OPTIONS", "/api/tus/"},       {"GET", "/api/shared/:token"},
        {"HEAD", "/api/shared/:token"}, {"POST", "/api/shared/:token"},
    };
    const fs::path dir = fs::temp_directory_path() / uniqueName("varnelo-table-");
    fs::create_directories(dir);
    // These objects are declared ahead of the router below and so outlive it, as its routes are
    // built from them.
    ActivityLog activity(*pool_, ActivityOptions{});
    LoginThrottle throttle;
    const DeviceTokens devices(kTestSessionKey);
    SignInParts signIn{activity, throttle, devices};
    TusUploads tus(TusConfig{}, dir.string(), *pool_);
    const std::string key(kTestSessionKey);
    std::vector<api::Route> table = routeTable({*pool_, signIn, tus, key, BulkLimits{}});

    std::set<std::pair<std::string, std::string>> declaredOpen;
    std::vector<std::pair<std::string, std::string>> guarded;
    for (const auto& route : table) {
        if (route.access.signedIn) {
            // Copies the strings, because the table is moved into the router before the requests
            // are made.
            guarded.emplace_back(route.method, route.path);
        } else {
            declaredOpen.emplace(route.method, route.path);
        }
    }
    EXPECT_EQ(declaredOpen, open);

    platform::Router router(nullptr);
    router.use([this](platform::Context& ctx) {
        ctx.session.emplace(store_, ctx.req, ctx.res);
        ctx.next();
    });
    registerRoutes(router, std::move(table));
    for (const auto& [method, pattern] : guarded) {
        SCOPED_TRACE(method + " " + pattern);
        std::string path;
        // Turns a pattern into a concrete path, one segment per turn, with "x" for a parameter:
        // "/api/shared/:token" gives "/api/shared/x". The "<=" keeps a trailing slash: for "/a/"
        // the last turn has at == 3 == size, reads the string's terminator, and appends "/" with
        // an empty segment.
        for (std::size_t at = 1; at <= pattern.size();) {
            const std::size_t end = std::min(pattern.find('/', at), pattern.size());
            path += "/" + (pattern[at] == ':' ? std::string("x") : pattern.substr(at, end - at));
            at = end + 1;
        }
        const platform::Response response = signedOut(router, method, path);
        if (response.status() == 403) {
            // The routes that hand over bytes, and resumable uploads, refuse
            // with a plain text.
            EXPECT_EQ(response.body, "权限不足!");
            continue;
        }
        // Stops at any other status, such as a 404 for a path that matched no route, since parse()
        // throws on a body that isn't JSON.
        ASSERT_EQ(response.status(), 200u);
        const auto answer = boost::json::parse(response.body).as_object();
        EXPECT_EQ(answer.at("state"), "失败");
        const auto& message = answer.at("message");
        EXPECT_TRUE(message == "请重新登录" || message == "未登录或会话超时") << response.body;
    }
    fs::remove_all(dir);
}

}  // namespace
