/*
 * Checks signed session cookies from the bytes of the value up to the response header. A value is
 * base64url over timestamp, data and raw MAC, joined by bars, and the data is itself base64url
 * over a JSON object. The CookieStore tests hand in a fixed time, so their results don't depend on
 * the clock; the Session tests go by the wall clock, because Session is given no time. A Session
 * reads the request's cookie on first use, keeps changes in memory and adds a header to the
 * response only when saved with a change pending.
 */
#include "platform/http/session.h"

#include "platform/codec/base64.h"
#include "platform/codec/crypto.h"
#include "platform/codec/http_date.h"

#include <gtest/gtest.h>

#include <ctime>
#include <limits>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;
using platform::CookieStore;
using platform::Request;
using platform::Response;
using platform::Session;
using platform::SessionValue;
using platform::SessionValues;

// 14 November 2023, 22:13:20 UTC. The expected Expires text further down is this instant plus 30
// days, so the two must change together.
constexpr std::int64_t kNow = 1700000000;
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
// As a timestamp this is the hard case for the age check: kNow minus this value doesn't fit in 64
// bits, yet the cookie must come out as expired.
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
// The forging helper signs with this key too, so a store must be built with it to accept forged
// values.
const std::string kKey = "0123456789abcdef0123456789abcdef";

// Returns the 32 raw bytes, not hex. The size is passed along because a MAC may contain a zero
// byte, which would otherwise end the text early.
std::string macOf(std::string_view key, std::string_view input) {
    const auto mac = platform::hmacSha256(key, input);
    return std::string(reinterpret_cast<const char*>(mac.data()), mac.size());
}

// Builds a cookie value by hand, independently of CookieStore::encode, so that
// every field can be chosen (and broken) on purpose.
std::string forge(std::string_view timestamp, std::string_view data,
                  std::optional<std::string> mac = std::nullopt) {
    // The cookie name is signed but is not part of the value, so a value can't be moved to a
    // cookie of another name. For the data {} the signed text is mysession|1700000000|e30= here.
    const std::string signedPart = "mysession|"s.append(timestamp).append("|").append(data);
    // A MAC handed in is used as it stands, even a wrong or short one; without one the correct MAC
    // is computed, so that only the other fields can be at fault.
    const std::string m = mac ? *mac : macOf(kKey, signedPart);
    return platform::base64UrlEncode(std::string(timestamp) + "|" + std::string(data) + "|" + m);
}

// For cases about age or JSON: the signature and the data's base64 are right, so decoding gets
// past those checks. Encoding the JSON also keeps any bar in it from being taken for a separator.
std::string forgeJson(std::int64_t timestamp, std::string_view json) {
    return forge(std::to_string(timestamp), platform::base64UrlEncode(json));
}

// For cookies that a Session is to load: one stamped kNow would be older than the 30 days allowed
// and be rejected.
std::int64_t wallClock() { return static_cast<std::int64_t>(std::time(nullptr)); }

TEST(CookieStoreTest, RoundTripsTextsAndIntegers) {
    const CookieStore store("mysession", kKey);
    // The s suffix matters for the text with a zero byte in it: it keeps all three bytes, where a
    // plain C string would stop after the first.
    const std::vector<SessionValues> cases = {
        {},
        {{"account", "alice"s}, {"name", "爱丽丝"s}, {"role", "admin"s}, {"time", kNow}},
        {{"zero", std::int64_t{0}},
         {"negative", std::int64_t{-1}},
         {"max", kInt64Max},
         {"min", kInt64Min}},
        // Texts that look like numbers stay texts, and any byte survives.
        {{"digits", "12345"s},
         {"empty", ""s},
         {"quotes", "\"\\/|;= \t\n"s},
         {"nul", "a\0b"s},
         {"latin1", "caf\xe9"s},
         {"\xff key", "\x80\xff"s}},
    };
    for (const auto& values : cases) {
        const auto value = store.encode(values, kNow);
        ASSERT_TRUE(value.has_value());
        // Only these characters may appear, so the value needs no quoting or escaping in a cookie
        // header.
        EXPECT_EQ(value->find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_="),
                  std::string::npos);
        std::string reason;
        const auto decoded = store.decode(*value, kNow, reason);
        ASSERT_TRUE(decoded.has_value()) << reason;
        EXPECT_EQ(*decoded, values);
    }
}

