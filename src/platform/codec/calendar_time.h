#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A date and time as people type them into a form or a query:
// "YYYY-MM-DD", optionally followed by a blank or 'T', "HH:MM", then ":SS",
// then "." and one to six digits of a second. Checked against the calendar
// (leap years included) and kept to the years 1000-9999 a DATETIME holds.
struct CalendarTime {
    // How much of the time the text gave.
    enum class Given { Day, Minute, Second, Fraction };
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, micros = 0;
    Given given = Given::Day;
};

std::optional<CalendarTime> parseCalendarTime(std::string_view text);

// "YYYY-MM-DD HH:MM:SS", with ".ffffff" when `fraction`.
std::string formatCalendarTime(const CalendarTime& time, bool fraction);

}  // namespace platform
