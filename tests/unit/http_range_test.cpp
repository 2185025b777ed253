/*
 * Checks how request headers decide whether a file is sent whole, in parts or not at all. Most
 * tests are tables: a loop feeds each row to the function under test and prints the header or row
 * name on a mismatch, so one bad row does not hide the others. Ranges are tested first as parsed
 * text and then as Content-Range output, followed by the tag lists, the order of the conditional
 * headers and If-Range. The date tests share one fixed modification time and build their header
 * values as offsets from it, so nothing depends on the clock.
 */
#include "platform/http/http_range.h"

#include "platform/codec/http_date.h"

#include <gtest/gtest.h>

#include <ostream>

namespace platform {

// Readable failures for the table rows.
void PrintTo(const ByteRange& range, std::ostream* os) {
    *os << "{" << range.start << "," << range.length << "}";
}

}  // namespace platform

namespace {

namespace http = platform::http;
using platform::ByteRange;
using platform::Condition;
using platform::Precondition;
using platform::RangeOutcome;

// Each row pairs a header and a file size with the expected outcome. Invalid stands for text that
// does not parse, NoOverlap for a well-formed set with no byte inside the file, and Ignore for a
// missing header or a set asking for more bytes than the file has.
TEST(ParseRangeTest, ReadsByteRangeSets) {
    struct Case {
        const char* header;
        std::uint64_t size;
        RangeOutcome outcome;
        // Start and length, not first and last byte: "bytes=10-19" covers ten bytes and is
        // therefore {10, 10}.
        std::vector<ByteRange> ranges;
    };
    // With size 100, "bytes=-10" starts at 100 - 10 = 90, and "bytes=50-1000" is cut at byte 99,
    // which leaves 50 bytes. Numbers too large for 64 bits are clamped rather than rejected. The
    // Ignore rule compares the summed lengths with the size: 0-49 and 50-99 add up to exactly 100
    // and pass, while 0-59 and 40-99 add up to 120 and do not.
    const Case cases[] = {
        // Single ranges, suffixes and open ends.
        {"bytes=0-0", 100, RangeOutcome::Ok, {{0, 1}}},
        {"bytes=10-19", 100, RangeOutcome::Ok, {{10, 10}}},
        {"bytes=90-", 100, RangeOutcome::Ok, {{90, 10}}},
        {"bytes=99-99", 100, RangeOutcome::Ok, {{99, 1}}},
        {"bytes=-10", 100, RangeOutcome::Ok, {{90, 10}}},
        {"bytes=-100", 100, RangeOutcome::Ok, {{0, 100}}},
        {"bytes=-500", 100, RangeOutcome::Ok, {{0, 100}}},
        {"bytes=50-1000", 100, RangeOutcome::Ok, {{50, 50}}},
        {"bytes=0-99999999999999999999999", 100, RangeOutcome::Ok, {{0, 100}}},
        {"bytes=-99999999999999999999999", 100, RangeOutcome::Ok, {{0, 100}}},
        {"Bytes=0-1", 100, RangeOutcome::Ok, {{0, 2}}},
        // Several ranges keep the request's order; blanks and spaces around items are fine.
        {"bytes=0-1,5-6", 100, RangeOutcome::Ok, {{0, 2}, {5, 2}}},
        {"bytes=50-59, -5 ,0-0", 100, RangeOutcome::Ok, {{50, 10}, {95, 5}, {0, 1}}},
        {"bytes=,0-1,", 100, RangeOutcome::Ok, {{0, 2}}},
        {"bytes=0-49,50-99", 100, RangeOutcome::Ok, {{0, 50}, {50, 50}}},
        // Ranges beyond the end drop out; only when none is left is it a failure.
        {"bytes=100-,0-1", 100, RangeOutcome::Ok, {{0, 2}}},
        {"bytes=-0,3-3", 100, RangeOutcome::Ok, {{3, 1}}},
        {"bytes=100-", 100, RangeOutcome::NoOverlap, {}},
        {"bytes=100-200,300-", 100, RangeOutcome::NoOverlap, {}},
        {"bytes=99999999999999999999999-", 100, RangeOutcome::NoOverlap, {}},
        {"bytes=-0", 100, RangeOutcome::NoOverlap, {}},
        // Not a byte-range set.
        {"bytes=5-4", 100, RangeOutcome::Invalid, {}},
        {"bytes=a-b", 100, RangeOutcome::Invalid, {}},
        {"bytes=1", 100, RangeOutcome::Invalid, {}},
        {"bytes=", 100, RangeOutcome::Invalid, {}},
        {"bytes=,", 100, RangeOutcome::Invalid, {}},
        {"bytes=-", 100, RangeOutcome::Invalid, {}},
        {"bytes=+1-2", 100, RangeOutcome::Invalid, {}},
        {"bytes=--5", 100, RangeOutcome::Invalid, {}},
        {"bytes=0-1,x", 100, RangeOutcome::Invalid, {}},
        {"bytes=0-1,200-100", 100, RangeOutcome::Invalid, {}},
        {"items=0-1", 100, RangeOutcome::Invalid, {}},
        {"bytes 0-1", 100, RangeOutcome::Invalid, {}},
        {"0-1", 100, RangeOutcome::Invalid, {}},
        // More bytes than the file holds: the header is ignored as a whole.
        {"bytes=0-59,40-99", 100, RangeOutcome::Ignore, {}},
        {"bytes=0-,0-", 100, RangeOutcome::Ignore, {}},
        {"bytes=-100,0-0", 100, RangeOutcome::Ignore, {}},
        // No header at all.
        {"", 100, RangeOutcome::Ignore, {}},
        {"  ", 100, RangeOutcome::Ignore, {}},
        // An empty file has no byte to point at.
        {"bytes=0-", 0, RangeOutcome::NoOverlap, {}},
        {"bytes=0-0", 0, RangeOutcome::NoOverlap, {}},
        {"bytes=-5", 0, RangeOutcome::NoOverlap, {}},
        {"bytes=x-", 0, RangeOutcome::Invalid, {}},
    };
    for (const auto& c : cases) {
        const auto set = platform::parseRange(c.header, c.size);
        EXPECT_EQ(set.outcome, c.outcome) << c.header << " size " << c.size;
        // Compared for the failing outcomes too, so ranges parsed before a bad item must not leak
        // out: "bytes=0-1,x" has to return an empty list, not {0, 2}.
        EXPECT_EQ(set.ranges, c.ranges) << c.header << " size " << c.size;
    }
}

// The last byte in the text is inclusive, so it is start + length - 1: {90, 10} gives 90 + 10 - 1
// = 99.
TEST(ParseRangeTest, ContentRangeNamesFirstAndLastByte) {
    EXPECT_EQ(platform::contentRange({0, 1}, 100), "bytes 0-0/100");
    EXPECT_EQ(platform::contentRange({90, 10}, 100), "bytes 90-99/100");
    // Five billion does not fit in 32 bits, so this row fails if any step of the formatting
    // narrows the numbers.
    EXPECT_EQ(platform::contentRange({0, 5000000000}, 5000000000), "bytes 0-4999999999/5000000000");
}

// The same list is run through both header checks. A well-formed tag never matches, whether strong
// or weak; a "*" standing as an element of its own does, also after other tags.
TEST(EntityTagListTest, OnlyStarMatches) {
    struct Case {
        const char* value;
        Condition ifMatch;
    };
    // Commas inside quotes do not split the list: in "a,b",* the first element is the whole quoted
    // tag and the star is the second. A lone comma is a present header with no match, hence False,
    // whereas the empty value counts as no header and gives None.
    const Case cases[] = {
        {"", Condition::None},
        {"*", Condition::True},
        {" * ", Condition::True},
        {"\"a\"", Condition::False},
        {"\"a\", \"b\"", Condition::False},
        {"W/\"a\"", Condition::False},
        {"W/\"a\", *", Condition::True},
        {"\"a,b\",*", Condition::True},
        {",", Condition::False},
        {"*foo", Condition::False},
        // A malformed element ends the list, so a later "*" is not reached.
        {"foo, *", Condition::False},
        {"\"a\" \"b\", *", Condition::False},
        {"\"unterminated, *", Condition::False},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::checkIfMatch(c.value), c.ifMatch) << c.value;
        // If-None-Match holds exactly when If-Match does not, so one expected column serves both.
        // None has no opposite and stays None, because an absent header sets no condition in
        // either case.
        const Condition inverse = c.ifMatch == Condition::True    ? Condition::False
                                  : c.ifMatch == Condition::False ? Condition::True
                                                                  : Condition::None;
        EXPECT_EQ(platform::checkIfNoneMatch(c.value), inverse) << c.value;
    }
}

