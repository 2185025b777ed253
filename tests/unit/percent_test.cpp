// Percent-encoding in both directions: the bytes each encoder keeps, every
// byte through an escape and back, and the escapes a decoder refuses.
#include "platform/codec/percent.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace {

using namespace platform;

// The expected escape, built independently of the encoders: byte 10 gives %0A. The parameter is
// unsigned because a negative char would be widened and print as more than two digits.
std::string escaped(unsigned char c) {
    // Room for the percent sign, two digits and the terminating NUL.
    char buf[4];
    std::snprintf(buf, sizeof buf, "%%%02X", c);
    return buf;
}

// Every one of the 256 bytes: kept as it is when `kept` lists it, else
// written as its escape in uppercase.
template <class Encode>
void expectKeeps(std::string_view kept, Encode encode) {
    // Counted in an int, since an unsigned char wraps from 255 to 0 and the loop would not end.
    for (int i = 0; i < 256; ++i) {
        const auto c = static_cast<unsigned char>(i);
        const std::string byte(1, static_cast<char>(c));
        SCOPED_TRACE(i);
        EXPECT_EQ(encode(byte),
                  kept.find(static_cast<char>(c)) != std::string_view::npos ? byte : escaped(c));
    }
}

constexpr std::string_view kUnreserved =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";

TEST(PercentTest, EncodersKeepTheirOwnBytesOnly) {
    expectKeeps(kUnreserved, percentEncode);
    // The path encoder keeps the slash and the other listed marks as well; ?, # and % are outside
    // the list and must be escaped.
    expectKeeps(std::string(kUnreserved) + "/!$&'()*+,;=:@", percentEncodePath);
    std::string printable;
    // Everything from the space upwards except DEL. Bytes from 0x80 on are included, so UTF-8 text
    // stays readable in a log, and so is %, which means the log form cannot be decoded back
    // without ambiguity.
    for (int c = 0x20; c < 256; ++c) {
        if (c != 0x7f) printable.push_back(static_cast<char>(c));
    }
    expectKeeps(printable, [](std::string_view text) {
        // The prefix proves that the function appends; its four bytes are cut off again before the
        // comparison.
        std::string out = "log:";
        appendControlsEscaped(out, text);
        return out.substr(4);
    });
}

TEST(PercentTest, EncodedTexts) {
    struct Case {
        std::string_view text;
        std::string header;  // percentEncode
        std::string path;    // percentEncodePath
        std::string log;     // appendControlsEscaped
    };
    // The last text is built with an explicit length of 2, because a plain literal would end at
    // its leading NUL.
    const Case cases[] = {
        {"", "", "", ""},
        {R"({"code":0,"message":"成功"})",
         "%7B%22code%22%3A0%2C%22message%22%3A%22%E6%88%90%E5%8A%9F%22%7D",
         "%7B%22code%22:0,%22message%22:%22%E6%88%90%E5%8A%9F%22%7D",
         R"({"code":0,"message":"成功"})"},
        {"/a b/50%/x?y#z", "%2Fa%20b%2F50%25%2Fx%3Fy%23z", "/a%20b/50%25/x%3Fy%23z",
         "/a b/50%/x?y#z"},
        {"a\r\nb\t\x7f", "a%0D%0Ab%09%7F", "a%0D%0Ab%09%7F", "a%0D%0Ab%09%7F"},
        {std::string_view("\0+", 2), "%00%2B", "%00+", "%00+"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(percentEncode(c.text), c.header);
        EXPECT_EQ(percentEncodePath(c.text), c.path);
        std::string log = "kept ";
        appendControlsEscaped(log, c.text);
        EXPECT_EQ(log, "kept " + c.log);
    }
}

TEST(PercentTest, EveryByteDecodesFromEitherCase) {
    for (int i = 0; i < 256; ++i) {
        const auto c = static_cast<unsigned char>(i);
        char lower[4];
        std::snprintf(lower, sizeof lower, "%%%02x", c);
        const std::string byte(1, static_cast<char>(c));
        std::string out;
        SCOPED_TRACE(i);
        // out is not cleared between calls, so each check also depends on the decoder replacing
        // the previous result.
        EXPECT_TRUE(percentDecode(escaped(c), out));
        EXPECT_EQ(out, byte);
        EXPECT_TRUE(percentDecodeForm(lower, out));
        EXPECT_EQ(out, byte);
        // Unescaped, every byte but '%' (and '+' in a form) is itself.
        if (c != '%') {
            EXPECT_TRUE(percentDecode(byte, out));
            EXPECT_EQ(out, byte);
        }
    }
}

TEST(PercentTest, DecodedTexts) {
    struct Case {
        std::string_view in;
        bool ok;
        std::string_view path;  // percentDecode
        std::string_view form;  // percentDecodeForm
    };
    // Decoding is a single pass: %2541 gives %41, not A. After a percent sign exactly two hex
    // digits are required, so %+1, %-1 and % 41 are refused, although number parsers such as
    // strtol would accept a sign or a blank there. The two decoders differ only in turning + into
    // a space.
    const Case cases[] = {
        {"", true, "", ""},
        {"/a%20b/%2e%2E+", true, "/a b/..+", "/a b/.. "},
        {"a+b%2B%2b", true, "a+b++", "a b++"},
        {"+%20+", true, "+ +", "   "},
        {"%00%ff\xc3\xa4", true, std::string_view("\0\xff\xc3\xa4", 4),
         std::string_view("\0\xff\xc3\xa4", 4)},
        {"%25", true, "%", "%"},
        {"%2541", true, "%41", "%41"},
        {"%", false, "", ""},
        {"%4", false, "", ""},
        {"a%", false, "", ""},
        {"ab%4", false, "", ""},
        {"%41%", false, "", ""},
        {"%41%4", false, "", ""},
        {"%g0", false, "", ""},
        {"%0g", false, "", ""},
        {"%%41", false, "", ""},
        {"% 41", false, "", ""},
        {"%+1", false, "", ""},
        {"%-1", false, "", ""},
        {"%\xc3\xa4", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.in));
        std::string out;
        EXPECT_EQ(percentDecode(c.in, out), c.ok);
        // The output is compared only on success; what a refused input leaves in it is not fixed
        // by this test.
        if (c.ok) {
            EXPECT_EQ(out, c.path);
        }
        EXPECT_EQ(percentDecodeForm(c.in, out), c.ok);
        if (c.ok) {
            EXPECT_EQ(out, c.form);
        }
    }
}

// A reused output is replaced, never appended to.
TEST(PercentTest, DecodingReplacesTheOutput) {
    std::string out = "stale";
    EXPECT_TRUE(percentDecode("a", out));
    EXPECT_EQ(out, "a");
    EXPECT_TRUE(percentDecodeForm("", out));
    EXPECT_EQ(out, "");
}

}  // namespace
