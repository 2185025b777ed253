// Edits of an entry's details through the real binary: by its uploader,
// others and the administrator, the failures and odd answers.
#include "platform/codec/crypto.h"
#include "support/api.h"
#include "support/catalogue_routes.h"
#include "support/database.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace catalogue_routes;
namespace fs = std::filesystem;

// Drives /api/mod-file-info and checks what an edit leaves behind by reading the entry back
// through /api/get-file-info. The first test takes one uploaded entry through a stranger's, the
// uploader's and the administrator's edits in turn, so each step starts from the state the last
// one left. The second needs no upload: it sends requests without a usable id, then sends ids that
// make a fixture service give unusual procedure results, and checks the message and state made of
// each.
TEST_F(CatalogueTest, EditsByUploaderOthersAndAdministrator) {
    const std::string cookie = newUser("editor");
    const std::string otherCookie = newUser("stranger");
    const std::string product = uniqueName("prod");
    const std::string name = uniqueName("edit") + ".txt";
    ASSERT_EQ(
        upload(cookie, name, "x", {{"title", "Old title"}, {"product", product}, {"version", "1"}})
            .at("message"),
        "上传成功");
    const std::string id = idOf(product, cookie);
    // Asks the service anew at each call, so a check after an edit sees the stored state and not
    // an earlier answer.
    const auto details = [&] { return post("/api/get-file-info", {{"id", id}}, cookie); };

    auto answer =
        post("/api/mod-file-info", {{"id", id}, {"title", "Changed by stranger"}, {"version", "9"}},
             otherCookie);
    // The refusal reads the same as the one for an unknown id at the end of the test, so the title
    // is read back to show that nothing was written.
    EXPECT_EQ(serialize(answer), R"({"state":"失败","code":"失败","message":"操作失败"})");
    EXPECT_EQ(details().at("title"), "Old title");

    answer = post("/api/mod-file-info",
                  {{"id", id},
                   {"name", "renamed.txt"},
                   {"title", "New <title>"},
                   {"type", "t2"},
                   {"product", product},
                   {"ptype", "pt2"},
                   {"version", "2"},
                   {"svnpath", "svn://new"},
                   {"text", "new text"}},
                  cookie);
    EXPECT_EQ(serialize(answer), R"({"state":"成功","code":"成功","message":"修改文件信息成功"})");
    // One read serves all the checks below. The path among them is still built from the name used
    // at upload, although the entry is now called renamed.txt.
    auto now = details();
    EXPECT_EQ(now.at("name"), "renamed.txt");
    EXPECT_EQ(now.at("title"), "New <title>");
    EXPECT_EQ(now.at("type"), "t2");
    EXPECT_EQ(now.at("ptype"), "pt2");
    EXPECT_EQ(now.at("version"), "2");
    EXPECT_EQ(now.at("svnpath"), "svn://new");
    EXPECT_EQ(now.at("text"), "new text");
    // The stored file and its link do not move with a new name.
    EXPECT_EQ(text(now.at("path")), std::string("./") + kStorageDir + "/" + currentYearHash() +
                                        "/" + platform::md5Hex(name));

    answer = post("/api/mod-file-info", {{"id", id}, {"title", "By the admin"}}, adminCookie());
    EXPECT_EQ(answer.at("message"), "修改文件信息成功");
    EXPECT_EQ(details().at("title"), "By the admin");

    EXPECT_EQ(post("/api/mod-file-info", {{"id", "999999999999999"}, {"title", "x"}}, cookie)
                  .at("message"),
              "操作失败");
}

TEST_F(CatalogueTest, EditFailuresAndOddAnswers) {
    const std::string cookie = newUser("efail");
    for (const auto& fields : {Fields{}, Fields{{"id", ""}, {"title", "x"}}}) {
        EXPECT_EQ(serialize(post("/api/mod-file-info", fields, cookie)),
                  R"({"state":"失败","code":"失败","message":"文件id不能为空"})");
    }
    // The id stands both in the URL and in a JSON body and is still reported as missing: it has to
    // come as a form field.
    HttpRequest request;
    request.method = "POST";
    request.target = "/api/mod-file-info?id=7";
    request.headers = {{"Content-Type", "application/json"}, {"Cookie", cookie}};
    request.body = R"({"id":"7"})";
    EXPECT_EQ(json(send(port(), request)).at("message"), "文件id不能为空");

    // The fixture service picks its answer by the id sent and accepts the same session cookie. The
    // pointer must live through the loop, which asks it for the port in each round.
    const auto fixture = startFixtureService();
    const struct {
        const char* id;
        const char* message;
    } cases[] = {
        {"two", "操作失败"},
        {"null-code", "操作失败"},
        {"text-code", "操作失败"},
        {"no-row", "获取操作结果失败"},
        {"signal", "数据库操作失败"},
        // Only the id sent: the procedure gets eight empty texts.
        {"expect-empty", "修改文件信息成功"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const auto answer = postTo(fixture->port(), "/api/mod-file-info", {{"id", c.id}}, cookie);
        EXPECT_EQ(keysOf(answer), kEnvelopeKeys);
        EXPECT_EQ(answer.at("message"), c.message);
        // The expected state is derived from the message: only the success text gives "成功", so
        // "no-row" must come with "失败".
        EXPECT_EQ(text(answer.at("state")),
                  std::string(c.message) == "修改文件信息成功" ? "成功" : "失败");
    }
}

}  // namespace
