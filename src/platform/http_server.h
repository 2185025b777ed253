#pragma once

#include "platform/http.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <string>

namespace platform {

// Plain HTTP/1.0 and 1.1 with keep-alive, one thread per connection. The
// dispatch function fills the response; the server writes it, file slices
// with sendfile(2).
class HttpServer {
public:
    using Dispatch = std::function<void(Request&, Response&)>;

    explicit HttpServer(Dispatch dispatch);

    // Binds "host:port" (IPv6 literals in brackets). False with the reason.
    bool listen(const std::string& address, std::string& error);
    // Accepts connections until the listener fails; returns the reason.
    std::string serve();

private:
    void session(boost::asio::ip::tcp::socket socket) const;

    Dispatch dispatch_;
    boost::asio::io_context io_;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
};

// Writes a complete response (status line, headers, body) to a socket.
// HEAD and bodiless statuses send no body. False when the peer went away.
bool writeResponse(int fd, const std::string& protocol, bool head, bool keepAlive,
                   Response& response);

}  // namespace platform