// Takes the value apart without decode(), so that a matching mistake in encode() and decode()
// can't hide. It pins the format that cookies already held by browsers depend on.
TEST(CookieStoreTest, ValueIsSignedTimestampAndData) {
    const CookieStore store("mysession", kKey);
    const SessionValues values = {{"account", "bob"s}, {"time", kNow}};
    const auto value = store.encode(values, kNow);
    ASSERT_TRUE(value.has_value());
    const auto inner = platform::base64UrlDecode(*value);
    ASSERT_TRUE(inner.has_value());
    const std::string prefix = std::to_string(kNow) + "|";
    ASSERT_EQ(inner->substr(0, prefix.size()), prefix);
    // The search starts behind the first bar. What follows the second is the MAC whole, which may
    // hold bars of its own.
    const std::size_t bar = inner->find('|', prefix.size());
    ASSERT_NE(bar, std::string::npos);
    const std::string data = inner->substr(prefix.size(), bar - prefix.size());
    EXPECT_EQ(inner->substr(bar + 1), macOf(kKey, "mysession|" + prefix + data));
    // The text is compared exactly: no blanks, and the integer without quotes, which is what tells
    // it from a text of digits when read back.
    EXPECT_EQ(platform::base64UrlDecode(data), R"({"account":"bob","time":1700000000})");
}

// The checks run in a fixed order: length, outer base64, three parts, MAC, form of the timestamp,
// age, the data's base64, JSON. Rows with two faults pin that order by expecting the reason of the
// earlier check. Nothing inside the value is judged before its signature holds.
TEST(CookieStoreTest, DecodingRejectsInOrder) {
    const CookieStore store("mysession", kKey);
    const std::string good = forgeJson(kNow, R"({"account":"a"})");
    const std::string stamp = std::to_string(kNow);
    const std::string data = platform::base64UrlEncode(R"({"account":"a"})");
    const std::string tooLong = "the cookie value is too long";
    const std::string undecodable = "the cookie value cannot be decoded";
    const std::string malformed = "the cookie value is not valid";
    const std::string badMac = "the cookie signature is not valid";
    const std::string badStamp = "invalid timestamp";
    const std::string expired = "expired timestamp";
    const std::string badData = "the session data cannot be decoded";
    const std::string unreadable = "the session data cannot be read";
    struct Case {
        const char* what;
        std::string value;
        std::string reason;  // empty: accepted
    };
    // Some rows sit right on a limit. 4096 times A passes the length check and decodes to 3072
    // zero bytes, which hold no bar, hence "not valid". An age of 2592000 seconds, 30 times 86400,
    // is still accepted and one second more is not. A timestamp of -1 is a proper number, so it is
    // expired, not invalid. Timestamps in the future pass, however far ahead.
    const Case cases[] = {
        {"good", good, ""},
        {"over 4096 though valid base64", std::string(4100, 'A'), tooLong},
        {"over 4096 and bad base64", std::string(4101, '!'), tooLong},
        {"4096 is not too long", std::string(4096, 'A'), malformed},
        {"length not a multiple of 4", good.substr(1), undecodable},
        {"standard alphabet", "ab+/" + good, undecodable},
        {"quote inside", "ab\"c" + good, undecodable},
        {"empty", "", malformed},
        {"one part", platform::base64UrlEncode(stamp), malformed},
        {"two parts", platform::base64UrlEncode(stamp + "|" + data), malformed},
        {"empty MAC", platform::base64UrlEncode(stamp + "|" + data + "|"), badMac},
        {"MAC under another key",
         forge(stamp, data, macOf("another key", "mysession|" + stamp + "|" + data)), badMac},
        {"MAC of another cookie name",
         forge(stamp, data, macOf(kKey, "othersession|" + stamp + "|" + data)), badMac},
        {"MAC one byte short",
         forge(stamp, data, macOf(kKey, "mysession|" + stamp + "|" + data).substr(1)), badMac},
        {"bad MAC before bad timestamp", forge("x", data, std::string(32, 'm')), badMac},
        {"letters in timestamp", forge("17e8", data), badStamp},
        {"empty timestamp", forge("", data), badStamp},
        {"blank in timestamp", forge(" 1700000000", data), badStamp},
        {"fraction", forge("1700000000.0", data), badStamp},
        {"beyond int64", forge("9223372036854775808", data), badStamp},
        {"bad timestamp before bad data", forge("x", "!!!!"), badStamp},
        {"exactly 2592000 seconds old", forgeJson(kNow - 2592000, "{}"), ""},
        {"2592001 seconds old", forgeJson(kNow - 2592001, "{}"), expired},
        {"lowest int64", forgeJson(kInt64Min, "{}"), expired},
        {"negative", forge("-1", platform::base64UrlEncode("{}")), expired},
        {"expired before bad data", forge(std::to_string(kNow - 2592001), "!!!!"), expired},
        {"future", forgeJson(kNow + 86400 * 365, "{}"), ""},
        {"highest int64", forgeJson(kInt64Max, "{}"), ""},
        {"data not base64", forge(stamp, "!!!!"), badData},
        {"data without padding", forge(stamp, "e30"), badData},
        {"data not JSON", forgeJson(kNow, "account=a"), unreadable},
        {"data with trailing bytes", forgeJson(kNow, R"({"a":"b"} x)"), unreadable},
        {"data an array", forgeJson(kNow, R"(["a"])"), unreadable},
        {"data a string", forgeJson(kNow, R"("a")"), unreadable},
        {"fractional value", forgeJson(kNow, R"({"time":1.5})"), unreadable},
        {"value beyond int64", forgeJson(kNow, R"({"time":9223372036854775808})"), unreadable},
        {"boolean value", forgeJson(kNow, R"({"a":true})"), unreadable},
        {"null value", forgeJson(kNow, R"({"a":null})"), unreadable},
        {"nested value", forgeJson(kNow, R"({"a":{"b":"c"}})"), unreadable},
        {"empty data", forge(stamp, ""), unreadable},
    };
    for (const auto& c : cases) {
        std::string reason;
        const auto values = store.decode(c.value, kNow, reason);
        if (c.reason.empty()) {
            EXPECT_TRUE(values.has_value()) << c.what << ": " << reason;
        } else {
            // A refusal has to give the exact reason, since a session logs that text.
            EXPECT_FALSE(values.has_value()) << c.what;
            EXPECT_EQ(reason, c.reason) << c.what;
        }
    }
}

