/*
 * Runs platform::serveFile on real files in a temporary directory and checks the Response it fills
 * in, without a network. The usual path is write(), which creates a file with a fixed modification
 * time, then serve(), which builds the request and calls serveFile, then header() and bodyOf(),
 * which read the answer back. The tests go from whole files and content types through failures and
 * redirects to conditional and range requests. Many pass in headers set beforehand, because
 * serveFile has to keep some of them and replace others.
 */
#include "platform/http/file_server.h"

#include "platform/codec/http_date.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace http = platform::http;
using platform::Request;
using platform::Response;
using namespace std::string_literals;

constexpr std::time_t kModified = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
// 20 bytes at offsets 0 to 19, with the digits first and the letter a at offset 10. The range
// tests depend on this length and these positions.
const std::string kContent = "0123456789abcdefghij";

// The bytes the server would put on the wire for the body: literal pieces as
// they are, file slices read from the shared descriptor.
std::string bodyOf(const Response& response) {
    // Without pieces the body text is the whole answer, as with error messages. Once there are
    // pieces, body is not looked at.
    if (response.pieces.empty()) return response.body;
    std::string out;
    for (const auto& piece : response.pieces) {
        if (!piece.file) {
            out += piece.data;
            continue;
        }
        std::string buf(piece.length, '\0');
        // pread takes its own offset and leaves the descriptor's position alone, so slices sharing
        // one descriptor can be read in any order.
        const ssize_t n = ::pread(piece.file->fd(), buf.data(), buf.size(), piece.offset);
        EXPECT_EQ(n, static_cast<ssize_t>(piece.length)) << "slice at " << piece.offset;
        // A failed read returns -1, which must not be turned into a huge size; the slice then
        // counts as empty. After a short read the unused zero bytes are cut off.
        buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        out += buf;
    }
    return out;
}

// The marker tells a missing header from one that is present but empty, and lets the tests compare
// both outcomes with the same EXPECT_EQ.
std::string header(const Response& response, http::field name) {
    const auto it = response.headers.find(name);
    return it == response.headers.end() ? "<absent>" : std::string(it->value());
}

// Same lookup for headers named by text, used here for X-Content-Type-Options.
std::string header(const Response& response, std::string_view name) {
    const auto it = response.headers.find(name);
    return it == response.headers.end() ? "<absent>" : std::string(it->value());
}

