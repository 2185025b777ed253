// Downloads through the real binary: the checks in their order, the plain
// text answers, and conditional and range requests on a stored file.
#include "platform/codec/crypto.h"
#include "platform/codec/http_date.h"
#include "support/api.h"
#include "support/database.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// Joins the two segments exactly as given, with no escaping, so a caller can pass "%2e%2e" or
// "..%2F.." and keep that spelling in the target. An empty `fpath` leaves two slashes in a row,
// which is how the empty first segment is asked for.
std::string prefixed(const std::string& fpath, const std::string& fname) {
    return std::string("/") + kDownloadPrefix + "/" + fpath + "/" + fname;
}

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// a plain char above 0x7F can be.
std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The temporary stream is closed at the end of the statement, so the content is on disk before the
// next request goes out. The parent directory must exist already, since ofstream creates none.
void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

std::string httpDate(std::time_t t) { return platform::formatHttpDate(t); }

// Gives each test its own user and one uploaded file of 1000 known bytes. `link` and `stored` are
// built from the same pair, the hash of the year and the MD5 of the name, so a test can ask for
// the file over HTTP and look at or change it on disk.
class DownloadTest : public ApiTest {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        // A skip or a fatal failure in the base SetUp only returns from that function, so it has
        // to be checked here before the service is used.
        if (IsSkipped() || HasFatalFailure()) return;
        cookie = newUser("dl");
        // The non-ASCII letters, the space and the semicolon are deliberate parts of the name: the
        // Content-Disposition checks expect them back unchanged.
        name = uniqueName("下载 file;") + ".bin";
        // 31 is odd, so the values run through all 256 bytes before repeating: 7, 38, 69 and so
        // on, NUL and line breaks included. Neighbouring bytes always differ, so a range that is
        // off by one shows up in the body. The range tests have the length 1000 written into their
        // expected headers.
        for (int i = 0; i < 1000; ++i) content.push_back(static_cast<char>((i * 31 + 7) & 0xFF));
        ASSERT_EQ(upload(cookie, name, content).at("message"), "上传成功");
        link = prefixed(currentYearHash(), platform::md5Hex(name));
        stored = service().storageRoot() / currentYearHash() / platform::md5Hex(name);
    }

    // Adds the good session cookie to whatever the test passes, so a signed-out request must call
    // get() directly.
    HttpResponse fetch(const std::string& target,
                       std::vector<std::pair<std::string, std::string>> headers = {}) {
        headers.emplace_back("Cookie", cookie);
        return get(port(), target, std::move(headers));
    }

    // Checks a refusal from the download route itself: plain text, and no attachment header, so
    // the message is not saved under the file's name.
    void expectText(const HttpResponse& answer, unsigned status, const std::string& body) {
        EXPECT_EQ(answer.status, status);
        EXPECT_EQ(answer.body, body);
        EXPECT_EQ(answer.header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(answer.header("Content-Disposition"), "");
    }

    std::string cookie;
    std::string name;
    std::string content;
    std::string link;
    fs::path stored;
};

TEST_F(DownloadTest, WholeFileAsAttachment) {
    const auto answer = fetch(link);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, content);
    EXPECT_EQ(answer.header("Content-Type"), "application/octet-stream");
    // The name is expected raw, without quotes or percent encoding, despite its space and
    // semicolon.
    EXPECT_EQ(answer.header("Content-Disposition"), "attachment;filename=" + name);
    EXPECT_EQ(answer.header("Content-Length"), "1000");
    EXPECT_EQ(answer.header("Accept-Ranges"), "bytes");
    struct stat st {};
    // The expected date is read from the stored file, not from the clock, so a slow upload cannot
    // make the comparison fail.
    ASSERT_EQ(::stat(stored.c_str(), &st), 0);
    EXPECT_EQ(answer.header("Last-Modified"), httpDate(st.st_mtime));
    EXPECT_EQ(answer.header("X-Content-Type-Options"), "");
}

