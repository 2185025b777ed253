// File details through the real binary: with and without associated entries,
// the failures, and the odd answers of fixture procedures.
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

// Checks what /api/get-file-info returns, from a full entry down to rows with missing columns. The
// first test uploads three entries under one product and one under another, finds them by
// searching for the product, and compares the details and the list of associated entries. The
// second sends hand-built requests whose id is missing, misplaced or unknown. The third asks a
// fixture service, where the id sent selects the shape of the rows. Throughout, a value that
// cannot be had is expected as an empty text or empty array, not as a missing member.
TEST_F(CatalogueTest, DetailsWithAndWithoutAssociatedEntries) {
    // Filled by newUser through the pointer and compared with the uploader in the details further
    // down.
    std::string account;
    const std::string cookie = newUser("details", "user", &account);
    // Unique products keep entries of other tests out of the search hits and of the associated
    // list, so exact counts can be expected.
    const std::string product = uniqueName("prod");
    const std::string lone = uniqueName("lone");
    const std::string first = uniqueName("first") + ".txt";
    const std::string second = uniqueName("second") + ".txt";
    const std::string third = uniqueName("third") + ".txt";
    ASSERT_EQ(upload(cookie, first, "1",
                     {{"title", "First <b>"},
                      {"type", "doc"},
                      {"product", product},
                      {"product-type", "pt"},
                      {"version", "1.0"},
                      {"svnpath", "svn://r"},
                      {"tester", "测试"},
                      {"text", "line1\nline2"}})
                  .at("message"),
              "上传成功");
    ASSERT_EQ(
        upload(cookie, second, "2", {{"product", product}, {"title", "Second"}}).at("message"),
        "上传成功");
    // Uploaded without a title on purpose: the associated list must then show the file name in its
    // place.
    ASSERT_EQ(upload(cookie, third, "3", {{"product", product}}).at("message"), "上传成功");
    ASSERT_EQ(upload(cookie, uniqueName("alone") + ".txt", "4", {{"product", lone}}).at("message"),
              "上传成功");

    const auto hits = search(cookie, R"({"query":")" + product + R"("})").at("rows").as_array();
    // The rows are indexed next, so a wrong count has to end the test here.
    ASSERT_EQ(hits.size(), 3u);
    // Hits come newest first: with uploads in the order first, second, third, index 2 is the first
    // one.
    const std::string firstId = text(hits[2].at("id"));
    // The id goes back exactly as sent, leading zeros and all.
    const auto answer = post("/api/get-file-info", {{"id", "00" + firstId}}, cookie);
    EXPECT_EQ(keysOf(answer), kDetailKeys);
    EXPECT_EQ(answer.at("state"), "成功");
    EXPECT_EQ(answer.at("code"), "成功");
    EXPECT_EQ(answer.at("message"), "获取成功");
    EXPECT_EQ(text(answer.at("id")), "00" + firstId);
    EXPECT_EQ(text(answer.at("name")), first);
    EXPECT_EQ(text(answer.at("path")), std::string("./") + kStorageDir + "/" + currentYearHash() +
                                           "/" + platform::md5Hex(first));
    EXPECT_EQ(answer.at("title"), "First <b>");
    EXPECT_EQ(answer.at("link"), "");
    EXPECT_EQ(answer.at("type"), "doc");
    EXPECT_EQ(text(answer.at("product")), product);
    EXPECT_EQ(text(answer.at("uploader")), account);
    // The upload time is not known to the test, so only its form is checked, as in "2021-03-01
    // 08:00:00".
    EXPECT_TRUE(std::regex_match(text(answer.at("mtime")),
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
    EXPECT_EQ(answer.at("ptype"), "pt");
    EXPECT_EQ(answer.at("version"), "1.0");
    EXPECT_EQ(answer.at("svnpath"), "svn://r");
    EXPECT_EQ(answer.at("tester"), "测试");
    EXPECT_EQ(answer.at("text"), "line1\nline2");
    // The other entries of the product, newest first; the name where there is no title.
    const std::string prefix = std::string("/") + kDownloadPrefix + "/" + currentYearHash() + "/";
    EXPECT_EQ(
        serialize(answer.at("asso")),
        serialize(boost::json::array{
            boost::json::object{{"text", third}, {"link", prefix + platform::md5Hex(third)}},
            boost::json::object{{"text", "Second"}, {"link", prefix + platform::md5Hex(second)}}}));

    // The only entry of its product: an entry is not listed as associated with itself, and the
    // list is an empty array, not null.
    const auto alone = post("/api/get-file-info", {{"id", idOf(lone, cookie)}}, cookie);
    EXPECT_EQ(alone.at("message"), "获取成功");
    EXPECT_EQ(alone.at("asso"), boost::json::array());
}

TEST_F(CatalogueTest, DetailsFailures) {
    const std::string cookie = newUser("nodetails");
    // Target, content type and body vary by case, which is why the requests are built by hand. In
    // "id=&id=7" the later value does not make up for the empty first one. An unknown number and a
    // text such as "abc" end in the same message.
    const struct {
        const char* label;
        std::string target;
        std::string contentType;
        std::string body;
        const char* message;
    } cases[] = {
        {"no id", "/api/get-file-info", "application/x-www-form-urlencoded", "", "文件ID不能为空"},
        {"empty id", "/api/get-file-info", "application/x-www-form-urlencoded", "id=&id=7",
         "文件ID不能为空"},
        {"id only in the URL", "/api/get-file-info?id=7", "application/x-www-form-urlencoded", "",
         "文件ID不能为空"},
        {"id in a JSON body", "/api/get-file-info", "application/json", R"({"id":"7"})",
         "文件ID不能为空"},
        {"unknown id", "/api/get-file-info", "application/x-www-form-urlencoded",
         "id=999999999999999", "获取基本文件信息失败"},
        {"id that is no number", "/api/get-file-info", "application/x-www-form-urlencoded",
         "id=abc", "获取基本文件信息失败"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        HttpRequest request;
        request.method = "POST";
        request.target = c.target;
        request.headers = {{"Content-Type", c.contentType}, {"Cookie", cookie}};
        request.body = c.body;
        const auto answer = json(send(port(), request));
        // A failure keeps the full set of members. The id is not echoed here, unlike in a
        // successful answer: "abc" comes back as an empty text.
        EXPECT_EQ(keysOf(answer), kDetailKeys);
        EXPECT_EQ(answer.at("state"), "失败");
        EXPECT_EQ(answer.at("message"), c.message);
        EXPECT_EQ(answer.at("id"), "");
        EXPECT_EQ(answer.at("name"), "");
        EXPECT_EQ(answer.at("asso"), boost::json::array());
    }
}

TEST_F(CatalogueTest, DetailsOfOddShapes) {
    const std::string cookie = newUser("dshapes");
    const auto fixture = startFixtureService();
    // Sends the id to the fixture service, whose procedures choose their rows by it; the reference
    // to fixture stays valid for the whole test.
    const auto ask = [&](const std::string& id) {
        return postTo(fixture->port(), "/api/get-file-info", {{"id", id}}, cookie);
    };

    // A row of one column fills no detail, but counts as read.
    auto answer = ask("one-column");
    EXPECT_EQ(answer.at("message"), "获取成功");
    // The id in the answer is the one sent, not a column of the row, so it is there even when the
    // row fills nothing else.
    EXPECT_EQ(answer.at("id"), "one-column");
    for (const char* key : {"name", "path", "title", "link", "type", "product", "uploader", "mtime",
                            "ptype", "version", "svnpath", "tester", "text"}) {
        EXPECT_EQ(answer.at(key), "") << key;
    }
    EXPECT_EQ(serialize(answer.at("asso")), R"([{"text":"other","link":"/l/1"}])");

    // A NULL uploader: the columns before it are filled, it and the rest stay empty.
    answer = ask("null-uploader");
    EXPECT_EQ(answer.at("message"), "获取成功");
    // Comparing the whole text also fixes the order of the members, which a lookup by key would
    // not notice.
    EXPECT_EQ(serialize(answer),
              R"({"state":"成功","code":"成功","message":"获取成功","id":"null-uploader",)"
              R"("name":"n","path":"p","title":"t","link":"","type":"ty","product":"pr",)"
              R"("uploader":"","mtime":"","ptype":"","version":"","svnpath":"","tester":"",)"
              R"("text":"","asso":[]})");

    answer = ask("many-asso");
    // Refers into answer, so it must not be used once answer is assigned again below.
    const auto& asso = answer.at("asso").as_array();
    // A long list must arrive whole and in order: index 0 is "entry 1" and index 30 is "entry 31".
    ASSERT_EQ(asso.size(), 31u);
    for (std::size_t i = 0; i < asso.size(); ++i) {
        EXPECT_EQ(text(asso[i].at("text")), "entry " + std::to_string(i + 1));
        EXPECT_EQ(text(asso[i].at("link")), "/l/" + std::to_string(i + 1));
    }

    answer = ask("asso-null");
    // Rows lacking a link or a text are kept in the list with empty texts, not dropped.
    EXPECT_EQ(serialize(answer.at("asso")),
              R"([{"text":"no link","link":""},{"text":"","link":""}])");

    // The default row echoes the arguments: the id unchanged, the signed-in account.
    answer = ask(" 007 ");
    // Neither the blanks nor the zeros are lost: the name shows what reached the procedure, the id
    // what the service gives back.
    EXPECT_EQ(answer.at("id"), " 007 ");
    EXPECT_EQ(answer.at("name"), " 007 ");

    answer = ask("no-row");
    EXPECT_EQ(answer.at("message"), "获取基本文件信息失败");
    EXPECT_EQ(answer.at("id"), "");
    answer = ask("signal");
    EXPECT_EQ(answer.at("message"), "数据库操作失败");
    EXPECT_EQ(answer.at("asso"), boost::json::array());
}

}  // namespace
