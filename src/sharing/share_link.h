#pragma once

// The pieces of a share link that need no database: its token, the hash the
// catalogue keeps of it, the password hash, the signed grant a browser holds
// after giving the right password or starting a download, and which answers
// hand out the file.

#include "platform/http/http.h"

#include <cstdint>
#include <string>
#include <string_view>

// 32 bytes from the operating system's generator in URL-safe base64 without
// padding: 43 characters, 256 bits.
std::string newShareToken();

// Whether `token` has the form newShareToken() gives; anything else is
// refused before the database is asked.
bool wellFormedShareToken(std::string_view token);

// The SHA-256 of the token, 64 lowercase hexadecimal digits: all the
// catalogue keeps. The token carries 256 random bits, so a plain hash cannot
// be turned back into it.
std::string shareTokenHash(std::string_view token);

// "scrypt$<log2 N>$<r>$<p>$<salt>$<hash>" with a fresh 16-byte salt (base64
// without padding). Memory-hard, so a copy of the table does not give the
// passwords away cheaply; the parameters travel with the hash, so they can
// be raised later without breaking existing links. Empty on failure.
std::string hashSharePassword(std::string_view password);

// Checks `password` against a hash made by hashSharePassword, comparing the
// digests in constant time. False for anything malformed.
bool verifySharePassword(std::string_view password, std::string_view stored);

// What a grant proves for its link: that the password was given, or that
// the browser holding it started a counted download, which it may resume.
// The purpose is signed with the rest, so one kind is never taken for the
// other.
enum class GrantPurpose { Password, Resume };

// A proof, for one link and until `expires` (seconds since 1970): the expiry
// and an HMAC-SHA256 under `key` of the purpose, the token's hash and the
// expiry, in URL-safe base64.
std::string makeShareGrant(std::string_view key, std::string_view tokenHash, std::int64_t expires,
                           GrantPurpose purpose = GrantPurpose::Password);
bool checkShareGrant(std::string_view key, std::string_view tokenHash, std::string_view grant,
                     std::int64_t now, GrantPurpose purpose = GrantPurpose::Password);
