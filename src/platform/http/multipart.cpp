#include "platform/http/multipart.h"

#include "platform/codec/percent.h"
#include "platform/codec/text.h"
#include "platform/http/http.h"

#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <cstring>
#include <map>

namespace platform::multipart {

namespace {

bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

bool isTspecial(char c) {
    static constexpr std::string_view kTspecials = "()<>@,;:\\\"/[]?=";
    return kTspecials.find(c) != std::string_view::npos;
}

// RFC 2045 token character: printable US-ASCII except space and tspecials.
bool isTokenChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && !isTspecial(c);
}

// RFC 7230 tchar, for header field names.
bool isHeaderNameChar(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// "content-TYPE" -> "Content-Type", the form every part header is stored in.
std::string canonicalHeaderName(std::string_view name) {
    std::string out(name);
    bool startOfWord = true;
    for (char& c : out) {
        c = startOfWord ? text::toUpperAscii(c) : text::toLowerAscii(c);
        startOfWord = c == '-';
    }
    return out;
}

// Reads a token at `pos`; empty when there is none.
std::string_view readToken(std::string_view s, std::size_t& pos) {
    const std::size_t start = pos;
    while (pos < s.size() && isTokenChar(s[pos])) ++pos;
    return s.substr(start, pos - start);
}

void skipSpace(std::string_view s, std::size_t& pos) {
    while (pos < s.size() && isSpaceOrTab(s[pos])) ++pos;
}

// A quoted-string starting at the opening quote. Browsers send Windows paths
// with bare backslashes, so a backslash only escapes a character that would
// otherwise end or break the string (a tspecial) and stays literal elsewhere.
bool readQuoted(std::string_view s, std::size_t& pos, std::string& out) {
    ++pos;
    while (pos < s.size()) {
        const char c = s[pos];
        if (c == '"') {
            ++pos;
            return true;
        }
        if (c == '\\' && pos + 1 < s.size() && isTspecial(s[pos + 1])) {
            out.push_back(s[pos + 1]);
            pos += 2;
            continue;
        }
        out.push_back(c);
        ++pos;
    }
    return false;
}

// RFC 2231 value: charset'language'percent-encoded. Only charsets whose bytes
// can be passed on as they are (UTF-8 and its ASCII subset) are accepted.
bool decodeExtended(std::string_view value, std::string& out) {
    const auto q1 = value.find('\'');
    if (q1 == std::string_view::npos) return false;
    const auto q2 = value.find('\'', q1 + 1);
    if (q2 == std::string_view::npos) return false;
    const std::string charset = text::lowerAscii(value.substr(0, q1));
    if (charset != "utf-8" && charset != "us-ascii") return false;
    return percentDecode(value.substr(q2 + 1), out);
}

// "12" -> 12; no sign, no leading zero, at most three digits.
std::optional<unsigned> sectionNumber(std::string_view s) {
    return text::wholeNumber<unsigned>(s, {.maxDigits = 3, .leadingZeros = false});
}

struct RawParams {
    std::vector<std::string> order;  // base names by first appearance
    std::map<std::string, std::string> plain;
    std::map<std::string, std::string> extended;
    // base name -> section number -> (value, encoded)
    std::map<std::string, std::map<unsigned, std::pair<std::string, bool>>> sections;

    void note(const std::string& base) {
        if (std::find(order.begin(), order.end(), base) == order.end()) order.push_back(base);
    }
};

bool assembleSections(const std::map<unsigned, std::pair<std::string, bool>>& sections,
                      std::string& out) {
    out.clear();
    std::string piece;
    for (unsigned n = 0;; ++n) {
        const auto it = sections.find(n);
        if (it == sections.end()) return n > 0;
        const auto& [value, encoded] = it->second;
        if (!encoded) {
            out += value;
        } else if (n == 0) {
            if (!decodeExtended(value, piece)) return false;
            out += piece;
        } else {
            if (!percentDecode(value, piece)) return false;
            out += piece;
        }
    }
}

}  // namespace

const std::string* MediaType::param(std::string_view name) const {
    for (const auto& [key, value] : params) {
        if (key == name) return &value;
    }
    return nullptr;
}

std::optional<MediaType> parseMediaType(std::string_view text) {
    std::size_t pos = 0;
    skipSpace(text, pos);
    MediaType result;
    const std::string_view type = readToken(text, pos);
    if (type.empty()) return std::nullopt;
    result.type = text::lowerAscii(type);
    if (pos < text.size() && text[pos] == '/') {
        ++pos;
        const std::string_view subtype = readToken(text, pos);
        if (subtype.empty()) return std::nullopt;
        result.type += '/';
        result.type += text::lowerAscii(subtype);
    }
    skipSpace(text, pos);

    RawParams raw;
    std::vector<std::string> seen;
    while (pos < text.size()) {
        if (text[pos] != ';') return std::nullopt;
        ++pos;
        skipSpace(text, pos);
        if (pos == text.size()) break;
        const std::string name = text::lowerAscii(readToken(text, pos));
        if (name.empty()) return std::nullopt;
        skipSpace(text, pos);
        if (pos == text.size() || text[pos] != '=') return std::nullopt;
        ++pos;
        skipSpace(text, pos);
        std::string value;
        if (pos < text.size() && text[pos] == '"') {
            if (!readQuoted(text, pos, value)) return std::nullopt;
        } else {
            value = readToken(text, pos);
            if (value.empty()) return std::nullopt;
        }
        skipSpace(text, pos);
        // Two values for one name leave the receiver guessing which one a
        // filter in front of us looked at; refuse rather than pick one.
        if (std::find(seen.begin(), seen.end(), name) != seen.end()) return std::nullopt;
        seen.push_back(name);

        const auto star = name.find('*');
        if (star == std::string::npos) {
            raw.note(name);
            raw.plain[name] = std::move(value);
            continue;
        }
        const std::string base = name.substr(0, star);
        std::string_view rest = std::string_view(name).substr(star + 1);
        if (base.empty()) continue;
        if (rest.empty()) {
            raw.note(base);
            raw.extended[base] = std::move(value);
            continue;
        }
        const bool encoded = rest.back() == '*';
        if (encoded) rest.remove_suffix(1);
        const auto number = sectionNumber(rest);
        if (!number) continue;  // not an RFC 2231 name; nothing to do with it
        raw.note(base);
        raw.sections[base][*number] = {std::move(value), encoded};
    }

    std::string decoded;
    for (const auto& base : raw.order) {
        if (const auto it = raw.extended.find(base);
            it != raw.extended.end() && decodeExtended(it->second, decoded)) {
            result.params.emplace_back(base, decoded);
            continue;
        }
        if (const auto it = raw.sections.find(base);
            it != raw.sections.end() && assembleSections(it->second, decoded)) {
            result.params.emplace_back(base, decoded);
            continue;
        }
        if (const auto it = raw.plain.find(base); it != raw.plain.end()) {
            result.params.emplace_back(base, it->second);
        }
    }
    return result;
}

// ---------------------------------------------------------------------------

void QuotedPrintableDecoder::decode(std::string_view in, std::string& out) {
    out.reserve(out.size() + in.size());
    for (char c : in) step(c, out);
}

void QuotedPrintableDecoder::step(char c, std::string& out) {
    // White space held for a possible soft break or line end is bounded so a
    // long run of blanks cannot grow the decoder.
    constexpr std::size_t kMaxHeldSpace = 1024;
    switch (state_) {
        case State::Text:
            if (isSpaceOrTab(c)) {
                space_.push_back(c);
                if (space_.size() > kMaxHeldSpace) {
                    out += space_;
                    space_.clear();
                }
            } else if (c == '\r') {
                state_ = State::CarriageReturn;
            } else if (c == '\n') {
                space_.clear();  // trailing white space was added in transport
                out.push_back('\n');
            } else {
                out += space_;
                space_.clear();
                if (c == '=') {
                    state_ = State::Equals;
                } else {
                    out.push_back(c);
                }
            }
            return;
        case State::CarriageReturn:
            state_ = State::Text;
            if (c == '\n') {
                space_.clear();
                out += "\r\n";
                return;
            }
            out += space_;
            space_.clear();
            out.push_back('\r');
            step(c, out);
            return;
        case State::Equals:
            if (text::hexValue(c) >= 0) {
                hex_ = c;
                state_ = State::EqualsHex;
            } else if (isSpaceOrTab(c)) {
                space_.push_back(c);
                state_ = State::EqualsSpace;
            } else if (c == '\r') {
                state_ = State::EqualsCr;
            } else if (c == '\n') {
                state_ = State::Text;  // soft line break
            } else {
                out.push_back('=');
                state_ = State::Text;
                step(c, out);
            }
            return;
        case State::EqualsHex:
            state_ = State::Text;
            if (text::hexValue(c) >= 0) {
                out.push_back(static_cast<char>(text::hexValue(hex_) * 16 + text::hexValue(c)));
                return;
            }
            out.push_back('=');
            out.push_back(hex_);
            step(c, out);
            return;
        case State::EqualsSpace:
            if (isSpaceOrTab(c) && space_.size() < kMaxHeldSpace) {
                space_.push_back(c);
            } else if (c == '\r') {
                state_ = State::EqualsCr;
            } else if (c == '\n') {
                space_.clear();
                state_ = State::Text;
            } else {
                out.push_back('=');
                out += space_;
                space_.clear();
                state_ = State::Text;
                step(c, out);
            }
            return;
        case State::EqualsCr:
            state_ = State::Text;
            if (c == '\n') {
                space_.clear();
                return;
            }
            out.push_back('=');
            out += space_;
            space_.clear();
            out.push_back('\r');
            step(c, out);
            return;
    }
}

void QuotedPrintableDecoder::finish(std::string& out) {
    // The last line ends at the delimiter; its trailing white space and a
    // final soft break are transport artefacts like on any other line.
    switch (state_) {
        case State::Text:
        case State::Equals:
        case State::EqualsSpace:
            break;
        case State::CarriageReturn:
            out += space_;
            out.push_back('\r');
            break;
        case State::EqualsHex:
            out.push_back('=');
            out.push_back(hex_);
            break;
        case State::EqualsCr:
            out.push_back('=');
            out += space_;
            out.push_back('\r');
            break;
    }
    space_.clear();
    state_ = State::Text;
}

// ---------------------------------------------------------------------------

namespace {

enum class LineKind { NeedMore, NotDelimiter, Delimiter, Close };

struct DelimiterLine {
    LineKind kind = LineKind::NotDelimiter;
    std::size_t length = 0;  // bytes after the boundary up to and including the line end
    bool bareLf = false;
};

// Classifies what follows "--boundary": "--" for the close delimiter, then
// transport padding and the line end. Anything else means the boundary text
// was part of the content.
DelimiterLine classify(std::string_view s, bool eof, std::size_t maxPadding) {
    std::size_t i = 0;
    bool close = false;
    if (!s.empty() && s[0] == '-') {
        if (s.size() < 2) return {eof ? LineKind::NotDelimiter : LineKind::NeedMore};
        if (s[1] != '-') return {};
        close = true;
        i = 2;
    }
    const std::size_t padStart = i;
    while (i < s.size() && isSpaceOrTab(s[i])) {
        if (++i - padStart > maxPadding) return {};
    }
    const LineKind found = close ? LineKind::Close : LineKind::Delimiter;
    if (i == s.size()) {
        if (!eof) return {LineKind::NeedMore};
        return close ? DelimiterLine{LineKind::Close, i} : DelimiterLine{};
    }
    if (s[i] == '\n') return {found, i + 1, true};
    if (s[i] != '\r') return {};
    if (i + 1 == s.size()) {
        if (!eof) return {LineKind::NeedMore};
        return close ? DelimiterLine{LineKind::Close, i + 1} : DelimiterLine{};
    }
    if (s[i + 1] != '\n') return {};
    return {found, i + 2, false};
}

// Where the longest suffix of `s` (from `from` on) that could still grow into
// `needle` begins; s.size() when there is none.
std::size_t holdPoint(std::string_view s, std::size_t from, std::string_view needle) {
    std::size_t p = s.size() >= needle.size() ? s.size() - needle.size() + 1 : 0;
    for (p = std::max(p, from); p < s.size(); ++p) {
        if (s[p] == needle[0] && needle.substr(0, s.size() - p) == s.substr(p)) return p;
    }
    return s.size();
}

}  // namespace

Parser::Parser(std::string_view boundary, Handler& handler, Limits limits)
    : boundary_("--" + std::string(boundary)), handler_(handler), limits_(limits) {
    limits_.chunk = std::max<std::size_t>(limits_.chunk, 1);
}

bool Parser::feed(std::string_view data) {
    const auto active = [this] { return state_ != State::Done && state_ != State::Failed; };
    while (!data.empty() && active()) {
        if (buffer_.empty()) {
            // Straight from the caller's bytes; only an undecided tail is kept.
            const std::size_t used = process(data, false);
            if (active()) buffer_.assign(data.substr(used));
            break;
        }
        // A tail is pending: join a bounded slice of new input to it.
        const std::size_t take = std::min(data.size(), limits_.chunk);
        buffer_.append(data.substr(0, take));
        const std::size_t used = process(buffer_, false);
        const std::size_t left = buffer_.size() - used;
        if (left <= take) {
            // The old tail is gone; what is left still sits in `data`.
            buffer_.clear();
            data.remove_prefix(take - left);
        } else {
            buffer_.erase(0, used);
            data.remove_prefix(take);
        }
    }
    if (!active()) buffer_.clear();
    return active();
}

void Parser::finish() {
    if (state_ == State::Done || state_ == State::Failed) return;
    const std::string rest = std::move(buffer_);
    buffer_.clear();
    process(rest, true);
    if (state_ == State::Body) {
        fail("multipart: unexpected EOF");
    } else if (state_ != State::Done && state_ != State::Failed) {
        fail("multipart: NextPart: EOF");
    }
}

std::size_t Parser::process(std::string_view s, bool eof) {
    std::size_t pos = 0;
    for (;;) {
        const State before = state_;
        switch (state_) {
            case State::Preamble:
                pos += preamble(s.substr(pos), eof);
                break;
            case State::Headers:
                pos += headers(s.substr(pos), eof);
                break;
            case State::Body:
                pos += body(s.substr(pos), eof);
                break;
            case State::Done:
            case State::Failed:
                return s.size();
        }
        if (state_ == before) return pos;
    }
}

std::size_t Parser::preamble(std::string_view s, bool eof) {
    std::size_t pos = 0;
    if (atStart_) {
        // The first delimiter may open the body without a line break before it.
        if (s.size() < boundary_.size()) {
            if (!eof && std::string_view(boundary_).substr(0, s.size()) == s) return 0;
        } else if (s.substr(0, boundary_.size()) == boundary_) {
            if (beginBody(s.substr(boundary_.size()), eof, pos)) {
                if (pos == 0) return 0;
                atStart_ = false;
                return boundary_.size() + pos;
            }
        }
    }
    const std::string needle = "\n" + boundary_;
    std::size_t from = 0;
    for (;;) {
        const auto idx = s.find(needle, from);
        if (idx == std::string_view::npos) {
            const std::size_t hold = holdPoint(s, from, needle);
            if (hold > 0) atStart_ = false;
            return hold;
        }
        pos = 0;
        if (beginBody(s.substr(idx + needle.size()), eof, pos)) {
            if (pos == 0) {
                if (idx > 0) atStart_ = false;
                return idx;
            }
            atStart_ = false;
            return idx + needle.size() + pos;
        }
        from = idx + 1;
    }
}

// Classifies a delimiter line in the preamble. Returns false when it is not
// one; true with `used` 0 when more input is needed, otherwise true with the
// bytes of the line consumed and the state moved on.
bool Parser::beginBody(std::string_view s, bool eof, std::size_t& used) {
    const DelimiterLine line = classify(s, eof, limits_.maxPadding);
    switch (line.kind) {
        case LineKind::NotDelimiter:
            return false;
        case LineKind::NeedMore:
            used = 0;
            return true;
        case LineKind::Close:
            used = line.length;
            state_ = State::Done;
            return true;
        case LineKind::Delimiter:
            break;
    }
    used = line.length;
    // Senders that end the first delimiter line with a bare LF use it everywhere.
    delimiter_ = (line.bareLf ? "\n" : "\r\n") + boundary_;
    state_ = State::Headers;
    headers_ = {};
    headerName_.clear();
    headerValue_.clear();
    headerBytes_ = 0;
    return true;
}

// An unfinished header block at the end of the body is reported by finish().
std::size_t Parser::headers(std::string_view s, bool /*eof*/) {
    std::size_t pos = 0;
    for (;;) {
        const auto nl = s.find('\n', pos);
        if (nl == std::string_view::npos) {
            if (headerBytes_ + (s.size() - pos) > limits_.maxHeaderBytes) {
                fail("multipart: part headers too large");
            }
            return pos;
        }
        headerBytes_ += nl - pos + 1;
        if (headerBytes_ > limits_.maxHeaderBytes) {
            fail("multipart: part headers too large");
            return pos;
        }
        std::string_view line = s.substr(pos, nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        pos = nl + 1;
        if (!line.empty()) {
            if (!headerLine(line)) return pos;
            continue;
        }

        flushHeader();
        quotedPrintable_ = false;
        const auto cte = headers_.find("Content-Transfer-Encoding");
        if (cte != headers_.end() &&
            boost::beast::iequals(text::trim(cte->value(), text::kBlanks), "quoted-printable")) {
            // The handler sees decoded bytes, so the header would only mislead it.
            quotedPrintable_ = true;
            headers_.erase(cte);
            qp_ = {};
        }
        state_ = State::Body;
        if (!handler_.onPartBegin(headers_)) fail("multipart: stopped");
        return pos;
    }
}

bool Parser::headerLine(std::string_view line) {
    if (isSpaceOrTab(line.front())) {
        if (headerName_.empty()) {
            fail("multipart: malformed MIME header line");
            return false;
        }
        const std::string_view more = text::trim(line, text::kBlanks);
        if (!more.empty()) {
            if (!headerValue_.empty()) headerValue_.push_back(' ');
            headerValue_ += more;
        }
        return true;
    }
    flushHeader();
    const auto colon = line.find(':');
    const std::string_view name = line.substr(0, colon);
    if (colon == std::string_view::npos || name.empty() ||
        !std::all_of(name.begin(), name.end(), isHeaderNameChar)) {
        fail("multipart: malformed MIME header line");
        return false;
    }
    headerName_ = canonicalHeaderName(name);
    headerValue_ = text::trim(line.substr(colon + 1), text::kBlanks);
    return true;
}

void Parser::flushHeader() {
    if (headerName_.empty()) return;
    headers_.insert(headerName_, headerValue_);
    headerName_.clear();
    headerValue_.clear();
}

std::size_t Parser::body(std::string_view s, bool eof) {
    std::size_t from = 0;
    for (;;) {
        // glibc's memmem skips ahead by the needle; find() stops at every CR
        // of the file content, a few million times per gigabyte.
        const void* const hit =
            ::memmem(s.data() + from, s.size() - from, delimiter_.data(), delimiter_.size());
        if (hit == nullptr) {
            const std::size_t hold = holdPoint(s, from, delimiter_);
            emit(s.substr(0, hold));
            return hold;
        }
        const auto idx = static_cast<std::size_t>(static_cast<const char*>(hit) - s.data());
        const DelimiterLine line =
            classify(s.substr(idx + delimiter_.size()), eof, limits_.maxPadding);
        if (line.kind == LineKind::NotDelimiter) {
            from = idx + 1;
            continue;
        }
        if (!emit(s.substr(0, idx))) return idx;
        if (line.kind == LineKind::NeedMore) return idx;
        if (!endPart()) return idx;
        if (line.kind == LineKind::Close) {
            state_ = State::Done;
        } else {
            state_ = State::Headers;
            headers_ = {};
            headerName_.clear();
            headerValue_.clear();
            headerBytes_ = 0;
        }
        return idx + delimiter_.size() + line.length;
    }
}

bool Parser::emit(std::string_view data) {
    if (data.empty()) return true;
    bool ok = true;
    if (quotedPrintable_) {
        decoded_.clear();
        qp_.decode(data, decoded_);
        if (!decoded_.empty()) ok = handler_.onPartData(decoded_);
    } else {
        ok = handler_.onPartData(data);
    }
    if (!ok) fail("multipart: stopped");
    return ok;
}

bool Parser::endPart() {
    if (quotedPrintable_) {
        decoded_.clear();
        qp_.finish(decoded_);
        if (!decoded_.empty() && !handler_.onPartData(decoded_)) {
            fail("multipart: stopped");
            return false;
        }
    }
    if (!handler_.onPartEnd()) {
        fail("multipart: stopped");
        return false;
    }
    return true;
}

void Parser::fail(std::string message) {
    if (state_ == State::Failed) return;
    state_ = State::Failed;
    error_ = std::move(message);
}

}  // namespace platform::multipart
