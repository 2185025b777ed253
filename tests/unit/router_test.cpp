/*
 * Sends requests straight into a router, without a network, and checks which route answers, with
 * which parameters, and when a redirect or a 404 comes instead. The fixture registers one counting
 * middleware and a set of echoing routes before each test, and serve() reduces the response to
 * status, body and Location. The middleware count tells handled requests and 404s, which pass
 * through it, from redirects, which do not. Path cleaning is tested separately as a plain
 * function.
 */
#include "platform/server/router.h"

#include <gtest/gtest.h>

namespace {

using platform::Context;
using platform::Request;
using platform::Response;
using platform::Router;

struct Outcome {
    unsigned status;
    std::string body;
    std::string location;
};

// gtest builds a new fixture for every test, so routes added in one test do not reach another.
class RouterTest : public ::testing::Test {
protected:
    void SetUp() override {
        router.use([this](Context& ctx) {
            ++middlewareRuns;
            // Hands control on to the rest of the chain; without it the echo handler would not
            // run.
            ctx.next();
        });
        const auto echo = [](Context& ctx) {
            std::string body = ctx.req.method + " " + ctx.req.path;
            // The brackets make an empty parameter visible: /dl//c gives fpath=[].
            for (const auto& [name, value] : ctx.params) body += " " + name + "=[" + value + "]";
            ctx.res.text(200, "text/plain", body);
        };
        for (const char* path : {"/", "/search", "/api/login", "/css/site.css"}) {
            ASSERT_TRUE(router.handle("GET", path, echo, "echo"));
        }
        ASSERT_TRUE(router.handle("POST", "/search", echo, "echo"));
        ASSERT_TRUE(router.handle("POST", "/api/login", echo, "echo"));
        ASSERT_TRUE(router.handle("POST", "/api/get-user-info/:howmany", echo, "echo"));
        ASSERT_TRUE(router.handle("GET", "/dl/:fpath/:fname", echo, "echo"));
    }

    // Runs one request to completion. A response without a Location header yields an empty string,
    // so the tests can compare without looking for the header first.
    Outcome serve(const std::string& method, const std::string& path,
                  const std::string& query = "") {
        Request request;
        request.method = method;
        request.path = path;
        request.rawQuery = query;
        Response response;
        router.serve(request, response);
        const auto location = response.headers.find("Location");
        return {response.status(), response.body,
                location == response.headers.end() ? "" : std::string(location->value())};
    }

