// The byte-level text helpers the parsers share.
#include "platform/codec/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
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
    // Only characters in `strip` go, and only at the ends: the blank inside "a b" stays, and
    // "\r\nx" is untouched under kBlanks, which has neither CR nor LF. In "\r\n x\f" three
    // characters go from the front, hence offset 3.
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
        // Equal text is not enough: the pointer shows that the result is a part of the input and
        // not a view of some other, equal string.
        EXPECT_EQ(got.data(), c.in.data() + c.offset);
    }
}

TEST(TextTest, CaseAndHexAreAsciiOnly) {
    // In UTF-8 "Ä" is the bytes C3 84 and "ä" is C3 A4, so a locale-aware or Unicode lowering
    // would change the tail. Bytes above 0x7F have to pass through as they are.
    EXPECT_EQ(text::lowerAscii("AbC-Ä\xC3\x84"), "abc-Ä\xC3\x84");
    EXPECT_EQ(text::hexValue('f'), 15);
    EXPECT_EQ(text::hexValue('F'), 15);
    EXPECT_EQ(text::hexValue('9'), 9);
    // -1 lies outside the digit values 0 to 15, so a caller can tell a bad character from '0'.
    EXPECT_EQ(text::hexValue('g'), -1);
}

// One text and what it reads as under the rules of its table; nullopt means refused, which is not
// the same as 0.
template <class T>
struct NumberCase {
    std::string_view text;
    std::optional<T> value;
};

// Both bounds are inclusive: with 0 and 10000, "10000" is read and "10001" refused. Callers name T
// themselves, because it cannot be deduced from a braced list of cases.
template <class T>
void expectNumbers(const text::WholeNumberRules& rules, T low, T high,
                   const std::vector<NumberCase<T>>& cases) {
    for (const auto& c : cases) {
        // The quotes in the message make an empty text or a stray blank visible.
        EXPECT_EQ(text::wholeNumber<T>(c.text, rules, low, high), c.value) << "'" << c.text << "'";
    }
}

template <class T>
void expectNumbers(const text::WholeNumberRules& rules, const std::vector<NumberCase<T>>& cases) {
    // With the full range of T as bounds, a value is out of range only when T cannot hold it.
    expectNumbers(rules, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), cases);
}

// What every reader refuses, whatever its rules: no digits, blanks, signs
// out of place, other bases, anything after the digits.
TEST(TextTest, WholeNumberRefusesAllButDigitsAndOneSign) {
    // The last entry gives its length, since a view made from the bare literal would end at the
    // NUL and read as a valid "1". The Arabic digit one is there because only ASCII digits count.
    const std::string_view bad[] = {"",    " 1",  "1 ", "\t1", "1\n", "1x",  "0x10",
                                    "1e3", "1.0", "-",  "+",   "--1", "++1", "+-1",
                                    "-+1", "1-",  "1+", "١",   "1,0", "1_0", {"1\0", 2}};
    // The loop variable shares its name with the namespace, but a name before `::` is looked up
    // among namespaces and types only, so `text::wholeNumber` still finds the function.
    for (const auto text : bad) {
        SCOPED_TRACE(std::string(text));
        // These are the loosest rules, and still nothing passes: clamping moves a number that is
        // too large to a bound, but does not turn text that is no number into one.
        EXPECT_EQ(text::wholeNumber(text, {.plus = true, .clamp = true}), std::nullopt);
        EXPECT_EQ(text::wholeNumber<std::uint64_t>(text, {.plus = true}), std::nullopt);
        // The strictest rules, on a narrower type, refuse the same texts.
        EXPECT_EQ(text::wholeNumber<unsigned>(text, {.maxDigits = 3, .leadingZeros = false}),
                  std::nullopt);
    }
}

