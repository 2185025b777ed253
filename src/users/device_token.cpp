/*
 * Issues and checks a cookie made of an expiry time and a MAC, with no state but a key derived
 * from the session key. The account is not in the cookie, so proves recomputes the MAC for the
 * account it is asked about and compares the two.
 */
#include "users/device_token.h"

#include "platform/codec/crypto.h"
#include "platform/codec/text.h"
#include "platform/http/session.h"

namespace {

// "<expires>.<64 hex digits>": the account is only in the MAC, so the cookie
// does not tell which account the browser uses.
struct Parsed {
    std::int64_t expires = 0;
    std::string_view mac;
};

bool parse(std::string_view value, Parsed& out) {
    const auto dot = value.find('.');
    // At most 19 characters before the first dot, the digits of the largest int64, and exactly 64
    // after it, a SHA-256 MAC in hex.
    if (dot == std::string_view::npos || dot == 0 || dot > 19 || value.size() - dot - 1 != 64) {
        return false;
    }
    const auto expires = platform::text::wholeNumber(value.substr(0, dot));
    if (!expires) return false;
    out.expires = *expires;
    // A view into `value`: the caller must keep the cookie's text alive while it uses the result.
    out.mac = value.substr(dot + 1);
    return true;
}

}  // namespace

DeviceTokens::DeviceTokens(std::string_view sessionKey) {
    const auto key = platform::hmacSha256(sessionKey, "varnelo device tokens");
    key_.assign(reinterpret_cast<const char*>(key.data()), key.size());
}

std::string DeviceTokens::mac(std::string_view accountKey, std::int64_t expires) const {
    // The expiry holds no newline, so the last one marks where it starts, and two different pairs
    // of account and expiry cannot give the same text.
    const auto digest = platform::hmacSha256(
        key_, "device\n" + std::string(accountKey) + "\n" + std::to_string(expires));
    return platform::toHex({reinterpret_cast<const char*>(digest.data()), digest.size()});
}

std::string DeviceTokens::setCookieHeader(std::string_view accountKey, std::int64_t now) const {
    const std::int64_t expires = now + kLifetime;
    return std::string(kCookie) + "=" + std::to_string(expires) + "." + mac(accountKey, expires) +
           "; Path=/api/login; Max-Age=" + std::to_string(kLifetime) +
           "; HttpOnly; SameSite=Strict";
}

bool DeviceTokens::proves(const platform::Request& request, std::string_view accountKey,
                          std::int64_t now) const {
    const auto value = platform::findCookie(request.headers, kCookie);
    Parsed token;
    // A token whose expiry equals `now` has already run out.
    if (!value || !parse(*value, token) || token.expires <= now) return false;
    return platform::constantTimeEqual(token.mac, mac(accountKey, token.expires));
}

bool DeviceTokens::present(const platform::Request& request, std::int64_t now) const {
    const auto value = platform::findCookie(request.headers, kCookie);
    Parsed token;
    return value && parse(*value, token) && token.expires > now;
}