// The MAC is raw bytes, so a bar can turn up in it. Splitting at every bar would cut such a MAC
// short and refuse a good cookie, though only now and then.
TEST(CookieStoreTest, OnlyTheFirstTwoBarsSeparate) {
    const CookieStore store("mysession", kKey);
    const std::string data = platform::base64UrlEncode(R"({"account":"pipe"})");
    // Find a timestamp whose MAC contains "|"; about one in eight does.
    std::optional<std::string> value;
    // Key and data are fixed, so each run finds the same timestamp. It may lie up to 1000 seconds
    // after kNow, which decoding allows.
    for (std::int64_t t = kNow; t < kNow + 1000 && !value; ++t) {
        const std::string stamp = std::to_string(t);
        if (macOf(kKey, "mysession|" + stamp + "|" + data).find('|') != std::string::npos) {
            value = forge(stamp, data);
        }
    }
    ASSERT_TRUE(value.has_value());
    std::string reason;
    const auto values = store.decode(*value, kNow, reason);
    ASSERT_TRUE(values.has_value()) << reason;
    EXPECT_EQ(values->at("account"), SessionValue("pipe"s));
}

TEST(CookieStoreTest, AnyChangedCharacterIsRejected) {
    const CookieStore store("mysession", kKey);
    const auto original = store.encode({{"account", "alice"s}, {"time", kNow}}, kNow);
    ASSERT_TRUE(original.has_value());
    const auto originalBytes = platform::base64UrlDecode(*original);
    for (std::size_t i = 0; i < original->size(); ++i) {
        std::string tampered = *original;
        // B stands in where the character is already A, so each position really changes, and to a
        // letter the base64 alphabet allows.
        tampered[i] = tampered[i] == 'A' ? 'B' : 'A';
        std::string reason;
        if (store.decode(tampered, kNow, reason)) {
            // Only a change confined to the unused bits of the last character
            // may pass, since it decodes to the very same bytes.
            EXPECT_EQ(platform::base64UrlDecode(tampered), originalBytes) << "position " << i;
        } else {
            EXPECT_FALSE(reason.empty());
        }
    }
}

