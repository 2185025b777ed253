/*
 * Finds a content type in two independent ways: from a file name's extension, or from the leading
 * bytes of the content. The name path lowercases the extension, scans the built-in table and then
 * asks a map parsed from the host's file on first use. The content path tries the HTML tags, a
 * first signature table, the mp4 check and a second table in that order, and falls back to text or
 * binary. Results of the content path are views of string literals, so they outlive the data
 * examined.
 */
#include "platform/codec/mime.h"

#include "platform/codec/text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>

namespace platform {

namespace {

struct BuiltinType {
    std::string_view extension;
    std::string_view type;
};

// The types of a web front end, fixed here so a host without (or with an
// older) /etc/mime.types still serves scripts and styles correctly.
constexpr std::array kBuiltinTypes = {
    BuiltinType{"avif", "image/avif"},
    BuiltinType{"css", "text/css; charset=utf-8"},
    BuiltinType{"gif", "image/gif"},
    BuiltinType{"htm", "text/html; charset=utf-8"},
    BuiltinType{"html", "text/html; charset=utf-8"},
    BuiltinType{"ico", "image/x-icon"},
    BuiltinType{"jpeg", "image/jpeg"},
    BuiltinType{"jpg", "image/jpeg"},
    BuiltinType{"js", "text/javascript; charset=utf-8"},
    BuiltinType{"json", "application/json"},
    BuiltinType{"map", "application/json"},
    BuiltinType{"mjs", "text/javascript; charset=utf-8"},
    BuiltinType{"pdf", "application/pdf"},
    BuiltinType{"png", "image/png"},
    BuiltinType{"svg", "image/svg+xml"},
    BuiltinType{"txt", "text/plain; charset=utf-8"},
    BuiltinType{"wasm", "application/wasm"},
    BuiltinType{"webp", "image/webp"},
    BuiltinType{"woff", "font/woff"},
    BuiltinType{"woff2", "font/woff2"},
    BuiltinType{"xml", "text/xml; charset=utf-8"},
};

// The file is read on the first call and kept for the life of the process, so later edits to it
// are not seen. The language makes the initialisation of a local static safe when several threads
// arrive at once. A file that cannot be opened leaves an empty map, and lookups then simply find
// nothing.
const std::unordered_map<std::string, std::string>& systemTypes() {
    static const std::unordered_map<std::string, std::string> types = [] {
        std::ifstream in("/etc/mime.types");
        if (!in) return std::unordered_map<std::string, std::string>{};
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        return parseMimeTypes(text);
    }();
    return types;
}

// --- Sniffing -------------------------------------------------------------

bool isSniffSpace(unsigned char c) {
    return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

// Bytes that never occur in text: C0 controls other than tab, line feed,
// form feed, carriage return and escape.
bool isBinaryByte(unsigned char c) {
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// A non-empty mask must be as long as the pattern, since both are indexed together. The mask is
// applied to the data alone, so the pattern has to hold 0 wherever the mask does. Patterns with
// zero bytes need the sv suffix in the tables: a view made from a plain literal would end at the
// first zero.
struct Signature {
    std::string_view pattern;
    std::string_view mask;  // empty: every byte must match exactly
    std::string_view type;
    bool skipSpace = false;
};

// Compares the start of the data with the pattern; whatever follows is ignored. In the RIFF
// entries bytes 4 to 7 vary from file to file, so their mask of 0 turns any value there into the 0
// the pattern holds.
bool matches(const Signature& sig, std::string_view data) {
    if (sig.skipSpace) {
        std::size_t i = 0;
        while (i < data.size() && isSniffSpace(static_cast<unsigned char>(data[i]))) ++i;
        data.remove_prefix(i);
    }
    // Too little data is a mismatch, and this also keeps the indexing below in range.
    if (data.size() < sig.pattern.size()) return false;
    for (std::size_t i = 0; i < sig.pattern.size(); ++i) {
        auto byte = static_cast<unsigned char>(data[i]);
        if (!sig.mask.empty()) byte &= static_cast<unsigned char>(sig.mask[i]);
        if (byte != static_cast<unsigned char>(sig.pattern[i])) return false;
    }
    return true;
}

using namespace std::string_view_literals;

// Tags that mark a document as HTML when they open it, in any letter case and
// followed by a space or ">".
constexpr std::array kHtmlTags = {
    "<!DOCTYPE HTML"sv,
    "<HTML"sv,
    "<HEAD"sv,
    "<SCRIPT"sv,
    "<IFRAME"sv,
    "<H1"sv,
    "<DIV"sv,
    "<FONT"sv,
    "<TABLE"sv,
    "<A"sv,
    "<STYLE"sv,
    "<TITLE"sv,
    "<B"sv,
    "<BODY"sv,
    "<BR"sv,
    "<P"sv,
    "<!--"sv,
};

// Skips leading white space, then tries each tag together with the byte after it. For "<body>" the
// entry "<B" agrees on its two bytes, but the next one is "o", so the search goes on until "<BODY"
// followed by ">" matches.
bool isHtml(std::string_view data) {
    std::size_t i = 0;
    while (i < data.size() && isSniffSpace(static_cast<unsigned char>(data[i]))) ++i;
    data.remove_prefix(i);
    for (const auto tag : kHtmlTags) {
        // The extra 1 is for the terminating byte read after the comparison; data that ends right
        // after the tag does not match.
        if (data.size() < tag.size() + 1) continue;
        bool same = true;
        for (std::size_t k = 0; k < tag.size() && same; ++k) {
            // Letters compare without case: clear the 0x20 bit, as the rules' mask does.
            const auto byte = static_cast<unsigned char>(data[k]);
            const auto want = static_cast<unsigned char>(tag[k]);
            // Only letters are folded. Clearing the bit in other characters would spoil them: "!"
            // is 0x21 and would become 0x01, never equal to the tag's own byte.
            same = (want >= 'A' && want <= 'Z' ? (byte & 0xDF) : byte) == want;
        }
        const char after = data[tag.size()];
        if (same && (after == ' ' || after == '>')) return true;
    }
    return false;
}

// ISO base media: an "ftyp" box whose major or a compatible brand starts with "mp4".
bool isMp4(std::string_view data) {
    // Twelve bytes cover the box size, the "ftyp" name and the major brand, all of which are read
    // below.
    if (data.size() < 12) return false;
    const auto byte = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i]));
    };
    // The size is big-endian: 00 00 00 18 gives 24. The bytes were widened to an unsigned 32-bit
    // type first, so shifting one of 0x80 or more by 24 does not reach a sign bit.
    const std::uint32_t boxSize = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
    // The whole box must lie within the data, which keeps the brand loop in range. As the caller
    // has already cut the data to kSniffLength, a longer box is not recognised. A box of 24 bytes
    // has compatible brands at 16 and 20.
    if (boxSize % 4 != 0 || data.size() < boxSize || data.substr(4, 4) != "ftyp") return false;
    if (data.substr(8, 3) == "mp4") return true;
    // Bytes 12 to 15 hold the minor version, not a brand.
    for (std::size_t at = 16; at + 3 <= boxSize; at += 4) {
        if (data.substr(at, 3) == "mp4") return true;
    }
    return false;
}