// The cases pin which check wins when several would fail. Bad segments without a session still
// give 403, so the session comes before the segments. A name that is neither on disk nor
// catalogued gives 404, while a file on disk without an entry gives 500, so a missing file decides
// before a missing entry does. Uppercase hashes give 404 because the lookup is case-sensitive.
TEST_F(DownloadTest, ChecksAnswerInTheirOrder) {
    // A file on disk that the catalogue does not know.
    const std::string stray = platform::md5Hex(uniqueName("stray"));
    writeFile(service().storageRoot() / currentYearHash() / stray, "stray");
    // A catalogue entry whose file is gone from disk.
    const std::string goneName = uniqueName("gone") + ".txt";
    ASSERT_EQ(upload(cookie, goneName, "soon gone").at("message"), "上传成功");
    // fs::remove returns false instead of throwing when the path does not exist, so this path must
    // match the storage layout; otherwise the file stays and the case below would see 200.
    fs::remove(service().storageRoot() / currentYearHash() / platform::md5Hex(goneName));

    const struct {
        const char* label;
        std::string target;
        bool signedIn;
        unsigned status;
        const char* body;
    } cases[] = {
        {"not signed in, valid link", link, false, 403, "权限不足!"},
        {"not signed in, bad segments", prefixed("", "%2e%2e"), false, 403, "权限不足!"},
        {"empty first segment", prefixed("", platform::md5Hex(name)), true, 400, "非法请求"},
        {"dot-dot first segment", prefixed("%2e%2e", platform::md5Hex(name)), true, 400,
         "非法请求"},
        {"dot-dot last segment", prefixed(currentYearHash(), "%2e%2e"), true, 400, "非法请求"},
        {"dot-dot both", prefixed("%2E%2E", "%2e%2e"), true, 400, "非法请求"},
        {"uppercase hashes", prefixed(upper(currentYearHash()), upper(platform::md5Hex(name))),
         true, 404, "文件不存在"},
        {"unknown name", prefixed(currentYearHash(), platform::md5Hex(uniqueName("none"))), true,
         404, "文件不存在"},
        {"catalogue entry without its file",
         prefixed(currentYearHash(), platform::md5Hex(goneName)), true, 404, "文件不存在"},
        {"file without catalogue entry", prefixed(currentYearHash(), stray), true, 500, "内部错误"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Signed out here means a session cookie with an invalid value, not a request without a
        // cookie.
        const auto answer =
            c.signedIn ? fetch(c.target) : get(port(), c.target, {{"Cookie", "mysession=bad"}});
        expectText(answer, c.status, c.body);
    }
}

// For example, "%2e%2e%2f%2e%2e%2f%2e%2e" becomes three segments and "etc%2Fpasswd" two, so five
// follow the prefix where the route takes two.
TEST_F(DownloadTest, EncodedSlashesNeverReachTheHandler) {
    // Decoded before routing: the path has more segments than the route.
    for (const std::string& target :
         {prefixed("%2e%2e%2f%2e%2e%2f%2e%2e", "etc%2Fpasswd"), prefixed("..%2F..", "hosts"),
          prefixed(currentYearHash() + "%2F..", platform::md5Hex(name))}) {
        SCOPED_TRACE(target);
        const auto answer = fetch(target);
        EXPECT_EQ(answer.status, 404u);
        // The body tells the router's 404 from the download handler's own, which says "文件不存在".
        EXPECT_EQ(answer.body.rfind("404 page not found", 0), 0u) << answer.body;
    }
    // HEAD is not routed to downloads.
    HttpRequest head;
    head.method = "HEAD";
    head.target = link;
    head.headers = {{"Cookie", cookie}};
    // The same link and cookie serve a GET, so the method alone causes this 404.
    EXPECT_EQ(send(port(), head).status, 404u);
}

TEST_F(DownloadTest, RangesGiveTheSpecifiedAnswers) {
    const struct {
        const char* range;
        unsigned status;
        std::string contentRange;
        std::string body;
    } cases[] = {
        {"bytes=0-0", 206, "bytes 0-0/1000", content.substr(0, 1)},
        {"bytes=10-19", 206, "bytes 10-19/1000", content.substr(10, 10)},
        {"bytes=-10", 206, "bytes 990-999/1000", content.substr(990)},
        {"bytes=995-", 206, "bytes 995-999/1000", content.substr(995)},
        {"bytes=998-5000", 206, "bytes 998-999/1000", content.substr(998)},
        {"bytes=-5000", 206, "bytes 0-999/1000", content},
        {"bytes=0-999,0-999", 200, "", content},
        {"bytes=1000-", 416, "bytes */1000", "invalid range: failed to overlap\n"},
        {"bytes=5000-6000,2000-", 416, "bytes */1000", "invalid range: failed to overlap\n"},
        {"bytes=abc", 416, "", "invalid range\n"},
        {"bytes=5-1", 416, "", "invalid range\n"},
        {"items=0-1", 416, "", "invalid range\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        const auto answer = fetch(link, {{"Range", c.range}});
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, c.body);
        EXPECT_EQ(answer.header("Content-Range"), c.contentRange);
        // The length is that of the body sent, not of the file: 1 for "bytes=0-0", 33 for the
        // overlap message.
        EXPECT_EQ(answer.header("Content-Length"), std::to_string(c.body.size()));
        // The attachment header stays on every answer of the file server.
        EXPECT_EQ(answer.header("Content-Disposition"), "attachment;filename=" + name);
        if (c.status == 416) {
            EXPECT_EQ(answer.header("Content-Type"), "text/plain; charset=utf-8");
            EXPECT_EQ(answer.header("X-Content-Type-Options"), "nosniff");
        } else {
            EXPECT_EQ(answer.header("Content-Type"), "application/octet-stream");
        }
    }
}

TEST_F(DownloadTest, SeveralRangesComeAsByteranges) {
    const auto answer = fetch(link, {{"Range", "bytes=0-1,500-503,-2"}});
    EXPECT_EQ(answer.status, 206u);
    const std::string type = answer.header("Content-Type");
    const std::string prefix = "multipart/byteranges; boundary=";
    // Must be fatal: on a shorter header value the substr below would throw.
    ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
    const std::string boundary = type.substr(prefix.size());
    ASSERT_FALSE(boundary.empty());
    // This length also covers the delimiters and part headers, not just the 8 bytes of content.
    EXPECT_EQ(answer.header("Content-Length"), std::to_string(answer.body.size()));

    // Walk the parts: headers, then exactly the bytes of each range.
    const struct {
        std::string range;
        std::string bytes;
    } parts[] = {{"bytes 0-1/1000", content.substr(0, 2)},
                 {"bytes 500-503/1000", content.substr(500, 4)},
                 {"bytes 998-999/1000", content.substr(998)}};
    std::size_t pos = 0;
    for (const auto& part : parts) {
        SCOPED_TRACE(part.range);
        // Searching onward from the end of the previous part also proves that the parts come in
        // the order requested.
        pos = answer.body.find("--" + boundary + "\r\n", pos);
        ASSERT_NE(pos, std::string::npos);
        const auto headersEnd = answer.body.find("\r\n\r\n", pos);
        ASSERT_NE(headersEnd, std::string::npos);
        const std::string headers = answer.body.substr(pos, headersEnd - pos);
        EXPECT_NE(headers.find("Content-Type: application/octet-stream"), std::string::npos)
            << headers;
        EXPECT_NE(headers.find("Content-Range: " + part.range), std::string::npos) << headers;
        // The 4 skips the blank line that ends the part's headers.
        EXPECT_EQ(answer.body.substr(headersEnd + 4, part.bytes.size()), part.bytes);
        pos = headersEnd + 4 + part.bytes.size();
        // A line break right after the expected bytes shows that the part holds nothing more.
        EXPECT_EQ(answer.body.substr(pos, 2), "\r\n");
    }
    EXPECT_NE(answer.body.find("--" + boundary + "--", pos), std::string::npos);
}

// "*" matches the existing file and the tag "abc" does not, which decides the If-Match and
// If-None-Match cases. A failed If-Range is no error: the Range is dropped and the whole file
// comes with 200.
TEST_F(DownloadTest, ConditionalRequests) {
    const auto first = fetch(link);
    const std::string lastModified = first.header("Last-Modified");
    ASSERT_FALSE(lastModified.empty());
    struct stat st {};
    ASSERT_EQ(::stat(stored.c_str(), &st), 0);
    // An hour either way stays well clear of the one-second resolution of HTTP dates.
    const std::string earlier = httpDate(st.st_mtime - 3600);
    const std::string later = httpDate(st.st_mtime + 3600);

    const struct {
        const char* label;
        std::vector<std::pair<std::string, std::string>> headers;
        unsigned status;
        std::string body;
    } cases[] = {
        {"If-Modified-Since equal", {{"If-Modified-Since", lastModified}}, 304, ""},
        {"If-Modified-Since later", {{"If-Modified-Since", later}}, 304, ""},
        {"If-Modified-Since earlier", {{"If-Modified-Since", earlier}}, 200, content},
        {"If-None-Match star", {{"If-None-Match", "*"}}, 304, ""},
        {"If-None-Match a tag: If-Modified-Since ignored",
         {{"If-None-Match", "\"abc\""}, {"If-Modified-Since", lastModified}},
         200,
         content},
        {"If-Match a tag", {{"If-Match", "\"abc\""}}, 412, ""},
        {"If-Match star", {{"If-Match", "*"}}, 200, content},
        {"If-Unmodified-Since earlier", {{"If-Unmodified-Since", earlier}}, 412, ""},
        {"If-Unmodified-Since equal", {{"If-Unmodified-Since", lastModified}}, 200, content},
        {"If-Range with the date",
         {{"If-Range", lastModified}, {"Range", "bytes=0-0"}},
         206,
         content.substr(0, 1)},
        {"If-Range with another date",
         {{"If-Range", earlier}, {"Range", "bytes=0-0"}},
         200,
         content},
        {"If-Range with a tag", {{"If-Range", "\"abc\""}, {"Range", "bytes=0-0"}}, 200, content},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto answer = fetch(link, c.headers);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, c.body);
        if (c.status == 304) {
            EXPECT_EQ(answer.header("Content-Type"), "");
            EXPECT_EQ(answer.header("Content-Length"), "");
        }
    }
}