// The limit counts the finished base64 text, not the JSON. With n = 2263 the JSON is 2271 bytes
// and its base64 3028; 44 more for timestamp, bars and MAC make 3072, which encode to exactly
// 4096. With n = 2264 the result is 4104 and encoding fails.
TEST(CookieStoreTest, EncodingFailsPast4096Characters) {
    const CookieStore store("mysession", kKey);
    // Padded length: each started group of three bytes takes four characters. The division has to
    // come before the multiplication, as it does the rounding.
    const auto base64Length = [](std::size_t n) { return (n + 2) / 3 * 4; };
    // Makes sure the range of n really meets the limit; otherwise the test would still pass if a
    // value of exactly 4096 were refused.
    bool sawExactLimit = false;
    for (std::size_t n = 2200; n <= 2300; ++n) {
        const SessionValues values = {{"t", std::string(n, 'x')}};
        // {"t":"..."} is n + 8 bytes; the signed value adds the timestamp, two
        // bars and the 32 MAC bytes.
        const std::size_t expected =
            base64Length(std::to_string(kNow).size() + 1 + base64Length(n + 8) + 1 + 32);
        const auto value = store.encode(values, kNow);
        if (expected <= CookieStore::kMaxLength) {
            ASSERT_TRUE(value.has_value()) << n;
            EXPECT_EQ(value->size(), expected);
            sawExactLimit = sawExactLimit || expected == CookieStore::kMaxLength;
        } else {
            EXPECT_FALSE(value.has_value()) << n;
        }
    }
    EXPECT_TRUE(sawExactLimit);
}

// The 2592000 seconds equal the greatest age decode() accepts, so browser and server drop a cookie
// at the same time. If one changes, so must the other.
TEST(CookieStoreTest, SetCookieHeaderCarriesAllAttributes) {
    const CookieStore store("mysession", kKey);
    // Expires is 30 days after the moment of writing, in IMF-fixdate.
    EXPECT_EQ(store.setCookieHeader("VALUE=", kNow),
              "mysession=VALUE=; Path=/; Expires=Thu, 14 Dec 2023 22:13:20 GMT; Max-Age=2592000; "
              "HttpOnly; SameSite=Lax");
}

TEST(FindCookieTest, TakesTheFirstCookieOfThatName) {
    // Each entry of headers is a Cookie header of its own. No result means there is no such
    // cookie, while an empty text means it is there without a value, as with "mysession=".
    struct Case {
        std::vector<std::string> headers;
        std::optional<std::string> expected;
    };
    // Names match whole and by case. Quotes go only as a pair, so a lone opening quote stays. Only
    // the first equals sign separates name from value, which keeps the padding at the end of a
    // base64 value.
    const Case cases[] = {
        {{}, std::nullopt},
        {{"a=1; b=2"}, std::nullopt},
        {{"mysession=abc"}, "abc"},
        {{"a=1; mysession=abc; mysession=def"}, "abc"},
        {{"a=1;mysession=abc"}, "abc"},
        {{"mysession=\"abc\""}, "abc"},
        {{"mysession=\"abc"}, "\"abc"},
        {{"mysession="}, ""},
        {{"mysessionx=1; xmysession=2; MYSESSION=3"}, std::nullopt},
        {{"mysession; a=1"}, std::nullopt},
        {{"a=1", "mysession=second"}, "second"},
        {{"mysession=first", "mysession=second"}, "first"},
        {{"a=x=y; mysession=abc=="}, "abc=="},
    };
    for (const auto& c : cases) {
        platform::http::fields fields;
        // Uses insert because set would replace the earlier header, and the rows with two headers
        // need both, in order.
        for (const auto& h : c.headers) fields.insert(platform::http::field::cookie, h);
        const auto found = platform::findCookie(fields, "mysession");
        EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, c.expected)
            << (c.headers.empty() ? "" : c.headers.front());
    }
}

