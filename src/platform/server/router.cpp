/*
 * Keeps a table of routes and runs each request through the chain of the route it matches.
 * handle() checks a pattern, refuses overlaps and copies the middleware known at that moment into
 * the route, so use() affects only routes registered after it. serve() tries find() on the path,
 * then on the path with its trailing slash toggled, and last runs the 404 chain. Lookups take no
 * lock, so registration must be over before requests are served in parallel.
 */
#include "platform/server/router.h"

#include "platform/codec/percent.h"
#include "platform/server/request_log.h"

#include <algorithm>

namespace platform {

namespace {

// The path must not be empty, or the first substr() would throw; callers check for a leading "/"
// first. A trailing slash yields an extra empty segment: "/a/b" gives "a", "b", while "/a/b/"
// gives "a", "b", "". This is what keeps the two forms apart in matching.
std::vector<std::string> splitSegments(std::string_view path) {
    std::vector<std::string> out;
    std::size_t start = 1;  // paths begin with "/"
    for (;;) {
        const auto slash = path.find('/', start);
        out.emplace_back(
            path.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

bool isParam(const std::string& segment) { return !segment.empty() && segment[0] == ':'; }

// Tells whether some path could fit both patterns, with a parameter on either side fitting
// anything. "/a/:x" and "/:y/b" overlap because both would take "/a/b". Since handle() refuses
// such pairs, at most one route per method fits a path and the scan order in find() does not
// affect the result.
bool overlaps(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (isParam(a[i]) || isParam(b[i])) continue;
        if (a[i] != b[i]) return false;
    }
    return true;
}

void notFound(Context& ctx) { ctx.res.text(404, "text/plain", "404 page not found"); }

}  // namespace

std::string cleanPath(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        const std::string_view part = path.substr(start, slash - start);
        if (part == "..") {
            // A ".." with nothing left to remove is dropped, so the result cannot climb above the
            // root: "/a/../../b" becomes "/b".
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = slash + 1;
    }
    std::string out;
    for (const auto part : parts) {
        out.push_back('/');
        out.append(part);
    }
    // Rebuilding from the parts also loses a trailing slash, so "/a/" becomes "/a"; only the root
    // keeps its slash.
    return out.empty() ? "/" : out;
}

Router::Router(Diagnostic diagnostic) : diagnostic_(std::move(diagnostic)) {
    notFoundChain_.emplace_back(notFound);
}

void Router::use(HandlerFunc middleware) {
    middleware_.push_back(std::move(middleware));
    // Rebuilt from the whole middleware list so that the 404 handler stays last.
    notFoundChain_ = middleware_;
    notFoundChain_.emplace_back(notFound);
}

bool Router::handle(std::string_view method, std::string_view path, HandlerFunc handler,
                    std::string_view handlerName) {
    if (path.empty() || path[0] != '/') return false;
    Route route;
    route.pattern = std::string(path);
    route.segments = splitSegments(path);
    bool hasParam = false;
    for (const auto& segment : route.segments) {
        if (isParam(segment)) {
            hasParam = true;
            // A parameter needs a name and must fill its segment alone, so ":" and ":a:b" are
            // refused.
            if (segment.size() == 1 || segment.find_first_of(":*", 1) != std::string::npos) {
                return false;
            }
        } else if (segment.find_first_of(":*") != std::string::npos) {
            return false;
        }
    }
    const std::string methodKey(method);
    // Looking up a new method adds an empty entry, even if the route is refused later; find()
    // treats that like no entry.
    for (const auto& [existing, _] : exact_[methodKey]) {
        if (overlaps(route.segments, splitSegments(existing))) return false;
    }
    for (const auto& existing : withParams_[methodKey]) {
        if (overlaps(route.segments, existing.segments)) return false;
    }
    route.chain = middleware_;
    route.chain.push_back(std::move(handler));
    // Read now because the route is moved into the table before the count is reported.
    const std::size_t chainSize = route.chain.size();
    if (hasParam) {
        withParams_[methodKey].push_back(std::move(route));
    } else {
        exact_[methodKey].emplace(std::string(path), std::move(route));
    }
    std::string padded(method);
    // Pads short method names so that the paths line up: "GET" gets four spaces. A name longer
    // than seven characters is kept whole.
    padded.resize(std::max<std::size_t>(padded.size(), 7), ' ');
    diagnostic("[varnelo-debug] " + padded + std::string(path) + " --> " +
               std::string(handlerName) + " (" + std::to_string(chainSize) + " handlers)");
    return true;
}

// Tries the exact table first and scans parameter routes only when that fails. The result points
// into the table, and a later handle() may move parameter routes, so it must not be kept across
// registrations. An exact hit leaves params untouched.
const Router::Route* Router::find(std::string_view method, std::string_view path,
                                  Params* params) const {
    if (path.empty() || path[0] != '/') return nullptr;
    const std::string methodKey(method);
    if (const auto byMethod = exact_.find(methodKey); byMethod != exact_.end()) {
        if (const auto it = byMethod->second.find(std::string(path));
            it != byMethod->second.end()) {
            return &it->second;
        }
    }
    const auto byMethod = withParams_.find(methodKey);
    if (byMethod == withParams_.end()) return nullptr;
    const auto segments = splitSegments(path);
    for (const auto& route : byMethod->second) {
        if (route.segments.size() != segments.size()) continue;
        bool ok = true;
        for (std::size_t i = 0; i < segments.size() && ok; ++i) {
            if (isParam(route.segments[i])) {
                // The last parameter must not be empty; a middle one may be.
                ok = !(segments[i].empty() && i + 1 == segments.size());
            } else {
                ok = route.segments[i] == segments[i];
            }
        }
        if (!ok) continue;
        if (params != nullptr) {
            // Filled only after the whole route has fitted, so a rejected candidate leaves no
            // values behind. The route "/u/:id" with the path "/u/7" stores "id" and "7".
            params->clear();
            for (std::size_t i = 0; i < segments.size(); ++i) {
                if (isParam(route.segments[i])) {
                    params->emplace_back(route.segments[i].substr(1), segments[i]);
                }
            }
        }
        return &route;
    }
    return nullptr;
}

bool Router::matches(std::string_view method, std::string_view path) const {
    return find(method, path, nullptr) != nullptr;
}

void Router::serve(Request& request, Response& response) const {
    Context ctx(request, response);
    ctx.diagnostic = diagnostic_;
    if (const Route* route = find(request.method, request.path, &ctx.params)) {
        // Points at the pattern held in the table, so it stays usable only as long as the route
        // stays in place.
        request.route = &route->pattern;
        ctx.setChain(&route->chain);
        ctx.next();
        return;
    }
    const std::string& path = request.path;
    // The root is left out because removing its slash would leave an empty path.
    if (request.method != "CONNECT" && path != "/" && !path.empty()) {
        std::string toggled =
            path.back() == '/' ? path.substr(0, path.size() - 1) : path + std::string("/");
        if (!toggled.empty() && find(request.method, toggled, nullptr) != nullptr) {
            // 307 makes the client repeat the request with the same method and body, whereas many
            // clients turn other methods into GET after a 301.
            const unsigned status = request.method == "GET" ? 301 : 307;
            std::string target = toggled;
            const std::string_view prefix = request.header("X-Forwarded-Prefix");
            if (!prefix.empty()) {
                std::string plain(prefix);
                // Only plain path characters, so the header cannot steer the
                // redirect to another host or inject anything. Cleaned after
                // the filter: dropping characters can join slashes into "//"
                // (a scheme-relative Location, another host) or dots into "..".
                std::erase_if(plain, [](char c) {
                    return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '/' || c == '-' || c == '_' ||
                             c == '.');
                });
                const std::string cleaned = cleanPath(plain);
                // A result of "/" means no usable prefix was left. Otherwise cleanPath() has
                // removed any trailing slash, so "/app/" and "/users" join as "/app/users" without
                // a double slash.
                if (cleaned != "/") target = cleaned + target;
            }
            // Matching works on the decoded path, so it has to be encoded again here; the query is
            // still raw and is appended as it came.
            std::string location = percentEncodePath(target);
            if (!request.rawQuery.empty()) location += "?" + request.rawQuery;
            if (location.size() > kMaxFieldSize) {
                // A target this long (the header limit allows it) has no
                // Location a header field can carry.
                response.text(414, "text/plain; charset=utf-8", "414 URI Too Long");
                response.commit();
                return;
            }
            bool masked = false;
            const std::string shown = loggablePath(path, &masked);
            // For a masked path the target is shown without its query or forwarded prefix, as
            // location would reveal the hidden part.
            diagnostic("[varnelo-debug] redirecting request " + std::to_string(status) + ": " +
                       shown + " --> " + (masked ? loggablePath(toggled) : location));
            response.setStatus(status);
            response.headers.set(http::field::location, location);
            if (request.method == "GET" || request.method == "HEAD") {
                response.headers.set(http::field::content_type, "text/html; charset=utf-8");
                response.body = "<a href=\"" + location + "\">" +
                                (status == 301 ? "Moved Permanently" : "Temporary Redirect") +
                                "</a>.\n\n";
            }
            response.commit();
            return;
        }
    }
    // Reached when neither form of the path has a route; the middleware still runs, so these
    // requests pass through it like routed ones.
    ctx.setChain(&notFoundChain_);
    ctx.next();
}

}  // namespace platform
