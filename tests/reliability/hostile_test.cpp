// Hostile input over real HTTP: malformed and oversized requests, encodings
// meant to escape the served directories, bodies built to exhaust a parser.
// Every input gets a definite answer, the service keeps serving, and nothing
// changes on disk or in the catalogue. The catalogue is a database of this
// test's own, so its entries can be counted exactly.
#include "platform/codec/crypto.h"
#include "reliability/reliability_support.h"
#include "support/api.h"
#include "support/http_client.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace reliability;
using testing_support::ServiceProcess;
namespace fs = std::filesystem;

// Shared by part(), closing() and the default Content-Type of multipart(). The header and the body
// have to name the same boundary, so a case that passes its own Content-Type still gets this one
// in whatever part() and closing() build.
constexpr const char* kBoundary = "hostile-b0undary";

// What an answer must be: a plain body, or a JSON envelope.
struct Expect {
    // With `state` empty the whole body is compared byte for byte; otherwise the body is read as
    // JSON and `status`, "state", "code" and "message" are checked instead.
    unsigned status = 0;
    std::string body;     // plain text (or exact bytes) when `state` is empty
    std::string state;    // JSON "state"
    std::string message;  // JSON "message", exact or (with `prefix`) its beginning
    bool prefix = false;
};

// Leaves `state` empty, which is what switches the test to the exact body comparison. An empty
// `body` here is therefore a real demand: the answer must carry no body.
Expect plain(unsigned status, std::string body) { return {status, std::move(body), "", "", false}; }
// Needs a non-empty `state`; an empty one would turn the expectation into a plain one. `prefix`
// suits messages whose tail is the parser's own detail.
Expect envelope(unsigned status, std::string state, std::string message, bool prefix = false) {
    return {status, "", std::move(state), std::move(message), prefix};
}

// What a case may refer to: the session, and the stored seed file.
struct Context {
    // The whole name=value pair, pasted as it stands after "Cookie: ".
    std::string cookie;
    // First path segment of a stored file, in the storage tree as in a download link.
    std::string yearHash;
    // MD5 of the seed file's name in hex; the second path segment, under which the bytes are
    // stored.
    std::string nameHash;
    std::string seedContent;
    // Read from the service's own html directory during SetUp, so it is the expected answer for
    // "/" whatever the page holds.
    std::string indexHtml;
};

// One row of the table. Request and expectation are functions of the Context because the cookie
// and the hashes exist only once the service runs and the seed is uploaded, while the table itself
// is built without them.
struct Hostile {
    std::string label;
    std::function<std::string(const Context&)> request;
    std::function<Expect(const Context&)> expect;
    // How ask() is to treat the connection; the default suits cases that send a whole request and
    // read one answer.
    AskOptions options = {};
};

// Pastes target and headers in verbatim, without escaping or checking, so malformed bytes reach
// the service as written. Each line in `headers` must bring its own CR LF; the last CR LF here is
// the blank line that ends the header block.
std::string rawGet(const std::string& target, const std::string& headers = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + headers + "\r\n";
}

// Content-Length is the body's real size, NUL bytes included, so cases about false lengths have to
// write their request by hand. An empty cookie leaves the Cookie line out altogether.
std::string rawPost(const std::string& target, const std::string& contentType,
                    const std::string& body, const std::string& cookie,
                    const std::string& headers = "") {
    return "POST " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
           (cookie.empty() ? std::string() : "Cookie: " + cookie + "\r\n") +
           "Content-Type: " + contentType + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + headers + "\r\n" + body;
}

std::string search(const std::string& body, const std::string& cookie,
                   const std::string& target = "/search") {
    return rawPost(target, "application/json", body, cookie);
}

std::string form(const std::string& target, const std::string& body, const std::string& cookie) {
    return rawPost(target, "application/x-www-form-urlencoded", body, cookie);
}

// Overriding the Content-Type changes the header alone. The body is sent as given, which lets a
// case announce one boundary, or none, and send another.
std::string multipart(
    const std::string& body, const std::string& cookie,
    const std::string& contentType = std::string("multipart/form-data; boundary=") + kBoundary) {
    return rawPost("/api/upload", contentType, body, cookie);
}

// One multipart part, starting with its delimiter line. The CR LF after the content belongs to the
// delimiter that must follow, so parts can be joined directly and finished with closing(). Extra
// `headers` need their own CR LF each.
std::string part(const std::string& disposition, const std::string& content,
                 const std::string& headers = "") {
    return std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; " + disposition +
           "\r\n" + headers + "\r\n" + content + "\r\n";
}
// The final delimiter, marked by its trailing "--". Leaving it off is how a case makes a truncated
// upload.
std::string closing() { return std::string("--") + kBoundary + "--\r\n"; }

// Wraps `inner` in `depth` layers: nested(2, "[", "", "]") gives "[[]]". The loops keep the
// builder itself free of deep recursion, and the reserved size is the exact final length.
std::string nested(std::size_t depth, const std::string& open, const std::string& inner,
                   const std::string& close) {
    std::string out;
    out.reserve(depth * (open.size() + close.size()) + inner.size());
    for (std::size_t i = 0; i < depth; ++i) out += open;
    out += inner;
    for (std::size_t i = 0; i < depth; ++i) out += close;
    return out;
}

// Joins item(0) to item(count - 1) with the separator between them and none at the end, so a
// caller that needs a closing CR LF or "&" adds it. A count of 0 gives an empty string.
std::string repeated(std::size_t count, const std::function<std::string(std::size_t)>& item,
                     const std::string& separator) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out += separator;
        out += item(i);
    }
    return out;
}

// Builds the link from two segments without escaping them. Callers can thus pass "%2e%2e" for the
// service to decode, or an empty segment, which leaves two slashes in a row.
std::string download(const std::string& fpath, const std::string& fname) {
    return std::string("/") + testing_support::kDownloadPrefix + "/" + fpath + "/" + fname;
}

