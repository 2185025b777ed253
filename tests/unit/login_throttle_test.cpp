// Sign-in throttling: how delays grow and end, per address and per account,
// and how many checks a burst of attempts gets.
#include "users/login_throttle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using namespace std::chrono_literals;

TEST(LoginThrottle, DelaysGrowPastTheFreeFailuresAndEnd) {
    LoginThrottle throttle;
    const auto t0 = LoginThrottle::Clock::now();
    auto at = t0;
    // Five failures are free; then 250 ms, doubling, up to 4 s for the account.
    const std::chrono::milliseconds expected[] = {0ms,   0ms,    0ms,    0ms,    0ms,   250ms,
                                                  500ms, 1000ms, 2000ms, 4000ms, 8000ms};
    for (const auto want : expected) {
        EXPECT_EQ(throttle.delay("198.51.100.1", "admin", at), want);
        throttle.failed("198.51.100.1", "admin", at);
        at += 1s;
    }
    // The account alone (another address) is capped low, so its owner waits
    // seconds at most; the address goes on up to its own cap.
    EXPECT_EQ(throttle.delay("203.0.113.9", "ADMIN", at), 4000ms);
    for (int i = 0; i < 20; ++i) throttle.failed("198.51.100.1", "admin", at);
    EXPECT_EQ(throttle.delay("198.51.100.1", "other", at), 30000ms);
    EXPECT_EQ(throttle.delay("203.0.113.9", "admin", at), 4000ms);
    // A quiet window forgives.
    EXPECT_EQ(throttle.delay("198.51.100.1", "admin", at + 16min), 0ms);
}

TEST(LoginThrottle, ManyAddressesOnOneAccountAndOneAddressOnManyAccounts) {
    LoginThrottle throttle;
    const auto now = LoginThrottle::Clock::now();
    for (int i = 0; i < 7; ++i) throttle.failed("192.0.2." + std::to_string(i), "boss", now);
    EXPECT_EQ(throttle.delay("192.0.2.200", "boss", now), 1000ms);
    EXPECT_EQ(throttle.delay("192.0.2.200", "someone", now), 0ms);
    for (int i = 0; i < 6; ++i) throttle.failed("198.51.100.9", "user" + std::to_string(i), now);
    EXPECT_EQ(throttle.delay("198.51.100.9", "fresh", now), 500ms);
}

TEST(LoginThrottle, SuccessEndsTheCountsItMay) {
    const auto now = LoginThrottle::Clock::now();
    {
        // A user who mistyped: both counts end.
        LoginThrottle throttle;
        for (int i = 0; i < 7; ++i) throttle.failed("198.51.100.1", "ann", now);
        throttle.succeeded("198.51.100.1", "Ann");
        EXPECT_EQ(throttle.delay("198.51.100.1", "ann", now), 0ms);
    }
    {
        // A guesser signing in to an account of its own keeps its address's count.
        LoginThrottle throttle;
        for (int i = 0; i < 7; ++i) throttle.failed("198.51.100.1", "admin", now);
        throttle.failed("198.51.100.1", "mallory", now);
        throttle.succeeded("198.51.100.1", "mallory");
        EXPECT_EQ(throttle.delay("198.51.100.1", "anyone", now), 2000ms);
        EXPECT_EQ(throttle.delay("203.0.113.1", "admin", now), 1000ms);
    }
}

TEST(LoginThrottle, KeepsAtMostItsKeys) {
    ThrottleLimits limits;
    limits.maxKeys = 100;
    LoginThrottle throttle(limits);
    const auto now = LoginThrottle::Clock::now();
    for (int i = 0; i < 1000; ++i) {
        throttle.failed("a" + std::to_string(i), "u" + std::to_string(i), now + i * 1ms);
    }
    // The latest ones are still followed.
    for (int i = 0; i < 6; ++i) throttle.failed("a999", "u999", now + 1s);
    EXPECT_GT(throttle.delay("a999", "x", now + 1s), 0ms);
}

// Many attempts at once after a failure: the free ones and then one a period
// are checked, the rest refused with the time to wait. Without any failure,
// parallel sign-ins all go through (colleagues behind one address).
TEST(LoginThrottle, AdmitsOneCheckAPeriodWhateverArrivesAtOnce) {
    LoginThrottle throttle;
    const auto t0 = LoginThrottle::Clock::now();
    for (int i = 0; i < 50; ++i) {
        EXPECT_TRUE(throttle.admit("198.51.100.1", "user" + std::to_string(i % 5), t0).admitted);
    }
    for (int i = 0; i < 50; ++i) throttle.succeeded("198.51.100.1", "user" + std::to_string(i % 5));

    throttle.failed("198.51.100.1", "admin", t0);
    int admitted = 0;
    std::chrono::milliseconds held{}, longestRefusal{};
    for (int i = 0; i < 200; ++i) {
        const auto a = throttle.admit("198.51.100.1", "admin", t0);
        if (a.admitted) {
            ++admitted;
            held = std::max(held, a.wait);
        } else {
            EXPECT_GT(a.wait, 0ms);
            longestRefusal = std::max(longestRefusal, a.wait);
        }
    }
    // One failure and four free in flight, then one whose answer waits the
    // first period.
    EXPECT_EQ(admitted, 5);
    EXPECT_EQ(held, 250ms);
    EXPECT_EQ(longestRefusal, 250ms);
    for (int i = 0; i < 5; ++i) throttle.failed("198.51.100.1", "admin", t0);
    // The next period admits one, whose period is longer.
    EXPECT_FALSE(throttle.admit("198.51.100.1", "admin", t0 + 249ms).admitted);
    const auto next = throttle.admit("198.51.100.1", "admin", t0 + 250ms);
    EXPECT_TRUE(next.admitted);
    EXPECT_EQ(next.wait, 500ms);
    EXPECT_FALSE(throttle.admit("198.51.100.1", "admin", t0 + 300ms).admitted);
    // The address is closed for every account, the account from every address.
    EXPECT_FALSE(throttle.admit("198.51.100.1", "other", t0 + 300ms).admitted);
    EXPECT_FALSE(throttle.admit("203.0.113.5", "admin", t0 + 300ms).admitted);
    EXPECT_FALSE(throttle.peek("198.51.100.1", t0 + 300ms).admitted);
    EXPECT_TRUE(throttle.peek("203.0.113.5", t0 + 300ms).admitted);
    // A lane without an address (a browser that proved the account) meets
    // only its own account count.
    EXPECT_TRUE(throttle.admit("", "device:admin", t0 + 300ms).admitted);
}

TEST(LoginThrottle, AttemptsThatCheckedNoPasswordCountNoMore) {
    LoginThrottle throttle;
    const auto now = LoginThrottle::Clock::now();
    throttle.failed("198.51.100.1", "ann", now);
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(throttle.admit("198.51.100.1", "ann", now).admitted);
        throttle.released("198.51.100.1", "ann");
    }
    EXPECT_EQ(throttle.delay("198.51.100.1", "ann", now), 0ms);
    // A right password ends the count.
    for (int i = 0; i < 7; ++i) {
        throttle.admit("198.51.100.1", "ann", now + i * 1s);
        throttle.failed("198.51.100.1", "ann", now + i * 1s);
    }
    EXPECT_TRUE(throttle.admit("198.51.100.1", "ann", now + 9s).admitted);
    throttle.succeeded("198.51.100.1", "ann");
    EXPECT_TRUE(throttle.admit("198.51.100.1", "ann", now + 9s).admitted);
    EXPECT_EQ(throttle.delay("198.51.100.1", "ann", now + 9s), 0ms);
}

}  // namespace
