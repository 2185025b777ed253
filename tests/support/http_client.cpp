#include "support/http_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <poll.h>

#include <chrono>

namespace testing_support {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Names match without regard to case. A missing header and one with an empty value both give "".
std::string HttpResponse::header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : std::string(it->value());
}

std::vector<std::string> HttpResponse::headerValues(const std::string& name) const {
    std::vector<std::string> out;
    for (auto [it, end] = headers.equal_range(name); it != end; ++it) {
        out.emplace_back(it->value());
    }
    return out;
}

HttpResponse send(unsigned short port, const HttpRequest& request) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    http::request<http::string_body> req;
    req.method_string(request.method);
    req.target(request.target);
    req.version(request.http10 ? 10 : 11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    req.set(http::field::connection, "close");
    // insert adds and does not replace, so a name given twice goes out twice, and a Host given
    // here goes out beside the one set above.
    for (const auto& [name, value] : request.headers) req.insert(name, value);
    req.body() = request.body;
    // Sets Content-Length from the body. POST and PUT get it even when empty, as "Content-Length:
    // 0", while a GET without a body goes out without the header.
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
        req.prepare_payload();
    }
    http::write(socket, req);

    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // The parser's default cap on body size would turn a large download into an error.
    parser.body_limit(boost::none);
    // A HEAD response may announce a length but carries no body; without this the parser would
    // wait for bytes that do not come.
    parser.skip(request.method == "HEAD");
    http::read(socket, buffer, parser);
    auto& res = parser.get();
    HttpResponse out;
    out.status = res.result_int();
    for (const auto& field : res.base()) out.headers.insert(field.name_string(), field.value());
    out.body = std::move(res.body());
    return out;
}

HttpResponse get(unsigned short port, const std::string& target,
                 std::vector<std::pair<std::string, std::string>> headers) {
    HttpRequest request;
    request.target = target;
    request.headers = std::move(headers);
    return send(port, request);
}

std::string urlEncode(const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        // Plain char may be signed, and a negative value would index outside kHex. Byte 0xE6 gives
        // 'E' from the high half and '6' from the low one, so "%E6"; a space becomes "%20", not
        // "+".
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4U]);
            out.push_back(kHex[c & 0xFU]);
        }
    }
    return out;
}

HttpResponse postForm(unsigned short port, const std::string& target,
                      const std::vector<std::pair<std::string, std::string>>& fields,
                      const std::string& cookie) {
    HttpRequest request;
    request.method = "POST";
    request.target = target;
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    if (!cookie.empty()) request.headers.emplace_back("Cookie", cookie);
    for (const auto& [key, value] : fields) {
        // A non-empty body means a field came before: even an empty key and value add "=".
        if (!request.body.empty()) request.body += "&";
        request.body += urlEncode(key) + "=" + urlEncode(value);
    }
    return send(port, request);
}

std::string sendRaw(unsigned short port, const std::string& bytes, int timeoutMs) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    boost::system::error_code ec;
    // An error here does not throw, since a server may answer and close before it has taken all
    // the bytes; what it sent is still read below.
    asio::write(socket, asio::buffer(bytes), ec);
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[65536];
    for (;;) {
        // Worked out anew for each read, so the timeout covers the whole exchange and slow single
        // bytes do not extend it. Leaving at zero or less also keeps a negative value from poll,
        // which would wait without end.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) break;
        pollfd pfd{socket.native_handle(), POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left)) <= 0) break;
        const std::size_t n = socket.read_some(asio::buffer(buf), ec);
        if (ec || n == 0) break;
        out.append(buf, n);
    }
    return out;
}

// "sid=abc; Path=/" gives "sid=abc"; without a semicolon find returns npos and the whole text is
// kept.
std::string cookiePair(const std::string& setCookie) {
    return setCookie.substr(0, setCookie.find(';'));
}

}  // namespace testing_support
