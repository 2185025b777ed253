#include "platform/server/http_connection.h"

#include "platform/codec/http_date.h"
#include "platform/codec/percent.h"
#include "platform/http/request_parser.h"
#include "platform/server/socket_io.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <optional>

namespace platform {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::size_t kHeaderLimit = 1U << 20U;
// What the connection's buffer may grow to: a header at its limit plus a
// read's worth; a chunked body's trailer (held whole until it ends) is
// bounded by it too.
constexpr std::size_t kBufferLimit = kHeaderLimit + (64U << 10U);
// Unread request body the server reads away to keep a connection open.
constexpr std::size_t kDrainLimit = 256U << 10U;
// Beast reads no more than the buffer's free room (at least 512 bytes) at a
// time, so a chunked body is read through room for up to this much; past
// kKeepBuffer that room is given back when the request ends, so that idle
// connections stay small.
constexpr std::size_t kBodyReadSize = 64U << 10U;
constexpr std::size_t kKeepBuffer = 16U << 10U;

// The socket as a Beast stream whose reads give up at a deadline: a fixed
// one for the header, or, for a body, one that moves on with every byte.
class TimedStream {
public:
    TimedStream(int fd, std::chrono::milliseconds limit, bool progress)
        : fd_(fd), limit_(limit), progress_(progress), deadline_(SteadyClock::now() + limit) {}

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, error_code& ec) {
        if (progress_) deadline_ = SteadyClock::now() + limit_;
        for (auto it = asio::buffer_sequence_begin(buffers);
             it != asio::buffer_sequence_end(buffers); ++it) {
            const asio::mutable_buffer buffer(*it);
            if (buffer.size() == 0) continue;
            return socket_io::readSome(fd_, buffer.data(), buffer.size(), deadline_, ec);
        }
        ec = {};
        return 0;
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

private:
    int fd_;
    std::chrono::milliseconds limit_;
    bool progress_;
    SteadyClock::time_point deadline_;
};

// Streams the body of the current request from the socket. A body of known
// length goes straight from the socket into the caller's buffer (after what
// the header read already buffered); only chunked bodies pass through the
// parser, which would otherwise copy every byte once more.
class ParserBodySource final : public BodySource {
public:
    ParserBodySource(int fd, boost::beast::flat_buffer& buffer, RequestParser& parser,
                     const ConnectionLimits& limits, bool expectContinue,
                     const std::string& protocol, TransferCounters* transfer)
        : fd_(fd),
          buffer_(buffer),
          parser_(parser),
          limits_(limits),
          expectContinue_(expectContinue),
          protocol_(protocol),
          transfer_(transfer) {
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
            if (!socket_io::writeAll(fd_, protocol_ + " 100 Continue\r\n\r\n",
                                     limits_.writeStall)) {
                ec = asio::error::connection_reset;
                return fail(ec);
            }
        }
        if (remaining_) return counted(readKnownLength(buf, n, ec));

