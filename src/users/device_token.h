#pragma once

// A browser that signed in to an account holds a device token for it: a
// long-lived HttpOnly cookie, signed by the service, that proves the browser
// once gave that account's password. A guesser behind the same address (an
// office behind one NAT address, a proxy the service cannot see through)
// then slows its own attempts, not that browser's: its sign-ins to the
// account it proved skip the per-address count (the per-account rule still
// holds for them, in a lane of their own).

#include "platform/http/http.h"

#include <cstdint>
#include <string>
#include <string_view>

class DeviceTokens {
public:
    static constexpr const char* kCookie = "varnelo_device";
    static constexpr std::int64_t kLifetime = 180LL * 86400;

    // The key is derived from the session key, so a session cookie's
    // signature can never pass for a device token or back.
    explicit DeviceTokens(std::string_view sessionKey);

    // The Set-Cookie header value of a token for `accountKey` (the
    // catalogue's key of the account, account_identity.h), valid from `now`.
    std::string setCookieHeader(std::string_view accountKey, std::int64_t now) const;
    // Whether the request carries a valid token for `accountKey`.
    bool proves(const platform::Request& request, std::string_view accountKey,
                std::int64_t now) const;
    // Whether the request carries a token that is valid for some account.
    bool present(const platform::Request& request, std::int64_t now) const;

private:
    std::string mac(std::string_view accountKey, std::int64_t expires) const;

    std::string key_;
};
