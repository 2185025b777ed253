// What the front end asks beside a download, through the real binary: the
// recorded SHA-256 of an entry (never hashed again to answer, also when the
// stored file changed since) and whether a
// download link would serve, neither of which fetches the file or counts as
// a download; and both against a catalogue with only the contract's
// procedures.
#include "platform/codec/crypto.h"
#include "platform/codec/sha256.h"
#include "support/api.h"
#include "support/database.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

std::string sha256Hex(const std::string& text) {
    platform::Sha256 sha;
    sha.update(text);
    return platform::digestHex(sha.digest());
}

class DownloadApiTest : public ApiTest {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        cookie = newUser("dla", "user", &account);
    }

    // Uploads `content` under a fresh name; its id, and its stored file.
    std::string newFile(const std::string& content, fs::path* storedOut = nullptr,
                        std::string* linkOut = nullptr) {
        const std::string name = uniqueName("dla-") + ".bin";
        EXPECT_EQ(upload(cookie, name, content).at("message"), "上传成功");
        if (storedOut != nullptr) {
            *storedOut = service().storageRoot() / currentYearHash() / platform::md5Hex(name);
        }
        if (linkOut != nullptr) {
            *linkOut = std::string("/") + kDownloadPrefix + "/" + currentYearHash() + "/" +
                       platform::md5Hex(name);
        }
        return sqlValue("SELECT id FROM files WHERE name = '" + name + "'");
    }

    std::string cookie;
    std::string account;
};

TEST_F(DownloadApiTest, FileDigestIsTheRecordedOne) {
    const std::string content = "the bytes whose digest was taken as they arrived\n";
    fs::path stored;
    const std::string withDigest = newFile(content, &stored);
    const std::string withoutDigest = newFile("stored before digests were kept");
    sqlValue("DELETE FROM file_digests WHERE file_id = " + withoutDigest);
    fs::path replacedPath;
    const std::string replaced = newFile("recorded content", &replacedPath);
    // Changed behind the catalogue's back: the recorded digest still stands,
    // it is what arrived (the scrub, not this answer, judges the file).
    std::ofstream(replacedPath, std::ios::binary | std::ios::trunc) << "other content, longer";

    const struct {
        const char* what;
        std::string id;
        bool signedIn;
        const char* message;
        std::string sha256;  // empty: none in the answer
    } cases[] = {
        {"signed out", withDigest, false, "请重新登录", ""},
        {"no id", "", true, "请选择文件", ""},
        {"unknown id", "999999999999", true, "文件不存在", ""},
        {"not a number", "1 OR 1=1", true, "文件不存在", ""},
        {"file without a digest", withoutDigest, true, "没有记录该文件的 SHA-256", ""},
        {"file replaced since", replaced, true, "查询成功", sha256Hex("recorded content")},
        {"file with a digest", withDigest, true, "查询成功", sha256Hex(content)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto answer = post("/api/file-digest", {{"id", c.id}}, c.signedIn ? cookie : "");
        EXPECT_EQ(jsonText(answer.at("message")), c.message) << boost::json::serialize(answer);
        EXPECT_EQ(answer.at("state"), c.sha256.empty() ? "失败" : "成功");
        EXPECT_EQ(jsonText(answer.at("sha256")), c.sha256);
        // The envelope first, then the digest and what is known of the file.
        std::vector<std::string> keys;
        for (const auto& member : answer) keys.emplace_back(member.key());
        EXPECT_EQ(keys,
                  (std::vector<std::string>{"state", "code", "message", "sha256", "source",
                                            "damaged", "damagedAt", "foundSha256", "foundSize"}));
        EXPECT_EQ(answer.at("damaged"), false);
        EXPECT_EQ(jsonText(answer.at("source")), c.sha256.empty() ? "" : "upload");
    }
    // Asking recorded nothing: the file without a digest was not hashed for it.
    EXPECT_EQ(sqlValue("SELECT COUNT(*) FROM file_digests WHERE file_id = " + withoutDigest), "0");
}

// The check answers what the download would, without sending the file and
// without a record in the activity log.
TEST_F(DownloadApiTest, DownloadCheckTellsWhatTheDownloadWouldAnswer) {
    fs::path stored;
    std::string link;
    const std::string id = newFile("checked, not fetched", &stored, &link);
    fs::path gonePath;
    std::string goneLink;
    newFile("soon gone", &gonePath, &goneLink);
    fs::remove(gonePath);
    const std::string stray = platform::md5Hex(uniqueName("stray"));
    std::ofstream(service().storageRoot() / currentYearHash() / stray, std::ios::binary) << "x";
    const std::string prefix = std::string("/") + kDownloadPrefix + "/";
    const std::string since = sqlValue("SELECT COALESCE(MAX(id), 0) FROM activity");

    const struct {
        const char* what;
        std::string link;
        bool signedIn;
        const char* message;
        unsigned download;  // the download route's status for the same link
    } cases[] = {
        {"signed out", link, false, "请重新登录", 403},
        {"a stored, catalogued file", link, true, "可以下载", 200},
        {"catalogued, gone from disk", goneLink, true, "文件不存在", 404},
        {"on disk, not catalogued", prefix + currentYearHash() + "/" + stray, true, "内部错误",
         500},
        {"empty first segment", prefix + "/" + platform::md5Hex("x"), true, "非法请求", 400},
        {"dot-dot", prefix + currentYearHash() + "/..", true, "非法请求", 0},
        {"three segments", link + "/more", true, "非法请求", 0},
        {"another prefix", "/api/shared/" + currentYearHash() + "/x", true, "非法请求", 0},
        {"nothing", "", true, "非法请求", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto answer =
            post("/api/download-check", {{"link", c.link}}, c.signedIn ? cookie : "");
        EXPECT_EQ(jsonText(answer.at("message")), c.message) << boost::json::serialize(answer);
        EXPECT_EQ(answer.at("state"), c.download == 200 ? "成功" : "失败");
        if (c.download != 0) {
            const auto download =
                get(port(), c.link, {{"Cookie", c.signedIn ? cookie : "mysession=bad"}});
            EXPECT_EQ(download.status, c.download);
        }
    }
    // Only the one real download above left a record.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(sqlValue("SELECT COUNT(*) FROM activity WHERE id > " + since + " AND account = '" +
                       account + "' AND action = 'download'"),
              "1");
}

// A catalogue with only the contract's procedures: the digest route says it
// is not available (once on standard error), the check works as the
// download does.
TEST_F(DownloadApiTest, ContractOnlyDatabase) {
    ServiceProcess fixtures(fixtureServiceOptions());
    ASSERT_TRUE(fixtures.start()) << fixtures.readStderr();
    for (int i = 0; i < 2; ++i) {
        const auto answer = postForm(fixtures.port(), "/api/file-digest", {{"id", "1"}}, cookie);
        EXPECT_EQ(answer.status, 501u);
        const auto body = parseJson(answer.body);
        EXPECT_EQ(body.at("state"), "失败");
        EXPECT_NE(jsonText(body.at("message")).find("文件摘要不可用"), std::string::npos);
    }
    const auto check =
        postForm(fixtures.port(), "/api/download-check",
                 {{"link", std::string("/") + kDownloadPrefix + "/fx/none"}}, cookie);
    EXPECT_EQ(check.status, 200u);
    EXPECT_EQ(parseJson(check.body).at("message"), "文件不存在");
    const std::string err = fixtures.readStderr();
    const auto first = err.find("file digest route off");
    EXPECT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find("file digest route off", first + 1), std::string::npos) << err;
}

}  // namespace
