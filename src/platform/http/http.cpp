/*
 * Pulls bodies into strings, looks up headers and query parameters, and sets or measures an
 * answer. A body flows from BodySource::read through readBody, which stops at the first empty
 * read, an error or the limit. Request's lookups work on the text as received and decode only what
 * they compare or return.
 */
#include "platform/http/http.h"

#include "platform/codec/percent.h"
#include "platform/codec/text.h"

#include <algorithm>

namespace platform {

std::size_t StringBodySource::read(char* buf, std::size_t n, boost::system::error_code& ec) {
    ec = {};
    // Capped by what is left, so once pos_ reaches the end every read returns 0, which callers
    // take as the end of the body.
    const std::size_t count = std::min(n, data_.size() - pos_);
    std::copy_n(data_.data() + pos_, count, buf);
    pos_ += count;
    return count;
}

std::string readBody(BodySource& body, std::size_t limit, boost::system::error_code& ec) {
    std::string out;
    char buf[16384];
    for (;;) {
        const std::size_t n = body.read(buf, sizeof buf, ec);
        if (ec) return out;
        if (n == 0) return out;
        // Checked before the append, so the string never outgrows the limit; a body of exactly
        // `limit` bytes passes.
        if (out.size() + n > limit) {
            ec = make_error_code(boost::system::errc::value_too_large);
            return out;
        }
        out.append(buf, n);
    }
}

std::string_view Request::header(std::string_view name) const {
    const auto it = headers.find(name);
    if (it == headers.end()) return {};
    return it->value();
}

std::pair<std::string, bool> Request::query(std::string_view name) const {
    std::string_view rest = rawQuery;
    std::string key;
    std::string value;
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        std::string_view item = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        if (item.empty() || item.find(';') != std::string_view::npos) continue;
        const auto eq = item.find('=');
        const std::string_view rawKey = item.substr(0, eq);
        const std::string_view rawValue =
            eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1);
        // A pair that fails to decode is skipped, so a later pair of the same name can still
        // answer.
        if (!percentDecodeForm(rawKey, key)) continue;
        if (key != name) continue;
        if (!percentDecodeForm(rawValue, value)) continue;
        return {value, true};
    }
    return {std::string{}, false};
}

std::string Request::clientIp() const {
    std::string_view forwarded = header("X-Forwarded-For");
    forwarded = text::trim(forwarded.substr(0, forwarded.find(',')), text::kWhiteSpace);
    if (!forwarded.empty()) return std::string(forwarded);
    const std::string_view realIp = text::trim(header("X-Real-Ip"), text::kWhiteSpace);
    if (!realIp.empty()) return std::string(realIp);
    return peerHost;
}

void Response::text(unsigned status, std::string_view contentType, std::string content) {
    setStatus(status);
    headers.set(http::field::content_type, contentType);
    body = std::move(content);
    // bodySize() prefers pieces over body, and a set stream replaces both, so leftovers of either
    // would hide the new content.
    pieces.clear();
    stream = nullptr;
}

std::uint64_t Response::bodySize() const {
    if (pieces.empty()) return body.size();
    std::uint64_t total = 0;
    for (const auto& piece : pieces) total += piece.file ? piece.length : piece.data.size();
    return total;
}

}  // namespace platform
