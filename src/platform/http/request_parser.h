#pragma once

#include "platform/http/http.h"

#include <boost/beast/http/basic_parser.hpp>

#include <cstddef>
#include <cstdint>

namespace platform {

// Reads a request header straight into a Request and hands body bytes to a
// caller's buffer. A header field too large to be kept ends the parse with
// http::error::header_limit instead of throwing; trailer fields of a chunked
// body are read and dropped (nothing here looks at them), so their size only
// counts against the connection's buffer.
class RequestParser final : public http::basic_parser<true> {
public:
    explicit RequestParser(Request& request) : request_(request) {}

    // Where the next body bytes go; bodyLeft() tells how much room is left.
    void bodyBuffer(char* data, std::size_t size) {
        bodyData_ = data;
        bodyLeft_ = size;
    }
    std::size_t bodyLeft() const { return bodyLeft_; }
    unsigned httpVersion() const { return version_; }
    bool headerDone() const { return headerDone_; }

private:
    void on_request_impl(http::verb method, boost::beast::string_view methodText,
                         boost::beast::string_view target, int version,
                         boost::system::error_code& ec) override;
    void on_response_impl(int code, boost::beast::string_view reason, int version,
                          boost::system::error_code& ec) override;
    void on_field_impl(http::field name, boost::beast::string_view nameText,
                       boost::beast::string_view value, boost::system::error_code& ec) override;
    void on_header_impl(boost::system::error_code& ec) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                           boost::system::error_code& ec) override;
    std::size_t on_body_impl(boost::beast::string_view body,
                             boost::system::error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view extensions,
                              boost::system::error_code& ec) override;
    std::size_t on_chunk_body_impl(std::uint64_t remain, boost::beast::string_view body,
                                   boost::system::error_code& ec) override;
    void on_finish_impl(boost::system::error_code& ec) override;

    std::size_t takeBody(boost::beast::string_view body, boost::system::error_code& ec);

    Request& request_;
    unsigned version_ = 11;
    bool headerDone_ = false;
    char* bodyData_ = nullptr;
    std::size_t bodyLeft_ = 0;
};

}  // namespace platform
