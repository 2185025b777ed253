#pragma once

#include "platform/system/descriptor.h"

#include <boost/beast/http/fields.hpp>
#include <boost/system/error_code.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

namespace http = boost::beast::http;

// Beast's field container keeps offsets in 16 bits and throws for a field
// name or value longer than this: a request field that long is refused while
// parsing, and an answer must not try to carry one.
inline constexpr std::size_t kMaxFieldSize = 65533;

// Pulls the request body from the connection piece by piece, so that a large
// upload never has to sit in memory as a whole.
class BodySource {
public:
    BodySource() = default;
    BodySource(const BodySource&) = delete;
    BodySource& operator=(const BodySource&) = delete;
    virtual ~BodySource() = default;

    // Reads at most `n` bytes into `buf`. Returns 0 with no error at the end of
    // the body; a broken or truncated body sets `ec`.
    virtual std::size_t read(char* buf, std::size_t n, boost::system::error_code& ec) = 0;
};

// A body held in memory; used by tests and for requests without a body.
class StringBodySource final : public BodySource {
public:
    explicit StringBodySource(std::string data = {}) : data_(std::move(data)) {}
    std::size_t read(char* buf, std::size_t n, boost::system::error_code& ec) override;

private:
    std::string data_;
    std::size_t pos_ = 0;
};

// Reads the rest of a body into a string; stops with an error past `limit` bytes.
std::string readBody(BodySource& body, std::size_t limit, boost::system::error_code& ec);

struct Request {
    std::string method;    // "GET", as sent
    std::string target;    // request target as received
    std::string path;      // percent-decoded path of the target
    std::string rawQuery;  // query part of the target as received, without "?"
    std::string protocol;  // "HTTP/1.1" or "HTTP/1.0"
    http::fields headers;
    std::string peerHost;  // host part of the peer address
    BodySource* body = nullptr;
    // The pattern of the route that took the request ("/api/x/:id"); nullptr
    // when none did. Set by the router, for metrics with bounded labels.
    const std::string* route = nullptr;

    std::string_view header(std::string_view name) const;
    // First value of a query parameter, and whether it was present at all.
    std::pair<std::string, bool> query(std::string_view name) const;
    // X-Forwarded-For, then X-Real-Ip, then the peer address.
    std::string clientIp() const;
};

// An open file that response pieces share; closed with its last owner.
using FileHandle = Descriptor;

// One piece of a response body: literal bytes, or a slice of an open file
// that the server sends with sendfile(2).
struct BodyPiece {
    std::string data;
    std::shared_ptr<FileHandle> file;
    off_t offset = 0;
    std::size_t length = 0;
};

// Where a streamed body goes. The server frames what it is given (chunks on
// HTTP/1.1, the end of the connection on HTTP/1.0) and passes it on without
// holding more than one small buffer.
class BodyWriter {
public:
    BodyWriter() = default;
    BodyWriter(const BodyWriter&) = delete;
    BodyWriter& operator=(const BodyWriter&) = delete;
    virtual ~BodyWriter() = default;

    // False when the peer went away or took nothing for the write-stall limit;
    // the producer should then give up and release what it holds.
    virtual bool write(std::string_view data) = 0;
};

// Produces a body whose length is not known when the header goes out, while
// it is being sent. False when it could not finish: the answer is then cut
// off, so the client sees it incomplete rather than short.
using BodyStream = std::function<bool(BodyWriter&)>;

class Response {
public:
    // Status as the handler wants it; 200 unless changed.
    unsigned status() const { return status_; }
    bool statusSet() const { return statusSet_; }
    void setStatus(unsigned status) {
        status_ = status;
        statusSet_ = true;
    }

    http::fields headers;

    // The body: either `body`, or, when `pieces` is not empty, the pieces in order.
    std::string body;
    std::vector<BodyPiece> pieces;
    // When set, the body is produced by this while it is sent, and `body` and
    // `pieces` are not used. It runs after the handler returned, so it owns
    // everything it needs.
    BodyStream stream;

    // Convenience for plain-text and fixed answers.
    void text(unsigned status, std::string_view contentType, std::string content);

    // Marks the answer as complete; later middleware (recovery) must not replace it.
    void commit() { committed_ = true; }
    bool committed() const { return committed_; }

    std::uint64_t bodySize() const;

    // The answer goes out no sooner than this: a request the service wants
    // to slow down (a sign-in under password guessing). The connection waits
    // in the event loop meanwhile, holding no worker; a stop answers at once.
    std::chrono::steady_clock::time_point notBefore{};

private:
    unsigned status_ = 200;
    bool statusSet_ = false;
    bool committed_ = false;
};

}  // namespace platform
