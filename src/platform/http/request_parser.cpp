/*
 * Callbacks that Beast's basic_parser invokes while it reads a request. The request line and
 * header fields are copied into the caller's Request, and the end of the header sets a flag that
 * the field callback checks. Plain and chunked body bytes both pass through one helper that fills
 * the buffer last given to bodyBuffer(), so a caller reading a body has to supply room first and
 * again whenever it runs out.
 */
#include "platform/http/request_parser.h"

#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstring>

namespace platform {

using boost::beast::string_view;
using boost::system::error_code;

void RequestParser::on_request_impl(http::verb /*method*/, string_view methodText,
                                    string_view target, int version, error_code& /*ec*/) {
    request_.method.assign(methodText.data(), methodText.size());
    request_.target.assign(target.data(), target.size());
    version_ = static_cast<unsigned>(version);
    // Only 10 gives HTTP/1.0, any other number gives HTTP/1.1; version_ keeps the number itself.
    request_.protocol = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
}

void RequestParser::on_response_impl(int /*code*/, string_view /*reason*/, int /*version*/,
                                     error_code& ec) {
    ec = http::error::bad_version;  // never called for a request parser
}

void RequestParser::on_field_impl(http::field name, string_view nameText, string_view value,
                                  error_code& ec) {
    if (headerDone_) return;  // a trailer field
    if (nameText.size() > kMaxFieldSize || value.size() > kMaxFieldSize) {
        ec = http::error::header_limit;
        return;
    }
    request_.headers.insert(name, nameText, value);
}

void RequestParser::on_header_impl(error_code& /*ec*/) { headerDone_ = true; }

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& /*length*/,
                                      error_code& /*ec*/) {}

// Returns how many bytes were consumed, which tells Beast where to resume. With 10 bytes offered
// and room for 4, it copies 4, sets need_buffer and returns 4. A body that fits exactly leaves no
// room but raises no error.
std::size_t RequestParser::takeBody(string_view body, error_code& ec) {
    const std::size_t n = std::min(body.size(), bodyLeft_);
    if (n > 0) {
        std::memcpy(bodyData_, body.data(), n);
        bodyData_ += n;
        bodyLeft_ -= n;
    }
    // As Beast's buffer_body does: the parser stops here until given room.
    if (n < body.size()) ec = http::error::need_buffer;
    return n;
}

std::size_t RequestParser::on_body_impl(string_view body, error_code& ec) {
    return takeBody(body, ec);
}

void RequestParser::on_chunk_header_impl(std::uint64_t /*size*/, string_view /*extensions*/,
                                         error_code& /*ec*/) {}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t /*remain*/, string_view body,
                                              error_code& ec) {
    return takeBody(body, ec);
}

void RequestParser::on_finish_impl(error_code& /*ec*/) {}

}  // namespace platform
