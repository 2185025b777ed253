#pragma once

#include "platform/http/http.h"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Byte ranges (RFC 7233) and the conditional headers (RFC 7232) of a request
// for one file. Everything here is a pure function of header values, the
// file's size or modification time and the method, so it can be tested and
// fuzzed without a file or a socket.

struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t length = 0;

    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

enum class RangeOutcome {
    Ok,         // `ranges` holds at least one satisfiable range, in request order
    Invalid,    // not a byte-range set: answer 416 "invalid range"
    NoOverlap,  // every range lies beyond the end: answer 416 with "bytes */size"
    Ignore,     // serve the whole representation (no ranges, or more bytes than it has)
};

struct RangeSet {
    RangeOutcome outcome = RangeOutcome::Ignore;
    std::vector<ByteRange> ranges;
};

// Reads a Range header value against a representation of `size` bytes. An
// empty value counts as no header. Ranges whose lengths add up to more than
// `size` are ignored as a whole: a client asking for more than the file is
// either confused or trying to make us send many overlapping parts.
RangeSet parseRange(std::string_view value, std::uint64_t size);

// Sum of the range lengths; saturates instead of wrapping.
std::uint64_t totalLength(const std::vector<ByteRange>& ranges);

// "bytes first-last/size", the value of Content-Range for one part.
std::string contentRange(const ByteRange& range, std::uint64_t size);

// A condition's verdict: absent (or unusable, as a malformed date), true or false.
enum class Condition { None, True, False };

// We never send an entity tag, so in a tag list only "*" can match; a
// malformed element ends the list. Values are the comma-joined header lines.
Condition checkIfMatch(std::string_view value);
Condition checkIfNoneMatch(std::string_view value);

// `modified` is the modification time in whole seconds, or nothing when it is
// unknown; dates cannot be compared against an unknown time, so the
// conditions are then absent.
Condition checkIfUnmodifiedSince(std::string_view value, std::optional<std::time_t> modified);
Condition checkIfModifiedSince(std::string_view method, std::string_view value,
                               std::optional<std::time_t> modified);

enum class Precondition {
    Proceed,      // serve the representation
    NotModified,  // 304
    Failed,       // 412
};

// If-Match, If-Unmodified-Since, If-None-Match and If-Modified-Since, in the
// order and with the precedence of RFC 7232 section 6.
Precondition evaluatePreconditions(const http::fields& headers, std::string_view method,
                                   std::optional<std::time_t> modified);

// Whether a Range header may be honoured under If-Range. Only a date equal
// to the modification time to the second validates; an entity tag never does.
bool ifRangeAllows(const http::fields& headers, std::optional<std::time_t> modified);

// All lines of a header joined with ", ", as RFC 7230 allows for list headers.
std::string joinedHeader(const http::fields& headers, http::field name);

}  // namespace platform
