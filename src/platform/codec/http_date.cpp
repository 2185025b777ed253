#include "platform/codec/http_date.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace platform {

namespace {

constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::optional<std::time_t> parseWith(const std::string& text, const char* format) {
    std::tm tm{};
    const char* end = strptime(text.c_str(), format, &tm);
    if (end == nullptr || *end != '\0') return std::nullopt;
    return timegm(&tm);
}

}  // namespace

std::string formatHttpDate(std::time_t t) {
    // Every answer carries the current second; formatting it once per second
    // and thread keeps the Date header off the profile.
    thread_local std::time_t cachedSecond = -1;
    thread_local std::string cachedText;
    if (t == cachedSecond) return cachedText;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays.at(tm.tm_wday),
                  tm.tm_mday, kMonths.at(tm.tm_mon), tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    cachedSecond = t;
    cachedText = buf;
    return cachedText;
}

std::optional<std::time_t> parseHttpDate(std::string_view text) {
    const std::string copy(text);
    // strptime accepts more than the three forms (any case, single digits), which
    // is harmless for a date a client sends back to us.
    for (const char* format :
         {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
        if (auto t = parseWith(copy, format)) return t;
    }
    return std::nullopt;
}

}  // namespace platform
