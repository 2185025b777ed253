#include "api/signed_in.h"

#include <ctime>

// The coarse time(2) may trail system_clock by a tick, and a login must never
// look signed before it was made.
std::int64_t nowSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

bool expired(platform::Session& session, std::int64_t now) {
    const auto* value = session.get("time");
    const auto* time = value == nullptr ? nullptr : std::get_if<std::int64_t>(value);
    if (time == nullptr) return true;
    // A login time in the future counts as valid. The difference is taken
    // unsigned so that no pair of values can overflow.
    if (*time >= now) return false;
    return static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(*time) >
           static_cast<std::uint64_t>(kLoginWindow);
}

bool expired(platform::Session& session) { return expired(session, nowSeconds()); }

std::string sessionAccount(platform::Session& session) {
    const auto* value = session.get("account");
    const auto* account = value == nullptr ? nullptr : std::get_if<std::string>(value);
    return account == nullptr ? std::string() : *account;
}

bool checkLogin(platform::Session& session, std::int64_t now) {
    if (expired(session, now)) return false;
    return !sessionAccount(session).empty();
}

bool checkLogin(platform::Session& session) { return checkLogin(session, nowSeconds()); }