constexpr std::time_t kModified = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT

// A header date the given number of seconds after kModified, or before it when negative. HTTP
// dates carry whole seconds, so an offset of 1 is the smallest step that can be tested.
std::string date(std::time_t offset) { return platform::formatHttpDate(kModified + offset); }

// Rows with one header fix what that header does alone; rows with two fix which one wins. If-Match
// hides If-Unmodified-Since, and If-None-Match hides If-Modified-Since even when its tag does not
// match.
TEST(PreconditionTest, FollowsTheOrderOfTheConditionalHeaders) {
    struct Case {
        const char* name;
        // A list of pairs rather than a map, because a row may repeat a field, as the
        // If-None-Match row with two lines does.
        std::vector<std::pair<http::field, std::string>> headers;
        const char* method;
        Precondition expected;
    };
    using F = http::field;
    // The date comparisons turn on a single second. With If-Modified-Since at date(0), 1700000000
    // is before 1700000001, so the answer is NotModified; at date(-1), 1700000000 is not before
    // 1700000000, so the request proceeds. A matching star in If-None-Match means NotModified for
    // GET and HEAD but Failed for POST. A date that does not parse counts as no condition.
    const Case cases[] = {
        {"no conditions", {}, "GET", Precondition::Proceed},
        // If-Match: no tag is ever sent, so only "*" passes.
        {"if-match tag", {{F::if_match, "\"abc\""}}, "GET", Precondition::Failed},
        {"if-match weak tag", {{F::if_match, "W/\"abc\""}}, "GET", Precondition::Failed},
        {"if-match star", {{F::if_match, "*"}}, "GET", Precondition::Proceed},
        {"if-match list with star", {{F::if_match, "\"a\", *"}}, "GET", Precondition::Proceed},
        {"if-match overrides if-unmodified-since",
         {{F::if_match, "*"}, {F::if_unmodified_since, date(-10)}},
         "GET",
         Precondition::Proceed},
        // If-Unmodified-Since: whole seconds.
        {"unmodified-since earlier",
         {{F::if_unmodified_since, date(-1)}},
         "GET",
         Precondition::Failed},
        {"unmodified-since equal",
         {{F::if_unmodified_since, date(0)}},
         "GET",
         Precondition::Proceed},
        {"unmodified-since later",
         {{F::if_unmodified_since, date(60)}},
         "GET",
         Precondition::Proceed},
        {"unmodified-since malformed",
         {{F::if_unmodified_since, "yesterday"}},
         "GET",
         Precondition::Proceed},
        // If-None-Match.
        {"none-match star GET", {{F::if_none_match, "*"}}, "GET", Precondition::NotModified},
        {"none-match star HEAD", {{F::if_none_match, "*"}}, "HEAD", Precondition::NotModified},
        {"none-match star POST", {{F::if_none_match, "*"}}, "POST", Precondition::Failed},
        {"none-match list with star",
         {{F::if_none_match, "\"a\", *"}},
         "GET",
         Precondition::NotModified},
        {"none-match tag", {{F::if_none_match, "\"a\""}}, "GET", Precondition::Proceed},
        {"none-match tag hides modified-since",
         {{F::if_none_match, "\"a\""}, {F::if_modified_since, date(0)}},
         "GET",
         Precondition::Proceed},
        {"none-match over two lines",
         {{F::if_none_match, "\"a\""}, {F::if_none_match, "*"}},
         "GET",
         Precondition::NotModified},
        // If-Modified-Since: not modified while the time is before the date plus one second.
        {"modified-since equal",
         {{F::if_modified_since, date(0)}},
         "GET",
         Precondition::NotModified},
        {"modified-since later",
         {{F::if_modified_since, date(3600)}},
         "HEAD",
         Precondition::NotModified},
        {"modified-since earlier",
         {{F::if_modified_since, date(-1)}},
         "GET",
         Precondition::Proceed},
        {"modified-since malformed",
         {{F::if_modified_since, "Tue, 14 Nov 2023"}},
         "GET",
         Precondition::Proceed},
        {"modified-since on POST",
         {{F::if_modified_since, date(0)}},
         "POST",
         Precondition::Proceed},
        {"modified-since RFC 850 form",
         {{F::if_modified_since, "Tuesday, 14-Nov-23 22:13:20 GMT"}},
         "GET",
         Precondition::NotModified},
        {"modified-since asctime form",
         {{F::if_modified_since, "Tue Nov 14 22:13:20 2023"}},
         "GET",
         Precondition::NotModified},
        // 412 comes before 304.
        {"failed match beats none-match",
         {{F::if_match, "\"a\""}, {F::if_none_match, "*"}},
         "GET",
         Precondition::Failed},
        {"failed unmodified-since beats modified-since",
         {{F::if_unmodified_since, date(-5)}, {F::if_modified_since, date(0)}},
         "GET",
         Precondition::Failed},
    };
    for (const auto& c : cases) {
        http::fields headers;
        // insert keeps earlier fields of the same name; set would replace them, and the row with
        // two If-None-Match lines would then test only its last one.
        for (const auto& [name, value] : c.headers) headers.insert(name, value);
        EXPECT_EQ(platform::evaluatePreconditions(headers, c.method, kModified), c.expected)
            << c.name;
    }
}