// Each table holds the rules of the callers named above it.
TEST(TextTest, WholeNumberKeepsEachCallersRules) {
    // kMin's magnitude is one more than kMax, so "-9223372036854775808" is valid while the same
    // digits without the sign are not. A reader that builds the magnitude first and negates it
    // afterwards has to allow for that.
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    // The tables go up to this value and one past it on purpose. 18446744073709551615 would become
    // -1 if cast to a signed 64-bit type, and 18446744073709551616 is 2^64, which wraps to 0 in a
    // 64-bit accumulator; both have to be caught as too large.
    constexpr auto kMaxU = std::numeric_limits<std::uint64_t>::max();

    // Page numbers and sizes, share limits, session and token times.
    expectNumbers<std::int64_t>({}, {{"0", 0},
                                     {"42", 42},
                                     {"-7", -7},
                                     {"-0", 0},
                                     {"007", 7},
                                     {"9223372036854775807", kMax},
                                     {"-9223372036854775808", kMin},
                                     {"9223372036854775808", std::nullopt},
                                     {"-9223372036854775809", std::nullopt},
                                     {"18446744073709551615", std::nullopt},
                                     {"18446744073709551616", std::nullopt},
                                     {"-18446744073709551616", std::nullopt},
                                     {"99999999999999999999999", std::nullopt},
                                     {"+1", std::nullopt}});
    // Integers the database sends as text: a '+' too.
    expectNumbers<std::int64_t>({.plus = true}, {{"+1", 1},
                                                 {"-1", -1},
                                                 {"+0", 0},
                                                 {"+9223372036854775807", kMax},
                                                 {"+9223372036854775808", std::nullopt}});
    // The search's query-string numbers: a sign of either kind, and too
    // large ones become the nearer bound.
    expectNumbers<std::int64_t>({.plus = true, .clamp = true},
                                {{"+15", 15},
                                 {"-3", -3},
                                 {"9223372036854775808", kMax},
                                 {"-9223372036854775808", kMin},
                                 {"-9223372036854775809", kMin},
                                 {"18446744073709551615", kMax},
                                 {"18446744073709551616", kMax},
                                 {"-99999999999999999999999999", kMin},
                                 {"000000000000000000000000000001", 1}});
    // Retention days: "-0" is 0, as it always was.
    expectNumbers<std::int64_t>({}, 0, 10000,
                                {{"0", 0},
                                 {"-0", 0},
                                 {"10000", 10000},
                                 {"0010000", 10000},
                                 {"10001", std::nullopt},
                                 {"-1", std::nullopt},
                                 {"-99999999999999999999", std::nullopt}});
    // Resumable upload headers and the archive limits: at most 19 digits,
    // leading zeros counted, so no value reaches 2^64.
    expectNumbers<std::uint64_t>({.maxDigits = 19}, {{"0", 0},
                                                     {"9999999999999999999", 9999999999999999999U},
                                                     {"0000000000000000001", 1},
                                                     {"00000000000000000001", std::nullopt},
                                                     {"18446744073709551615", std::nullopt},
                                                     {"-0", std::nullopt},
                                                     {"-1", std::nullopt},
                                                     {"+1", std::nullopt}});
    // The digit limit and the bounds apply together. Without clamp, a value outside the bounds is
    // refused and not moved to the nearer one, so "0" gives nullopt, not 1.
    expectNumbers<std::uint64_t>(
        {.maxDigits = 19}, 1, 1000000,
        {{"1", 1}, {"1000000", 1000000}, {"0", std::nullopt}, {"1000001", std::nullopt}});
    // Byte ranges: too large means beyond any file.
    expectNumbers<std::uint64_t>({.clamp = true}, {{"0", 0},
                                                   {"18446744073709551615", kMaxU},
                                                   {"18446744073709551616", kMaxU},
                                                   {"99999999999999999999999", kMaxU},
                                                   {"-1", std::nullopt},
                                                   {"+1", std::nullopt}});
    // The database port.
    expectNumbers<unsigned>({}, 1, 65535,
                            {{"1", 1},
                             {"080", 80},
                             {"65535", 65535},
                             {"0", std::nullopt},
                             {"65536", std::nullopt},
                             {"4294967296", std::nullopt},
                             {"-1", std::nullopt},
                             {"+80", std::nullopt}});
    // A network's prefix length; scrypt parameters.
    expectNumbers<unsigned>({}, 0, 32,
                            {{"0", 0}, {"32", 32}, {"33", std::nullopt}, {"-0", std::nullopt}});
    // 4294967296 is 2^32, which would turn into 0 if a wider result were narrowed to a 32-bit
    // unsigned without a check.
    expectNumbers<unsigned>({}, {{"4294967295", 4294967295U}, {"4294967296", std::nullopt}});
    // RFC 2231 section numbers.
    expectNumbers<unsigned>({.maxDigits = 3, .leadingZeros = false}, {{"0", 0},
                                                                      {"10", 10},
                                                                      {"999", 999},
                                                                      {"00", std::nullopt},
                                                                      {"01", std::nullopt},
                                                                      {"1000", std::nullopt}});
}

}  // namespace
