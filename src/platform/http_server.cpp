#include "platform/http_server.h"

#include "platform/http_date.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>
#include <thread>

namespace platform {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t kHeaderLimit = 1U << 20U;
// A connection may wait this long for its next request, and a request header
// must arrive whole within kHeaderTime of its first byte, so that idle or
// trickling clients cannot pin a thread each forever. Bodies are not limited:
// a large upload on a slow line must be able to finish.
constexpr auto kIdleTime = std::chrono::minutes(5);
constexpr auto kHeaderTime = std::chrono::seconds(60);
// Unread request body the server reads away to keep a connection open.
constexpr std::size_t kDrainLimit = 256U << 10U;
// Beast reads no more than the buffer's free room (at least 512 bytes) at a
// time, so a body is read through room for up to this much; past kKeepBuffer
// that room is given back when the request ends, so that idle connections
// stay small.
constexpr std::size_t kBodyReadSize = 64U << 10U;
constexpr std::size_t kKeepBuffer = 16U << 10U;

using Parser = http::request_parser<http::buffer_body>;
using Clock = std::chrono::steady_clock;

// The socket as a stream whose reads give up at a deadline: the idle limit
// until the first byte of a request, then the header limit.
class HeaderStream {
public:
    using executor_type = tcp::socket::executor_type;

    HeaderStream(tcp::socket& socket, bool pending)
        : socket_(socket),
          started_(pending),
          deadline_(Clock::now() + (pending ? kHeaderTime : kIdleTime)) {}

    executor_type get_executor() { return socket_.get_executor(); }

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, error_code& ec) {
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
            if (left.count() <= 0) {
                ec = asio::error::timed_out;
                return 0;
            }
            pollfd pfd{socket_.native_handle(), POLLIN, 0};
            const int ready =
                ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
            if (ready < 0 && errno != EINTR) {
                ec = error_code(errno, boost::system::system_category());
                return 0;
            }
            if (ready > 0) break;
        }
        const std::size_t n = socket_.read_some(buffers, ec);
        if (!started_ && n > 0) {
            started_ = true;
            deadline_ = Clock::now() + kHeaderTime;
        }
        return n;
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

private:
    tcp::socket& socket_;
    bool started_;
    Clock::time_point deadline_;
};

// Streams the body of the current request from the socket. A body of known
// length goes straight from the socket into the caller's buffer (after what
// the header read already buffered); only chunked bodies pass through the
// parser, which would otherwise copy every byte once more.
class ParserBodySource final : public BodySource {
public:
    ParserBodySource(tcp::socket& socket, boost::beast::flat_buffer& buffer, Parser& parser,
                     bool expectContinue, const std::string& protocol)
        : socket_(socket),
          buffer_(buffer),
          parser_(parser),
          expectContinue_(expectContinue),
          protocol_(protocol) {
        if (!parser_.is_done() && !parser_.chunked()) {
            if (const auto length = parser_.content_length_remaining()) remaining_ = *length;
        }
    }

    std::size_t read(char* buf, std::size_t n, error_code& ec) override {
        ec = {};
        if (failed_) {
            ec = failed_;
            return 0;
        }
        if (done() || n == 0) return 0;
        if (expectContinue_) {
            // The client waits for this before it sends a large body.
            expectContinue_ = false;
            const std::string line = protocol_ + " 100 Continue\r\n\r\n";
            asio::write(socket_, asio::buffer(line), ec);
            if (ec) return fail(ec);
        }
        if (remaining_) return readKnownLength(buf, n, ec);

        std::size_t room = std::min(n, kBodyReadSize);
        if (buffer_.capacity() - buffer_.size() < room) buffer_.reserve(buffer_.size() + room);
        while (!parser_.is_done()) {
            parser_.get().body().data = buf;
            parser_.get().body().size = n;
            http::read_some(socket_, buffer_, parser_, ec);
            if (ec == http::error::need_buffer) ec = {};
            if (ec) return fail(ec);
            const std::size_t got = n - parser_.get().body().size;
            if (got > 0) return got;
        }
        return 0;
    }