// In the order the rules try them; the first match decides.
constexpr std::array kSignatures = {
    Signature{"<?xml"sv, ""sv, "text/xml; charset=utf-8"sv, true},
    Signature{"%PDF-"sv, ""sv, "application/pdf"sv},
    Signature{"%!PS-Adobe-"sv, ""sv, "application/postscript"sv},
    Signature{"\xFE\xFF"sv, ""sv, "text/plain; charset=utf-16be"sv},
    Signature{"\xFF\xFE"sv, ""sv, "text/plain; charset=utf-16le"sv},
    Signature{"\xEF\xBB\xBF"sv, ""sv, "text/plain; charset=utf-8"sv},
    Signature{"\x00\x00\x01\x00"sv, ""sv, "image/x-icon"sv},
    Signature{"\x00\x00\x02\x00"sv, ""sv, "image/x-icon"sv},
    Signature{"BM"sv, ""sv, "image/bmp"sv},
    Signature{"GIF87a"sv, ""sv, "image/gif"sv},
    Signature{"GIF89a"sv, ""sv, "image/gif"sv},
    Signature{"RIFF\x00\x00\x00\x00WEBPVP"sv,
              "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"sv},
    Signature{"\x89PNG\x0D\x0A\x1A\x0A"sv, ""sv, "image/png"sv},
    Signature{"\xFF\xD8\xFF"sv, ""sv, "image/jpeg"sv},
    Signature{"FORM\x00\x00\x00\x00"
              "AIFF"sv,
              "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"sv},
    Signature{"ID3"sv, ""sv, "audio/mpeg"sv},
    Signature{"OggS\x00"sv, ""sv, "application/ogg"sv},
    Signature{"MThd\x00\x00\x00\x06"sv, ""sv, "audio/midi"sv},
    Signature{"RIFF\x00\x00\x00\x00"
              "AVI "sv,
              "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"sv},
    Signature{"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
              "audio/wave"sv},
};

