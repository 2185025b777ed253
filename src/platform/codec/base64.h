#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Base64 with the URL-safe alphabet ("-" and "_") and "=" padding.
std::string base64UrlEncode(std::string_view bytes);

// Strict inverse of base64UrlEncode: nothing when the length is not a multiple
// of four, a character is outside the alphabet (line breaks included) or the
// padding is misplaced. Stray bits in the last character are tolerated.
std::optional<std::string> base64UrlDecode(std::string_view text);

}  // namespace platform
