/*
 * Turns raw bytes into one quoted JSON string literal, appended to the caller's buffer. One loop
 * walks the input: ASCII bytes are copied or escaped through a switch, while a byte of 0x80 or
 * above goes to the validator, whose length decides whether the sequence is copied, escaped or
 * replaced, and how far the walk moves on.
 */
#include "platform/codec/json_writer.h"

namespace platform {

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when the first
// byte does not begin one (overlong forms, surrogates and values past U+10FFFF
// are invalid).
std::size_t utf8SequenceLength(std::string_view s) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    // Byte 0 is read unchecked, so `s` must not be empty; the caller's loop condition sees to
    // that.
    const unsigned char b0 = byte(0);
    // The size test comes first, so a sequence cut off by the end of the text gives false instead
    // of a read past it. Narrower bounds are passed where the lead byte needs them: E0 80 80 fails
    // because the second byte must be at least A0, ED A0 80 because it may be at most 9F.
    const auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return i < s.size() && byte(i) >= lo && byte(i) <= hi;
    };
    if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
    if (b0 == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (b0 == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (b0 == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (b0 >= 0xF1 && b0 <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (b0 == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.reserve(out.size() + text.size() + 2);
    out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '<':
                case '>':
                case '&':
                    out += "\\u00";
                    out.push_back(kHex[c >> 4U]);
                    out.push_back(kHex[c & 0xFU]);
                    break;
                default:
                    if (c < 0x20) {
                        out += "\\u00";
                        out.push_back(kHex[c >> 4U]);
                        out.push_back(kHex[c & 0xFU]);
                    } else {
                        out.push_back(static_cast<char>(c));
                    }
            }
            ++i;
            continue;
        }
        const std::size_t n = utf8SequenceLength(text.substr(i));
        if (n == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        const std::string_view seq = text.substr(i, n);
        if (seq == "\xE2\x80\xA8") {
            out += "\\u2028";
        } else if (seq == "\xE2\x80\xA9") {
            out += "\\u2029";
        } else {
            out.append(seq);
        }
        i += n;
    }
    out.push_back('"');
}

}  // namespace platform