// Gives each test its own new directory, so files with the same name in different tests do not
// meet.
class FileServerTest : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "file_server_test.XXXXXX").string();
        // mkdtemp writes the chosen name over the XXXXXX in place, so it needs a mutable buffer.
        // dir_ is set afterwards, once the directory is known to exist.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        // A test may have narrowed the directory's mode, so the owner's rights are added back
        // before the removal. The error_code overloads report failures without throwing, which
        // keeps cleanup from failing a test.
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir_, ec);
    }

    std::string write(const std::string& name, const std::string& content,
                      std::time_t mtime = kModified) {
        const std::string path = (dir_ / name).string();
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file. That has to happen before the times are set, or the late write would move the
        // modification time again.
        std::ofstream(path, std::ios::binary) << content;
        // The first entry is the access time, the second the modification time. Whole seconds
        // match the resolution of HTTP dates.
        const timespec times[2] = {{mtime, 0}, {mtime, 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        return path;
    }

    // The response comes in by value, so a caller can preset headers and its own object stays
    // unchanged. urlPath is what the client asked for and path is the file on disk; they need not
    // resemble each other.
    static Response serve(const std::string& path, const std::string& urlPath = "/file",
                          const std::vector<std::pair<http::field, std::string>>& headers = {},
                          const std::string& method = "GET", Response response = {}) {
        Request request;
        request.method = method;
        request.path = urlPath;
        request.target = urlPath;
        for (const auto& [name, value] : headers) request.headers.insert(name, value);
        platform::serveFile(request, response, path);
        return response;
    }

    // What the download route sets before serving.
    static Response attachment() {
        Response response;
        response.headers.set(http::field::content_type, "application/octet-stream");
        response.headers.set(http::field::content_disposition, "attachment;filename=a b;c.bin");
        return response;
    }

    fs::path dir_;
};

TEST_F(FileServerTest, ServesTheWholeFileAsSlicesOfOneDescriptor) {
    const std::string path = write("data.txt", kContent);
    // HEAD is expected to give the same headers and pieces as GET, so serveFile itself does not
    // leave the body out.
    for (const char* method : {"GET", "HEAD"}) {
        const Response r = serve(path, "/data.txt", {}, method);
        EXPECT_EQ(r.status(), 200u) << method;
        EXPECT_EQ(header(r, http::field::content_type), "text/plain; charset=utf-8");
        EXPECT_EQ(header(r, http::field::last_modified), "Tue, 14 Nov 2023 22:13:20 GMT");
        EXPECT_EQ(header(r, http::field::accept_ranges), "bytes");
        EXPECT_EQ(header(r, http::field::content_length), "20");
        EXPECT_EQ(header(r, "X-Content-Type-Options"), "<absent>");
        // Stops the test before pieces[0] is read from an empty list.
        ASSERT_EQ(r.pieces.size(), 1u);
        EXPECT_TRUE(r.pieces[0].file != nullptr);
        EXPECT_EQ(bodyOf(r), kContent);
    }
}

TEST_F(FileServerTest, KeepsCallerHeadersOnTheFile) {
    const std::string path = write("page.html", "<html>hi</html>");
    // The extension alone would give text/html; the type set by the caller must win.
    const Response r = serve(path, "/dl", {}, "GET", attachment());
    EXPECT_EQ(r.status(), 200u);
    EXPECT_EQ(header(r, http::field::content_type), "application/octet-stream");
    EXPECT_EQ(header(r, http::field::content_disposition), "attachment;filename=a b;c.bin");
    EXPECT_EQ(bodyOf(r), "<html>hi</html>");
}

TEST_F(FileServerTest, ContentTypeByExtensionThenByContent) {
    struct Case {
        const char* name;
        std::string content;
        const char* type;
    };
    std::string longText(2000, 'x');
    longText[1000] = '\x01';  // past the sniffed window
    // A known extension decides even against the content, as style.css holds binary bytes, and its
    // case does not matter. With no extension or an unknown one the first bytes decide: a leading
    // newline before the doctype is skipped, and an empty file counts as text.
    const Case cases[] = {
        {"style.css", "\x00\x01\x02"s, "text/css; charset=utf-8"},
        {"app.JS", "var a;", "text/javascript; charset=utf-8"},
        {"page", "\n<!DOCTYPE html><p>", "text/html; charset=utf-8"},
        {"image", "\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR"s, "image/png"},
        {"blob.zzqqxy", "\x00\x01\x02\x03"s, "application/octet-stream"},
        {"notes", longText, "text/plain; charset=utf-8"},
        {"empty", "", "text/plain; charset=utf-8"},
    };
    for (const auto& c : cases) {
        const Response r = serve(write(c.name, c.content));
        EXPECT_EQ(r.status(), 200u) << c.name;
        EXPECT_EQ(header(r, http::field::content_type), c.type) << c.name;
        EXPECT_EQ(bodyOf(r), c.content) << c.name;
    }
}

TEST_F(FileServerTest, FailuresAnswerWithPlainText) {
    // A regular file, so the path plain/below fails because plain is not a directory. That too has
    // to end as 404.
    write("plain", "x");
    ASSERT_EQ(::mkdir((dir_ / "subdir").c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0644), 0);
    // The two links point at each other, so opening either one fails with too many levels of
    // links. This is the case that is neither "not found" nor "forbidden", hence 500.
    fs::create_symlink(dir_ / "loop-b", dir_ / "loop-a");
    fs::create_symlink(dir_ / "loop-a", dir_ / "loop-b");
    struct Case {
        std::string path;
        unsigned status;
        const char* text;
    };
    const Case cases[] = {
        {(dir_ / "missing").string(), 404, "404 page not found\n"},
        {(dir_ / "plain" / "below").string(), 404, "404 page not found\n"},
        {(dir_ / "subdir").string(), 404, "404 page not found\n"},
        // A pipe would block the open until a writer came; it is not a file to serve.
        {(dir_ / "fifo").string(), 404, "404 page not found\n"},
        {(dir_ / "loop-a").string(), 500, "500 Internal Server Error\n"},
    };
    for (const auto& c : cases) {
        Response preset = attachment();
        // A stale length that must be replaced. If it survived, the client would wait for 999
        // bytes while the 404 text has 19.
        preset.headers.set(http::field::content_length, "999");
        const Response r = serve(c.path, "/dl", {}, "GET", preset);
        EXPECT_EQ(r.status(), c.status) << c.path;
        EXPECT_EQ(bodyOf(r), c.text) << c.path;
        EXPECT_EQ(header(r, http::field::content_type), "text/plain; charset=utf-8") << c.path;
        EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff") << c.path;
        EXPECT_EQ(header(r, http::field::content_length), std::to_string(std::strlen(c.text)));
        // The disposition set by the caller stays even on an error, while the content type is
        // overwritten with plain text.
        EXPECT_EQ(header(r, http::field::content_disposition), "attachment;filename=a b;c.bin");
        EXPECT_EQ(header(r, http::field::last_modified), "<absent>") << c.path;
        EXPECT_EQ(header(r, http::field::accept_ranges), "<absent>") << c.path;
    }
}

// The child exits with 0 for the expected answer, 1 for a wrong one and 2 if it could not give up
// root. The group has to be dropped before the user, since a process that is no longer root may
// not change its group.
TEST_F(FileServerTest, UnreadableFileIsForbidden) {
    const std::string path = write("secret.txt", "top secret");
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    // mkdtemp creates the directory for its owner alone. Others need the execute bit to pass
    // through it, so that the refusal comes from the mode of the file and not from the directory.
    ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);
    // Root reads anything, so the check runs in a child that gives root up.
    EXPECT_EXIT(
        {
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(2);
            const Response r = serve(path);
            const bool ok = r.status() == 403 && r.body == "403 Forbidden\n" &&
                            header(r, "X-Content-Type-Options") == "nosniff" &&
                            header(r, http::field::content_length) == "14";
            std::_Exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(FileServerTest, IndexPathsRedirectToTheirDirectory) {
    struct Case {
        const char* urlPath;
        const char* query;
        const char* location;
    };
    // The target is relative, so the same "./" fits at any depth. A query is carried over
    // unchanged after a question mark, and an empty one adds no question mark.
    const Case cases[] = {
        {"/index.html", "", "./"},
        {"/docs/index.html", "", "./"},
        {"/index.html", "v=2&x", "./?v=2&x"},
    };
    for (const auto& c : cases) {
        Request request;
        request.method = "GET";
        request.path = c.urlPath;
        request.rawQuery = c.query;
        Response r;
        // The file need not exist: the answer comes before it is opened.
        platform::serveFile(request, r, (dir_ / "missing").string());
        EXPECT_EQ(r.status(), 301u) << c.urlPath;
        EXPECT_EQ(header(r, http::field::location), c.location) << c.urlPath;
        EXPECT_EQ(header(r, http::field::content_length), "0");
        EXPECT_TRUE(r.body.empty() && r.pieces.empty());
    }
    // The redirect is for index.html exactly; index.htm is served like other files.
    const Response served = serve(write("index.htm", "x"), "/index.htm");
    EXPECT_EQ(served.status(), 200u);
}

TEST_F(FileServerTest, ConditionalRequests) {
    const std::string path = write("data.bin", kContent);
    const std::string same = platform::formatHttpDate(kModified);
    // One second is the smallest step an HTTP date can show, so this is the closest earlier value.
    const std::string before = platform::formatHttpDate(kModified - 1);
    struct Case {
        const char* name;
        std::vector<std::pair<http::field, std::string>> headers;
        const char* method;
        unsigned status;
    };
    using F = http::field;
    // No ETag is set on these responses, so a listed tag can never match: If-Match fails with 412
    // and If-None-Match lets the file through. The star matches because the file exists. When
    // If-None-Match is present, If-Modified-Since is ignored, so the row with both gives 200
    // although the date alone would give 304.
    const Case cases[] = {
        {"if-match tag", {{F::if_match, "\"x\""}}, "GET", 412},
        {"if-match star", {{F::if_match, "*"}}, "GET", 200},
        {"unmodified-since earlier", {{F::if_unmodified_since, before}}, "GET", 412},
        {"unmodified-since equal", {{F::if_unmodified_since, same}}, "GET", 200},
        {"none-match star", {{F::if_none_match, "*"}}, "GET", 304},
        {"none-match star on HEAD", {{F::if_none_match, "*"}}, "HEAD", 304},
        {"none-match tag ignores modified-since",
         {{F::if_none_match, "\"x\""}, {F::if_modified_since, same}},
         "GET",
         200},
        {"modified-since equal to Last-Modified", {{F::if_modified_since, same}}, "GET", 304},
        {"modified-since earlier", {{F::if_modified_since, before}}, "GET", 200},
    };
    for (const auto& c : cases) {
        const Response r = serve(path, "/dl", c.headers, c.method, attachment());
        EXPECT_EQ(r.status(), c.status) << c.name;
        EXPECT_EQ(header(r, http::field::last_modified), same) << c.name;
        EXPECT_EQ(header(r, http::field::content_disposition), "attachment;filename=a b;c.bin");
        // A 304 carries neither type nor length, even though the caller had set a type. A 412 does
        // state its length, which is zero.
        switch (c.status) {
            case 304:
                EXPECT_EQ(header(r, http::field::content_type), "<absent>") << c.name;
                EXPECT_EQ(header(r, http::field::content_length), "<absent>") << c.name;
                EXPECT_TRUE(r.body.empty() && r.pieces.empty()) << c.name;
                break;
            case 412:
                EXPECT_EQ(header(r, http::field::content_length), "0") << c.name;
                EXPECT_TRUE(r.body.empty() && r.pieces.empty()) << c.name;
                break;
            default:
                EXPECT_EQ(header(r, http::field::content_type), "application/octet-stream");
                EXPECT_EQ(bodyOf(r), kContent) << c.name;
                break;
        }
    }
}

TEST_F(FileServerTest, SingleRangesAndTheirFailures) {
    const std::string path = write("data.bin", kContent);
    const std::string same = platform::formatHttpDate(kModified);
    const std::string later = platform::formatHttpDate(kModified + 1);
    struct Case {
        const char* range;
        std::string ifRange;  // empty: no If-Range
        const char* method;
        unsigned status;
        const char* contentRange;
        std::string body;
    };
    // Ends beyond the file are clamped: 18-1000 becomes 18-19, and the suffix -50 becomes the
    // whole file, still as 206. The suffix -3 starts at 20 - 3 = 17. The ranges 0-9 and 5-15 ask
    // for 10 + 11 = 21 bytes, more than the 20 in the file, so the whole file is sent with 200.
    // Content-Range on a 416 appears when the syntax was valid but no byte matched.
    const Case cases[] = {
        {"bytes=0-0", "", "GET", 206, "bytes 0-0/20", "0"},
        {"bytes=5-9", "", "GET", 206, "bytes 5-9/20", "56789"},
        {"bytes=15-", "", "GET", 206, "bytes 15-19/20", "fghij"},
        {"bytes=-3", "", "GET", 206, "bytes 17-19/20", "hij"},
        {"bytes=18-1000", "", "GET", 206, "bytes 18-19/20", "ij"},
        {"bytes=-50", "", "GET", 206, "bytes 0-19/20", kContent},
        {"bytes=0-9,5-15", "", "GET", 200, "<absent>", kContent},
        {"bytes=20-", "", "GET", 416, "bytes */20", "invalid range: failed to overlap\n"},
        {"bytes=-0", "", "GET", 416, "bytes */20", "invalid range: failed to overlap\n"},
        {"bytes=abc", "", "GET", 416, "<absent>", "invalid range\n"},
        {"items=0-1", "", "GET", 416, "<absent>", "invalid range\n"},
        {"bytes=0-1", same, "GET", 206, "bytes 0-1/20", "01"},
        {"bytes=0-1", later, "GET", 200, "<absent>", kContent},
        {"bytes=0-1", "\"etag\"", "GET", 200, "<absent>", kContent},
        // A range that If-Range sets aside is never read, so it cannot fail.
        {"bytes=abc", later, "GET", 200, "<absent>", kContent},
        // Only GET has ranges; HEAD describes the whole file.
        {"bytes=0-1", "", "HEAD", 200, "<absent>", kContent},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<http::field, std::string>> headers = {{http::field::range, c.range}};
        // The header is left out altogether for an empty string, since an If-Range with an empty
        // value would be a different request.
        if (!c.ifRange.empty()) headers.emplace_back(http::field::if_range, c.ifRange);
        const Response r = serve(path, "/dl", headers, c.method, attachment());
        const std::string what = std::string(c.range) + " / " + c.ifRange + " / " + c.method;
        EXPECT_EQ(r.status(), c.status) << what;
        EXPECT_EQ(header(r, http::field::content_range), c.contentRange) << what;
        const std::string body = bodyOf(r);
        EXPECT_EQ(body, c.body) << what;
        // Holds for error texts as well as slices: the stated length must be that of the body
        // actually built.
        EXPECT_EQ(header(r, http::field::content_length), std::to_string(body.size())) << what;
        EXPECT_EQ(header(r, http::field::content_disposition), "attachment;filename=a b;c.bin");
        if (c.status == 416) {
            // The error text replaces the file as content, so the caller's octet-stream type must
            // give way to plain text.
            EXPECT_EQ(header(r, http::field::content_type), "text/plain; charset=utf-8") << what;
            EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff") << what;
        } else {
            EXPECT_EQ(header(r, http::field::content_type), "application/octet-stream") << what;
            EXPECT_EQ(header(r, http::field::accept_ranges), "bytes") << what;
        }
    }
}

TEST_F(FileServerTest, SeveralRangesMakeAMultipartBody) {
    const std::string path = write("data.bin", kContent);
    std::set<std::string> boundaries;
    // Two identical requests, so that the boundaries can be compared; they must differ from one
    // response to the next.
    for (int round = 0; round < 2; ++round) {
        const Response r =
            serve(path, "/dl", {{http::field::range, "bytes=0-1, 10-12,-2"}}, "GET", attachment());
        ASSERT_EQ(r.status(), 206u);
        const std::string type = header(r, http::field::content_type);
        std::smatch m;
        // The match results point into type, so that string has to be a named variable that
        // outlives m.
        ASSERT_TRUE(
            std::regex_match(type, m, std::regex("multipart/byteranges; boundary=([0-9a-f]{60})")))
            << type;
        const std::string b = m[1];
        boundaries.insert(b);
        // The first boundary has no line break before it, while the later ones do. The suffix -2
        // turns into 18-19, and the space after the first comma in the request is accepted.
        // Boundaries and part headers count towards Content-Length.
        const std::string expected =
            "--" + b + "\r\nContent-Range: bytes 0-1/20\r\nContent-Type: application/octet-stream" +
            "\r\n\r\n01" + "\r\n--" + b +
            "\r\nContent-Range: bytes 10-12/20\r\nContent-Type: application/octet-stream" +
            "\r\n\r\nabc" + "\r\n--" + b +
            "\r\nContent-Range: bytes 18-19/20\r\nContent-Type: application/octet-stream" +
            "\r\n\r\nij" + "\r\n--" + b + "--\r\n";
        EXPECT_EQ(bodyOf(r), expected);
        EXPECT_EQ(header(r, http::field::content_length), std::to_string(expected.size()));
        EXPECT_EQ(header(r, http::field::content_range), "<absent>");
        // Every slice reads from the one descriptor opened for the request.
        std::set<const platform::FileHandle*> handles;
        for (const auto& piece : r.pieces) {
            // Pieces without a file are the literal boundary and header texts, which have no
            // descriptor to compare.
            if (piece.file) handles.insert(piece.file.get());
        }
        EXPECT_EQ(handles.size(), 1u);
    }
    EXPECT_EQ(boundaries.size(), 2u);

    // The part type is the one the file would have had on its own.
    const Response sniffed =
        serve(write("page.html", kContent), "/page.html", {{http::field::range, "bytes=0-0,2-2"}});
    EXPECT_NE(bodyOf(sniffed).find("Content-Type: text/html; charset=utf-8\r\n"),
              std::string::npos);
}

TEST_F(FileServerTest, EmptyFile) {
    const std::string path = write("empty.bin", "");
    const Response whole = serve(path);
    EXPECT_EQ(whole.status(), 200u);
    EXPECT_EQ(header(whole, http::field::content_length), "0");
    // An empty file yields no piece at all, not one of length zero, so code reading pieces must
    // cope with an empty list.
    EXPECT_TRUE(whole.pieces.empty());
    EXPECT_EQ(bodyOf(whole), "");

    // With no bytes in the file neither form can overlap, not even a suffix, which on a longer
    // file would be clamped to the whole.
    for (const char* range : {"bytes=0-", "bytes=-5"}) {
        const Response r = serve(path, "/file", {{http::field::range, range}});
        EXPECT_EQ(r.status(), 416u) << range;
        EXPECT_EQ(header(r, http::field::content_range), "bytes */0") << range;
        EXPECT_EQ(r.body, "invalid range: failed to overlap\n") << range;
    }
}

TEST_F(FileServerTest, NoModificationTimeMeansNoDateValidators) {
    // A modification time of 0 is treated as unknown, so no Last-Modified is sent.
    const std::string path = write("epoch.txt", kContent, 0);
    const std::string epoch = platform::formatHttpDate(0);
    const Response plain = serve(path);
    EXPECT_EQ(plain.status(), 200u);
    EXPECT_EQ(header(plain, http::field::last_modified), "<absent>");

    // The date equals the file's time, which would normally give 304. With the time unknown the
    // condition is ignored and the file is sent.
    const Response ims = serve(path, "/file", {{http::field::if_modified_since, epoch}});
    EXPECT_EQ(ims.status(), 200u);
    // Likewise an equal If-Range date does not confirm the file here, so the range is dropped and
    // the whole content comes back with 200 instead of one byte with 206.
    const Response ifRange =
        serve(path, "/file", {{http::field::range, "bytes=0-0"}, {http::field::if_range, epoch}});
    EXPECT_EQ(ifRange.status(), 200u);
    EXPECT_EQ(bodyOf(ifRange), kContent);
}

}  // namespace
