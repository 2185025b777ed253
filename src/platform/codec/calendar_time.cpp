/*
 * Reads a date with an optional time from fixed character positions, and writes one back. Parsing
 * goes left to right: after each part it checks the ranges, records in `given` how far the text
 * went, and returns if the length ends exactly there. Longer text must go on with the expected
 * separator, so a trailing zone such as "Z" is rejected.
 */
#include "platform/codec/calendar_time.h"

#include "platform/codec/text.h"

#include <cstdio>

namespace platform {

namespace {

// The n digits at text[at, at + n), as a number; -1 when they are not all
// there or not all digits.
int digitsAt(std::string_view text, std::size_t at, std::size_t n) {
    if (text.size() < at + n) return -1;
    // Unsigned, so no sign is taken; n is at most 6, so the value fits an int.
    const auto value = text::wholeNumber<unsigned>(text.substr(at, n));
    return value ? static_cast<int>(*value) : -1;
}

// Needs a month from 1 to 12, since it indexes the table. By the century rule 2000 is a leap year
// and 1900 is not.
int daysIn(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

std::optional<CalendarTime> parseCalendarTime(std::string_view text) {
    CalendarTime t;
    if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    t.year = digitsAt(text, 0, 4);
    t.month = digitsAt(text, 5, 2);
    t.day = digitsAt(text, 8, 2);
    // The -1 that digitsAt returns for bad digits fails these bounds too. The month is tested
    // before daysIn uses it as an index.
    if (t.year < 1000 || t.month < 1 || t.month > 12 || t.day < 1 ||
        t.day > daysIn(t.year, t.month)) {
        return std::nullopt;
    }
    if (text.size() == 10) return t;
    if ((text[10] != ' ' && text[10] != 'T' && text[10] != 't') || text.size() < 16 ||
        text[13] != ':') {
        return std::nullopt;
    }
    t.hour = digitsAt(text, 11, 2);
    t.minute = digitsAt(text, 14, 2);
    if (t.hour < 0 || t.hour > 23 || t.minute < 0 || t.minute > 59) return std::nullopt;
    t.given = CalendarTime::Given::Minute;
    if (text.size() == 16) return t;
    if (text[16] != ':') return std::nullopt;
    t.second = digitsAt(text, 17, 2);
    if (t.second < 0 || t.second > 59) return std::nullopt;
    t.given = CalendarTime::Given::Second;
    if (text.size() == 19) return t;
    // A text of 17 or 18 characters has already failed on its seconds, so the size is at least 20
    // and the subtraction cannot wrap.
    const std::size_t digits = text.size() - 20;
    if (text[19] != '.' || digits < 1 || digits > 6) return std::nullopt;
    t.micros = digitsAt(text, 20, digits);
    if (t.micros < 0) return std::nullopt;
    // Scales to microseconds: ".25" reads as 25, and four more factors of ten make 250000.
    for (std::size_t i = digits; i < 6; ++i) t.micros *= 10;
    t.given = CalendarTime::Given::Fraction;
    return t;
}

std::string formatCalendarTime(const CalendarTime& t, bool fraction) {
    char out[96];  // room for any int, so the format never truncates
    const int n = fraction
                      ? std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d.%06d", t.year,
                                      t.month, t.day, t.hour, t.minute, t.second, t.micros)
                      : std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d", t.year,
                                      t.month, t.day, t.hour, t.minute, t.second);
    return std::string(out, n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace platform
