// Request targets through the router with the service's route shapes: the
// target is split and percent-decoded as the server does, then served. The
// answer must be the handler of a route that matches, a trailing-slash
// redirect to a path that matches, or a 404 for a path that matches nothing;
// a redirect never leaves this host. cleanPath gets every text too.
#include "fuzz_input.h"
#include "platform/codec/percent.h"
#include "platform/http/http.h"
#include "platform/server/context.h"
#include "platform/server/router.h"
#include "storage/storage_tree.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using platform::Context;
namespace http = platform::http;

// A method and a path pattern; a segment that starts with ':' is a parameter, as the names in the
// download route show.
struct Route {
    std::string_view method;
    std::string path;
};

// The shapes the service registers: its API and a few static files.
const std::vector<Route>& routes() {
    // Built once and never changed afterwards, so the addresses of its elements stay valid for the
    // handlers that keep them.
    static const std::vector<Route> table = [] {
        const std::string download = "/" + std::string(DownloadPrefix) + "/:fpath/:fname";
        std::vector<Route> t = {
            {"POST", "/api/login"},
            {"POST", "/api/logout"},
            {"GET", "/api/logout"},
            {"POST", "/api/add-user"},
            {"POST", "/api/mod-user-info"},
            {"POST", "/api/get-user-info/:howmany"},
            {"POST", "/api/upload"},
            {"OPTIONS", "/api/upload"},
            {"GET", download},
            {"POST", "/api/get-file-info"},
            {"POST", "/api/mod-file-info"},
            {"GET", "/search"},
            {"POST", "/search"},
            {"POST", "/api/delfile"},
        };
        // Each file gets one route for GET and one for HEAD, since a route carries a single
        // method. "/img/a b.png" is reached by a target that spells the space "%20", because a raw
        // space is turned away before the router runs.
        for (const char* file :
             {"/", "/index.html", "/favicon.ico", "/css/app.css", "/js/app.js", "/img/a b.png"}) {
            t.push_back({"GET", file});
            t.push_back({"HEAD", file});
        }
        return t;
    }();
    return table;
}

// What the last handler saw.
struct Seen {
    // Null until a route's handler runs; otherwise it points into the table of routes().
    const Route* route = nullptr;
    platform::Params params;
    bool middleware = false;
};
// Global because the handlers are registered once, in a router that serves every input, and still
// have to report on the current one.
Seen seen;

const platform::Router& router() {
    static const platform::Router instance = [] {
        platform::Router r(nullptr);
        r.use([](Context& ctx) {
            seen.middleware = true;
            ctx.next();
        });
        for (const auto& route : routes()) {
            // `route` refers to the table's own element, so this address outlives the loop and can
            // be captured by the handler.
            const Route* self = &route;
            const bool ok = r.handle(
                route.method, route.path,
                [self](Context& ctx) {
                    seen.route = self;
                    seen.params = ctx.params;
                    // Answering with the pattern lets the target check that the body came from the
                    // same route that `seen` names.
                    ctx.res.text(200, "text/plain", self->path);
                },
                "fuzz");
            FUZZ_CHECK(ok);
        }
        return r;
    }();
    return instance;
}

// Eight entries, so that three bits of the shape byte index them. DELETE, CONNECT, PUT and "get"
// have no route; a 200 for "get" would mean that methods were compared without regard to case.
constexpr std::array<std::string_view, 8> kMethods = {"GET",    "HEAD",    "POST", "OPTIONS",
                                                      "DELETE", "CONNECT", "PUT",  "get"};

void checkCleanPath(std::string_view text) {
    const std::string clean = platform::cleanPath(text);
    FUZZ_CHECK(!clean.empty() && clean.front() == '/');
    FUZZ_CHECK(clean.find("//") == std::string::npos);
    FUZZ_CHECK(clean.find("/./") == std::string::npos);
    FUZZ_CHECK(clean.find("/../") == std::string::npos);
    const auto endsWith = [&](std::string_view tail) {
        // The size test comes first: with a tail longer than `clean` the subtraction would wrap
        // and compare() would throw.
        return clean.size() >= tail.size() &&
               clean.compare(clean.size() - tail.size(), tail.size(), tail) == 0;
    };
    // The searches above need a slash after the dots, so "/a/.." would pass them; a last segment
    // of "." or ".." is caught only here.
    FUZZ_CHECK(clean == "/" || (!endsWith("/") && !endsWith("/.") && !endsWith("/..")));
    FUZZ_CHECK(platform::cleanPath(clean) == clean);
}

