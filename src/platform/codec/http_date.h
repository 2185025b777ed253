#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// IMF-fixdate in GMT: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string formatHttpDate(std::time_t t);
// Accepts IMF-fixdate, RFC 850 and asctime forms, as HTTP/1.1 requires.
std::optional<std::time_t> parseHttpDate(std::string_view text);

}  // namespace platform
