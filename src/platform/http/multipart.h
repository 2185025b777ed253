#pragma once

#include <boost/beast/http/fields.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A push-style multipart (RFC 2046) parser and the MIME helpers it needs.
// Bytes go in in any chunking; parts come out through a Handler. Nothing here
// throws on bad input, and the parser's own buffering stays bounded whatever
// the size of a part, so it can be fed straight from a socket or a fuzzer.
namespace platform::multipart {

namespace http = boost::beast::http;

// A MIME media type or disposition with its parameters (RFC 2045, RFC 2231).
struct MediaType {
    std::string type;  // lower-cased, "multipart/form-data" or "form-data"
    // Lower-cased names with their final values: RFC 2231 extended forms and
    // continuations are already decoded and win over the plain parameter.
    std::vector<std::pair<std::string, std::string>> params;

    const std::string* param(std::string_view name) const;
};

// Empty when the text is not a media type with well-formed parameters
// (a duplicated parameter name counts as malformed).
std::optional<MediaType> parseMediaType(std::string_view text);

// RFC 2045 quoted-printable, decoded as it streams past. Malformed escapes are
// kept literally, as the RFC advises, so decoding never fails.
class QuotedPrintableDecoder {
public:
    void decode(std::string_view in, std::string& out);
    // Flushes what was held back waiting for the next byte.
    void finish(std::string& out);

private:
    void step(char c, std::string& out);

    enum class State { Text, CarriageReturn, Equals, EqualsHex, EqualsSpace, EqualsCr };
    State state_ = State::Text;
    char hex_ = 0;
    std::string space_;  // white space not yet known to be trailing
};

// What the parser reports. A callback that returns false stops the parser.
class Handler {
public:
    Handler() = default;
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;
    virtual ~Handler() = default;

    // The part's headers, names in canonical form; the handler may take them.
    virtual bool onPartBegin(http::fields& headers) = 0;
    // Body bytes of the current part, in order, already transfer-decoded.
    virtual bool onPartData(std::string_view data) = 0;
    virtual bool onPartEnd() = 0;
};

struct Limits {
    // Bytes of one part's header block.
    std::size_t maxHeaderBytes = 16U << 10U;
    // Spaces and tabs allowed between a boundary and its line end.
    std::size_t maxPadding = 1024;
    // Input copied into the parser's buffer at a time.
    std::size_t chunk = 16U << 10U;
};

class Parser {
public:
    Parser(std::string_view boundary, Handler& handler, Limits limits = {});

    // Consumes `data`. Returns false once the parser has stopped: the close
    // delimiter was seen (done()) or parsing failed (failed()).
    bool feed(std::string_view data);
    // The body has ended; a body that is not complete by now is an error.
    void finish();

    bool done() const { return state_ == State::Done; }
    bool failed() const { return state_ == State::Failed; }
    const std::string& error() const { return error_; }
    // Bytes held back across feed() calls (bounded by the limits and the boundary).
    std::size_t buffered() const { return buffer_.size(); }

private:
    enum class State { Preamble, Headers, Body, Done, Failed };

    std::size_t process(std::string_view s, bool eof);
    std::size_t preamble(std::string_view s, bool eof);
    std::size_t headers(std::string_view s, bool eof);
    std::size_t body(std::string_view s, bool eof);
    bool beginBody(std::string_view s, bool eof, std::size_t& used);
    bool headerLine(std::string_view line);
    void flushHeader();
    bool emit(std::string_view data);
    bool endPart();
    void fail(std::string message);

    std::string boundary_;  // "--" + boundary
    // Line break + "--" + boundary; the line break is the one the first delimiter used.
    std::string delimiter_;
    Handler& handler_;
    Limits limits_;
    State state_ = State::Preamble;
    bool atStart_ = true;  // nothing consumed yet: a delimiter may open the body
    std::string buffer_;
    std::string error_;

    http::fields headers_;
    std::string headerName_;
    std::string headerValue_;
    std::size_t headerBytes_ = 0;
    bool quotedPrintable_ = false;
    QuotedPrintableDecoder qp_;
    std::string decoded_;
};

}  // namespace platform::multipart