// Tried after the mp4 check, as the rules order them.
constexpr std::array kLateSignatures = {
    Signature{"\x1A\x45\xDF\xA3"sv, ""sv, "video/webm"sv},
    // Embedded OpenType: the "LP" magic at offset 34.
    Signature{"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
              "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
              "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
              "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
              "application/vnd.ms-fontobject"sv},
    Signature{"\x00\x01\x00\x00"sv, ""sv, "font/ttf"sv},
    Signature{"OTTO"sv, ""sv, "font/otf"sv},
    Signature{"ttcf"sv, ""sv, "font/collection"sv},
    Signature{"wOFF"sv, ""sv, "font/woff"sv},
    Signature{"wOF2"sv, ""sv, "font/woff2"sv},
    Signature{"\x1F\x8B\x08"sv, ""sv, "application/x-gzip"sv},
    Signature{"PK\x03\x04"sv, ""sv, "application/zip"sv},
    Signature{"Rar!\x1A\x07\x00"sv, ""sv, "application/x-rar-compressed"sv},
    Signature{"Rar!\x1A\x07\x01\x00"sv, ""sv, "application/x-rar-compressed"sv},
    Signature{"\x00"
              "asm"sv,
              ""sv, "application/wasm"sv},
};

}  // namespace

// Works line by line: the first word is the type, the rest are its extensions. "text/css css"
// yields css with "text/css; charset=utf-8".
std::unordered_map<std::string, std::string> parseMimeTypes(std::string_view text) {
    std::unordered_map<std::string, std::string> types;
    std::istringstream lines{std::string(text)};
    std::string line;
    while (std::getline(lines, line)) {
        // Without a "#", find gives npos and substr keeps the whole line.
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string type;
        // Passes over blank lines, lines that held only a comment, and a first word with no slash.
        if (!(words >> type) || type.find('/') == std::string::npos) continue;
        if (type.rfind("text/", 0) == 0 && type.find("charset=") == std::string::npos) {
            type += "; charset=utf-8";
        }
        std::string extension;
        while (words >> extension) {
            // ".css" and "css" thus share one key, and a lone "." becomes empty and is dropped. A
            // successful extraction is never empty, so front() is valid.
            if (extension.front() == '.') extension.erase(0, 1);
            // emplace leaves an existing key alone, which is what makes the first mention win. The
            // parameter `text` does not get in the way of text::lowerAscii, because a name before
            // "::" is not looked up among variables.
            if (!extension.empty()) types.emplace(text::lowerAscii(extension), type);
        }
    }
    return types;
}

// Directories are cut off first, so the dot in "v1.2/readme" is not taken for an extension. Only
// the last dot counts: "a.tar.gz" is looked up as "gz", and "name." has no extension.
std::string typeByExtension(std::string_view fileName) {
    const auto slash = fileName.rfind('/');
    if (slash != std::string_view::npos) fileName.remove_prefix(slash + 1);
    const auto dot = fileName.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == fileName.size()) return {};
    const std::string extension = text::lowerAscii(fileName.substr(dot + 1));

    for (const auto& builtin : kBuiltinTypes) {
        if (builtin.extension == extension) return std::string(builtin.type);
    }
    const auto& system = systemTypes();
    const auto it = system.find(extension);
    return it == system.end() ? std::string{} : it->second;
}

// Empty data matches no signature and holds no binary byte, so it comes out as plain text.
std::string_view sniffContentType(std::string_view data) {
    data = data.substr(0, kSniffLength);
    if (isHtml(data)) return "text/html; charset=utf-8";
    // The byte order marks in this table must be tried before the binary check at the end: UTF-16
    // text is usually full of zero bytes, which that check would call binary.
    for (const auto& sig : kSignatures) {
        if (matches(sig, data)) return sig.type;
    }
    if (isMp4(data)) return "video/mp4";
    for (const auto& sig : kLateSignatures) {
        if (matches(sig, data)) return sig.type;
    }
    // Bytes of 0x80 and above do not count as binary, so text in UTF-8 or another 8-bit encoding
    // stays text.
    const bool binary = std::any_of(data.begin(), data.end(), [](char c) {
        return isBinaryByte(static_cast<unsigned char>(c));
    });
    return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

}  // namespace platform
