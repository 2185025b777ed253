// Sign-in throttling through the real binary: guessing is slowed without a
// single answer changing, every throttled attempt is recorded, a stop
// answers the attempts it holds, every spelling of an account shares one
// count, and a burst of guesses gets one check a period.
#include "support/activity_records.h"
#include "support/api.h"
#include "support/database.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstddef>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using namespace testing_support;
using Clock = std::chrono::steady_clock;

// Sign-in throttling, each sequence on a fresh service (the counts live in
// the process): past five failures the answer comes later, the same answer.
class ThrottleTest : public ApiTest {
protected:
    std::unique_ptr<ServiceProcess> startService(const std::string& trustedProxies) {
        const auto db = testDb();
        ServiceProcess::Options options;
        options.config = std::string("{\"Host\":\"127.0.0.1\",\"Port\":\"{port}\",") +
                         "\"SessionKey\":\"" + kTestSessionKey +
                         "\",\"Db\":{\"Host\":\"127.0.0.1\",\"Port\":\"" + db->port +
                         "\",\"User\":\"varnelo\",\"Password\":\"" + db->password +
                         "\"},\"OpsAddress\":\"\",\"TrustedProxies\":\"" + trustedProxies + "\"}";
        auto service = std::make_unique<ServiceProcess>(options);
        EXPECT_TRUE(service->start()) << service->readStderr();
        return service;
    }

    struct Attempt {
        HttpResponse answer;
        std::chrono::milliseconds took;
    };

    // The refusal of `account`: the baseline's, which names the account tried.
    static std::string refusal(const Attempt& baseline, const std::string& account) {
        std::string body = baseline.answer.body;
        const std::string tried = "\"account\":\"nobody-at-all\"";
        const auto at = body.find(tried);
        EXPECT_NE(at, std::string::npos);
        if (at != std::string::npos)
            body.replace(at, tried.size(), "\"account\":\"" + account + "\"");
        return body;
    }

    static Attempt attempt(unsigned short port, const std::string& account,
                           const std::string& password, const std::string& forwarded = "") {
        HttpRequest request;
        request.method = "POST";
        request.target = "/api/login";
        request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
        if (!forwarded.empty()) request.headers.emplace_back("X-Forwarded-For", forwarded);
        request.body = "username=" + urlEncode(account) + "&password=" + urlEncode(password);
        const auto start = Clock::now();
        HttpResponse answer = send(port, request);
        return {answer,
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)};
    }
};

