#pragma once

#include "platform/http/http.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace platform {

using SessionValue = std::variant<std::string, std::int64_t>;
using SessionValues = std::map<std::string, SessionValue, std::less<>>;

// The value of the first cookie called `name` in the request's Cookie
// header(s), without surrounding double quotes; nothing when there is none.
std::optional<std::string_view> findCookie(const http::fields& headers, std::string_view name);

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
    // The values of a cookie value checked at `now`, or nothing with a short
    // reason in `reason` that never quotes the value.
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

    // Null when absent. The pointer is valid until the next set() or clear().
    const SessionValue* get(std::string_view key);
    void set(std::string key, SessionValue value);
    // Removes every value; a change only when there was something to remove.
    void clear();
    // Adds the Set-Cookie header when changed; true also when there was nothing
    // to write. Returns false (with `error`) when the cookie could not be
    // encoded, leaving the session changed and the response untouched.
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