// Odd answers of the catalogue, from the fixture procedures.
TEST_F(DownloadTest, CatalogueAnswersFromFixtures) {
    const ServiceProcess::Options options = fixtureServiceOptions();
    // A second service with its own port and storage root; the requests below rely on it accepting
    // the cookie issued through the first.
    ServiceProcess fixture(options);
    ASSERT_TRUE(fixture.start()) << fixture.readStderr();
    fs::create_directories(fixture.storageRoot() / "fx");
    // Every case has its file on disk, so the 500 answers come from the catalogue's reply and not
    // from a missing file.
    for (const char* file : {"null-name", "crlf-name", "no-row", "signal", "plain"}) {
        writeFile(fixture.storageRoot() / "fx" / file, "fixture content");
    }
    const struct {
        const char* file;
        unsigned status;
        const char* disposition;
        const char* body;
    } cases[] = {
        {"null-name", 200, "attachment;filename=", "fixture content"},
        // Line breaks in a header value go out as spaces; white space at the ends is dropped.
        {"crlf-name", 200, "attachment;filename=  a  b; 名.txt", "fixture content"},
        {"plain", 200, "attachment;filename=fixture.bin", "fixture content"},
        {"no-row", 500, "", "内部错误"},
        {"signal", 500, "", "内部错误"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // fetch() would go to the main service's port, so the request is built here.
        const auto answer = get(fixture.port(), prefixed("fx", c.file), {{"Cookie", cookie}});
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.header("Content-Disposition"), c.disposition);
        EXPECT_EQ(answer.body, c.body);
    }
}

}  // namespace