    Router router{nullptr};
    int middlewareRuns = 0;
};

TEST_F(RouterTest, MatchesExactAndParameterRoutes) {
    struct Case {
        const char* method;
        const char* path;
        unsigned status;
        const char* body;
    };
    // Matching is on the path as given: case counts, and doubled slashes or dots are not cleaned
    // up first. A parameter covers exactly one segment, which may be empty or contain a space. A
    // known path with another method is a 404, and HEAD does not fall back to the GET route.
    const Case cases[] = {
        {"GET", "/", 200, "GET /"},
        {"GET", "/search", 200, "GET /search"},
        {"POST", "/api/get-user-info/list", 200, "POST /api/get-user-info/list howmany=[list]"},
        {"POST", "/api/get-user-info/LIST", 200, "POST /api/get-user-info/LIST howmany=[LIST]"},
        {"GET", "/dl/a b/c", 200, "GET /dl/a b/c fpath=[a b] fname=[c]"},
        {"GET", "/dl//c", 200, "GET /dl//c fpath=[] fname=[c]"},
        {"GET", "/dl/a/b/c", 404, "404 page not found"},
        {"GET", "/Search", 404, "404 page not found"},
        {"GET", "//search", 404, "404 page not found"},
        {"GET", "/./search", 404, "404 page not found"},
        {"PUT", "/api/login", 404, "404 page not found"},
        {"HEAD", "/search", 404, "404 page not found"},
        {"GET", "/api/login/x", 404, "404 page not found"},
    };
    for (const auto& c : cases) {
        // Reset for each case, as the fixture lives for the whole table.
        middlewareRuns = 0;
        const auto outcome = serve(c.method, c.path);
        EXPECT_EQ(outcome.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(outcome.body, c.body) << c.method << " " << c.path;
        EXPECT_EQ(middlewareRuns, 1) << "middleware runs for routes and for the 404: " << c.path;
    }
}

TEST_F(RouterTest, TrailingSlashRedirectsRunNoMiddleware) {
    struct Case {
        const char* method;
        const char* path;
        const char* query;
        unsigned status;
        const char* location;
    };
    // GET gets a 301, while POST gets a 307, which obliges the client to repeat the method and
    // body. The raw query is carried over undecoded, so a%20b stays escaped.
    const Case cases[] = {
        {"GET", "/search/", "", 301, "/search"},
        {"GET", "/search/", "query=a%20b", 301, "/search?query=a%20b"},
        {"POST", "/api/login/", "", 307, "/api/login"},
        {"POST", "/api/get-user-info/list/", "", 307, "/api/get-user-info/list"},
        {"GET", "/css/site.css/", "", 301, "/css/site.css"},
        {"GET", "/dl/a/b/", "", 301, "/dl/a/b"},
    };
    for (const auto& c : cases) {
        middlewareRuns = 0;
        const auto outcome = serve(c.method, c.path, c.query);
        EXPECT_EQ(outcome.status, c.status) << c.path;
        EXPECT_EQ(outcome.location, c.location) << c.path;
        EXPECT_EQ(middlewareRuns, 0) << c.path;
    }
    // A redirect only to a route of the same method, and never from "/" or CONNECT.
    EXPECT_EQ(serve("PUT", "/search/").status, 404u);
    EXPECT_EQ(serve("CONNECT", "/search/").status, 404u);
}

TEST_F(RouterTest, RefusesPathsThatCannotBeRouted) {
    const auto noop = [](Context&) {};
    // Refused as a duplicate: the fixture already has this method and path.
    EXPECT_FALSE(router.handle("GET", "/search", noop, "again"));
    EXPECT_FALSE(router.handle("GET", "/a:b", noop, "colon"));
    EXPECT_FALSE(router.handle("GET", "/a*", noop, "star"));
    // The GET route /dl/:fpath/:fname would match this path too, so registering it would leave two
    // candidates for one request.
    EXPECT_FALSE(router.handle("GET", "/dl/x/y", noop, "under a parameter route"));
    // Two routes that differ only in a parameter's name match the same requests.
    EXPECT_FALSE(router.handle("POST", "/api/get-user-info/:other", noop, "same shape"));
    // Conflicts count within one method only: the parameter route of the same shape belongs to
    // POST.
    EXPECT_TRUE(router.handle("GET", "/api/get-user-info/list", noop, "other method"));
    EXPECT_TRUE(router.matches("GET", "/dl/x/y"));
    // The last parameter must not be empty, unlike fpath in /dl//c, and this is what leaves room
    // for the trailing slash redirect.
    EXPECT_FALSE(router.matches("GET", "/dl/x/"));
}

TEST(CleanPathTest, ResolvesDotsAndSlashes) {
    // The result always starts with a slash and loses a trailing one, except for the root itself.
    // Going up stops at the root, so /../.. is /. In /app//sub/../v1/ the doubled slash collapses
    // and .. removes sub, which leaves /app/v1.
    const std::pair<const char*, const char*> cases[] = {
        {"", "/"},         {"/", "/"},      {"//a//b/", "/a/b"}, {"/a/./b", "/a/b"},
        {"/a/../b", "/b"}, {"/../..", "/"}, {"a/b", "/a/b"},     {"/app//sub/../v1/", "/app/v1"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(platform::cleanPath(in), out) << in;
}

}  // namespace
