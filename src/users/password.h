#pragma once

#include "platform/codec/crypto.h"

#include <cstddef>
#include <string>
#include <string_view>

// The longest password any form takes, in bytes. Adding a user and changing
// a password share it, so every password a user is given can be set again.
inline constexpr std::size_t kPasswordMaxBytes = 16;

// What the catalogue stores and compares for a password: the 32 lowercase
// hex digits of the MD5 of its bytes.
inline std::string Md5(std::string_view plain) { return platform::md5Hex(plain); }
