// Handlers run in-process: the real route table and its guards, bound to a
// pool on the fixture database, with requests built in memory.
#include "api/signed_in.h"
#include "app/route_table.h"
#include "database/pool.h"
#include "platform/http/session.h"
#include "platform/server/router.h"
#include "storage/storage_tree.h"
#include "support/api.h"
#include "support/database.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

class InProcessHandlerTest : public DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        if (IsSkipped()) return;
        DbConfig fixtures = config();
        fixtures.Db = kFixtureDb;
        std::string error;
        pool_ = db::initDb(fixtures, error);
        ASSERT_TRUE(pool_) << error;
        router_.use([this](platform::Context& ctx) {
            ctx.session.emplace(store_, ctx.req, ctx.res);
            ctx.next();
        });
        registerApi(router_, *pool_);
    }

    std::string signedInCookie() const {
        const std::int64_t now = nowSeconds();
        const auto value = store_.encode({{"account", "fixture-user"}, {"time", now}}, now);
        return "mysession=" + value.value_or("");
    }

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
        if (!cookie.empty()) request.headers.set(platform::http::field::cookie, cookie);
        request.body = &body;
        platform::Response response;
        router_.serve(request, response);
        return response;
    }

private:
    std::unique_ptr<db::Pool> pool_;
    platform::CookieStore store_{"mysession", kTestSessionKey};
    platform::Router router_{nullptr};
};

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
    fs::current_path(dir);
    const std::string cookie = signedInCookie();
    for (const auto& c : cases) {
        std::ofstream(fs::path(root) / "y" / "n") << "content";
        std::ofstream(outside) << "content";
        const platform::Response response =
            post("/api/delfile", c.id.empty() ? "" : "id=" + c.id, c.signedIn ? cookie : "");
        EXPECT_EQ(response.status(), 200u) << c.name;
        EXPECT_EQ(response.body, c.body) << c.name;
        EXPECT_EQ(fs::exists(fs::path(root) / "y" / "n"), c.name != std::string("stored file"))
            << c.name;
        EXPECT_TRUE(fs::exists(outside)) << c.name;
    }
    fs::current_path(previous);
    fs::remove_all(dir);
}

}  // namespace