    bool done() const { return remaining_ ? *remaining_ == 0 : parser_.is_done(); }
    bool failed() const { return static_cast<bool>(failed_); }

private:
    std::size_t readKnownLength(char* buf, std::size_t n, error_code& ec) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, *remaining_));
        std::size_t got = 0;
        if (buffer_.size() > 0) {
            // Bytes that arrived with the header; anything beyond the body
            // (a pipelined request) stays for the next round.
            got = std::min(want, buffer_.size());
            std::memcpy(buf, buffer_.data().data(), got);
            buffer_.consume(got);
        } else {
            got = socket_.read_some(asio::buffer(buf, want), ec);
            if (ec == asio::error::eof) ec = http::error::partial_message;
            if (ec) return fail(ec);
        }
        *remaining_ -= got;
        return got;
    }

    std::size_t fail(error_code& ec) {
        failed_ = ec;
        return 0;
    }

    tcp::socket& socket_;
    boost::beast::flat_buffer& buffer_;
    Parser& parser_;
    bool expectContinue_;
    const std::string& protocol_;
    std::optional<std::uint64_t> remaining_;  // set for bodies of known length
    error_code failed_;
};

bool bodyAllowed(unsigned status) { return !(status < 200 || status == 204 || status == 304); }

// Header values never carry control bytes (CR and LF would end the field,
// and clients refuse an answer with a NUL or another one), and no white
// space at either end. A tab is allowed in a field value.
std::string sanitizeValue(std::string_view value) {
    std::string out(value);
    for (char& c : out) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t') || byte == 0x7f) c = ' ';
    }
    const auto first = out.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = out.find_last_not_of(" \t");
    return out.substr(first, last - first + 1);
}

