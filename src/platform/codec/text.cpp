/*
 * Parses and reshapes ASCII text without consulting the locale; scanWholeNumber checks only the
 * spelling and yields sign and magnitude, leaving the target type's range and the caller's bounds
 * to the wholeNumber template.
 */
#include "platform/codec/text.h"

#include <algorithm>

namespace platform::text {

std::optional<detail::WholeMagnitude> detail::scanWholeNumber(std::string_view s, bool minus,
                                                              const WholeNumberRules& rules) {
    WholeMagnitude m;
    if (!s.empty() && ((s.front() == '-' && minus) || (s.front() == '+' && rules.plus))) {
        m.negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // Tested after the sign is gone, so a lone "-" is refused like empty input.
    if (s.empty()) return std::nullopt;
    if (rules.maxDigits != 0 && s.size() > rules.maxDigits) return std::nullopt;
    if (!rules.leadingZeros && s.size() > 1 && s.front() == '0') return std::nullopt;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so value cannot wrap: at 1844674407370955161 a digit 5 still
        // fits, a 6 sets huge. The loop then runs on, since a later non-digit must still refuse
        // the input.
        if (m.huge || m.value > (kMax - digit) / 10) {
            m.huge = true;
        } else {
            m.value = m.value * 10 + digit;
        }
    }
    return m;
}

std::string_view trim(std::string_view s, std::string_view strip) {
    const auto first = s.find_first_not_of(strip);
    // Empty, but still a view into `s`: callers may take its position.
    if (first == std::string_view::npos) return s.substr(s.size());
    // A kept byte exists here, so the last search cannot fail: "  ab " gives 2 and 3, length 2.
    return s.substr(first, s.find_last_not_of(strip) - first + 1);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

char toLowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char toUpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string lowerAscii(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), toLowerAscii);
    return out;
}

}  // namespace platform::text