// Each test gets a fresh request and response. Sessions are built inside the tests from these
// members, so the members outlive them.
class SessionTest : public ::testing::Test {
protected:
    // Replaces any earlier Cookie header, so a loop can call it again. The cookie in front shows
    // that the session finds its own by name.
    void setCookie(const std::string& value) {
        request.headers.set(platform::http::field::cookie, "other=1; mysession=" + value);
    }
    // Returns all Set-Cookie headers in order, including those that no session wrote.
    std::vector<std::string> setCookies() const {
        std::vector<std::string> out;
        const auto range = response.headers.equal_range(platform::http::field::set_cookie);
        for (auto it = range.first; it != range.second; ++it) out.emplace_back(it->value());
        return out;
    }

    CookieStore store{"mysession", kKey};
    Request request;
    Response response;
};

// A missing cookie is the normal first visit, not a rejection, so nothing is logged. Clearing a
// session that is already empty is no change either, and save() succeeds without a header.
TEST_F(SessionTest, WithoutCookieIsEmptyAndSilent) {
    Session session(store, request, response);
    testing::internal::CaptureStderr();
    EXPECT_EQ(session.get("account"), nullptr);
    session.clear();
    EXPECT_TRUE(session.save());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(setCookies().empty());
}

TEST_F(SessionTest, LoadsValidCookieOnFirstUse) {
    // Only the stamp given to encode() counts for the age. The "time" entry is plain data and may
    // be as old as kNow.
    const auto value = store.encode({{"account", "alice"s}, {"time", kNow}}, wallClock());
    ASSERT_TRUE(value.has_value());
    setCookie(*value);
    Session session(store, request, response);
    const SessionValue* account = session.get("account");
    // get() returns a null pointer for a missing key, so the test has to stop here before
    // following it.
    ASSERT_NE(account, nullptr);
    EXPECT_EQ(*account, SessionValue("alice"s));
    ASSERT_NE(session.get("time"), nullptr);
    EXPECT_EQ(*session.get("time"), SessionValue(kNow));
    // Reading does not write anything back.
    EXPECT_TRUE(session.save());
    EXPECT_TRUE(setCookies().empty());
}

TEST_F(SessionTest, RejectedCookieLogsOneLineOnFirstUseOnly) {
    const std::string base = *store.encode({{"account", "alice"s}}, wallClock());
    struct Case {
        const char* what;
        std::string cookie;
        const char* reason;
    };
    std::string tampered = base;
    // The middle character belongs to the data, and its replacement is a base64 letter as well.
    // The value therefore still decodes and splits, and it is the signature that fails.
    tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
    const Case cases[] = {
        {"tampered", tampered, "the cookie signature is not valid"},
        {"not base64", "not*base64", "the cookie value cannot be decoded"},
        {"expired", forgeJson(wallClock() - 3000000, R"({"account":"alice"})"),
         "expired timestamp"},
    };
    // The dot matches no line break and the whole output has to match, so a second log line would
    // fail the test. The group captures the reason.
    const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[sessions\] ERROR! (.+)\n)");
    for (const auto& c : cases) {
        setCookie(c.cookie);
        testing::internal::CaptureStderr();
        {
            // Built while stderr is being captured, to show that construction alone logs nothing.
            Session session(store, request, response);
            // Nothing is read until the session is used.
            const std::string beforeUse = testing::internal::GetCapturedStderr();
            EXPECT_EQ(beforeUse, "") << c.what;
            // Fetching the output ended the first capture, so another is needed for what the use
            // of the session logs.
            testing::internal::CaptureStderr();
            EXPECT_EQ(session.get("account"), nullptr) << c.what;
            // These calls come after the failed load and must not try it again, or the same reason
            // would be logged several times.
            session.set("x", "y"s);
            session.clear();
            EXPECT_TRUE(session.save());
        }
        // Read after the session is gone, so that output from its destruction would count too.
        const std::string logged = testing::internal::GetCapturedStderr();
        std::smatch match;
        ASSERT_TRUE(std::regex_match(logged, match, line)) << c.what << ": " << logged;
        EXPECT_EQ(match[1], c.reason) << c.what;
        EXPECT_EQ(logged.find(kKey), std::string::npos);
        // The log must not repeat the cookie's value, just as it must not show the key: a valid
        // one would let a reader of the log take over the session.
        EXPECT_EQ(logged.find(c.cookie), std::string::npos);
    }
}

