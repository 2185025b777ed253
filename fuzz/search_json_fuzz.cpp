// The search request body reader, and the integer reader for the query-string
// form of the same request. A body that fails leaves the request untouched
// with a reason; integers must agree with a plain 128-bit reference.
#include "catalogue/search.h"
#include "fuzz_input.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

namespace {

std::int64_t referenceInt(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return 0;
    }
    while (text.size() > 1 && text[0] == '0') text.remove_prefix(1);
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    if (text.size() > 20) return negative ? kMin : kMax;
    unsigned __int128 value = 0;
    for (const char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
    const auto limit = static_cast<unsigned __int128>(kMax);
    if (negative) return value > limit ? kMin : -static_cast<std::int64_t>(value);
    return value > limit ? kMax : static_cast<std::int64_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::uint8_t mode = in.byte();
    const std::string_view text = in.rest();

    if ((mode & 1U) != 0) {
        FUZZ_CHECK(parseQueryInt(text) == referenceInt(text));
        return 0;
    }
    QueryReq req;
    std::string error = "stale";
    if (readQueryBody(text, req, error)) {
        FUZZ_CHECK(error.empty());
    } else {
        FUZZ_CHECK(!error.empty() && error != "stale");
        FUZZ_CHECK(req.Query.empty() && req.PageSize == 0 && req.Pageid == 0);
    }
    return 0;
}
