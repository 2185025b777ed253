#pragma once

#include "platform/http.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace platform {

using SessionValue = std::variant<std::string, std::int64_t>;
using SessionValues = std::map<std::string, SessionValue, std::less<>>;

// Signs session values into a cookie value and back (HMAC-SHA256, URL-safe
// base64). Authentication only: values are readable by the client.
class CookieStore {
public:
    static constexpr std::size_t kMaxLength = 4096;
    static constexpr std::int64_t kMaxAge = 2592000;

    CookieStore(std::string cookieName, std::string key);

    const std::string& name() const { return name_; }

    // The cookie value for `values` signed at `now`, or nothing when it would
    // be longer than kMaxLength.
    std::optional<std::string> encode(const SessionValues& values, std::int64_t now) const;
    // The values of a cookie value, or nothing with the reason in `reason`.
    std::optional<SessionValues> decode(std::string_view value, std::int64_t now,
                                        std::string& reason) const;
    // The full Set-Cookie header value for a cookie value written at `now`.
    std::string setCookieHeader(std::string_view value, std::int64_t now) const;

private:
    std::string name_;
    std::string key_;
};

// The session of one request: loaded from the cookie on first use, written
// back only by save() and only when changed.
class Session {
public:
    Session(const CookieStore& store, const Request& request, Response& response);

    const SessionValue* get(std::string_view key);
    void set(std::string key, SessionValue value);
    void clear();
    // Adds the Set-Cookie header when changed. Returns false (with `error`)
    // when the cookie could not be encoded.
    bool save(std::string* error = nullptr);

private:
    void load();

    const CookieStore& store_;
    const Request& request_;
    Response& response_;
    SessionValues values_;
    bool loaded_ = false;
    bool changed_ = false;
};

}  // namespace platform
