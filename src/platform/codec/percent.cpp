#include "platform/codec/percent.h"

#include <boost/url/encode.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace platform {

namespace {

bool decodeEscapes(std::string_view in, std::string& out, bool plusIsSpace) {
    const auto checked = boost::urls::make_pct_string_view(in);
    if (!checked) return false;
    boost::urls::encoding_opts options;
    options.space_as_plus = plusIsSpace;
    checked->decode(options, boost::urls::string_token::assign_to(out));
    return true;
}

}  // namespace

bool percentDecode(std::string_view in, std::string& out) { return decodeEscapes(in, out, false); }

bool percentDecodeForm(std::string_view in, std::string& out) {
    return decodeEscapes(in, out, true);
}

std::string percentEncode(std::string_view text) {
    return boost::urls::encode(text, boost::urls::unreserved_chars);
}

std::string percentEncodePath(std::string_view path) {
    static constexpr auto kKeep = boost::urls::pchars + '/';
    return boost::urls::encode(path, kKeep);
}

// Our own: a log line keeps '%' as it is, so that the decoded path it shows
// reads as the client meant it, and Boost.URL's encoder escapes '%' always
// (its character set may not hold it).
void appendControlsEscaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c != 0x7f) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4U]);
            out.push_back(kHex[c & 0xFU]);
        }
    }
}

}  // namespace platform