TEST_F(SessionTest, EachOperationLoadsBeforeActing) {
    const auto value = store.encode({{"account", "alice"s}, {"role", "user"s}}, wallClock());
    ASSERT_TRUE(value.has_value());
    setCookie(*value);
    {
        // set() keeps the other values of the cookie.
        Session session(store, request, response);
        // set() is the first call here on purpose. If it didn't load the cookie first, the account
        // would be missing below.
        session.set("role", "admin"s);
        ASSERT_NE(session.get("account"), nullptr);
        EXPECT_EQ(*session.get("account"), SessionValue("alice"s));
        EXPECT_EQ(*session.get("role"), SessionValue("admin"s));
    }
    {
        // clear() removes what the cookie held, so it counts as a change.
        Session session(store, request, response);
        // Again the first call: clear() has to load the cookie to learn that there was something
        // to remove.
        session.clear();
        EXPECT_EQ(session.get("account"), nullptr);
        EXPECT_TRUE(session.save());
    }
    const auto written = setCookies();
    // The first session changed a value but was not saved, so the single header comes from the
    // second. Going out of scope writes nothing.
    ASSERT_EQ(written.size(), 1u);
    const std::string prefix = "mysession=";
    const std::string cookie =
        written[0].substr(prefix.size(), written[0].find(';') - prefix.size());
    std::string reason;
    const auto values = store.decode(cookie, wallClock(), reason);
    ASSERT_TRUE(values.has_value()) << reason;
    // A cleared session is written as a signed cookie with no entries, which replaces the old one
    // in the browser.
    EXPECT_TRUE(values->empty());
}

TEST_F(SessionTest, SaveWritesOneCookieWithAllAttributes) {
    // Stands for a cookie set by other code: save() has to add its header beside this one, not
    // replace it.
    response.headers.insert(platform::http::field::set_cookie, "other=1");
    Session session(store, request, response);
    session.set("account", "alice"s);
    session.set("time", kNow);
    // save() reads the clock itself, so the time is taken on both sides of it and Expires may
    // match either. With one reading the test would fail whenever the second changed in between.
    const std::int64_t before = wallClock();
    std::string error;
    EXPECT_TRUE(session.save(&error));
    const std::int64_t after = wallClock();
    EXPECT_TRUE(error.empty());
    // Saving again without a change adds nothing.
    EXPECT_TRUE(session.save());

    const auto written = setCookies();
    // The foreign cookie plus one from the session, though save() ran twice: a successful save
    // leaves no change pending.
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0], "other=1");
    const std::regex form(
        R"(mysession=([A-Za-z0-9_=-]+); Path=/; Expires=([^;]+); Max-Age=2592000; HttpOnly; SameSite=Lax)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(written[1], match, form)) << written[1];
    const std::string expires = match[2];
    EXPECT_TRUE(expires == platform::formatHttpDate(before + 2592000) ||
                expires == platform::formatHttpDate(after + 2592000))
        << expires;
    std::string reason;
    // The stamp can't be checked directly, but decoding the captured value shows that it is signed
    // and in date.
    const auto values = store.decode(match[1].str(), after, reason);
    ASSERT_TRUE(values.has_value()) << reason;
    EXPECT_EQ(*values, (SessionValues{{"account", "alice"s}, {"time", kNow}}));
}

TEST_F(SessionTest, SaveFailsWithoutHeaderWhenTooLarge) {
    Session session(store, request, response);
    // The JSON comes to 4011 bytes and its base64 to 5348, so the value is past 4096 before it is
    // even signed.
    session.set("name", std::string(4000, 'n'));
    std::string error;
    EXPECT_FALSE(session.save(&error));
    EXPECT_FALSE(error.empty());
    // A failed save must not leave a half-made or empty cookie in the response, which could
    // replace a good one in the browser.
    EXPECT_TRUE(setCookies().empty());
    // Once the value fits again the pending change is written.
    session.set("name", "short"s);
    EXPECT_TRUE(session.save(&error));
    EXPECT_EQ(setCookies().size(), 1u);
}

}  // namespace
