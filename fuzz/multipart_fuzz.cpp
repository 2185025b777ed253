// The multipart parser fed the same body whole and in small pieces: both
// must report the same parts and the same outcome, the callbacks must come in
// a legal order and the parser's own buffer must stay within its limits.
// The media type reader and the quoted-printable decoder get the bytes too.
#include "fuzz_input.h"
#include "platform/http/multipart.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using platform::multipart::Handler;
using platform::multipart::Limits;
using platform::multipart::Parser;
namespace http = platform::multipart::http;

// A short one, a typical one, one that overlaps its own "--" and one with
// every character RFC 2046 allows in a boundary.
constexpr std::array<std::string_view, 4> kBoundaries = {"b", "XyZ123", "-", "a'()+_,-./:=? z"};

struct Part {
    std::string headers;
    std::string body;
    bool ended = false;
    bool operator==(const Part&) const = default;
};

struct Outcome {
    std::vector<Part> parts;
    bool done = false;
    std::string error;
    bool operator==(const Outcome&) const = default;
};

class Recorder final : public Handler {
public:
    // Refuse the event with this number (begin and end events count), so that
    // a handler stopping the parser is covered; 0 never refuses.
    explicit Recorder(std::size_t refuseAt) : refuseAt_(refuseAt) {}

    std::vector<Part> parts;

    bool onPartBegin(http::fields& headers) override {
        FUZZ_CHECK(!open_);
        open_ = true;
        Part part;
        for (const auto& f : headers) {
            part.headers.append(f.name_string()).append(": ").append(f.value()).append("\n");
        }
        parts.push_back(std::move(part));
        return accept();
    }
    bool onPartData(std::string_view data) override {
        FUZZ_CHECK(open_);
        FUZZ_CHECK(!data.empty());
        parts.back().body.append(data);
        return true;
    }
    bool onPartEnd() override {
        FUZZ_CHECK(open_);
        open_ = false;
        parts.back().ended = true;
        return accept();
    }

private:
    bool accept() { return ++events_ != refuseAt_; }

    std::size_t refuseAt_;
    std::size_t events_ = 0;
    bool open_ = false;
};

Outcome run(std::string_view body, std::string_view boundary, const Limits& limits,
            std::size_t piece, std::size_t refuseAt) {
    Recorder recorder(refuseAt);
    Parser parser(boundary, recorder, limits);
    // The bytes a parser may hold back: an unfinished header block, or an
    // unfinished delimiter line with its padding.
    const std::size_t bound =
        std::max(limits.maxHeaderBytes, boundary.size() + 4 + limits.maxPadding + 3);
    bool active = true;
    for (std::size_t pos = 0; pos < body.size(); pos += piece) {
        // Feeding after the parser stopped must change nothing.
        const bool more = parser.feed(body.substr(pos, piece));
        FUZZ_CHECK(active || !more);
        active = more;
        FUZZ_CHECK(more == (!parser.done() && !parser.failed()));
        FUZZ_CHECK(parser.buffered() <= bound);
        parser.feed({});
    }
    parser.finish();
    FUZZ_CHECK(parser.done() != parser.failed());
    FUZZ_CHECK(parser.failed() == !parser.error().empty());
    FUZZ_CHECK(parser.buffered() == 0);
    // After a complete body every part was closed.
    if (parser.done()) {
        for (const auto& part : recorder.parts) FUZZ_CHECK(part.ended);
    }
    return {std::move(recorder.parts), parser.done(), parser.error()};
}

void checkMediaType(std::string_view text) {
    const auto media = platform::multipart::parseMediaType(text);
    if (!media) return;
    FUZZ_CHECK(!media->type.empty());
    for (std::size_t i = 0; i < media->params.size(); ++i) {
        const std::string& name = media->params[i].first;
        FUZZ_CHECK(!name.empty());
        FUZZ_CHECK(
            std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; }));
        FUZZ_CHECK(media->param(name) == &media->params[i].second);
    }
}

void checkQuotedPrintable(std::string_view text) {
    platform::multipart::QuotedPrintableDecoder whole;
    std::string a;
    whole.decode(text, a);
    whole.finish(a);
    platform::multipart::QuotedPrintableDecoder bytewise;
    std::string b;
    for (const char c : text) bytewise.decode(std::string_view(&c, 1), b);
    bytewise.finish(b);
    FUZZ_CHECK(a == b);
    // Decoding only ever drops or merges bytes.
    FUZZ_CHECK(a.size() <= text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::uint8_t shape = in.byte();
    const std::uint8_t control = in.byte();
    const std::string_view body = in.rest();

    const std::string_view boundary = kBoundaries[shape & 3U];
    const std::size_t piece = (shape >> 2U) + 1;  // 1..64 bytes per feed()
    Limits limits;
    limits.maxHeaderBytes = 200;  // small, so the limit is reached
    limits.maxPadding = 8;
    const std::size_t refuseAt = control & 7U;           // 0: never refuse
    const std::size_t innerChunk = (control >> 3U) + 1;  // 1..32

    Limits wholeLimits = limits;
    wholeLimits.chunk = body.size() + 1;
    const Outcome whole = run(body, boundary, wholeLimits, body.size() + 1, refuseAt);
    Limits pieceLimits = limits;
    pieceLimits.chunk = innerChunk;
    const Outcome pieces = run(body, boundary, pieceLimits, piece, refuseAt);
    FUZZ_CHECK(whole == pieces);

    checkMediaType(body);
    checkQuotedPrintable(body);
    return 0;
}
