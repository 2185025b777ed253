/*
 * Turns the Range, If-Range and conditional headers into verdicts, keeping no state between calls.
 * parseRange cuts its value at commas and clips each range to the file. evaluatePreconditions
 * collects header values through joinedHeader and firstHeader, passes them to the check functions
 * and lets the tag conditions override the date ones. Tag lists end up in tagListHasStar, dates in
 * parseHttpDate. An empty value means an absent header throughout.
 */
#include "platform/http/http_range.h"

#include "platform/codec/http_date.h"
#include "platform/codec/text.h"

#include <algorithm>
#include <limits>

namespace platform {

namespace {

bool isOws(char c) { return c == ' ' || c == '\t'; }

// RFC 9110 optional white space.
std::string_view trimOws(std::string_view s) { return text::trim(s, text::kBlanks); }

bool isGetOrHead(std::string_view method) { return method == "GET" || method == "HEAD"; }

// 1*DIGIT. A number too large for 64 bits saturates: as a position it lies
// beyond any file anyway, and as a suffix length it means "everything".
std::optional<std::uint64_t> parseDigits(std::string_view s) {
    return text::wholeNumber<std::uint64_t>(s, {.clamp = true});
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return text::toLowerAscii(x) == text::toLowerAscii(y);
           });
}

// etagc = %x21 / %x23-7E / obs-text
bool isEtagChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == 0x21 || (u >= 0x23 && u <= 0x7E) || u >= 0x80;
}

// Walks a "*" / 1#entity-tag list and reports whether "*" is one of its
// elements before the first malformed one.
bool tagListHasStar(std::string_view list) {
    // Each turn of the loop skips blanks and commas, then either returns or consumes one whole
    // tag, so it must end. The list "a", * gives true; without the comma the first tag is
    // malformed and the answer is false before the star is reached.
    std::size_t pos = 0;
    const auto skipOws = [&] {
        while (pos < list.size() && isOws(list[pos])) ++pos;
    };
    for (;;) {
        while (pos < list.size() && (isOws(list[pos]) || list[pos] == ',')) ++pos;
        if (pos == list.size()) return false;
        if (list[pos] == '*') {
            ++pos;
            skipOws();
            // "*" only as a whole element; "*foo" is no list at all.
            return pos == list.size() || list[pos] == ',';
        }
        if (list.substr(pos, 2) == "W/") pos += 2;
        // The end is tested again because the list may stop right after the W/ prefix.
        if (pos == list.size() || list[pos] != '"') return false;
        ++pos;
        while (pos < list.size() && isEtagChar(list[pos])) ++pos;
        if (pos == list.size() || list[pos] != '"') return false;
        ++pos;
        skipOws();
        if (pos < list.size() && list[pos] != ',') return false;
    }
}

// The view points into `headers`, so it holds only while that field stays unchanged.
std::string_view firstHeader(const http::fields& headers, http::field name) {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string_view{} : trimOws(it->value());
}

}  // namespace

// With size 1000, "bytes=0-99,-50" yields {0, 100} and {950, 50}. One malformed item rejects the
// whole set, while a well-formed one beyond the end is merely dropped.
RangeSet parseRange(std::string_view value, std::uint64_t size) {
    value = trimOws(value);
    if (value.empty()) return {};
    const auto eq = value.find('=');
    if (eq == std::string_view::npos || !equalsIgnoreCase(value.substr(0, eq), "bytes")) {
        return {RangeOutcome::Invalid, {}};
    }

    RangeSet result;
    bool sawRange = false;
    std::string_view rest = value.substr(eq + 1);
    while (true) {
        const auto comma = rest.find(',');
        const std::string_view item = trimOws(rest.substr(0, comma));
        // Empty items are tolerated, as in "0-1,,5-6", but a set made only of them leaves sawRange
        // false and is Invalid.
        if (!item.empty()) {
            sawRange = true;
            const auto dash = item.find('-');
            if (dash == std::string_view::npos) return {RangeOutcome::Invalid, {}};
            const std::string_view first = trimOws(item.substr(0, dash));
            const std::string_view last = trimOws(item.substr(dash + 1));
            if (first.empty()) {
                // A suffix: the last n bytes, all of them when the file is shorter.
                const auto n = parseDigits(last);
                if (!n) return {RangeOutcome::Invalid, {}};
                // Zero bytes cannot be expressed in a Content-Range, so a
                // zero suffix or an empty file leaves nothing to send.
                if (*n > 0 && size > 0) {
                    // The minimum keeps size - length from wrapping: a suffix of 5000 on 1000
                    // bytes becomes {0, 1000}.
                    const std::uint64_t length = std::min(*n, size);
                    result.ranges.push_back({size - length, length});
                }
            } else {
                const auto start = parseDigits(first);
                if (!start) return {RangeOutcome::Invalid, {}};
                std::optional<std::uint64_t> end;
                if (!last.empty()) {
                    end = parseDigits(last);
                    // Reversed bounds such as "5-3" are a syntax error, so this comes before any
                    // comparison with the size.
                    if (!end || *end < *start) return {RangeOutcome::Invalid, {}};
                }
                // Passing this test means size is at least 1, so size - 1 cannot wrap. For 1000
                // bytes, "990-2000" stops at 999 and has length 10.
                if (*start < size) {
                    const std::uint64_t stop = end ? std::min(*end, size - 1) : size - 1;
                    result.ranges.push_back({*start, stop - *start + 1});
                }
            }
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }

    if (!sawRange) return {RangeOutcome::Invalid, {}};
    if (result.ranges.empty()) return {RangeOutcome::NoOverlap, {}};
    // Overlaps count twice: "0-599,0-599" of 1000 bytes adds up to 1200, and the default RangeSet
    // returned here means Ignore.
    if (totalLength(result.ranges) > size) return {};
    result.outcome = RangeOutcome::Ok;
    return result;
}

std::uint64_t totalLength(const std::vector<ByteRange>& ranges) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t total = 0;
    for (const auto& range : ranges) {
        // Compares with the room left, since the sum itself could wrap before it was tested.
        total = range.length > kMax - total ? kMax : total + range.length;
    }
    return total;
}

