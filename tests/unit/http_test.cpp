/*
 * Checks which client address and query values a request reports, and how percent escapes decode.
 * Requests are filled in by hand, so no connection is needed.
 */
#include "platform/http/http.h"

#include "platform/codec/percent.h"

#include <gtest/gtest.h>

namespace {

using platform::Request;

TEST(RequestTest, ClientIpPrefersForwardedHeaders) {
    struct Case {
        const char* forwardedFor;
        const char* realIp;
        const char* expected;
    };
    const Case cases[] = {
        {"203.0.113.7, 10.0.0.1", "", "203.0.113.7"},
        {"  198.51.100.2  ", "10.0.0.9", "198.51.100.2"},
        {"", " 10.0.0.9 ", "10.0.0.9"},
        {" , 1.2.3.4", "", "127.0.0.1"},
        {"", "", "127.0.0.1"},
    };
    for (const auto& c : cases) {
        Request request;
        request.peerHost = "127.0.0.1";
        // An empty table string leaves the header unset rather than set to nothing.
        if (*c.forwardedFor) request.headers.set("X-Forwarded-For", c.forwardedFor);
        if (*c.realIp) request.headers.set("X-Real-Ip", c.realIp);
        EXPECT_EQ(request.clientIp(), c.expected) << c.forwardedFor << "|" << c.realIp;
    }
}

TEST(RequestTest, QueryTakesFirstValueAndReportsPresence) {
    Request request;
    // The malformed %zz is skipped, so bad takes its later value ok, while a keeps 1 over 2.
    request.rawQuery = "a=1&b=&a=2&c=x+y%21&bad=%zz&bad=ok";
    EXPECT_EQ(request.query("a"), std::make_pair(std::string("1"), true));
    EXPECT_EQ(request.query("b"), std::make_pair(std::string(), true));
    EXPECT_EQ(request.query("c"), std::make_pair(std::string("x y!"), true));
    EXPECT_EQ(request.query("bad"), std::make_pair(std::string("ok"), true));
    EXPECT_EQ(request.query("missing"), std::make_pair(std::string(), false));
}

TEST(PercentDecodeTest, DecodesAndRejectsMalformedEscapes) {
    std::string out;
    // A plus stays a plus here, unlike in query values, where x+y reads as "x y".
    EXPECT_TRUE(platform::percentDecode("/a%20b/%2e%2E+", out));
    EXPECT_EQ(out, "/a b/..+");
    EXPECT_FALSE(platform::percentDecode("/a%2", out));
    EXPECT_FALSE(platform::percentDecode("/a%g0", out));
}

}  // namespace
