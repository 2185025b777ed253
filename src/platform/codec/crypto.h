#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

using Sha256Digest = std::array<unsigned char, 32>;

// The 32 lowercase hexadecimal digits of the MD5 digest of `bytes`.
std::string md5Hex(std::string_view bytes);

// HMAC-SHA256 of `data` under `key`, as the 32 raw bytes of the digest.
Sha256Digest hmacSha256(std::string_view key, std::string_view data);

// `n` bytes from the operating system's secure random generator.
std::string randomBytes(std::size_t n);
// `n` random bytes written as 2 * n lowercase hexadecimal digits.
std::string randomHex(std::size_t n);

// Lowercase hexadecimal form of `bytes`, two digits per byte.
std::string toHex(std::string_view bytes);

// Compares in time that depends only on the lengths, never on where the
// contents first differ, so a forged MAC cannot be found byte by byte.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace platform
