/*
 * Checks the text of request log lines: how a latency is written, how a record is laid out, and
 * how control bytes and secret path segments are kept out of it. The layout test changes one
 * record step by step, so each expected line builds on the fields set before it.
 */
#include "platform/server/request_log.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace std::chrono_literals;

TEST(RequestLogTest, DurationText) {
    struct Case {
        std::chrono::nanoseconds d;
        const char* text;
    };
    // Below a minute one unit is used with a fraction and no trailing zeros, so 1500ns is 1.5µs.
    // From a minute on the smaller units are always written, even when zero, as in 1h0m0s, and
    // only the seconds carry a fraction: 62500ms is 1m2.5s.
    const Case cases[] = {
        {0ns, "0s"},
        {1ns, "1ns"},
        {999ns, "999ns"},
        {1000ns, "1µs"},
        {1500ns, "1.5µs"},
        {1001ns, "1.001µs"},
        {12345678ns, "12.345678ms"},
        {100ms, "100ms"},
        {1s, "1s"},
        {1500ms, "1.5s"},
        {1000000001ns, "1.000000001s"},
        {59s, "59s"},
        {60s, "1m0s"},
        {62500ms, "1m2.5s"},
        {3600s, "1h0m0s"},
        {3723s, "1h2m3s"},
        {-1500ns, "-1.5µs"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::formatDuration(c.d), c.text) << c.d.count();
    }
}

TEST(RequestLogTest, LineLayout) {
    ::setenv("TZ", "UTC", 1);
    platform::LogRecord record;
    record.clientIp = "203.0.113.7";
    record.end = std::chrono::system_clock::from_time_t(1583849002);  // Tue, 10 Mar 2020 14:03:22
    record.status = 404;
    record.latency = 1500ns;
    record.method = "GET";
    record.path = "/a b";
    record.rawQuery = "q=%20";
    record.protocol = "HTTP/1.1";
    record.userAgent = "curl/8";
    EXPECT_EQ(platform::formatLogLine(record),
              "203.0.113.7 - [Tue, 10 Mar 2020 14:03:22 UTC] \"GET /a b?q=%20 HTTP/1.1 404 1.5µs "
              "\"curl/8\" \"\n");

    record.rawQuery.clear();
    record.userAgent.clear();
    // Errors go inside the last pair of quotes, numbered from 1 and each ending its own line, so
    // the closing quote lands on a line by itself.
    record.errors = {"first", "second"};
    EXPECT_EQ(platform::formatLogLine(record),
              "203.0.113.7 - [Tue, 10 Mar 2020 14:03:22 UTC] \"GET /a b HTTP/1.1 404 1.5µs \"\" "
              "Error #01: first\nError #02: second\n\"\n");

    // A decoded path or an agent with control bytes cannot start a line of its own.
    record.errors.clear();
    // The length of 28 is given because the text contains a NUL, at which a plain literal would
    // end. It must match the literal exactly.
    record.path = std::string("/x\r\n203.0.113.9 - [forged]\0\x7f", 28);
    record.userAgent = "agent\tend";
    EXPECT_EQ(platform::formatLogLine(record),
              "203.0.113.7 - [Tue, 10 Mar 2020 14:03:22 UTC] \"GET /x%0D%0A203.0.113.9 - "
              "[forged]%00%7F HTTP/1.1 404 1.5µs \"agent%09end\" \"\n");
}

TEST(RequestLogTest, SecretPathsAreMasked) {
    platform::addSecretPathPrefix("/api/shared/");
    // Registering a prefix again must not alter the result.
    platform::addSecretPathPrefix("/api/shared/");
    bool masked = false;
    EXPECT_EQ(platform::loggablePath("/api/shared/SECRET", &masked), "/api/shared/***");
    EXPECT_TRUE(masked);
    // Nothing follows the prefix, so nothing is masked. The flag is still true from the call
    // before, so this also checks that it is written back to false.
    EXPECT_EQ(platform::loggablePath("/api/shared/", &masked), "/api/shared/");
    EXPECT_FALSE(masked);
    EXPECT_EQ(platform::loggablePath("/api/share/list", &masked), "/api/share/list");
    EXPECT_FALSE(masked);
}

}  // namespace
