// Archive names and the streamed body: what an extractor would make of a
// name, how repeats are told apart, how a body of unknown length is framed on
// the wire and cut off when its producer fails; and the limits and selection
// of the routes for many entries.
#include "zip_stream.h"

#include "bulk_api.h"
#include "platform/http_connection.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

namespace {

TEST(ZipNames, EntryNamesStayInsideTheExtractionFolder) {
    const struct {
        const char* uploaded;
        const char* entry;
    } cases[] = {
        {"report.pdf", "report.pdf"},
        {"docs/手册/安装 说明.txt", "docs/手册/安装 说明.txt"},
        {"D:\\Users\\x\\report.doc", "Users/x/report.doc"},
        {"/etc/passwd", "etc/passwd"},
        {"../../.bashrc", ".bashrc"},
        {"a/./b//c/../d", "a/b/c/d"},
        {"dir/", "dir"},
        {"..", "unnamed"},
        {"", "unnamed"},
        {".DS_Store", ".DS_Store"},
    };
    for (const auto& c : cases) EXPECT_EQ(zipEntryName(c.uploaded), c.entry) << c.uploaded;
}

TEST(ZipNames, RepeatsGetANumberBeforeTheExtension) {
    ZipNames names;
    const struct {
        const char* wanted;
        const char* given;
    } claims[] = {
        {"a.txt", "a.txt"},
        {"a.txt", "a (2).txt"},
        {"A.TXT", "A (3).TXT"},
        {"a (2).txt", "a (2) (2).txt"},
        {"dir/.env", "dir/.env"},
        {"dir/.env", "dir/.env (2)"},
        {"v1.2/readme", "v1.2/readme"},
        {"v1.2/readme", "v1.2/readme (2)"},
        {"x.tar.gz", "x.tar.gz"},
        {"x.tar.gz", "x.tar (2).gz"},
    };
    for (const auto& c : claims) EXPECT_EQ(names.claim(c.wanted), c.given) << c.wanted;
}

TEST(BulkLimits, ConfiguredValuesAndTheirDefaults) {
    const struct {
        const char* json;
        std::size_t files;
        std::uint64_t bytes;
        int level;
    } cases[] = {
        {"{}", 1000, std::uint64_t{20} << 30U, 0},
        {R"({"archive":{"maxfiles":"5","MaxBytes":"1024","CompressionLevel":"9"}})", 5, 1024, 9},
        {R"({"Archive":{"MaxFiles":"0","MaxBytes":"-1","CompressionLevel":"10"}})", 1000,
         std::uint64_t{20} << 30U, 0},
        {R"({"Archive":{"MaxFiles":"12abc","CompressionLevel":" 1"}})", 1000,
         std::uint64_t{20} << 30U, 0},
    };
    for (const auto& c : cases) {
        Config cfg;
        cfg.applyJson(c.json);
        const BulkLimits limits = bulkLimits(cfg.Archive);
        EXPECT_EQ(limits.maxFiles, c.files) << c.json;
        EXPECT_EQ(limits.maxBytes, c.bytes) << c.json;
        EXPECT_EQ(limits.level, c.level) << c.json;
    }
}

TEST(BulkSelection, IdsInOrderOnceEach) {
    platform::Form form;
    form.values = {{"id", "7"},  {"query", "x"}, {"id", "3, 9\t7"},
                   {"ids", "4"}, {"id", ",,"},   {"id", "12"}};
    EXPECT_EQ(selectedIds(form), (std::vector<std::string>{"7", "3", "9", "12"}));
}

// The answer as the client receives it, the connection closed after it.
std::string written(const std::string& protocol, bool head, platform::Response& response,
                    bool* ok = nullptr) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    std::string received;
    std::thread reader([&] {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(fds[1], buf, sizeof buf, 0);
            if (n > 0) {
                received.append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EAGAIN) {
                break;
            } else {
                ::usleep(1000);
            }
        }
    });
    const bool result = platform::writeResponse(fds[0], protocol, head, true, response);
    if (ok != nullptr) *ok = result;
    ::close(fds[0]);
    reader.join();
    ::close(fds[1]);
    return received;
}

platform::Response streamed(std::string first, std::size_t bigSize, bool fails = false) {
    platform::Response response;
    response.headers.set("Content-Type", "application/zip");
    response.stream = [first, bigSize, fails](platform::BodyWriter& out) {
        if (!out.write(first)) return false;
        if (!out.write(std::string(bigSize, 'x'))) return false;
        return !fails;
    };
    return response;
}

std::string bodyOf(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

TEST(BodyStream, Http11SendsChunksAndTheLastChunk) {
    // A small write is held back and leaves with the large one in one chunk.
    auto response = streamed("head", 70000);
    const std::string answer = written("HTTP/1.1", false, response);
    EXPECT_NE(answer.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
    EXPECT_EQ(answer.find("Content-Length"), std::string::npos);
    EXPECT_EQ(bodyOf(answer), "11174\r\nhead" + std::string(70000, 'x') + "\r\n0\r\n\r\n");
}

TEST(BodyStream, SmallWritesGatherUntilTheEnd) {
    auto response = streamed("ab", 3);
    EXPECT_EQ(bodyOf(written("HTTP/1.1", false, response)), "5\r\nabxxx\r\n0\r\n\r\n");
}

TEST(BodyStream, Http10EndsWithTheConnection) {
    auto response = streamed("ab", 3);
    const std::string answer = written("HTTP/1.0", false, response);
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
    EXPECT_EQ(answer.find("Transfer-Encoding"), std::string::npos);
    EXPECT_EQ(bodyOf(answer), "abxxx");
}

TEST(BodyStream, HeadRunsNoProducer) {
    auto response = streamed("ab", 3);
    EXPECT_EQ(bodyOf(written("HTTP/1.1", true, response)), "");
}

TEST(BodyStream, AFailedProducerLeavesTheBodyUnfinished) {
    // No last chunk: the client can tell the body is incomplete.
    auto response = streamed("ab", 70000, true);
    bool ok = true;
    const std::string body = bodyOf(written("HTTP/1.1", false, response, &ok));
    EXPECT_FALSE(ok);
    EXPECT_EQ(body.find("0\r\n\r\n"), std::string::npos);
}

}  // namespace