        const std::size_t room = std::min(n, kBodyReadSize);
        if (buffer_.capacity() - buffer_.size() < room && buffer_.size() + room <= kBufferLimit) {
            buffer_.reserve(buffer_.size() + room);
        }
        TimedStream stream(fd_, limits_.bodyStall, true);
        while (!parser_.is_done()) {
            parser_.bodyBuffer(buf, n);
            http::read_some(stream, buffer_, parser_, ec);
            if (ec == http::error::need_buffer) ec = {};
            if (ec) return fail(ec);
            const std::size_t got = n - parser_.bodyLeft();
            if (got > 0) return counted(got);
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
            got = socket_io::readSome(fd_, buf, want, SteadyClock::now() + limits_.bodyStall, ec);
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

    std::size_t counted(std::size_t got) {
        if (transfer_ != nullptr) transfer_->received.fetch_add(got, std::memory_order_relaxed);
        return got;
    }

    int fd_;
    boost::beast::flat_buffer& buffer_;
    RequestParser& parser_;
    const ConnectionLimits& limits_;
    bool expectContinue_;
    const std::string& protocol_;
    TransferCounters* transfer_;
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

// Absolute-form targets carry scheme and host in front of the path.
std::string_view originForm(std::string_view target) {
    if (const auto scheme = target.find("://");
        scheme != std::string_view::npos && !target.empty() && target.front() != '/') {
        const auto slash = target.find('/', scheme + 3);
        return slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    return target;
}

constexpr std::size_t kInlineFileBytes = 32 * 1024;

// False when the file ended early: it shrank after its size was sent.
bool readExactly(int fileFd, off_t offset, std::size_t length, std::string& out) {
    out.resize(length);
    std::size_t got = 0;
    while (got < length) {
        const ssize_t n =
            ::pread(fileFd, out.data() + got, length - got, offset + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// Frames a streamed body: chunks on HTTP/1.1, raw bytes up to the close on
// HTTP/1.0. Small writes (an archive's entry headers) are gathered so that
// they leave with the data after them in one chunk and one system call.
class StreamWriter final : public BodyWriter {
public:
    StreamWriter(int fd, bool chunked, std::chrono::milliseconds stall, TransferCounters* transfer)
        : fd_(fd), chunked_(chunked), stall_(stall), transfer_(transfer) {
        pending_.reserve(kGather);
    }

    bool write(std::string_view data) override {
        if (failed_) return false;
        if (pending_.size() + data.size() <= kGather) {
            pending_.append(data);
            return true;
        }
        return send(data);
    }

    // Sends what is gathered and, for chunks, the last one.
    bool finish() {
        if (failed_) return false;
        if (!pending_.empty() && !send({})) return false;
        return !chunked_ || socket_io::writeAll(fd_, std::string_view("0\r\n\r\n"), stall_);
    }

private:
    static constexpr std::size_t kGather = 64U << 10U;

    bool send(std::string_view data) {
        char head[32];
        const std::size_t size = pending_.size() + data.size();
        const int headLength = std::snprintf(head, sizeof head, "%zx\r\n", size);
        static constexpr char kCrlf[] = "\r\n";
        std::vector<iovec> vecs;
        if (chunked_) vecs.push_back({head, static_cast<std::size_t>(headLength)});
        vecs.push_back({pending_.data(), pending_.size()});
        // iovec wants a mutable pointer; sendmsg never writes through it.
        vecs.push_back({const_cast<char*>(data.data()), data.size()});
        if (chunked_) vecs.push_back({const_cast<char*>(kCrlf), 2});
        failed_ = !socket_io::writeAll(fd_, std::move(vecs), stall_);
        if (!failed_ && transfer_ != nullptr) {
            transfer_->sent.fetch_add(size, std::memory_order_relaxed);
        }
        pending_.clear();
        return !failed_;
    }

    int fd_;
    bool chunked_;
    std::chrono::milliseconds stall_;
    TransferCounters* transfer_;
    std::string pending_;
    bool failed_ = false;
};

}  // namespace

bool writeResponse(int fd, const std::string& protocol, bool head, bool keepAlive,
                   Response& response, std::chrono::milliseconds stall,
                   TransferCounters* transfer) {
    const unsigned status = response.status();
    const bool withBody = bodyAllowed(status);
    std::string header =
        (protocol == "HTTP/1.0" ? "HTTP/1.0 " : "HTTP/1.1 ") + std::to_string(status) + " " +
        std::string(http::obsolete_reason(static_cast<http::status>(status))) + "\r\n";
    auto& fields = response.headers;
    if (fields.find(http::field::date) == fields.end()) {
        fields.set(http::field::date, formatHttpDate(std::time(nullptr)));
    }
    // A streamed body has no length: chunks say where it ends, and without
    // them (HTTP/1.0) only the end of the connection can.
    const bool streamed = withBody && static_cast<bool>(response.stream);
    const bool chunked = streamed && protocol != "HTTP/1.0";
    if (streamed) {
        fields.erase(http::field::content_length);
        if (chunked) fields.set(http::field::transfer_encoding, "chunked");
        if (!chunked) keepAlive = false;
    }
    if (withBody && !streamed && fields.find(http::field::content_length) == fields.end()) {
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
    if (!withBody || head) return socket_io::writeAll(fd, std::move(vecs), stall);
    if (streamed) {
        if (!socket_io::writeAll(fd, std::move(vecs), stall, true)) return false;
        StreamWriter writer(fd, chunked, stall, transfer);
        return response.stream(writer) && writer.finish();
    }
    const auto sentWhole = [&](bool ok) {
        if (ok && transfer != nullptr) {
            transfer->sent.fetch_add(response.bodySize(), std::memory_order_relaxed);
        }
        return ok;
    };
    if (response.pieces.empty()) {
        if (!response.body.empty()) vecs.push_back({response.body.data(), response.body.size()});
        return sentWhole(socket_io::writeAll(fd, std::move(vecs), stall));
    }
    // Small file pieces are read and sent with the header in one sendmsg: one
    // system call and one packet instead of a header packet and a sendfile.
    std::deque<std::string> inlined;
    std::size_t inlinedBytes = 0;
    for (auto& piece : response.pieces) {
        if (!piece.file) {
            if (!piece.data.empty()) vecs.push_back({piece.data.data(), piece.data.size()});
            continue;
        }
        if (inlinedBytes + piece.length <= kInlineFileBytes) {
            std::string& bytes = inlined.emplace_back();
            if (!readExactly(piece.file->fd(), piece.offset, piece.length, bytes)) return false;
            inlinedBytes += bytes.size();
            vecs.push_back({bytes.data(), bytes.size()});
            continue;
        }
        if (!socket_io::writeAll(fd, std::move(vecs), stall, true)) return false;
        vecs.clear();
        if (!socket_io::sendFile(fd, piece.file->fd(), piece.offset, piece.length, stall)) {
            return false;
        }
    }
    return sentWhole(socket_io::writeAll(fd, std::move(vecs), stall));
}

HttpConnection::HttpConnection(int fd, std::string peerHost, const std::atomic<bool>* draining,
                               TransferCounters* transfer)
    : fd_(fd),
      peerHost_(std::move(peerHost)),
      draining_(draining),
      transfer_(transfer),
      buffer_(kBufferLimit) {}

HttpConnection::Next HttpConnection::serve(const Dispatch& dispatch,
                                           const ConnectionLimits& limits) {
    bool first = true;
    if (held_.pending) {
        held_.pending = false;
        Response response = std::move(held_.response);
        held_.response = Response{};
        const bool keepAlive = held_.keepAlive && !draining();
        if (!writeResponse(fd_, held_.protocol, held_.head, keepAlive, response, limits.writeStall,
                           transfer_) ||
            !keepAlive) {
            return Next::Close;
        }
        first = false;
    }
    for (;;) {
        // The event loop hands a connection over once bytes have arrived, so
        // the first read needs no wait of its own.
        if (buffer_.size() == 0 && !first) {
            if (!socket_io::waitReadable(fd_, SteadyClock::now() + limits.linger)) {
                // Parked connections hold no buffer.
                buffer_.shrink_to_fit();
                return Next::Park;
            }
        }
        first = false;
        if (!serveOne(dispatch, limits)) return held_.pending ? Next::Hold : Next::Close;
        if (draining()) return Next::Close;
        if (buffer_.capacity() > kKeepBuffer) buffer_.shrink_to_fit();
    }
}

bool HttpConnection::serveOne(const Dispatch& dispatch, const ConnectionLimits& limits) {
    Request request;
    request.peerHost = peerHost_;
    RequestParser parser(request);
    parser.header_limit(static_cast<std::uint32_t>(kHeaderLimit));
    parser.body_limit(boost::none);

    error_code ec;
    TimedStream headerStream(fd_, limits.header, false);
    http::read_header(headerStream, buffer_, parser, ec);
    if (ec) {
        if (ec == http::error::end_of_stream || ec == asio::error::eof ||
            ec == asio::error::connection_reset || ec == asio::error::timed_out) {
            return false;
        }
        Response bad;
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
            bad.text(431, "text/plain; charset=utf-8", "431 Request Header Fields Too Large");
        } else {
            bad.text(400, "text/plain; charset=utf-8", "400 Bad Request");
        }
        writeResponse(fd_, "HTTP/1.1", false, false, bad, limits.writeStall, transfer_);
        return false;
    }

    const std::string_view target = originForm(request.target);
    const auto question = target.find('?');
    const std::string_view rawPath = target.substr(0, question);
    if (question != std::string_view::npos) request.rawQuery = target.substr(question + 1);
    const bool keepAliveWanted = parser.keep_alive();
    const bool head = request.method == "HEAD";
    const bool expectContinue = parser.httpVersion() >= 11 &&
                                boost::beast::iequals(request.header("Expect"), "100-continue");

    ParserBodySource body(fd_, buffer_, parser, limits, expectContinue, request.protocol,
                          transfer_);
    request.body = &body;
    Response response;
    if (!percentDecode(rawPath, request.path) || request.path.empty()) {
        response.text(400, "text/plain; charset=utf-8", "400 Bad Request");
        writeResponse(fd_, request.protocol, head, false, response, limits.writeStall, transfer_);
        return false;
    }
    dispatch(request, response);

    bool keepAlive = keepAliveWanted && !body.failed() && !draining();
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
    // Without chunks, a streamed body ends where the connection does.
    if (response.stream && request.protocol == "HTTP/1.0") keepAlive = false;
    if (response.notBefore > SteadyClock::now() && !draining()) {
        held_.pending = true;
        held_.protocol = request.protocol;
        held_.head = head;
        held_.keepAlive = keepAlive;
        held_.response = std::move(response);
        return false;
    }
    return writeResponse(fd_, request.protocol, head, keepAlive, response, limits.writeStall,
                         transfer_) &&
           keepAlive;
}

}  // namespace platform
