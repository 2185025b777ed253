// The catalogue's entry routes without a session: "请重新登录" comes before
// anything else, in each route's own answer shape.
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

// Sends each request of a table without a session and demands one common refusal. The bodies and
// methods are picked so that a route could also object to something else, such as text that is not
// JSON on POST /search, yet the sign-in message must win. HTTP status stays 200, and the refusal
// stands in the JSON members instead.
TEST_F(CatalogueTest, NotSignedInComesBeforeEverythingElse) {
    const struct {
        const char* method;
        const char* target;
        const char* body;
        const char* contentType;
        // Compared as a whole list, so a member too many fails just as a missing one does.
        std::vector<std::string> keys;
        const char* message;
    } cases[] = {
        {"POST", "/search", "not json", "application/json", kSearchKeys, "请重新登录"},
        {"GET", "/search", "", "", kSearchKeys, "请重新登录"},
        {"POST", "/api/get-file-info", "id=1", "application/x-www-form-urlencoded", kDetailKeys,
         "请重新登录"},
        {"POST", "/api/mod-file-info", "id=1&title=x", "application/x-www-form-urlencoded",
         kEnvelopeKeys, "请重新登录"},
        {"POST", "/api/delfile", "id=1", "application/x-www-form-urlencoded", kEnvelopeKeys,
         "请重新登录"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        HttpRequest request;
        request.method = c.method;
        request.target = c.target;
        request.body = c.body;
        // The GET row has an empty content type and so goes out with no headers.
        if (*c.contentType != '\0') request.headers = {{"Content-Type", c.contentType}};
        const auto answer = send(port(), request);
        EXPECT_EQ(answer.status, 200u);
        const auto body = json(answer);
        EXPECT_EQ(keysOf(body), c.keys);
        EXPECT_EQ(body.at("state"), "失败");
        EXPECT_EQ(body.at("code"), "失败");
        EXPECT_EQ(body.at("message"), c.message);
        // Whatever else the route's shape holds must be blank: "" for a string, 0 for an integer,
        // [] for the rest. A null or an object fails in the last branch.
        for (const auto& member : body) {
            if (member.key() == "state" || member.key() == "code" || member.key() == "message") {
                continue;
            }
            if (member.value().is_string()) {
                EXPECT_EQ(member.value(), "") << member.key();
            } else if (member.value().is_int64()) {
                EXPECT_EQ(member.value(), 0) << member.key();
            } else {
                EXPECT_EQ(member.value(), boost::json::array()) << member.key();
            }
        }
    }
}

}  // namespace