bool writeAll(int fd, const std::vector<iovec>& vecs) {
    std::vector<iovec> rest = vecs;
    std::size_t index = 0;
    while (index < rest.size()) {
        const int count = static_cast<int>(std::min<std::size_t>(rest.size() - index, IOV_MAX));
        const ssize_t n = ::writev(fd, &rest[index], count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        auto left = static_cast<std::size_t>(n);
        while (index < rest.size() && left >= rest[index].iov_len) {
            left -= rest[index].iov_len;
            ++index;
        }
        if (index < rest.size() && left > 0) {
            rest[index].iov_base = static_cast<char*>(rest[index].iov_base) + left;
            rest[index].iov_len -= left;
        }
    }
    return true;
}

bool sendFileSlice(int socketFd, int fileFd, off_t offset, std::size_t length) {
    while (length > 0) {
        const ssize_t n = ::sendfile(socketFd, fileFd, &offset, length);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        if (n == 0) return false;  // the file shrank under us
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool writeResponse(int fd, const std::string& protocol, bool head, bool keepAlive,
                   Response& response) {
    const unsigned status = response.status();
    const bool withBody = bodyAllowed(status);
    std::string header =
        (protocol == "HTTP/1.0" ? "HTTP/1.0 " : "HTTP/1.1 ") + std::to_string(status) + " " +
        std::string(http::obsolete_reason(static_cast<http::status>(status))) + "\r\n";
    auto& fields = response.headers;
    if (fields.find(http::field::date) == fields.end()) {
        fields.set(http::field::date, formatHttpDate(std::time(nullptr)));
    }
    if (withBody && fields.find(http::field::content_length) == fields.end()) {
        fields.set(http::field::content_length, std::to_string(response.bodySize()));
    }
    if (!withBody) fields.erase(http::field::content_length);
    fields.erase(http::field::connection);
    if (!keepAlive) {
        fields.set(http::field::connection, "close");
    } else if (protocol == "HTTP/1.0") {
        fields.set(http::field::connection, "keep-alive");
    }
    for (const auto& field : fields) {
        header.append(field.name_string());
        header += ": ";
        header += sanitizeValue(field.value());
        header += "\r\n";
    }
    header += "\r\n";

    std::vector<iovec> vecs;
    vecs.push_back({header.data(), header.size()});
    if (!withBody || head) return writeAll(fd, vecs);
    if (response.pieces.empty()) {
        if (!response.body.empty()) vecs.push_back({response.body.data(), response.body.size()});
        return writeAll(fd, vecs);
    }
    for (auto& piece : response.pieces) {
        if (!piece.file) {
            if (!piece.data.empty()) vecs.push_back({piece.data.data(), piece.data.size()});
            continue;
        }
        if (!writeAll(fd, vecs)) return false;
        vecs.clear();
        if (!sendFileSlice(fd, piece.file->fd(), piece.offset, piece.length)) return false;
    }
    return writeAll(fd, vecs);
}

HttpServer::HttpServer(Dispatch dispatch) : dispatch_(std::move(dispatch)) {}

bool HttpServer::listen(const std::string& address, std::string& error) {
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) {
        error = "listen tcp " + address + ": missing port in address";
        return false;
    }
    std::string host = address.substr(0, colon);
    const std::string port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    error_code ec;
    tcp::resolver resolver(io_);
    const auto results =
        resolver.resolve(host.empty() ? "0.0.0.0" : host, port, tcp::resolver::passive, ec);
    if (ec || results.empty()) {
        error = "listen tcp " + address + ": " + (ec ? ec.message() : "no address");
        return false;
    }
    const tcp::endpoint endpoint = results.begin()->endpoint();
    auto acceptor = std::make_unique<tcp::acceptor>(io_);
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error = "listen tcp " + address + ": " + ec.message();
        return false;
    }
    acceptor_ = std::move(acceptor);
    return true;
}

std::string HttpServer::serve() {
    for (;;) {
        error_code ec;
        tcp::socket socket(io_);
        acceptor_->accept(socket, ec);
        if (ec) {
            if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                ec == asio::error::connection_aborted || ec == asio::error::interrupted) {
                // Out of descriptors for a moment: back off instead of spinning.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            return "accept: " + ec.message();
        }
        std::thread([this, s = std::move(socket)]() mutable { session(std::move(s)); }).detach();
    }
}

void HttpServer::session(tcp::socket socket) const {
    error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    std::string peerHost;
    const auto remote = socket.remote_endpoint(ec);
    if (!ec) peerHost = remote.address().to_string();

    boost::beast::flat_buffer buffer;
    for (;;) {
        Parser parser;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(boost::none);
        HeaderStream headerStream(socket, buffer.size() > 0);
        http::read_header(headerStream, buffer, parser, ec);
        if (ec) {
            if (ec == http::error::end_of_stream || ec == asio::error::eof ||
                ec == asio::error::connection_reset || ec == asio::error::timed_out) {
                break;
            }
            Response bad;
            if (ec == http::error::header_limit) {
                bad.text(431, "text/plain; charset=utf-8", "431 Request Header Fields Too Large");
            } else {
                bad.text(400, "text/plain; charset=utf-8", "400 Bad Request");
            }
            writeResponse(socket.native_handle(), "HTTP/1.1", false, false, bad);
            break;
        }
        auto& message = parser.get();
        Request request;
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        request.protocol = message.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
        request.peerHost = peerHost;
        for (const auto& field : message.base()) {
            request.headers.insert(field.name_string(), field.value());
        }

        std::string_view target = request.target;
        // Absolute-form targets carry scheme and host in front of the path.
        if (const auto scheme = target.find("://");
            scheme != std::string_view::npos && target.front() != '/') {
            const auto slash = target.find('/', scheme + 3);
            target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
        }
        const auto question = target.find('?');
        const std::string_view rawPath = target.substr(0, question);
        if (question != std::string_view::npos) request.rawQuery = target.substr(question + 1);
        const bool keepAliveWanted = message.keep_alive();
        const bool head = request.method == "HEAD";
        const bool expectContinue =
            message.version() >= 11 &&
            boost::beast::iequals(message[http::field::expect], "100-continue");

        ParserBodySource body(socket, buffer, parser, expectContinue, request.protocol);
        request.body = &body;
        Response response;
        if (!percentDecode(rawPath, request.path) || request.path.empty()) {
            response.text(400, "text/plain; charset=utf-8", "400 Bad Request");
            writeResponse(socket.native_handle(), request.protocol, head, false, response);
            break;
        }
        dispatch_(request, response);

        bool keepAlive = keepAliveWanted && !body.failed();
        if (keepAlive && !body.done()) {
            // Read away a small unread body so the connection can be reused;
            // a large one is not worth waiting for.
            char sink[16384];
            std::size_t drained = 0;
            error_code drainError;
            while (!body.done() && drained <= kDrainLimit) {
                const std::size_t n = body.read(sink, sizeof sink, drainError);
                if (drainError || n == 0) break;
                drained += n;
            }
            keepAlive = body.done() && !drainError;
        }
        if (!writeResponse(socket.native_handle(), request.protocol, head, keepAlive, response)) {
            break;
        }
        if (!keepAlive) break;
        if (buffer.capacity() > kKeepBuffer) buffer.shrink_to_fit();
    }
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
}

}  // namespace platform