// Needs a length of at least 1, which parseRange guarantees for its ranges, because the last
// position is inclusive: {950, 50} of 1000 gives "bytes 950-999/1000".
std::string contentRange(const ByteRange& range, std::uint64_t size) {
    return "bytes " + std::to_string(range.start) + "-" +
           std::to_string(range.start + range.length - 1) + "/" + std::to_string(size);
}

Condition checkIfMatch(std::string_view value) {
    value = trimOws(value);
    if (value.empty()) return Condition::None;
    // A list of ordinary tags is False, which evaluatePreconditions turns into Failed.
    return tagListHasStar(value) ? Condition::True : Condition::False;
}

Condition checkIfNoneMatch(std::string_view value) {
    value = trimOws(value);
    if (value.empty()) return Condition::None;
    // The verdict is the reverse of If-Match: a star means the condition does not hold, and other
    // tags let the request go on.
    return tagListHasStar(value) ? Condition::False : Condition::True;
}

Condition checkIfUnmodifiedSince(std::string_view value, std::optional<std::time_t> modified) {
    value = trimOws(value);
    if (value.empty() || !modified) return Condition::None;
    const auto date = parseHttpDate(value);
    if (!date) return Condition::None;
    return *modified <= *date ? Condition::True : Condition::False;
}

Condition checkIfModifiedSince(std::string_view method, std::string_view value,
                               std::optional<std::time_t> modified) {
    value = trimOws(value);
    // Other methods ignore this header, so a write is never answered with NotModified on account
    // of a date.
    if (!isGetOrHead(method) || value.empty() || !modified) return Condition::None;
    const auto date = parseHttpDate(value);
    if (!date) return Condition::None;
    // Last-Modified has whole seconds, so a file changed within the second
    // the client saw still counts as unmodified.
    return *modified <= *date ? Condition::False : Condition::True;
}

Precondition evaluatePreconditions(const http::fields& headers, std::string_view method,
                                   std::optional<std::time_t> modified) {
    // The joined string is a temporary that lives until the check returns; the verdict keeps no
    // view of it.
    Condition c = checkIfMatch(joinedHeader(headers, http::field::if_match));
    // The date is consulted only when If-Match gave no verdict; a star there settles the matter
    // even if the file is newer than the date.
    if (c == Condition::None) {
        c = checkIfUnmodifiedSince(firstHeader(headers, http::field::if_unmodified_since),
                                   modified);
    }
    if (c == Condition::False) return Precondition::Failed;

    switch (checkIfNoneMatch(joinedHeader(headers, http::field::if_none_match))) {
        case Condition::False:
            // For GET and HEAD the client's copy is still good; for other methods the same verdict
            // means the request must not be carried out.
            return isGetOrHead(method) ? Precondition::NotModified : Precondition::Failed;
        case Condition::None:
            if (checkIfModifiedSince(method, firstHeader(headers, http::field::if_modified_since),
                                     modified) == Condition::False) {
                return Precondition::NotModified;
            }
            break;
        // If-None-Match was present and held, so If-Modified-Since is skipped: a request with an
        // ordinary tag and an unchanged date still proceeds.
        case Condition::True:
            break;
    }
    return Precondition::Proceed;
}

bool ifRangeAllows(const http::fields& headers, std::optional<std::time_t> modified) {
    const std::string_view value = firstHeader(headers, http::field::if_range);
    if (value.empty()) return true;
    // An entity tag never parses as a date, so it falls through to "no".
    if (!modified) return false;
    const auto date = parseHttpDate(value);
    // Equality, not "no later than": a file with an older time than the client's date is also a
    // different one, and its ranges would not fit the part already held.
    return date && *date == *modified;
}

std::string joinedHeader(const http::fields& headers, http::field name) {
    std::string out;
    const auto [begin, end] = headers.equal_range(name);
    for (auto it = begin; it != end; ++it) {
        const std::string_view value = trimOws(it->value());
        // Skipping blank lines avoids stray separators, and a header made only of them comes out
        // empty, which the checks read as absent.
        if (value.empty()) continue;
        if (!out.empty()) out += ", ";
        out += value;
    }
    return out;
}

}  // namespace platform
