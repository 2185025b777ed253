// The pure pieces of the activity routes: the filter times and CSV fields.
#include "activity/activity_routes.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

// A missing time of day becomes midnight, and the result has a space and six fraction digits
// whatever form came in. Fractions are padded on the right: ".5" is half a second, ".500000", not
// five microseconds.
TEST(ActivityFilterTime, AcceptedFormsAndRefusals) {
    const std::pair<const char*, const char*> ok[] = {
        {"2026-03-04", "2026-03-04 00:00:00.000000"},
        {"2026-03-04 05:06", "2026-03-04 05:06:00.000000"},
        {"2026-03-04T05:06:07", "2026-03-04 05:06:07.000000"},
        {"2026-03-04T05:06:07Z", "2026-03-04 05:06:07.000000"},
        {"2026-03-04 05:06:07.5", "2026-03-04 05:06:07.500000"},
        {" 2026-12-31 23:59:59.999999 ", "2026-12-31 23:59:59.999999"},
    };
    for (const auto& [in, out] : ok) {
        const auto t = activityFilterTime(in);
        ASSERT_TRUE(t.has_value()) << in;
        EXPECT_EQ(*t, out);
    }
    // Refused for shape, for range (month 13, hour 24, second 61), for the calendar (30 February),
    // for a year below 1000 and for a seventh fraction digit. Second 60 is not listed, so nothing
    // here settles it.
    for (const char* bad :
         {"", "2026", "2026-13-01", "2026-00-10", "2026-01-32", "26-01-01", "2026-01-01 24:00",
          "2026-01-01 10:60", "2026-01-01 10:00:61", "2026-01-01x10:00",
          "2026-01-01 10:00:00.1234567", "2026-01-01 1:00", "2026-01-01'; --", "2026-02-30",
          "0999-12-31", "2026-01-01 10:00:00."}) {
        EXPECT_FALSE(activityFilterTime(bad).has_value()) << bad;
    }
}

// A comma, a double quote, a line feed or a carriage return puts the field in quotes, and quotes
// inside are doubled. Non-ASCII text alone does not.
TEST(ActivityCsv, FieldsQuotedOnlyWhenTheyMustBe) {
    const std::pair<const char*, const char*> cases[] = {
        {"plain", "plain"},
        {"", ""},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"cr\r", "\"cr\r\""},
        {"报告.pdf", "报告.pdf"},
    };
    for (const auto& [in, out] : cases) {
        std::string csv;
        appendCsvField(csv, in);
        EXPECT_EQ(csv, out);
    }
}

// Every first character a spreadsheet program would start a formula with
// gets a quote in front; quoting for RFC 4180 still applies on top, and a
// formula character anywhere but first is harmless.
TEST(ActivityCsv, CellsThatWouldRunAsFormulasStartWithAQuote) {
    // The apostrophe goes in before the RFC 4180 step, so it ends up inside the quotes: a carriage
    // return and "=1" need both, a tab and "=1" only the apostrophe. A cell that already starts
    // with an apostrophe gets no second one.
    const std::pair<const char*, const char*> cases[] = {
        {"=cmd|'/c calc'!A1", "'=cmd|'/c calc'!A1"},
        {"+1+1", "'+1+1"},
        {"-2+3", "'-2+3"},
        {"@SUM(A1:A9)", "'@SUM(A1:A9)"},
        {"\t=1", "'\t=1"},
        {"\r=1", "\"'\r=1\""},
        {"=HYPERLINK(\"http://x\",\"y\")", "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\""},
        {"-", "'-"},
        {"a=b+c-d@e", "a=b+c-d@e"},
        {"'=already", "'=already"},
        {"文件=1", "文件=1"},
    };
    for (const auto& [in, out] : cases) {
        std::string csv;
        appendCsvField(csv, in);
        EXPECT_EQ(csv, out) << in;
    }
}

}  // namespace
