#pragma once

#include "platform/server/context.h"

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace platform {

// Routes by method and path: exact segments and ":name" parameters that match
// one segment each. Paths are matched decoded, case-sensitively and without
// cleaning. A request that only matches with a trailing "/" added or removed is
// redirected before the middleware runs; anything else unmatched goes through
// the middleware to a plain 404.
class Router {
public:
    using Diagnostic = std::function<void(const std::string&)>;

    explicit Router(Diagnostic diagnostic);

    // Middleware, run in the order added, before every handler and before the 404.
    void use(HandlerFunc middleware);

    // Registers a route; false when the path cannot be routed (it holds ":" or
    // "*" outside a parameter, or it overlaps a route of the same method).
    bool handle(std::string_view method, std::string_view path, HandlerFunc handler,
                std::string_view handlerName);

    // True when a route of `method` would take `path` (parameters match anything).
    bool matches(std::string_view method, std::string_view path) const;

    // Runs the request through the table: a handler, a redirect or the 404.
    void serve(Request& request, Response& response) const;

    void diagnostic(const std::string& line) const {
        if (diagnostic_) diagnostic_(line);
    }

private:
    struct Route {
        std::string pattern;                // as registered
        std::vector<std::string> segments;  // ":name" for a parameter
        std::vector<HandlerFunc> chain;     // middleware then the handler
    };

    const Route* find(std::string_view method, std::string_view path, Params* params) const;

    Diagnostic diagnostic_;
    std::vector<HandlerFunc> middleware_;
    std::vector<HandlerFunc> notFoundChain_;
    // Exact paths by method for the common case; parameter routes are scanned.
    std::unordered_map<std::string, std::unordered_map<std::string, Route>> exact_;
    std::unordered_map<std::string, std::vector<Route>> withParams_;
};

// Cleans a path the way URL paths are cleaned: repeated "/" collapsed, "." and
// ".." resolved, rooted.
std::string cleanPath(std::string_view path);

}  // namespace platform