TEST_F(ThrottleTest, SequencesOfFailuresSlowTheAnswerAndNeverChangeIt) {
    using std::chrono::milliseconds;
    std::string victim;
    newUser("thr", "user", &victim);
    const std::string right = userPassword(victim);
    struct Case {
        const char* name;
        const char* trusted;
        // The n-th failure's account and forwarded header.
        std::function<std::pair<std::string, std::string>(int)> failure;
        // The attempt made after the failures, which is delayed or not.
        std::string probeAccount;
        std::string probeForwarded;
        bool delayed;
    };
    const std::vector<Case> cases = {
        {"failures from one address", "",
         [&](int) {
             return std::pair{victim, std::string()};
         },
         victim, "", true},
        {"many addresses on one account", "127.0.0.1",
         [&](int i) {
             return std::pair{victim, "198.51.100." + std::to_string(i)};
         },
         victim, "203.0.113.77", true},
        {"a trusted proxy names the guesser", "127.0.0.1",
         [&](int i) {
             return std::pair{"nobody" + std::to_string(i), std::string("192.0.2.66")};
         },
         victim, "192.0.2.66", true},
        {"a trusted proxy's other clients wait not", "127.0.0.1",
         [&](int i) {
             return std::pair{"nobody" + std::to_string(i), std::string("192.0.2.66")};
         },
         victim, "192.0.2.67", false},
        {"forged X-Forwarded-For from an untrusted peer", "",
         [&](int i) {
             return std::pair{"nobody" + std::to_string(i), "198.51.100." + std::to_string(i)};
         },
         victim, "203.0.113.5", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto service = startService(c.trusted);
        const auto baseline = attempt(service->port(), "nobody-at-all", "wrong");
        for (int i = 0; i < 7; ++i) {
            const auto [account, forwarded] = c.failure(i);
            const auto failed = attempt(service->port(), account, "wrong", forwarded);
            EXPECT_EQ(failed.answer.status, 200u);
            EXPECT_EQ(failed.answer.body, refusal(baseline, account));
        }
        // Seven failures: the next attempt waits 1 s (250 ms doubled twice).
        const auto wrong = attempt(service->port(), c.probeAccount, "wrong", c.probeForwarded);
        EXPECT_EQ(wrong.answer.body, refusal(baseline, c.probeAccount));
        EXPECT_EQ(wrong.answer.status, 200u);
        const auto good = attempt(service->port(), c.probeAccount, right, c.probeForwarded);
        EXPECT_EQ(good.answer.status, 200u);
        EXPECT_NE(good.answer.body.find("\"state\":\"成功\""), std::string::npos)
            << good.answer.body;
        if (c.delayed) {
            EXPECT_GE(wrong.took, milliseconds(1000));
            EXPECT_GE(good.took, milliseconds(2000));
        } else {
            // Well below the smallest delay seven failures would bring.
            EXPECT_LT(wrong.took, milliseconds(900));
            EXPECT_LT(good.took, milliseconds(900));
        }
    }
}

TEST_F(ThrottleTest, SuccessEndsTheCountAndEveryThrottledAttemptIsRecorded) {
    std::string victim;
    newUser("thrs", "user", &victim);
    auto service = startService("");
    const std::string since = lastActivityId();
    for (int i = 0; i < 4; ++i) attempt(service->port(), victim, "wrong");
    EXPECT_EQ(attempt(service->port(), victim, userPassword(victim)).answer.status, 200u);
    for (int i = 0; i < 4; ++i) attempt(service->port(), victim, "wrong");
    const auto fifth = attempt(service->port(), victim, "wrong");
    EXPECT_LT(fifth.took, std::chrono::milliseconds(200));
    // Now five failures in a row: the next ones are throttled and say so.
    const auto sixth = attempt(service->port(), victim, "wrong");
    EXPECT_GE(sixth.took, std::chrono::milliseconds(250));
    const auto records = recordsSince(since, "'" + victim + "'");
    ASSERT_EQ(records.size(), 11u) << ::testing::PrintToString(records);
    EXPECT_EQ(records[4], victim + "|127.0.0.1|login|||ok|");
    EXPECT_EQ(records[9], victim + "|127.0.0.1|login|||refused|");
    EXPECT_EQ(records[10], victim + "|127.0.0.1|login|||refused|throttled: answered after 250 ms");
}

// A stop answers a held sign-in at once, and the records queued are written.
TEST_F(ThrottleTest, AStopAnswersHeldAttemptsAndWritesTheQueue) {
    std::string victim;
    newUser("thrq", "user", &victim);
    auto service = startService("");
    const std::string since = lastActivityId();
    for (int i = 0; i < 9; ++i) attempt(service->port(), "nobody-" + victim, "wrong");
    // The address is now at 4 s a try.
    Attempt held;
    std::thread client([&] { held = attempt(service->port(), victim, "wrong"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    service->stop();
    client.join();
    EXPECT_EQ(held.answer.status, 200u);
    EXPECT_LT(held.took, std::chrono::milliseconds(3000));
    EXPECT_EQ(sqlValue("SELECT COUNT(*) FROM activity WHERE id > " + since +
                       " AND account IN ('nobody-" + victim + "', '" + victim + "')"),
              "10");
}

// The cookie `name` set by an answer, as "name=value"; empty when none.
std::string setCookie(const HttpResponse& answer, const std::string& name) {
    for (const auto& value : answer.headerValues("Set-Cookie")) {
        if (value.rfind(name + "=", 0) == 0) return value.substr(0, value.find(';'));
    }
    return "";
}

// Every spelling the catalogue takes for one account shares one count, and
// is recorded as the account the catalogue stores; spellings it tells apart
// count apart. Which is which is asked of the database itself.
TEST_F(ThrottleTest, EverySpellingOfAnAccountSharesOneCount) {
    std::string victim;
    newUser("thrsp", "user", &victim);
    std::string upper = victim, accented = victim, fullWidth;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // "thrsp..." with its first letter accented, and in full-width forms.
    accented.replace(0, 1, "ť");
    for (const char c : victim) {
        const unsigned code = 0xFF00 + static_cast<unsigned char>(c) - 0x20;
        fullWidth += std::isalnum(static_cast<unsigned char>(c))
                         ? std::string{static_cast<char>(0xE0 | (code >> 12)),
                                       static_cast<char>(0x80 | ((code >> 6) & 0x3F)),
                                       static_cast<char>(0x80 | (code & 0x3F))}
                         : std::string(1, c);
    }
    const std::vector<std::string> spellings = {
        victim,    upper,        victim + "   ", "Thrsp" + victim.substr(5),
        accented,  upper + "  ", " " + victim,   victim + "\t",
        fullWidth,
    };
    std::vector<std::string> same, apart;
    for (const auto& spelling : spellings) {
        std::string quoted;
        for (const char c : spelling) quoted += c == '\'' ? std::string("''") : std::string(1, c);
        const bool equal =
            sqlValue("SELECT COUNT(*) FROM users WHERE account = '" + quoted + "'") == "1";
        (equal ? same : apart).push_back(spelling);
    }
    ASSERT_GE(same.size(), 5u) << "the catalogue should equate case, accents and trailing spaces";
    ASSERT_GE(apart.size(), 2u);

    // Each guess from an address of its own, so only the account's count can
    // slow them: five free, then the next spelling is held.
    auto service = startService("127.0.0.1");
    const std::string since = lastActivityId();
    int n = 0;
    for (const auto& spelling : same) {
        attempt(service->port(), spelling, "wrong", "198.51.100." + std::to_string(++n));
    }
    const auto records = recordsSince(since, "'" + victim + "'");
    ASSERT_EQ(records.size(), same.size()) << "every spelling is recorded as the account itself";
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(same[i]);
        const bool throttled = records[i].find("throttled") != std::string::npos;
        EXPECT_EQ(throttled, i >= 5) << records[i];
    }
    // The spellings the catalogue tells apart are other accounts: not slowed.
    for (const auto& spelling : apart) {
        EXPECT_EQ(attempt(service->port(), spelling, "wrong", "203.0.113.9").answer.status, 200u);
    }
    lastActivityId();
    EXPECT_EQ(sqlValue("SELECT COUNT(*), SUM(detail LIKE '%throttled%') FROM activity WHERE id > " +
                       since + " AND client = '203.0.113.9'"),
              std::to_string(apart.size()) + "\t0");
    // Each spelling that signs in signs in as the account the catalogue keeps.
    auto fresh = startService("");
    const std::string before = lastActivityId();
    for (std::size_t i = 0; i < 3; ++i) {
        const auto in = attempt(fresh->port(), same[i + 1], userPassword(victim));
        EXPECT_NE(in.answer.body.find("\"state\":\"成功\""), std::string::npos) << same[i + 1];
    }
    for (const auto& line : recordsSince(before, "'" + victim + "'")) {
        EXPECT_EQ(line, victim + "|127.0.0.1|login|||ok|");
    }
}

// Hundreds of guesses at once from one address: only the free attempts and
// one a period are checked; the rest are refused at once with the wait. A
// browser that signed in to its account before is not slowed by its address.
TEST_F(ThrottleTest, GuessesAtOnceAreCheckedOneAPeriodAndADeviceGoesOnSigningIn) {
    std::string victim;
    newUser("thrpar", "user", &victim);
    auto service = startService("");
    const auto first = attempt(service->port(), victim, userPassword(victim));
    EXPECT_EQ(first.answer.headerValues("Set-Cookie").size(), 1u) << "the sign-in's own answer";
    const std::string session = setCookie(first.answer, "mysession");
    const std::string device =
        setCookie(postForm(service->port(), "/api/login/device", {}, session), "varnelo_device");
    ASSERT_FALSE(device.empty()) << "a signed-in browser gets a device token";
    EXPECT_TRUE(
        setCookie(postForm(service->port(), "/api/login/device", {}, ""), "varnelo_device").empty())
        << "only a signed-in one";

    constexpr int kGuesses = 200;
    std::vector<Attempt> answers(kGuesses);
    std::vector<std::thread> guessers;
    for (int i = 0; i < kGuesses; ++i) {
        guessers.emplace_back([&, i] {
            answers[i] = attempt(service->port(), i % 2 == 0 ? victim : "nobody" + victim,
                                 "wrong-" + std::to_string(i));
        });
    }
    for (auto& t : guessers) t.join();
    int checked = 0;
    for (const auto& a : answers) {
        if (a.answer.status == 200u) {
            ++checked;
            EXPECT_NE(a.answer.body.find("\"message\":\"登录失败\""), std::string::npos);
            continue;
        }
        ASSERT_EQ(a.answer.status, 429u) << a.answer.body;
        EXPECT_GE(std::stoi(a.answer.header("Retry-After")), 1);
        EXPECT_NE(a.answer.body.find("登录尝试过于频繁"), std::string::npos);
    }
    // Five free and one a period: 250 ms, 500 ms, 1 s... over the seconds
    // it takes to send them all, a handful.
    std::cout << "[ throttle ] " << checked << " of " << kGuesses << " guesses checked\n";
    EXPECT_GE(checked, 5);
    EXPECT_LE(checked, 12) << "passwords checked out of " << kGuesses;

    // The address is closed now; the victim's own browser is let through,
    // not held, and signs in.
    const auto signInWith = [&](const std::string& cookie, const std::string& account,
                                const std::string& password) {
        HttpRequest login;
        login.method = "POST";
        login.target = "/api/login";
        login.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
        if (!cookie.empty()) login.headers.emplace_back("Cookie", cookie);
        login.body = "username=" + urlEncode(account) + "&password=" + urlEncode(password);
        const auto start = Clock::now();
        HttpResponse answer = send(service->port(), login);
        return Attempt{answer,
                       std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)};
    };
    const std::string since = lastActivityId();
    const auto withDevice = signInWith(device, victim, userPassword(victim));
    EXPECT_EQ(withDevice.answer.status, 200u);
    EXPECT_NE(withDevice.answer.body.find("\"state\":\"成功\""), std::string::npos)
        << withDevice.answer.body;
    EXPECT_EQ(recordsSince(since, "'" + victim + "'"),
              std::vector<std::string>{victim + "|127.0.0.1|login|||ok|"});
    // Without the token, with it for another account, or forged, the
    // address's count holds: refused, or checked only at a period's end and
    // then answered at its next one.
    const std::string forged =
        device.substr(0, device.size() - 1) + (device.back() == '0' ? "1" : "0");
    for (const auto& [what, cookie, account] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"no token", "", victim},
             {"another account", device, "nobody" + victim},
             {"forged", forged, victim}}) {
        SCOPED_TRACE(what);
        const auto other = signInWith(cookie, account, "wrong");
        EXPECT_TRUE(other.answer.status == 429u ||
                    (other.answer.status == 200u && other.took >= std::chrono::milliseconds(250)))
            << other.answer.status << " after " << other.took.count() << " ms";
    }
}

}  // namespace
