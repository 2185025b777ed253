// Cookie headers through findCookie and the session cookie decoder. A random
// value never carries a valid signature, so half the inputs are signed here
// with the store's key: the fuzzer then reaches the timestamp check and the
// session data reader behind the signature. Whatever decodes must encode and
// decode again to the same values.
#include "fuzz_input.h"
#include "platform/codec/base64.h"
#include "platform/codec/crypto.h"
#include "platform/http/http.h"
#include "platform/http/session.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using platform::CookieStore;

constexpr std::string_view kName = "mysession";
constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

const CookieStore& store() {
    static const CookieStore instance{std::string(kName), std::string(kKey)};
    return instance;
}

bool within(std::string_view inner, std::string_view outer) {
    return inner.data() >= outer.data() &&
           inner.data() + inner.size() <= outer.data() + outer.size();
}

void decode(std::string_view value, std::int64_t now) {
    std::string reason;
    const auto values = store().decode(value, now, reason);
    if (!values) {
        FUZZ_CHECK(!reason.empty());
        return;
    }
    FUZZ_CHECK(value.size() <= CookieStore::kMaxLength);
    const auto again = store().encode(*values, now);
    if (!again) return;  // values can decode from less room than they encode to
    std::string reason2;
    const auto back = store().decode(*again, now, reason2);
    FUZZ_CHECK(back && *back == *values);
}

// The value as the browser would send it after we had set it: signed
// "timestamp|data|mac", all of it base64.
std::string sign(std::string_view timestamp, std::string_view data) {
    std::string input(kName);
    input.append("|").append(timestamp).append("|").append(data);
    const auto mac = platform::hmacSha256(kKey, input);
    std::string whole(timestamp);
    whole.append("|").append(data).append("|");
    whole.append(reinterpret_cast<const char*>(mac.data()), mac.size());
    return platform::base64UrlEncode(whole);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::uint8_t mode = in.byte();
    const auto now = static_cast<std::int64_t>(in.u64());

    if ((mode & 1U) != 0) {
        const std::string_view timestamp = in.line();
        const std::string_view payload = in.rest();
        // Session data is base64 of JSON; raw bytes try the inner decoder too.
        const std::string encoded =
            (mode & 2U) != 0 ? std::string(payload) : platform::base64UrlEncode(payload);
        decode(sign(timestamp, encoded), now);
        return 0;
    }

    // Each line is one Cookie header.
    platform::http::fields headers;
    while (!in.empty()) headers.insert(platform::http::field::cookie, in.line());
    const auto found = platform::findCookie(headers, kName);
    if (found) {
        bool inside = false;
        const auto range = headers.equal_range(platform::http::field::cookie);
        for (auto it = range.first; it != range.second; ++it) {
            inside = inside || within(*found, it->value());
        }
        FUZZ_CHECK(inside);
        FUZZ_CHECK(found->find(';') == std::string_view::npos);
        decode(*found, now);
    }
    return 0;
}
