#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

// Byte-level text helpers shared by the parsers. They work on ASCII only and
// pass every other byte through unchanged, so UTF-8 input is never mangled.
namespace platform::text {

inline constexpr std::string_view kBlanks = " \t";
inline constexpr std::string_view kWhiteSpace = " \t\r\n\v\f";

// `s` without leading and trailing bytes that occur in `strip`.
std::string_view trim(std::string_view s, std::string_view strip);

// The value of a hexadecimal digit, or -1.
int hexValue(char c);

// How a whole number may be written, beyond its decimal digits.
struct WholeNumberRules {
    bool plus = false;          // a leading '+' is taken (one sign at most)
    std::size_t maxDigits = 0;  // more digits than this, leading zeros counted, refuse it; 0: any
    bool leadingZeros = true;   // false: only "0" itself may start with a zero
    bool clamp = false;         // out of range: the nearer bound instead of nothing
};

namespace detail {

// The digits of `s` after its sign: the magnitude, or nothing when `s` breaks
// the rules. Past 2^64 - 1 the magnitude stays there, `huge` set.
struct WholeMagnitude {
    bool negative = false;
    bool huge = false;
    std::uint64_t value = 0;
};
std::optional<WholeMagnitude> scanWholeNumber(std::string_view s, bool minus,
                                              const WholeNumberRules& rules);

}  // namespace detail

// A whole decimal number that is all of `s`, within [low, high], or nothing:
// no blanks, nothing after the digits, a leading '-' only for a signed T and
// '+' only when the rules allow it.
template <std::integral T = std::int64_t>
std::optional<T> wholeNumber(std::string_view s, const WholeNumberRules& rules = {},
                             T low = std::numeric_limits<T>::min(),
                             T high = std::numeric_limits<T>::max()) {
    const auto m = detail::scanWholeNumber(s, std::is_signed_v<T>, rules);
    if (!m) return std::nullopt;
    const auto refuse = [&](T bound) -> std::optional<T> {
        if (rules.clamp) return bound;
        return std::nullopt;
    };
    if (m->negative) {
        // T is signed here, and its lowest value's magnitude is its highest plus one.
        const auto lowest = static_cast<std::uint64_t>(std::numeric_limits<T>::max()) + 1;
        if (m->huge || m->value > lowest) return refuse(low);
        const T value = m->value == lowest ? std::numeric_limits<T>::min()
                                           : static_cast<T>(-static_cast<T>(m->value));
        if (value < low) return refuse(low);
        if (value > high) return refuse(high);
        return value;
    }
    if (m->huge || m->value > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return refuse(high);
    }
    const auto value = static_cast<T>(m->value);
    if (value < low) return refuse(low);
    if (value > high) return refuse(high);
    return value;
}

char toLowerAscii(char c);
char toUpperAscii(char c);
std::string lowerAscii(std::string_view s);

}  // namespace platform::text
