#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Byte-level text helpers shared by the parsers. They work on ASCII only and
// pass every other byte through unchanged, so UTF-8 input is never mangled.
namespace platform::text {

inline constexpr std::string_view kBlanks = " \t";
inline constexpr std::string_view kWhiteSpace = " \t\r\n\v\f";

// `s` without leading and trailing bytes that occur in `strip`.
std::string_view trim(std::string_view s, std::string_view strip);

// The value of a hexadecimal digit, or -1.
int hexValue(char c);

// A whole decimal number that is all of `s` (an optional leading '-'), or
// nothing: no blanks, no '+', nothing after the digits, nothing out of range.
std::optional<std::int64_t> wholeNumber(std::string_view s);

char toLowerAscii(char c);
char toUpperAscii(char c);
std::string lowerAscii(std::string_view s);

// Appends `text`, writing every byte for which `keep` is false as "%XX" with
// uppercase hexadecimal digits.
void appendPercentEscaped(std::string& out, std::string_view text, bool (*keep)(unsigned char));

}  // namespace platform::text
