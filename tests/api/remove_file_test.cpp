// Removal of an entry through the real binary: by its uploader, others and
// the administrator, of files already gone, the request failures, and
// nothing touched outside the storage root.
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

// Checks that /api/delfile keeps the catalogue and the disk in step, and that it deletes only
// below the storage root. The first test compares the stored file, the search and the download
// link before and after removals by different accounts. The second covers ids that never lead to
// an entry. The last uses a fixture service whose ids carry a result and a path of the test's
// choosing, so paths that an upload would not produce can be tried against real files.
TEST_F(CatalogueTest, RemovalByUploaderOthersAndOfFilesAlreadyGone) {
    const std::string cookie = newUser("remover");
    const std::string otherCookie = newUser("intruder");
    const std::string product = uniqueName("prod");
    const std::string name = uniqueName("del") + ".txt";
    const std::string goneName = uniqueName("gone") + ".txt";
    const std::string goneProduct = uniqueName("prod");
    ASSERT_EQ(upload(cookie, name, "keep me", {{"product", product}}).at("message"), "上传成功");
    ASSERT_EQ(upload(cookie, goneName, "x", {{"product", goneProduct}}).at("message"), "上传成功");
    // Where the upload is stored: a directory per year, and in it the MD5 of the uploaded name.
    // Looking there directly shows the effect on disk without relying on the service's answers.
    const fs::path stored = service().storageRoot() / currentYearHash() / platform::md5Hex(name);
    const std::string id = idOf(product, cookie);

    auto answer = post("/api/delfile", {{"id", id}}, otherCookie);
    EXPECT_EQ(serialize(answer), R"({"state":"失败","code":"失败","message":"权限不足"})");
    // After the refusal both sides must be intact: the bytes on disk and the entry in the
    // catalogue.
    EXPECT_EQ(readFile(stored), "keep me");
    EXPECT_EQ(idOf(product, cookie), id);

    answer = post("/api/delfile", {{"id", id}}, cookie);
    EXPECT_EQ(serialize(answer), R"({"state":"成功","code":"成功","message":"删除文件成功"})");
    EXPECT_FALSE(fs::exists(stored));
    // Only the file goes; the year's directory is shared with other uploads, goneName among them.
    EXPECT_TRUE(fs::is_directory(stored.parent_path()));
    EXPECT_EQ(search(cookie, R"({"query":")" + product + R"("})").at("totalRows"), 0);
    EXPECT_EQ(get(port(),
                  std::string("/") + kDownloadPrefix + "/" + currentYearHash() + "/" +
                      platform::md5Hex(name),
                  {{"Cookie", cookie}})
                  .status,
              404u);
    // Removed already: the catalogue no longer knows the id.
    EXPECT_EQ(post("/api/delfile", {{"id", id}}, cookie).at("message"), "文件可能不存在");

    // The file went missing on disk: the entry goes, the deletion is reported as failed.
    const std::string goneRelative = std::string("./") + kStorageDir + "/" + currentYearHash() +
                                     "/" + platform::md5Hex(goneName);
    // The path is relative to the service's directory, so it is joined to dir() here, while the
    // message below quotes it in its relative form.
    fs::remove(service().dir() / goneRelative);
    answer = post("/api/delfile", {{"id", idOf(goneProduct, cookie)}}, cookie);
    EXPECT_EQ(
        serialize(answer),
        serialize(boost::json::object{
            {"state", "失败"}, {"code", "失败"}, {"message", "删除文件失败：" + goneRelative}}));
    EXPECT_EQ(search(cookie, R"({"query":")" + goneProduct + R"("})").at("totalRows"), 0);

    // An administrator may remove anyone's file.
    const std::string adminVictim = uniqueName("victim") + ".txt";
    const std::string victimProduct = uniqueName("prod");
    ASSERT_EQ(upload(otherCookie, adminVictim, "v", {{"product", victimProduct}}).at("message"),
              "上传成功");
    // The id is looked up with the first user's cookie though the file belongs to the second:
    // searching is open to both, removing is not.
    EXPECT_EQ(
        post("/api/delfile", {{"id", idOf(victimProduct, cookie)}}, adminCookie()).at("message"),
        "删除文件成功");
}

