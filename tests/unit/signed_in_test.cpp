/*
 * Checks which session contents count as a live login, with `now` fixed so that the one-day limit
 * can be tested to the second. Each row fills a fresh session and asks both expired() and
 * checkLogin(). Expiry depends on the time alone: a row lacking a valid account is signed out yet
 * not expired.
 */
#include "api/signed_in.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace {

struct WindowCase {
    const char* name;
    // nullopt leaves the key unset, a different case from a value of the wrong type.
    std::optional<platform::SessionValue> time;
    std::optional<platform::SessionValue> account;
    bool expired;
    bool signedIn;
};

TEST(LoginWindowTest, ExpiredAndCheckLogin) {
    constexpr std::int64_t now = 1'800'000'000;
    // `now - kMin` does not fit in 64 bits, so an age taken by plain signed subtraction would
    // overflow.
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    const WindowCase cases[] = {
        {"just signed in", now, std::string("alice"), false, true},
        {"exactly one day", now - 86400, std::string("alice"), false, true},
        {"one second past a day", now - 86401, std::string("alice"), true, false},
        {"future login time", now + 3600, std::string("alice"), false, true},
        {"far past cannot wrap around", kMin, std::string("alice"), true, false},
        {"no time", std::nullopt, std::string("alice"), true, false},
        {"time of the wrong type", std::string("1800000000"), std::string("alice"), true, false},
        {"empty account", now, std::string(""), false, false},
        {"no account", now, std::nullopt, false, false},
        {"account of the wrong type", now, std::int64_t{7}, false, false},
    };
    const platform::CookieStore store("mysession", "0123456789abcdef0123456789abcdef");
    for (const auto& c : cases) {
        platform::Request request;
        platform::Response response;
        platform::Session session(store, request, response);
        if (c.time) session.set("time", *c.time);
        if (c.account) session.set("account", *c.account);
        EXPECT_EQ(expired(session, now), c.expired) << c.name;
        EXPECT_EQ(checkLogin(session, now), c.signedIn) << c.name;
    }
}

}  // namespace
