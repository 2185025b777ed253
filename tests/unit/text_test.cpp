// The byte-level text helpers the parsers share.
#include "platform/codec/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace platform;

TEST(TextTest, TrimKeepsAViewIntoItsInput) {
    struct Case {
        std::string_view in;
        std::string_view strip;
        std::string_view out;
        std::size_t offset;  // where the result starts within `in`
    };
    const Case cases[] = {
        {"  a b \t", text::kBlanks, "a b", 2},
        {"ab", text::kBlanks, "ab", 0},
        {"", text::kBlanks, "", 0},
        // All stripped: empty, at the end of the input, not a null view, so
        // a caller that asks where a value sits still gets its place.
        {" \t ", text::kBlanks, "", 3},
        {"\r\n x\f", text::kWhiteSpace, "x", 3},
        {"\r\nx", text::kBlanks, "\r\nx", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.in));
        const std::string_view got = text::trim(c.in, c.strip);
        EXPECT_EQ(got, c.out);
        EXPECT_EQ(got.data(), c.in.data() + c.offset);
    }
}

TEST(TextTest, CaseAndHexAreAsciiOnly) {
    EXPECT_EQ(text::lowerAscii("AbC-Ä\xC3\x84"), "abc-Ä\xC3\x84");
    EXPECT_EQ(text::hexValue('f'), 15);
    EXPECT_EQ(text::hexValue('F'), 15);
    EXPECT_EQ(text::hexValue('9'), 9);
    EXPECT_EQ(text::hexValue('g'), -1);
    std::string out;
    text::appendPercentEscaped(out, "a b/\xff",
                               [](unsigned char c) { return c == 'a' || c == '/'; });
    EXPECT_EQ(out, "a%20%62/%FF");
}

}  // namespace

TEST(TextTest, WholeNumberIsAllOfItsTextOrNothing) {
    struct Case {
        std::string_view text;
        std::optional<std::int64_t> value;
    };
    const std::vector<Case> cases = {
        {"0", 0},
        {"42", 42},
        {"-7", -7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"", std::nullopt},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1x", std::nullopt},
        {"0x10", std::nullopt},
        {"-", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::text::wholeNumber(c.text), c.value) << "'" << c.text << "'";
    }
}
