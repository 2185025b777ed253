#pragma once

#include "platform/http/session.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Seconds a login stays valid.
inline constexpr std::int64_t kLoginWindow = 86400;

// The clock of login times: the same as the cookie signature's timestamp.
std::int64_t nowSeconds();

// True when the login window is over or no login time is stored.
bool expired(platform::Session& session, std::int64_t now);
bool expired(platform::Session& session);
// True when the request comes from a signed-in user.
bool checkLogin(platform::Session& session, std::int64_t now);
bool checkLogin(platform::Session& session);
// The signed-in account, or the empty text.
std::string sessionAccount(platform::Session& session);
