#pragma once

#include <string>
#include <string_view>

// Percent-encoding (RFC 3986, section 2.1) for the paths, query strings, form
// bodies and header values the service reads and writes. Escapes are read in
// either case of hexadecimal digit and written in uppercase; every byte,
// %00 and those of 0x80 and above included, passes as it is or as its escape.
namespace platform {

// Resolves the %XX escapes of `in` into `out`; '+' stays '+'. False when a
// '%' is not followed by two hexadecimal digits (then `out` is unspecified).
bool percentDecode(std::string_view in, std::string& out);

// The same for query strings and form bodies, where '+' is a space.
bool percentDecodeForm(std::string_view in, std::string& out);

// `text` with every byte outside RFC 3986's unreserved characters (letters,
// digits, "-._~") escaped: safe anywhere in a header value.
std::string percentEncode(std::string_view text);

// `path` with every byte a path segment may not carry, other than '/',
// escaped: a decoded path made fit for a Location header again.
std::string percentEncodePath(std::string_view path);

// Appends `text` with its control bytes (below 0x20, and 0x7f) escaped and
// everything else as it is, '%' included: what goes into a log line.
void appendControlsEscaped(std::string& out, std::string_view text);

}  // namespace platform
