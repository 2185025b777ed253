// Range and conditional request headers against a file of a size and a
// modification time taken from the input. Ranges that come back must lie
// inside the file and add up to no more than it; whether a Range header is
// well-formed must not depend on the size; the verdicts of the conditional
// headers must be consistent with each other; and dates must survive being
// written back.
#include "fuzz_input.h"
#include "platform/codec/http_date.h"
#include "platform/http/http.h"
#include "platform/http/http_range.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace {

using platform::Condition;
using platform::Precondition;
using platform::RangeOutcome;
namespace http = platform::http;

constexpr std::array<std::string_view, 4> kMethods = {"GET", "HEAD", "POST", "PUT"};

// Years 1 to 9999: what the four-digit year of an HTTP date can say.
constexpr std::time_t kFirstDate = -62135596800;
constexpr std::time_t kLastDate = 253402300799;

std::uint64_t sizeFrom(std::uint8_t shape, std::uint64_t raw) {
    switch (shape & 3U) {
        case 0:
            return raw & 0xFFU;
        case 1:
            return raw & 0xFFFFFFU;
        case 2:
            return raw;
        default:
            return std::numeric_limits<std::uint64_t>::max() - (raw & 0xFFU);
    }
}

void checkRanges(std::string_view value, std::uint64_t size) {
    const platform::RangeSet set = platform::parseRange(value, size);
    if (set.outcome != RangeOutcome::Ok) {
        FUZZ_CHECK(set.ranges.empty());
    } else {
        FUZZ_CHECK(!set.ranges.empty());
        for (const auto& r : set.ranges) {
            FUZZ_CHECK(r.length > 0);
            FUZZ_CHECK(r.start < size);
            FUZZ_CHECK(r.length <= size - r.start);
            FUZZ_CHECK(platform::contentRange(r, size).rfind("bytes ", 0) == 0);
        }
        FUZZ_CHECK(platform::totalLength(set.ranges) <= size);
    }
    // Syntax is the same for every file.
    for (const std::uint64_t other : {std::uint64_t{0}, std::uint64_t{1}, size / 2 + 7,
                                      std::numeric_limits<std::uint64_t>::max()}) {
        const bool invalid = platform::parseRange(value, other).outcome == RangeOutcome::Invalid;
        FUZZ_CHECK(invalid == (set.outcome == RangeOutcome::Invalid));
    }
}

void checkDate(std::string_view text) {
    const auto t = platform::parseHttpDate(text);
    if (!t || *t < kFirstDate || *t > kLastDate) return;
    FUZZ_CHECK(platform::parseHttpDate(platform::formatHttpDate(*t)) == t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::uint8_t shape = in.byte();
    const std::uint64_t fileSize = sizeFrom(shape, in.u64());
    const std::string_view method = kMethods[(shape >> 2U) & 3U];
    std::optional<std::time_t> modified;
    if ((shape & 0x10U) != 0) modified = static_cast<std::time_t>(in.u64());

    // One line per header; "\r" splits a line into several fields of that header.
    constexpr std::array<http::field, 6> kHeaders = {
        http::field::range,
        http::field::if_match,
        http::field::if_none_match,
        http::field::if_modified_since,
        http::field::if_unmodified_since,
        http::field::if_range,
    };
    http::fields headers;
    std::array<std::string_view, kHeaders.size()> lines{};
    for (std::size_t i = 0; i < kHeaders.size(); ++i) {
        lines[i] = in.line();
        std::string_view rest = lines[i];
        while (!rest.empty()) {
            const auto cr = rest.find('\r');
            headers.insert(kHeaders[i], rest.substr(0, cr));
            rest.remove_prefix(cr == std::string_view::npos ? rest.size() : cr + 1);
        }
    }

    checkRanges(lines[0], fileSize);
    for (const auto line : lines) checkDate(line);
    if (modified && *modified >= kFirstDate && *modified <= kLastDate) {
        FUZZ_CHECK(platform::parseHttpDate(platform::formatHttpDate(*modified)) == modified);
    }

    for (const auto& value : {platform::joinedHeader(headers, http::field::if_match),
                              platform::joinedHeader(headers, http::field::if_none_match)}) {
        const Condition match = platform::checkIfMatch(value);
        const Condition noneMatch = platform::checkIfNoneMatch(value);
        FUZZ_CHECK((match == Condition::None) == (noneMatch == Condition::None));
        FUZZ_CHECK((match == Condition::True) == (noneMatch == Condition::False));
    }

    const Precondition verdict = platform::evaluatePreconditions(headers, method, modified);
    if (verdict == Precondition::NotModified) FUZZ_CHECK(method == "GET" || method == "HEAD");
    if (lines[1].empty() && lines[2].empty() && lines[3].empty() && lines[4].empty()) {
        FUZZ_CHECK(verdict == Precondition::Proceed);
    }
    // Without a modification time the dates count for nothing.
    if (!modified) {
        http::fields tagsOnly = headers;
        tagsOnly.erase(http::field::if_modified_since);
        tagsOnly.erase(http::field::if_unmodified_since);
        FUZZ_CHECK(platform::evaluatePreconditions(tagsOnly, method, modified) == verdict);
    }

    const bool allowed = platform::ifRangeAllows(headers, modified);
    const auto ifRange = headers.find(http::field::if_range);
    if (ifRange == headers.end() ||
        ifRange->value().find_first_not_of(" \t") == std::string_view::npos) {
        FUZZ_CHECK(allowed);
    } else if (!modified) {
        FUZZ_CHECK(!allowed);
    }
    return 0;
}