// Both dates are chosen to matter if they were compared: with kModified as the time, the first
// alone would fail the request.
TEST(PreconditionTest, DatesAreIgnoredWithoutAModificationTime) {
    http::fields headers;
    headers.set(http::field::if_unmodified_since, date(-100));
    headers.set(http::field::if_modified_since, date(100));
    EXPECT_EQ(platform::evaluatePreconditions(headers, "GET", std::nullopt), Precondition::Proceed);
    // The star asks only whether the file exists, so it still takes effect without a modification
    // time.
    headers.set(http::field::if_none_match, "*");
    EXPECT_EQ(platform::evaluatePreconditions(headers, "GET", std::nullopt),
              Precondition::NotModified);
}

// Equality is required, not "no newer than": a date one second later than the file's refuses the
// range just as an earlier one does. Entity tags and unreadable dates refuse it too, and so does a
// valid date when the file has no known time. Without the header there is nothing to check and the
// range stands.
TEST(IfRangeTest, OnlyTheExactModificationDateKeepsTheRange) {
    struct Case {
        const char* ifRange;  // nullptr: header absent
        std::optional<std::time_t> modified;
        bool allowed;
    };
    // These strings are named because the table keeps only their c_str() pointers; temporaries
    // would be gone before the loop reads them.
    const std::string same = date(0);
    const std::string later = date(1);
    const std::string earlier = date(-1);
    const Case cases[] = {
        {nullptr, kModified, true},        {same.c_str(), kModified, true},
        {later.c_str(), kModified, false}, {earlier.c_str(), kModified, false},
        {"\"abc\"", kModified, false},     {"W/\"abc\"", kModified, false},
        {"not a date", kModified, false},  {same.c_str(), std::nullopt, false},
        {nullptr, std::nullopt, true},
    };
    for (const auto& c : cases) {
        http::fields headers;
        // The field is set only for a non-null row, so that absence itself is tested and not an
        // empty value.
        if (c.ifRange) headers.set(http::field::if_range, c.ifRange);
        EXPECT_EQ(platform::ifRangeAllows(headers, c.modified), c.allowed)
            << (c.ifRange ? c.ifRange : "(absent)");
    }
}

}  // namespace
