#include "platform/codec/text.h"

#include <algorithm>
#include <charconv>

namespace platform::text {

std::optional<std::int64_t> wholeNumber(std::string_view s) {
    std::int64_t value = 0;
    const auto* end = s.data() + s.size();
    const auto result = std::from_chars(s.data(), end, value);
    if (s.empty() || result.ec != std::errc() || result.ptr != end) return std::nullopt;
    return value;
}

std::string_view trim(std::string_view s, std::string_view strip) {
    const auto first = s.find_first_not_of(strip);
    // Empty, but still a view into `s`: callers may take its position.
    if (first == std::string_view::npos) return s.substr(s.size());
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

void appendPercentEscaped(std::string& out, std::string_view text, bool (*keep)(unsigned char)) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (keep(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4U]);
            out.push_back(kHex[c & 0xFU]);
        }
    }
}

}  // namespace platform::text