TEST_F(CatalogueTest, RemovalRequestFailures) {
    const std::string cookie = newUser("rfail");
    // An id given only in the URL counts as none. The last body decodes to "7 or 1", which must be
    // treated as unknown and not be cut down to 7.
    const struct {
        const char* label;
        std::string target;
        std::string body;
        const char* message;
    } cases[] = {
        {"no id", "/api/delfile", "", "请选择文件"},
        {"empty id", "/api/delfile", "id=", "请选择文件"},
        {"id only in the URL", "/api/delfile?id=7", "", "请选择文件"},
        {"unknown id", "/api/delfile", "id=999999999999999", "文件可能不存在"},
        {"id that is no number", "/api/delfile", "id=7%20or%201", "文件可能不存在"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        HttpRequest request;
        request.method = "POST";
        request.target = c.target;
        request.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                           {"Cookie", cookie}};
        request.body = c.body;
        const auto answer = json(send(port(), request));
        EXPECT_EQ(keysOf(answer), kEnvelopeKeys);
        EXPECT_EQ(answer.at("state"), "失败");
        EXPECT_EQ(answer.at("message"), c.message);
    }
}

TEST_F(CatalogueTest, RemovalTouchesNothingOutsideTheStorageRoot) {
    const std::string cookie = newUser("fxdel");
    const auto fixture = startFixtureService();
    const fs::path root = fixture->storageRoot();
    const std::string rootText = std::string("./") + kStorageDir;
    // The id has the form result:path. Result 0 lets the service go on to delete the path; the
    // others are answered without touching it.
    const auto remove = [&](const std::string& id) {
        return text(postTo(fixture->port(), "/api/delfile", {{"id", id}}, cookie).at("message"));
    };

    // The root itself, while it is empty and a plain remove would take it away.
    for (const std::string& path : {rootText, rootText + "/", rootText + "/.", rootText + "/./"}) {
        SCOPED_TRACE(path);
        // The message repeats the path as it was given, "/./" included, not a normalised form.
        EXPECT_EQ(remove("0:" + path), "删除文件失败：" + path);
        EXPECT_TRUE(fs::is_directory(root));
    }

    const fs::path canary = fixture->dir() / "canary.txt";
    writeFile(canary, "canary");
    // Created only now, since the loop above needs the root to be empty.
    fs::create_directories(root / "fx");
    writeFile(root / "fx" / "keep", "keep");
    writeFile(root / "fx" / "victim", "victim");
    const std::string keep = rootText + "/fx/keep";
    // The refused paths reach the canary directly, by an absolute path, or by climbing out of the
    // root with "..". The one with "x" after the root's name only shares its leading characters,
    // so comparing plain text prefixes would let it through. The results other than 0 come with a
    // deletable path, so keep survives only if the result is heeded. The victim comes last and
    // shows that a proper path below the root is still deleted.
    const struct {
        std::string id;
        std::string message;
    } cases[] = {
        {"0:./canary.txt", "删除文件失败：./canary.txt"},
        {"0:canary.txt", "删除文件失败：canary.txt"},
        {"0:" + canary.string(), "删除文件失败：" + canary.string()},
        {"0:" + rootText + "/../canary.txt", "删除文件失败：" + rootText + "/../canary.txt"},
        {"0:" + rootText + "/fx/../../canary.txt",
         "删除文件失败：" + rootText + "/fx/../../canary.txt"},
        {"0:" + rootText + "x/../canary.txt", "删除文件失败：" + rootText + "x/../canary.txt"},
        {"1:" + keep, "权限不足"},
        {"5:" + keep, "数据库操作异常，事物回滚"},
        {"7:" + keep, "文件可能不存在"},
        {"-1:" + keep, "文件可能不存在"},
        {"null:" + keep, "文件可能不存在"},
        {"0:", "文件id非法"},
        {"0:null", "文件id非法"},
        {"no-row", "获取数据库操作结果失败"},
        {"signal", "数据库失败: Error 1644: fixture failure"},
        {"0:" + rootText + "/fx/victim", "删除文件成功"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(remove(c.id), c.message);
        // Read again after each case, so that the trace names the id that did the damage.
        EXPECT_EQ(readFile(canary), "canary");
        EXPECT_EQ(readFile(root / "fx" / "keep"), "keep");
    }
    EXPECT_FALSE(fs::exists(root / "fx" / "victim"));
}

}  // namespace