// Changes ASCII letters alone, without regard to the locale. For a hex hash that means a to f; the
// digits stay.
std::string upper(std::string text) {
    for (char& ch : text) {
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
    return text;
}

// These three are plain-text answers compared in full. kNotFound is the general answer when no
// route or static file matches; a download that was routed but finds no file answers "文件不存在"
// instead, and the cases rely on that difference.
const std::string kBadRequest = "400 Bad Request";
const std::string kTooLarge = "431 Request Header Fields Too Large";
const std::string kNotFound = "404 page not found";

// Builds the table without sending anything. The stored functions run later, after this function
// has returned, so they capture by value; the captured char pointers refer to string literals,
// which outlive the call.
std::vector<Hostile> hostileInputs() {
    using C = const Context&;
    std::vector<Hostile> cases;
    const auto add = [&cases](std::string label, std::function<std::string(C)> request,
                              std::function<Expect(C)> expect, AskOptions options = {}) {
        cases.push_back({std::move(label), std::move(request), std::move(expect), options});
    };
    // For expectations that do not depend on the Context: keeps a copy of the value and returns it
    // whatever it is called with.
    const auto fixed = [](Expect e) { return [e](C) { return e; }; };
    const auto servesIndex = [](C c) { return plain(200, c.indexHtml); };
    // "失败" is failure and "请重新登录" asks for a new sign-in. The HTTP status is still 200: such
    // refusals are told by the JSON state, not by the status line.
    const auto signedOut = fixed(envelope(200, "失败", "请重新登录"));
    const auto found = fixed(envelope(200, "成功", "成功"));
    // Compared as a prefix, since what follows the colon differs with the way the body is broken.
    const auto unparsable = fixed(envelope(400, "失败", "parse param failed: ", true));

    // ---- Request line and header fields ----
    add(
        "request target past the 1 MiB header limit",
        [](C) { return rawGet("/" + std::string((1U << 20U) + 100, 'a')); },
        fixed(plain(431, kTooLarge)));
    add(
        "one header value past the limit",
        [](C) { return rawGet("/", "X-Big: " + std::string(1100U << 10U, 'b') + "\r\n"); },
        fixed(plain(431, kTooLarge)));
    // No single line is large here; the sum is. Each line takes 8 bytes plus the digits of its
    // number, which makes 1,288,890 bytes in all, above the 1,048,576 of the limit.
    add(
        "100,000 small header fields",
        [](C) {
            return rawGet(
                "/", repeated(
                         100000, [](std::size_t i) { return "X-H" + std::to_string(i) + ": v"; },
                         "\r\n") +
                         "\r\n");
        },
        fixed(plain(431, kTooLarge)));
    // The counterpart to the case above: 248,890 bytes of fields stay under the limit, so the
    // number of fields alone must not get the request refused.
    add(
        "20,000 small header fields under the limit",
        [](C) {
            return rawGet(
                "/", repeated(
                         20000, [](std::size_t i) { return "X-H" + std::to_string(i) + ": v"; },
                         "\r\n") +
                         "\r\n");
        },
        servesIndex);
    // A run of letters is a valid method token, so the request is well formed and fails for want
    // of a route: 404 rather than 400.
    add(
        "method name of 100,000 bytes",
        [](C) {
            return std::string(100000, 'A') + " / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        },
        fixed(plain(404, kNotFound)));
    add(
        "bare LF line ends", [](C) { return std::string("GET / HTTP/1.1\nHost: x\n\n"); },
        fixed(plain(400, kBadRequest)));
    add(
        "bare CR inside a header value", [](C) { return rawGet("/", "User-Agent: a\rb\r\n"); },
        fixed(plain(400, kBadRequest)));
    add(
        "LF inside a header value",
        [](C) { return rawGet("/", "User-Agent: a\nX-Injected: 1\r\n"); },
        fixed(plain(400, kBadRequest)));
    // The length is given because a string built from a bare literal would end at the NUL. The 17
    // bytes take in the closing CR LF.
    add(
        "NUL inside a header value",
        [](C) { return rawGet("/", std::string("User-Agent: a\0b\r\n", 17)); },
        fixed(plain(400, kBadRequest)));
    // 30 bytes up to and including the blank line, counted for the same reason: without the length
    // the request would stop after "/a".
    add(
        "NUL in the request target",
        [](C) { return std::string("GET /a\0b HTTP/1.1\r\nHost: x\r\n\r\n", 30); },
        fixed(plain(400, kBadRequest)));
    add(
        "space inside a header name", [](C) { return rawGet("/", "Bad Name: v\r\n"); },
        fixed(plain(400, kBadRequest)));
    add(
        "HTTP/2 connection preface",
        [](C) { return std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"); },
        fixed(plain(400, kBadRequest)));
    add(
        "unknown protocol version",
        [](C) { return std::string("GET / HTTP/9.9\r\nHost: x\r\n\r\n"); },
        fixed(plain(400, kBadRequest)));
    // The one odd header form here that is accepted: a line starting with a space continues the
    // field before it, and the index page must still come back.
    add(
        "folded header line", [](C) { return rawGet("/", "User-Agent: a\r\n folded\r\n"); },
        servesIndex);
    // The two headers disagree on where the body ends. By length it is 4 bytes, which leaves the
    // last LF over as the start of another request; by chunks it is all 5. The request must be
    // refused before either reading is chosen.
    add(
        "Content-Length and Transfer-Encoding together",
        [](C c) {
            return "POST /search HTTP/1.1\r\nHost: x\r\nCookie: " + c.cookie +
                   "\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n";
        },
        fixed(plain(400, kBadRequest)));
    // Three bytes are sent, and both 2 and 3 of them would parse as JSON. A refusal can therefore
    // come from nothing but the conflicting lengths.
    add(
        "two different Content-Length values",
        [](C c) {
            return "POST /search HTTP/1.1\r\nHost: x\r\nCookie: " + c.cookie +
                   "\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{} ";
        },
        fixed(plain(400, kBadRequest)));
    add(
        "Content-Length beyond 64 bits",
        [](C c) {
            return "POST /search HTTP/1.1\r\nHost: x\r\nCookie: " + c.cookie +
                   "\r\nContent-Length: 99999999999999999999999\r\n\r\n{}";
        },
        fixed(plain(400, kBadRequest)));
    add(
        "negative Content-Length",
        [](C c) {
            return "POST /search HTTP/1.1\r\nHost: x\r\nCookie: " + c.cookie +
                   "\r\nContent-Length: -1\r\n\r\n{}";
        },
        fixed(plain(400, kBadRequest)));
    // 20 hex digits make 80 bits. The header block is valid here, so the error surfaces while the
    // body is read and arrives as a JSON envelope, not as the plain 400 of the framing cases
    // above.
    add(
        "chunk size beyond 64 bits",
        [](C c) {
            return "POST /search HTTP/1.1\r\nHost: x\r\nConnection: close\r\nCookie: " + c.cookie +
                   "\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFFFF\r\n{}\r\n0\r\n\r\n";
        },
        fixed(envelope(400, "失败", "parse param failed: unexpected EOF")));
    add(
        "chunk size that is not hexadecimal",
        [](C c) {
            return "POST /search HTTP/1.1\r\nHost: x\r\nConnection: close\r\nCookie: " + c.cookie +
                   "\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n";
        },
        fixed(envelope(400, "失败", "parse param failed: unexpected EOF")));
    add(
        "transfer coding the service does not know",
        [](C c) {
            return "POST /search HTTP/1.1\r\nHost: x\r\nConnection: close\r\nCookie: " + c.cookie +
                   "\r\nTransfer-Encoding: gzip\r\n\r\n{}";
        },
        unparsable);

    // ---- Percent-encoding ----
    for (const char* target : {"/%", "/%4", "/%G1", "/index.html%", "/search%"}) {
        // A lone "%", one digit, a digit that is not hexadecimal, and a stray "%" after paths that
        // exist. The answer is 400 and not 404, so the escape is judged before the path is looked
        // up.
        add(
            std::string("malformed escape in ") + target, [target](C) { return rawGet(target); },
            fixed(plain(400, kBadRequest)));
    }
    // Unlike in the path, a broken escape in the query text is tolerated, and the search goes on.
    add(
        "escape of the query text that is not one",
        [](C c) { return search("{}", c.cookie, "/search?query=%zz"); }, found);
    // The escapes are well formed but decode to bytes that are not UTF-8. The text gets past URL
    // decoding and fails at the database: "数据库操作失败" means the database operation failed.
    add(
        "invalid UTF-8 in the query text from the URL",
        [](C c) { return search("{}", c.cookie, "/search?query=%FF%FE"); },
        fixed(envelope(200, "失败", "数据库操作失败")));
    // Checks the answer alone; what such a path leaves in the request log is the subject of
    // EncodedLineBreakInThePathCannotForgeALogLine.
    add(
        "encoded CR LF in the path", [](C) { return rawGet("/x%0D%0A127.0.0.1%20-%20forged"); },
        fixed(plain(404, kNotFound)));

    // ---- NUL bytes ----
    add(
        "encoded NUL as the path", [](C) { return rawGet("/%00"); }, fixed(plain(404, kNotFound)));
    // If the decoded path were handled as a C string it would end at the NUL and name /index.html,
    // which exists. The 404 shows that the whole name counts.
    add(
        "encoded NUL after a static file", [](C) { return rawGet("/index.html%00.txt"); },
        fixed(plain(404, kNotFound)));
    add(
        "NUL inside the JSON query text",
        [](C c) { return search(R"({"query":"a\u0000b"})", c.cookie); }, found);
    add(
        "NUL inside a sign-in name",
        [](C) { return form("/api/login", "username=a%00b&password=x", ""); },
        fixed(envelope(200, "失败", "登录失败")));

    // ---- Paths out of the front end's directory ----
    for (const char* target :
         {"/../conf/config.json", "/%2e%2e/conf/config.json", "/%2E%2E/%2E%2E/etc/passwd",
          "/%252e%252e/conf/config.json", "/..%2fconf%2fconfig.json", "/..%5cconf%5cconfig.json",
          "/..\\conf\\config.json", "/%C0%AE%C0%AE/conf/config.json",
          "http://elsewhere.example/../conf/config.json", "//conf/config.json", "/conf/config.json",
          "/logs/varnelo.log", "/html/index.html", "/./index.html", "/css/../../conf/config.json",
          "/stdout.txt"}) {
        // The targets cover plain and encoded "..", backslashes, an overlong UTF-8 dot (%C0%AE),
        // an absolute URL and files that lie beside the front end. "%252e" decodes once to the
        // text "%2e"; a second decoding would make it a dot. The answer is the ordinary 404, which
        // gives no hint whether the file exists.
        add(
            std::string("static path ") + target, [target](C) { return rawGet(target); },
            fixed(plain(404, kNotFound)));
    }
    // Both hashes are those of the seed file, so the path really exists on disk; a 404 cannot come
    // from a wrong name.
    add(
        "the storage tree is not served as static files",
        [](C c) {
            return rawGet(std::string("/") + testing_support::kStorageDir + "/" + c.yearHash + "/" +
                          c.nameHash);
        },
        fixed(plain(404, kNotFound)));

    // ---- Paths out of the storage tree ----
    const auto withCookie = [](std::function<std::string(C)> target) {
        // Adds the session to a download request. Without it the answer would be the 403 of the
        // case without a session, and the path checks under test would not show.
        return [target](C c) { return rawGet(target(c), "Cookie: " + c.cookie + "\r\n"); };
    };
    // "非法请求", illegal request: the segment is refused for its form.
    const auto illegal = fixed(plain(400, "非法请求"));
    // "文件不存在", no such file: the segments were acceptable, but nothing is stored there.
    const auto noFile = fixed(plain(404, "文件不存在"));
    add("download: encoded dot-dot year",
        withCookie([](C c) { return download("%2e%2e", c.nameHash); }), illegal);
    add("download: encoded dot-dot name",
        withCookie([](C c) { return download(c.yearHash, "%2e%2e"); }), illegal);
    add("download: upper-case encoded dot-dot",
        withCookie([](C c) { return download("%2E%2E", c.nameHash); }), illegal);
    add("download: plain dot-dot", withCookie([](C c) { return download("..", c.nameHash); }),
        illegal);
    add("download: empty year segment", withCookie([](C c) { return download("", c.nameHash); }),
        illegal);
    // The encoded slashes count as separators once decoded, so the path has too many segments for
    // the download route, and the general 404 answers instead of `illegal` or `noFile`.
    add("download: encoded slashes make more segments",
        withCookie([](C) { return download("%2e%2e%2f%2e%2e", "conf%2fconfig.json"); }),
        fixed(plain(404, kNotFound)));
    add("download: dot-dot and slashes after the name",
        withCookie([](C c) { return download(c.yearHash, c.nameHash + "%2f..%2f..%2fconf"); }),
        fixed(plain(404, kNotFound)));
    // A backslash does not separate segments here: "..\..\conf" is one odd directory name, not
    // equal to "..", and nothing is stored under it.
    add("download: backslashes",
        withCookie([](C) { return download("..%5c..%5cconf", "config.json"); }), noFile);
    // One decoding leaves the text "%2e%2e", an ordinary name that does not exist. Answering
    // `illegal` would mean the segment had been decoded twice.
    add("download: double-encoded dot-dot",
        withCookie([](C c) { return download("%252e%252e", c.nameHash); }), noFile);
    add("download: upper-case year hash",
        withCookie([](C c) { return download(upper(c.yearHash), c.nameHash); }), noFile);
    add("download: upper-case name hash",
        withCookie([](C c) { return download(c.yearHash, upper(c.nameHash)); }), noFile);
    add("download: absolute path as the name",
        withCookie([](C c) { return download(c.yearHash, "%2Fetc%2Fpasswd"); }),
        fixed(plain(404, kNotFound)));
    // Only ".." is refused; "." names the year directory itself, which exists,
    // and no catalogue link has such a segment.
    add("download: single dot as the year",
        withCookie([](C c) { return download(".", c.yearHash); }), fixed(plain(500, "内部错误")));
    // The traversal text sits after the "?", so the link still names the seed file and has to
    // return its exact content.
    add("download: query text is no part of the stored path",
        withCookie([](C c) { return download(c.yearHash, c.nameHash) + "?x=../../conf"; }),
        [](C c) { return plain(200, c.seedContent); });
    // The same kind of path with a session gets 400. The 403, "权限不足!" or insufficient permission,
    // shows that the session is checked before the path.
    add(
        "download: traversal without a session",
        [](C) { return rawGet(download("%2e%2e", "conf")); }, fixed(plain(403, "权限不足!")));
    // An answer to HEAD carries no body, so the 404 is expected without its usual text, and ask()
    // is told not to wait for one.
    add(
        "download: HEAD is not routed",
        [](C c) {
            return "HEAD " + download(c.yearHash, c.nameHash) +
                   " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nCookie: " + c.cookie + "\r\n\r\n";
        },
        fixed(plain(404, "")), AskOptions{.headRequest = true});

    // ---- JSON bodies for the search ----
    add(
        "invalid UTF-8 in a JSON string",
        [](C c) { return search("{\"query\":\"\xff\xfe\"}", c.cookie); }, unparsable);
    // The three bytes are U+D800 written as if it were a character. UTF-8 does not allow
    // surrogates, so the string is refused like any other invalid bytes.
    add(
        "encoded UTF-16 surrogate in a JSON string",
        [](C c) { return search("{\"query\":\"\xed\xa0\x80\"}", c.cookie); }, unparsable);
    // C0 AF is a two-byte spelling of "/", which UTF-8 allows in one byte only.
    add(
        "overlong UTF-8 in a JSON string",
        [](C c) { return search("{\"query\":\"\xc0\xaf\"}", c.cookie); }, unparsable);
    // The raw string sends the six characters of the escape, not a byte sequence, so this reaches
    // the JSON escape handling rather than the UTF-8 check.
    add(
        "lone escaped surrogate", [](C c) { return search(R"({"query":"\ud800"})", c.cookie); },
        unparsable);
    // With the enclosing object this is 9,991 levels, which must pass. Together with the refusal
    // of 10,001 nested arrays below it pins the depth limit between the two, and shows that
    // ignored values are parsed too.
    add(
        "9,990 nested arrays under an ignored key",
        [](C c) { return search("{\"x\":" + nested(9990, "[", "", "]") + "}", c.cookie); }, found);
    add(
        "9,990 nested objects under an ignored key",
        [](C c) { return search("{\"x\":" + nested(9990, "{\"a\":", "1", "}") + "}", c.cookie); },
        found);
    add(
        "10,001 nested arrays",
        [](C c) { return search("{\"x\":" + nested(10001, "[", "", "]") + "}", c.cookie); },
        fixed(envelope(400, "失败", "parse param failed: too deep")));
    add(
        "500,000 opening brackets", [](C c) { return search(std::string(500000, '['), c.cookie); },
        unparsable);
    // 1,048,576 letters plus 12 bytes of JSON around them, so the body is just past the limit and
    // is refused for its size.
    add(
        "a search body past 1 MiB",
        [](C c) { return search("{\"query\":\"" + std::string(1U << 20U, 'q') + "\"}", c.cookie); },
        fixed(envelope(400, "失败", "parse param failed: request body too large")));
    // 900,012 bytes in all pass the body limit and parse; the failure expected here comes later,
    // from the database.
    add(
        "a query text of 900,000 bytes",
        [](C c) { return search("{\"query\":\"" + std::string(900000, 'q') + "\"}", c.cookie); },
        fixed(envelope(200, "失败", "数据库操作失败")));
    // The third value is 2^64, which would wrap to 0 in 64 bits. The last two are whole numbers,
    // but written with an exponent or a fraction, and that form is refused as well.
    for (const char* body :
         {R"({"pagesize":99999999999999999999})", R"({"pageid":-99999999999999999999})",
          R"({"pagesize":18446744073709551616})", R"({"pagesize":1e3})", R"({"pageid":1.0})"}) {
        add(
            std::string("number beyond a signed 64-bit integer or not one: ") + body,
            [body](C c) { return search(body, c.cookie); }, unparsable);
    }
    // The largest and smallest signed 64-bit values are valid numbers, so parsing must accept
    // them. Their product does not fit in 64 bits, yet the search still has to answer normally.
    for (const char* body :
         {R"({"pagesize":9223372036854775807,"pageid":9223372036854775807})",
          R"({"pagesize":-9223372036854775808,"pageid":-9223372036854775808})"}) {
        add(
            std::string("64-bit extremes: ") + body, [body](C c) { return search(body, c.cookie); },
            found);
    }
    // Out-of-range numbers in the URL do not fail the request, in contrast to the same kind of
    // number in the JSON body.
    add(
        "URL numbers beyond 64 bits",
        [](C c) {
            return search("{}", c.cookie,
                          "/search?pagesize=99999999999999999999&pageid=-99999999999999999999");
        },
        found);
    // 648,891 bytes, well under the 1 MiB body limit, so the case tests the number of members and
    // not the size.
    add(
        "60,000 members",
        [](C c) {
            return search(
                "{" +
                    repeated(
                        60000, [](std::size_t i) { return "\"k" + std::to_string(i) + "\":0"; },
                        ",") +
                    "}",
                c.cookie);
        },
        found);
    // A repeated key is not an error; the search has to succeed.
    add(
        "10,000 repeats of the query key",
        [](C c) {
            return search(
                "{" +
                    repeated(
                        10000, [](std::size_t) { return std::string(R"("query":"x")"); }, ",") +
                    "}",
                c.cookie);
        },
        found);

    // ---- Numbers in forms ----
    add(
        "user list with page numbers beyond 64 bits",
        [](C c) {
            return form("/api/get-user-info/list",
                        "pageid=99999999999999999999999&pagesize=-99999999999999999999", c.cookie);
        },
        fixed(envelope(200, "成功", "获取成功")));
    add(
        "file details with an id beyond 64 bits",
        [](C c) { return form("/api/get-file-info", "id=99999999999999999999999", c.cookie); },
        fixed(envelope(200, "失败", "获取基本文件信息失败")));
    // Each of these could be misread as a small id: the first is 2^64 + 1 and wraps to 1, "1e3"
    // gives 1 if reading stops at the letter, and "0x1" is 1 in hexadecimal. A removal that went
    // through would also show in expectNothingChanged().
    for (const char* id : {"18446744073709551617", "-1", "1e3", "0x1"}) {
        add(
            std::string("removal with the id ") + id,
            [id](C c) { return form("/api/delfile", std::string("id=") + id, c.cookie); },
            fixed(envelope(200, "失败", "文件可能不存在")));
    }

    // ---- Many form fields ----
    const auto credentials = std::string("username=") + PrivateCatalogue::kAdmin +
                             "&password=" + PrivateCatalogue::kAdminPassword;
    // The credentials come last, so the sign-in works only if the fields before them are read
    // through and none are dropped for their number.
    add(
        "sign-in among 10,000 other fields",
        [credentials](C) {
            return form(
                "/api/login",
                repeated(
                    10000, [](std::size_t i) { return "f" + std::to_string(i) + "=v"; }, "&") +
                    "&" + credentials,
                "");
        },
        fixed(envelope(200, "成功", "成功")));
    add(
        "sign-in after 300,000 empty fields",
        [credentials](C) {
            return form("/api/login",
                        repeated(
                            300000, [](std::size_t) { return std::string("a"); }, "&") +
                            "&" + credentials,
                        "");
        },
        fixed(envelope(200, "成功", "成功")));
    // 11 MiB of filler stand before valid credentials. The answer says that user name or password
    // is empty, so the fields past the limit must not have been taken from a partly read body.
    add(
        "URL-encoded body past 10 MiB",
        [credentials](C) {
            return form("/api/login", "a=" + std::string(11U << 20U, 'b') + "&" + credentials, "");
        },
        fixed(envelope(200, "失败", "用户名或密码不能为空")));
    // Parts without a file name count as text fields. The body is well formed to its end, and the
    // sole complaint is that it holds no file.
    add(
        "10,000 multipart text fields without a file",
        [](C c) {
            return multipart(
                repeated(
                    10000,
                    [](std::size_t i) { return part("name=\"f" + std::to_string(i) + "\"", "v"); },
                    "") +
                    closing(),
                c.cookie);
        },
        fixed(envelope(200, "失败", "http: no such file")));
    add(
        "multipart text past the allowance",
        [](C c) {
            return multipart(part("name=\"text\"", std::string(43U << 20U, 't')) + closing(),
                             c.cookie);
        },
        fixed(envelope(200, "失败", "multipart: message too large")));

    // ---- Cookies ----
    add(
        "cookie header of 1.5 MiB",
        [](C) { return rawGet("/", "Cookie: a=" + std::string(1536U << 10U, 'c') + "\r\n"); },
        fixed(plain(431, kTooLarge)));
    // An unusable session cookie is treated like a missing one: the answer asks for a new sign-in
    // and is not an error of its own.
    add(
        "session cookie of 5,000 characters",
        [](C) { return search("{}", "mysession=" + std::string(5000, 'A')); }, signedOut);
    add(
        "3,000 cookies before the session",
        [](C c) {
            return search(
                "{}",
                repeated(
                    3000, [](std::size_t i) { return "c" + std::to_string(i) + "=v"; }, "; ") +
                    "; " + c.cookie);
        },
        found);
    // Written by hand because rawPost() sends a single Cookie line. The session is on the last
    // line, so finding it means that the earlier ones do not hide it.
    add(
        "100 cookie header lines",
        [](C c) {
            return "POST /search HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                   repeated(
                       100, [](std::size_t i) { return "Cookie: c" + std::to_string(i) + "=v"; },
                       "\r\n") +
                   "\r\nCookie: " + c.cookie + "\r\nContent-Length: 2\r\n\r\n{}";
        },
        found);
    // Of two cookies with the same name the first one decides; the valid second one is not tried.
    add(
        "garbage session cookie before the valid one",
        [](C c) { return search("{}", "mysession=garbage; " + c.cookie); }, signedOut);
    add(
        "session cookie that is not base64", [](C) { return search("{}", "mysession=!!!%%%"); },
        signedOut);
    // Swapping A and B guarantees a different character whatever stood there. One a little before
    // the end is taken because the last character of a base64 text can hold unused bits, and
    // changing those might decode to the same bytes.
    add(
        "session cookie with a tampered signature",
        [](C c) {
            std::string cookie = c.cookie;
            cookie[cookie.size() - 6] = cookie[cookie.size() - 6] == 'A' ? 'B' : 'A';
            return search("{}", cookie);
        },
        signedOut);
    add(
        "session cookie of two parts", [](C) { return search("{}", "mysession=MXwy"); }, signedOut);

    // ---- Multipart bodies ----
    const auto upload = [](std::function<std::string()> body, std::string contentType = "") {
        // The body is built when the case is sent, not when the table is made. An empty
        // contentType stands for multipart()'s default, so an empty header value cannot be asked
        // for this way.
        return [body, contentType](C c) {
            return contentType.empty() ? multipart(body(), c.cookie)
                                       : multipart(body(), c.cookie, contentType);
        };
    };
    // Upload errors come with status 200 and the failure state; the message tells one fault from
    // another.
    const auto message = [](const char* text) {
        return [text](C) { return envelope(200, "失败", text); };
    };
    // The file name is what makes a part a file. The faulty file parts below start from this valid
    // disposition, so that the damage done to them is the one thing wrong.
    const std::string file = "name=\"file\"; filename=\"hostile.txt\"";
    add("multipart without a boundary",
        upload([] { return part("name=\"a\"", "b") + closing(); }, "multipart/form-data"),
        message("no multipart boundary param in Content-Type"));
    add("multipart with an empty boundary",
        upload([] { return part("name=\"a\"", "b") + closing(); },
               "multipart/form-data; boundary="),
        message("request Content-Type isn't multipart/form-data"));
    // Repeating the parameter makes the whole header unusable: neither boundary is picked,
    // although the first one matches the body.
    add("multipart with two boundaries",
        upload([] { return part("name=\"a\"", "b") + closing(); },
               std::string("multipart/form-data; boundary=") + kBoundary + "; boundary=other"),
        message("request Content-Type isn't multipart/form-data"));
    // A long boundary is accepted: the body is parsed to its end, and the complaint is the missing
    // file, not the boundary.
    add(
        "multipart boundary of 1,000 characters",
        [](C c) {
            const std::string b(1000, 'x');
            return multipart("--" + b +
                                 "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--" +
                                 b + "--\r\n",
                             c.cookie, "multipart/form-data; boundary=" + b);
        },
        message("http: no such file"));
    add("multipart body without any delimiter", upload([] { return std::string("just text"); }),
        message("multipart: NextPart: EOF"));
    // The delimiter line takes 20 bytes and "Content-Disposition:" another 20, so the cut falls
    // right after the colon, inside the part's first header line.
    add("multipart cut inside the part headers",
        upload([file] { return part(file, "content").substr(0, 40); }),
        message("multipart: NextPart: EOF"));
    // 91 bytes come before the content, so the cut keeps 509 of its 1,000 bytes and no delimiter
    // follows.
    add("file part cut inside its content",
        upload([file] { return part(file, std::string(1000, 'c')).substr(0, 600); }),
        message("multipart: unexpected EOF"));
    add("multipart without the closing delimiter", upload([file] { return part(file, "content"); }),
        message("multipart: unexpected EOF"));
    add("part headers past 16 KiB", upload([file] {
            return part(file, "content", "X-Pad: " + std::string(20000, 'p') + "\r\n") + closing();
        }),
        message("multipart: part headers too large"));
    add("part header line without a colon",
        upload([file] { return part(file, "content", "not a header\r\n") + closing(); }),
        message("multipart: malformed MIME header line"));
    // The part is 100 bytes long while the header promises 100,000. Ending the sending side tells
    // the service that no more will come; with the connection left open it could only wait.
    add(
        "body shorter than its Content-Length, then the client stops sending",
        [file](C c) {
            const std::string body = part(file, "content");
            return "POST /api/upload HTTP/1.1\r\nHost: x\r\nCookie: " + c.cookie +
                   "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
                   "\r\nContent-Length: 100000\r\n\r\n" + body;
        },
        message("multipart: reading body: partial message"), AskOptions{.halfClose = true});
    // The chunk size 1000 is hexadecimal, 4,096 bytes, of which 100 are sent before the client
    // stops sending.
    add(
        "chunked multipart that stops mid-chunk",
        [file](C c) {
            return "POST /api/upload HTTP/1.1\r\nHost: x\r\nCookie: " + c.cookie +
                   "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
                   "\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\n" + part(file, "content");
        },
        message("multipart: reading body: partial message"), AskOptions{.halfClose = true});
    // The extended form is percent-decoded, so the name would contain a real line break. The part
    // is then not taken as a file at all, hence "no such file".
    add("encoded CR LF in the extended file name", upload([] {
            return part("name=\"file\"; filename*=UTF-8''evil%0D%0AX-Injected:%20yes.txt", "c") +
                   closing();
        }),
        message("http: no such file"));
    add("raw LF inside the quoted file name", upload([] {
            return part("name=\"file\"; filename=\"lf\nX-Injected: 1.txt\"", "c") + closing();
        }),
        message("http: no such file"));
    add("malformed escape in the extended file name",
        upload([] { return part("name=\"file\"; filename*=UTF-8''%ZZ.txt", "c") + closing(); }),
        message("http: no such file"));
    add("disposition of punctuation only", upload([] {
            return std::string("--") + kBoundary +
                   "\r\nContent-Disposition: ;;;;==\"\r\n\r\nc\r\n" + closing();
        }),
        message("http: no such file"));
    // The upload gets as far as the catalogue and fails there. expectNothingChanged() then also
    // proves that no stored bytes are left behind from the failed attempt.
    add("file name longer than the catalogue holds", upload([] {
            return part("name=\"file\"; filename=\"" + std::string(1100, 'n') + "\"", "c") +
                   closing();
        }),
        message("数据库操作失败"));
    // The body lacks its closing delimiter as well. Being asked to sign in, instead of getting the
    // multipart error, shows that the session is checked first.
    add(
        "hostile upload without a session",
        [](C) { return multipart(part("name=\"file\"; filename=\"x.txt\"", "c"), ""); }, signedOut);
    return cases;
}

// The tests share one database but each gets a service process of its own. SetUp signs in, uploads
// a seed file and records the storage tree and the entry count after that; tests compare against
// this baseline, and TearDown checks how the process ended.
class HostileTest : public ::testing::Test {
protected:
    // One database for the tests of a suite; each test counts from where
    // the one before left it.
    static void SetUpTestSuite() { catalogue_ = std::make_unique<PrivateCatalogue>(); }
    // Clearing the flag as well matters when the suite is run again in the same process: the new
    // catalogue must be started too.
    static void TearDownTestSuite() {
        catalogue_.reset();
        started_ = false;
    }

    // The catalogue is started here and not in SetUpTestSuite, so that a missing database skips
    // the test and a failed start is reported by the test it stops. The steps depend on each
    // other: catalogue, service, session, seed upload, baseline.
    void SetUp() override {
        if (!testing_support::testDb()) GTEST_SKIP() << "VARNELO_TEST_DB is not set: no database";
        if (!started_) {
            std::string error;
            ASSERT_TRUE(catalogue_->start(error)) << error;
            started_ = true;
        }
        ServiceProcess::Options options;
        options.config = catalogue_->serviceConfig();
        service_ = std::make_unique<ServiceProcess>(options);
        ASSERT_TRUE(service_->start()) << service_->readStdout() << service_->readStderr();
        pid_ = servicePid(*service_);
        ASSERT_GT(pid_, 0);
        ctx_.cookie = signIn(port(), PrivateCatalogue::kAdmin, PrivateCatalogue::kAdminPassword);
        ASSERT_FALSE(ctx_.cookie.empty());
        ctx_.yearHash = testing_support::currentYearHash();
        ctx_.nameHash = platform::md5Hex("seed.txt");
        ctx_.seedContent = "seed content";
        ctx_.indexHtml = testing_support::readFile(service_->dir() / "html" / "index.html");
        const Answer seed = ask(port(), uploadRequest(ctx_.cookie, "seed.txt", ctx_.seedContent));
        ASSERT_NE(seed.body.find("上传成功"), std::string::npos) << seed.body;
        // Taken after the seed upload, so the seed is part of the baseline and not counted as a
        // change.
        tree_ = treeOf(service_->storageRoot());
        // A count that fails becomes -1 and is caught by the check below. That check asks for at
        // least 1 and not exactly 1, because earlier tests may have left entries in the shared
        // catalogue.
        files_ = catalogue_->files().value_or(-1);
        ASSERT_GE(files_, 1);
    }

    // Also runs after a skip or a failed SetUp, when there may be no process to check. The error
    // output is read after the process has ended, so that faults reported during shutdown are
    // included.
    void TearDown() override {
        if (!service_ || pid_ <= 0) return;
        EXPECT_TRUE(alive(pid_));
        EXPECT_EQ(terminate(*service_, pid_), 0);
        EXPECT_EQ(faultReports(service_->readStderr()), std::vector<std::string>{});
    }

    unsigned short port() const { return service_->port(); }

    // A plain request a browser makes, and a search: both must still work.
    void expectStillServing() {
        // The ASSERT further down leaves this helper alone; the calling loop goes on to its next
        // check.
        const Answer index = ask(port(), requestBytes("GET", "/", {}, ""));
        EXPECT_EQ(index.status, 200u);
        EXPECT_EQ(index.body, ctx_.indexHtml);
        const auto found = jsonOf(ask(port(), search("{}", ctx_.cookie)));
        ASSERT_TRUE(found);
        EXPECT_EQ(textOf(*found, "state"), "成功");
        EXPECT_TRUE(alive(pid_));
    }

    // The storage tree, but for the kept bytes' folder, which stays once
    // made (empty when nothing is kept).
    std::vector<std::string> storedTree() {
        std::vector<std::string> tree = treeOf(service_->storageRoot());
        // Removes the folder's own entry and nothing else. Paths below ".kept/" stay in the list,
        // so bytes left in the trash would show as a change.
        tree.erase(std::remove(tree.begin(), tree.end(), ".kept"), tree.end());
        return tree;
    }

    // files() gives an optional, so a count that fails is unequal to files_ and is reported, not
    // passed over.
    void expectNothingChanged() {
        EXPECT_EQ(storedTree(), tree_);
        EXPECT_EQ(catalogue_->files(), files_);
    }

    static inline std::unique_ptr<PrivateCatalogue> catalogue_;
    // Static, so that the first test to reach SetUp starts the catalogue and the later ones reuse
    // it.
    static inline bool started_ = false;
    std::unique_ptr<ServiceProcess> service_;
    // Stays -1 until the process is known to run; TearDown uses this to tell whether there is
    // anything to check.
    pid_t pid_ = -1;
    Context ctx_;
    // Paths below the storage root right after the seed upload, in the order treeOf() gives.
    std::vector<std::string> tree_;
    std::int64_t files_ = 0;
};

// Sends the cases one after another to the same process and checks service, tree and catalogue
// after each, so that lasting damage is reported under the label of the input that caused it. A
// missing answer ends the test; a wrong one is noted and the loop goes on.
TEST_F(HostileTest, EveryHostileInputGetsAClearAnswerAndChangesNothing) {
    const std::vector<Hostile> cases = hostileInputs();
    std::size_t tried = 0;
    for (const Hostile& c : cases) {
        SCOPED_TRACE(c.label);
        const Expect expect = c.expect(ctx_);
        const Answer answer = ask(port(), c.request(ctx_), c.options);
        ++tried;
        ASSERT_TRUE(answer.complete) << "no answer";
        EXPECT_EQ(answer.status, expect.status);
        if (expect.state.empty()) {
            EXPECT_EQ(answer.body, expect.body);
        } else {
            const auto json = jsonOf(answer);
            ASSERT_TRUE(json) << "not a JSON object: " << answer.body.substr(0, 300);
            EXPECT_EQ(answer.header("Content-Type"), "application/json; charset=utf-8");
            EXPECT_EQ(textOf(*json, "state"), expect.state);
            // The service repeats the state under "code", and both have to agree.
            EXPECT_EQ(textOf(*json, "code"), expect.state);
            const std::string message = textOf(*json, "message");
            if (expect.prefix) {
                // rfind with position 0 can match at the start alone, so this is a starts-with
                // test.
                EXPECT_EQ(message.rfind(expect.message, 0), 0u) << message;
            } else {
                EXPECT_EQ(message, expect.message);
            }
        }
        // Holds for each answer, error texts included: the key that the sessions rest on must not
        // leak into a body.
        EXPECT_EQ(answer.body.find(testing_support::kTestSessionKey), std::string::npos);
        expectStillServing();
        expectNothingChanged();
    }
    std::cout << "[ hostile ] " << tried << " hostile inputs tried\n";
}

// File names built to break out of the storage tree or into the answer's
// header are stored under their hash like any other, and a download sends
// them back inside the one Content-Disposition line.
TEST_F(HostileTest, HostileFileNamesStayInsideTheTreeAndInsideOneHeader) {
    // `sent` differs from `name` in the first row alone, where the CR becomes a space. The slashes
    // and the Unicode separators go out unchanged, since they cannot end a header line.
    const struct {
        const char* label;
        std::string disposition;  // the file name parameter as sent
        std::string name;         // the file name the service keeps
        std::string sent;         // the Content-Disposition value a download carries
    } cases[] = {
        {"bare CR in the quoted name", "filename=\"cr\rX-Injected: 1.txt\"",
         "cr\rX-Injected: 1.txt", "attachment;filename=cr X-Injected: 1.txt"},
        {"relative path out of the tree", "filename=\"../../../../etc/passwd\"",
         "../../../../etc/passwd", "attachment;filename=../../../../etc/passwd"},
        {"absolute path", "filename=\"/etc/passwd\"", "/etc/passwd",
         "attachment;filename=/etc/passwd"},
        {"line and paragraph separators", "filename*=UTF-8''%E2%80%A8sep%C2%85%E2%80%A9.txt",
         "\u2028sep\u0085\u2029.txt", "attachment;filename=\u2028sep\u0085\u2029.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string body =
            part("name=\"file\"; " + c.disposition, "hostile name") + closing();
        const auto stored = jsonOf(ask(port(), multipart(body, ctx_.cookie)));
        ASSERT_TRUE(stored);
        ASSERT_EQ(textOf(*stored, "message"), "上传成功");
        // The stored name is the MD5 of the decoded file name, so slashes and dots in it have no
        // part in the path.
        const std::string nameHash = platform::md5Hex(c.name);
        // The expected tree is the baseline plus exactly one path in the year's directory; sorting
        // puts it where the comparison needs it. A file written elsewhere in the tree would show
        // as an extra entry.
        std::vector<std::string> expectedTree = tree_;
        expectedTree.push_back(ctx_.yearHash + "/" + nameHash);
        std::sort(expectedTree.begin(), expectedTree.end());
        EXPECT_EQ(storedTree(), expectedTree);
        EXPECT_EQ(catalogue_->files(), files_ + 1);

        const Answer answer = ask(
            port(), rawGet(download(ctx_.yearHash, nameHash), "Cookie: " + ctx_.cookie + "\r\n"));
        EXPECT_EQ(answer.status, 200u);
        EXPECT_EQ(answer.body, "hostile name");
        EXPECT_EQ(answer.header("Content-Disposition"), c.sent);
        // Looks at the start of each header line, because the text itself may well appear inside
        // the Content-Disposition value.
        for (const std::string& line : answer.headerLines()) {
            EXPECT_EQ(line.rfind("X-Injected", 0), std::string::npos) << line;
        }
        // The name is also the catalogue's; it comes back unchanged there.
        const auto id =
            sqlNumber(catalogue_->dir(), "SELECT id FROM files WHERE name = " + sqlText(c.name));
        ASSERT_TRUE(id);
        const auto removed =
            jsonOf(ask(port(), form("/api/delfile", "id=" + std::to_string(*id), ctx_.cookie)));
        ASSERT_TRUE(removed);
        EXPECT_EQ(textOf(*removed, "message"), "删除文件成功");
        // Kept in the trash until it is emptied, then gone like the rest.
        const auto trashed = treeOf(service_->storageRoot());
        // Deleting moves the bytes instead of erasing them: exactly one entry below ".kept/" must
        // be there before the trash is emptied.
        EXPECT_EQ(std::count_if(trashed.begin(), trashed.end(),
                                [](const std::string& p) { return p.rfind(".kept/", 0) == 0; }),
                  1);
        const auto emptied = jsonOf(ask(port(), form("/api/trash/empty", "", ctx_.cookie)));
        ASSERT_TRUE(emptied);
        EXPECT_EQ(textOf(*emptied, "message"), "回收站已清空");
        // Back at the baseline. The next round depends on it, as it expects exactly one more file
        // and one more entry than tree_ and files_ hold.
        expectNothingChanged();
    }
}

// ---- Inputs the service once answered unsoundly ----

// The request log shows paths decoded; an encoded CR LF must not start a
// second line that reads like another request's.
TEST_F(HostileTest, EncodedLineBreakInThePathCannotForgeALogLine) {
    // The log is read before and after, and what lies beyond the old length is taken as this
    // request's share. That works because the log grows at its end.
    const std::string before = service_->readLog();
    const Answer answer =
        ask(port(),
            rawGet("/x%0D%0A203.0.113.9%20-%20%5BTue,%2001%20Jan%202030%5D%20%22GET%20/forged"));
    EXPECT_EQ(answer.status, 404u);
    const std::string added = service_->readLog().substr(before.size());
    // One request, one line: a decoded line break written raw would make it two, the second of
    // them looking like an entry from another address.
    EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1) << added;
    EXPECT_EQ(added.find("\n203.0.113.9"), std::string::npos) << added;
}

// A NUL byte in a download segment must not cut the stored path short for
// the existence test, which would then look at another path (here the year
// directory) and go on to the catalogue (500 "内部错误"). No file can have
// that name.
TEST_F(HostileTest, NulInADownloadSegmentNamesNoFile) {
    // One target puts the NUL in the year segment and one in the name. Cut at the NUL, both would
    // name something that exists, the year directory or the seed file, so the 404 requires the
    // whole segment to be used.
    for (const std::string& target : {download(ctx_.yearHash + "%00x", ctx_.nameHash),
                                      download(ctx_.yearHash, ctx_.nameHash + "%00.txt")}) {
        SCOPED_TRACE(target);
        const Answer answer = ask(port(), rawGet(target, "Cookie: " + ctx_.cookie + "\r\n"));
        EXPECT_EQ(answer.status, 404u);
        EXPECT_EQ(answer.body, "文件不存在");
    }
}

// A file name with a NUL or another control byte (accepted through RFC 2231)
// must not go out raw in the download's Content-Disposition: field values
// may not hold them (RFC 9110, 5.5), and clients refuse such an answer, so
// the file could no longer be downloaded.
TEST_F(HostileTest, ControlBytesInAFileNameKeepTheDownloadReadable) {
    // The explicit length of 12 keeps the bytes after the NUL, which a plain literal would lose.
    for (const std::string& name :
         {std::string("nul\0byte.txt", 12), std::string("bell\x07.txt")}) {
        // In hex, because the raw control bytes would be unreadable in the trace.
        SCOPED_TRACE(platform::toHex(name));
        std::string encoded;
        for (const char ch : name) {
            // Through unsigned char, since bytes from 0x80 up could be negative as plain char and
            // would pass for control bytes.
            const auto c = static_cast<unsigned char>(ch);
            if (c < 0x20 || c == 0x7f) {
                // Only control bytes are escaped: the first name is sent as "nul%00byte.txt" and
                // the second as "bell%07.txt".
                encoded += "%" + platform::toHex(std::string(1, ch));
            } else {
                encoded += ch;
            }
        }
        const std::string body =
            part("name=\"file\"; filename*=UTF-8''" + encoded, "content") + closing();
        ASSERT_NE(ask(port(), multipart(body, ctx_.cookie)).body.find("上传成功"),
                  std::string::npos);
        // The link is made from the hash of the name with its control byte, so a successful
        // download shows that the name was stored whole and changed only for the header.
        const std::string link = download(ctx_.yearHash, platform::md5Hex(name));
        const Answer answer = ask(port(), rawGet(link, "Cookie: " + ctx_.cookie + "\r\n"));
        EXPECT_EQ(answer.body, "content");
        for (const char ch : answer.head) {
            const auto c = static_cast<unsigned char>(ch);
            // CR, LF and tab are let through because they belong to the header's own layout; any
            // other byte below 0x20, or 0x7f, must have come from the file name.
            EXPECT_FALSE((c < 0x20 && c != '\r' && c != '\n' && c != '\t') || c == 0x7f)
                << "control byte " << static_cast<int>(c) << " in the answer's header";
        }
        // An HTTP client library reads the answer.
        std::string got;
        // A client that refuses the answer throws. Turning that into text makes it an ordinary
        // mismatch below, with the reason shown, and the second name is still tried.
        try {
            got = testing_support::get(port(), link, {{"Cookie", ctx_.cookie}}).body;
        } catch (const std::exception& e) {
            got = std::string("<refused: ") + e.what() + ">";
        }
        EXPECT_EQ(got, "content");
    }
}

}  // namespace
