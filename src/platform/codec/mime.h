#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

namespace platform {

// How many leading bytes of a file content sniffing looks at.
inline constexpr std::size_t kSniffLength = 512;

// Content type for the extension of a file name or path ("css/site.CSS" gives
// "text/css; charset=utf-8"), or the empty text when the extension is unknown.
// A built-in table of the types a web front end needs comes first, so they do
// not depend on the host; /etc/mime.types fills in the rest.
std::string typeByExtension(std::string_view fileName);

// Content type of data judged by its first bytes, after the WHATWG MIME
// sniffing rules: markup, documents, images, audio and video, fonts and
// archives by signature, then "text/plain; charset=utf-8" when no byte looks
// binary, else "application/octet-stream". Only the first kSniffLength bytes
// count.
std::string_view sniffContentType(std::string_view data);

// Reads a mime.types file ("type ext ext ..." per line, "#" comments) into a
// map from lowercase extension to type; the first mention of an extension
// wins. text/ types without a charset get "; charset=utf-8", as our text is.
std::unordered_map<std::string, std::string> parseMimeTypes(std::string_view text);

}  // namespace platform