void checkPercentDecode(std::string_view raw, bool ok, const std::string& decoded) {
    if (!ok) return;
    const auto escapes = static_cast<std::size_t>(std::count(raw.begin(), raw.end(), '%'));
    // An escape is three bytes that become one, so each '%' costs two: "/a%20b" has 6 bytes and
    // decodes to 4, and 4 + 2 * 1 = 6.
    FUZZ_CHECK(decoded.size() + 2 * escapes == raw.size());
}

// A Location the router writes: its own escaping, then the query as received.
void checkLocation(std::string_view location, std::string_view rawQuery) {
    std::string_view path = location;
    // For a target such as "/search/?" the query is empty and nothing is cut off, so the loop
    // below rejects a Location that kept the bare '?'.
    if (!rawQuery.empty()) {
        const std::string suffix = "?" + std::string(rawQuery);
        FUZZ_CHECK(location.size() > suffix.size() &&
                   location.substr(location.size() - suffix.size()) == suffix);
        path.remove_suffix(suffix.size());
    }
    FUZZ_CHECK(!path.empty() && path.front() == '/');
    // "//host" or "/\host" would send the client to another site.
    FUZZ_CHECK(path.size() < 2 || (path[1] != '/' && path[1] != '\\'));
    for (const char c : path) {
        const auto u = static_cast<unsigned char>(c);
        FUZZ_CHECK(u > 0x20 && u < 0x7f && c != '?' && c != '#' && c != '\\' && c != '"' &&
                   c != '<' && c != '>');
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::uint8_t shape = in.byte();
    const std::string method(kMethods[shape & 7U]);
    const std::string_view target = in.line();
    const std::string_view prefix = in.line();

    checkCleanPath(target);
    checkCleanPath(prefix);

    platform::Request request;
    request.method = method;
    request.target = std::string(target);
    const auto question = target.find('?');
    const std::string_view rawPath = target.substr(0, question);
    if (question != std::string_view::npos) request.rawQuery = target.substr(question + 1);
    const bool decoded = platform::percentDecode(rawPath, request.path);
    checkPercentDecode(rawPath, decoded, request.path);
    (void)request.query("query");
    (void)request.query(prefix);
    // The server answers 400 itself for these, and the HTTP parser lets no
    // control character or space into a target.
    if (!decoded || request.path.empty()) return 0;
    // This looks at the raw target, so "%0A" still puts a control character into the decoded path.
    // The unsigned cast lets bytes from 0x80 up through; as negative chars they would fail the
    // comparison.
    if (!std::all_of(target.begin(), target.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u > 0x20 && u != 0x7f;
        })) {
        return 0;
    }
    if (!prefix.empty()) request.headers.set("X-Forwarded-Prefix", prefix);

    const platform::Router& r = router();
    // Without this reset the route of an earlier input would still be set and a correct 404 would
    // fail its check.
    seen = {};
    platform::Response response;
    r.serve(request, response);
    // Only a redirect may be answered without passing through the middleware.
    FUZZ_CHECK(seen.middleware || response.status() == 301 || response.status() == 307);
    const bool matches = r.matches(method, request.path);

    switch (response.status()) {
        case 200: {
            FUZZ_CHECK(seen.route != nullptr && seen.route->method == method);
            FUZZ_CHECK(matches);
            FUZZ_CHECK(response.body == seen.route->path);
            for (const auto& [name, value] : seen.params) {
                // The path was decoded before routing, so "a%2Fb" counts as two segments and
                // cannot fill one parameter.
                FUZZ_CHECK(value.find('/') == std::string::npos);
            }
            // Only the last parameter must be non-empty: "/api/get-user-info/" may not match with
            // an empty `howmany`, while an empty `fpath` before a file name is tolerated.
            if (!seen.params.empty()) FUZZ_CHECK(!seen.params.back().second.empty());
            break;
        }
        case 301:
        case 307: {
            FUZZ_CHECK(!matches && method != "CONNECT");
            // 307 makes the client repeat the same method and body, which a 301 does not guarantee
            // for a POST.
            FUZZ_CHECK((response.status() == 301) == (method == "GET"));
            const std::string& path = request.path;
            // "/search/" becomes "/search" and the other way round. back() is valid because an
            // empty path returned earlier.
            const std::string toggled =
                path.back() == '/' ? path.substr(0, path.size() - 1) : path + "/";
            FUZZ_CHECK(r.matches(method, toggled));
            const auto location = response.headers.find(http::field::location);
            FUZZ_CHECK(location != response.headers.end());
            checkLocation(location->value(), request.rawQuery);
            break;
        }
        case 404:
            FUZZ_CHECK(!matches && seen.route == nullptr);
            break;
        // A path known only under another method must give 404 too, so DELETE on "/search"
        // answered with 405 would end up here.
        default:
            FUZZ_CHECK(false);
    }
    return 0;
}
