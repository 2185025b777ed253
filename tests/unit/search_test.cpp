// The time bounds of a narrowed search: which texts are times, what each
// becomes as a lower and as an upper bound, and the order of the two.
#include "catalogue/search.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// Leap days decide several rows: 2024 divides by 4 and 2000 by 400, so both have a 29 February,
// while 1900 divides by 100 but not by 400 and has none. Years start at 1000: 0999-12-31 is
// refused though it has four digits.
TEST(SearchFilterTime, FormsAndCalendarEdges) {
    const struct {
        const char* text;
        // Both stay empty for a refused text. Otherwise the parts left out are filled with their
        // first value below and their last above: 10:15 becomes 10:15:00 and 10:15:59, while a
        // text with seconds gives the same bound twice.
        std::optional<std::string> lower, upper;
    } cases[] = {
        {"2021-03-01", "2021-03-01 00:00:00", "2021-03-01 23:59:59"},
        {"2021-03-01 10:15", "2021-03-01 10:15:00", "2021-03-01 10:15:59"},
        {"2021-03-01T10:15", "2021-03-01 10:15:00", "2021-03-01 10:15:59"},
        {"2021-03-01 10:15:07", "2021-03-01 10:15:07", "2021-03-01 10:15:07"},
        {"2021-03-01T23:59:59", "2021-03-01 23:59:59", "2021-03-01 23:59:59"},
        {"2024-02-29", "2024-02-29 00:00:00", "2024-02-29 23:59:59"},
        {"2000-02-29", "2000-02-29 00:00:00", "2000-02-29 23:59:59"},
        {"1000-01-01", "1000-01-01 00:00:00", "1000-01-01 23:59:59"},
        {"9999-12-31", "9999-12-31 00:00:00", "9999-12-31 23:59:59"},
        {"2023-02-29", std::nullopt, std::nullopt},
        {"1900-02-29", std::nullopt, std::nullopt},
        {"2021-04-31", std::nullopt, std::nullopt},
        {"2021-00-10", std::nullopt, std::nullopt},
        {"2021-13-01", std::nullopt, std::nullopt},
        {"2021-01-00", std::nullopt, std::nullopt},
        {"0999-12-31", std::nullopt, std::nullopt},
        {"2021-3-01", std::nullopt, std::nullopt},
        {"2021/03/01", std::nullopt, std::nullopt},
        {"2021-03-01 24:00", std::nullopt, std::nullopt},
        {"2021-03-01 10:60", std::nullopt, std::nullopt},
        {"2021-03-01 10:15:60", std::nullopt, std::nullopt},
        {"2021-03-01 10:15:", std::nullopt, std::nullopt},
        {"2021-03-01x10:15", std::nullopt, std::nullopt},
        {"2021-03-01 1a:15", std::nullopt, std::nullopt},
        {" 2021-03-01", std::nullopt, std::nullopt},
        {"2021-03-01 ", std::nullopt, std::nullopt},
        {"+021-03-01", std::nullopt, std::nullopt},
        {"yesterday", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // The flag picks the bound, false for the lower and true for the upper.
        EXPECT_EQ(filterTime(c.text, false), c.lower) << c.text;
        EXPECT_EQ(filterTime(c.text, true), c.upper) << c.text;
    }
}

// The order is judged after widening, not on the texts as typed. A to of 10:00 becomes 10:00:59,
// so a from of 10:00:59 still passes, but 10:01 becomes 10:01:00 and is too late. An empty side is
// open and is not compared.
TEST(SearchFilterTime, BoundsInOrder) {
    const struct {
        const char* from;
        const char* to;
        bool ok;
        const char* error;
    } cases[] = {
        {"2021-03-01", "2021-03-01", true, ""},
        {"2021-03-01 23:59:59", "2021-03-01", true, ""},
        {"2021-03-02", "2021-03-01 23:59:59", false, "from is later than to"},
        {"2021-03-01 10:00:59", "2021-03-01 10:00", true, ""},
        {"2021-03-01 10:01", "2021-03-01 10:00", false, "from is later than to"},
        {"", "2021-03-01", true, ""},
        {"2021-03-01", "", true, ""},
        {"2021-02-30", "", false,
         "from is not a date or time (YYYY-MM-DD, YYYY-MM-DD HH:MM or YYYY-MM-DD HH:MM:SS)"},
        {"", "soon", false,
         "to is not a date or time (YYYY-MM-DD, YYYY-MM-DD HH:MM or YYYY-MM-DD HH:MM:SS)"},
    };
    for (const auto& c : cases) {
        // A new filter and error for each row, since the check changes the filter and an accepted
        // row must leave the error empty.
        SearchFilter filter;
        filter.From = c.from;
        filter.To = c.to;
        std::string error;
        EXPECT_EQ(checkSearchFilter(filter, error), c.ok) << c.from << " .. " << c.to;
        EXPECT_EQ(error, c.error) << c.from << " .. " << c.to;
    }
    SearchFilter filter;
    filter.From = "2021-03-01";
    filter.To = "2021-03-02 08:30";
    std::string error;
    // Success also rewrites both bounds in place to full times, so code after the check can rely
    // on one form.
    ASSERT_TRUE(checkSearchFilter(filter, error));
    EXPECT_EQ(filter.From, "2021-03-01 00:00:00");
    EXPECT_EQ(filter.To, "2021-03-02 08:30:59");
}

}  // namespace
