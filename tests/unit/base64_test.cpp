// URL-safe Base64 with "=" padding.
#include "platform/codec/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace std::string_literals;

TEST(Base64UrlTest, RoundTripsAndMatchesKnownForms) {
    struct Case {
        std::string bytes;
        const char* encoded;
    };
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        // The two characters where the URL-safe alphabet differs from the standard one.
        {"\xfb\xff\xbf", "-_-_"},
        {"\xff\xfe", "__4="},
        {"\x00\x01|\x7f"s, "AAF8fw=="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::base64UrlEncode(c.bytes), c.encoded);
        EXPECT_EQ(platform::base64UrlDecode(c.encoded), c.bytes) << c.encoded;
    }
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    for (std::size_t n = 0; n <= all.size(); n += 7) {
        const std::string part = all.substr(all.size() - n);
        EXPECT_EQ(platform::base64UrlDecode(platform::base64UrlEncode(part)), part) << n;
    }
}

TEST(Base64UrlTest, RejectsMalformedText) {
    const char* bad[] = {
        "Zg",        // no padding
        "Zg=",       // short padding
        "Zm9vY",     // length not a multiple of four
        "Zm9v+g==",  // standard alphabet
        "Zm9v/g==",
        "Zm9v\nYmFy",  // line breaks are not skipped
        "Zm 9",
        "Z===",  // too much padding
        "====",
        "Zg==Zm9v",  // padding before the end
        "Zm=v",      // padding inside a quantum
        "Zg=a",       "Zm9v\xc3\xa9=",
    };
    for (const char* text : bad) {
        EXPECT_EQ(platform::base64UrlDecode(text), std::nullopt) << text;
    }
    // Stray low bits in the last character are tolerated.
    EXPECT_EQ(platform::base64UrlDecode("Zh=="), "f");
}

}  // namespace
