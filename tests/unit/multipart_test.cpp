/*
 * Drives a push-style multipart parser with bodies cut into pieces of chosen sizes and compares
 * what a recording handler saw with the expected parts. For most tests run() is the path: it wires
 * a Recorder to a Parser, feeds the slices, calls finish() and packs parts, end state and error
 * text into an Outcome. Bodies are repeated at several chunk sizes because a caller may cut a
 * delimiter, a header line or an escape at any byte. The quoted-printable decoder and the media
 * type parser are also tested directly, from tables of input and expected result.
 */
#include "platform/http/multipart.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;
using platform::multipart::Handler;
using platform::multipart::parseMediaType;
using platform::multipart::Parser;
using platform::multipart::QuotedPrintableDecoder;
namespace http = platform::multipart::http;

// One part as the handler saw it. Expected parts come from part(), which sets ended, so a part
// that was begun but not closed does not compare equal to an expected one.
struct Part {
    std::vector<std::pair<std::string, std::string>> headers;  // as reported, in order
    std::string body;
    bool ended = false;

    // Memberwise, so comparing two vectors of parts also checks header order, the number of parts
    // and that each one was closed.
    bool operator==(const Part&) const = default;
};

// Lets gtest print parts when a comparison fails; it has to sit in the namespace of Part to be
// found by argument-dependent lookup. The body goes through PrintToString so that CR, LF and NUL
// show up as escapes.
std::ostream& operator<<(std::ostream& os, const Part& p) {
    os << "{";
    for (const auto& [k, v] : p.headers) os << k << ": " << v << "; ";
    return os << "body=" << testing::PrintToString(p.body) << (p.ended ? "" : " (open)") << "}";
}

// Turns the callbacks into a list of parts. It relies on the order begin, any number of data
// calls, end: data and end both act on the last part begun.
class Recorder final : public Handler {
public:
    std::vector<Part> parts;
    // Stop after this many data callbacks, to check that a handler can abort.
    std::optional<std::size_t> stopAfterData;

    bool onPartBegin(http::fields& headers) override {
        Part part;
        // The pairs hold strings of their own, so the record stays valid whatever happens to the
        // headers object after the callback.
        for (const auto& f : headers) part.headers.emplace_back(f.name_string(), f.value());
        parts.push_back(std::move(part));
        return true;
    }
    // A part may arrive in many pieces. Appending them hides where the cuts fell, which is what
    // makes results at different chunk sizes comparable. An empty piece counts as a test failure.
    bool onPartData(std::string_view data) override {
        EXPECT_FALSE(data.empty());
        EXPECT_FALSE(parts.empty());
        // EXPECT_FALSE reports but does not leave the function, so this check keeps back() from
        // being called on an empty vector.
        if (parts.empty()) return false;
        parts.back().body.append(data);
        // The post-increment makes the limit the number of calls that still succeed: with 0 the
        // first call is refused, with 2 the third. The refused piece has already been appended to
        // the body.
        if (stopAfterData && dataCalls_++ >= *stopAfterData) return false;
        return true;
    }
    bool onPartEnd() override {
        EXPECT_FALSE(parts.empty());
        if (parts.empty()) return false;
        parts.back().ended = true;
        return true;
    }

private:
    // Advances only while stopAfterData is set, because the condition that increments it
    // short-circuits.
    std::size_t dataCalls_ = 0;
};

struct Outcome {
    std::vector<Part> parts;
    bool done = false;
    std::string error;
    // Highest buffered() seen after a feed that returned true; a feed that returns false leaves
    // the loop before the measurement.
    std::size_t maxBuffered = 0;
};

// Feeds `body` in pieces of `chunk` bytes (all at once for 0), then ends it.
Outcome run(std::string_view body, std::string_view boundary, std::size_t chunk = 0) {
    Recorder recorder;
    // Declared after the recorder, so it is destroyed before the handler it was given.
    Parser parser(boundary, recorder);
    Outcome out;
    // One more than the size covers the body in a single step and stays above zero for an empty
    // body, where a step of 0 would be meaningless. An empty body skips the loop and gets only
    // finish().
    if (chunk == 0) chunk = body.size() + 1;
    for (std::size_t pos = 0; pos < body.size(); pos += chunk) {
        // substr shortens the last piece to what is left. A false return means that no more input
        // is wanted, either after the close delimiter or after a failure.
        if (!parser.feed(body.substr(pos, chunk))) break;
        out.maxBuffered = std::max(out.maxBuffered, parser.buffered());
    }
    // Called even after an early break, so every run ends the same way. The parts are taken out
    // afterwards, so that whatever finish() still reports is included.
    parser.finish();
    out.parts = std::move(recorder.parts);
    out.done = parser.done();
    out.error = parser.error();
    // After finish() exactly one of the two must hold: a parser that is neither done nor failed is
    // as wrong as one that is both.
    EXPECT_NE(parser.done(), parser.failed());
    return out;
}

// Builds an expected part, marked as ended.
Part part(std::vector<std::pair<std::string, std::string>> headers, std::string body) {
    return Part{std::move(headers), std::move(body), true};
}

// A body whose content is full of near-misses for the delimiter.
const std::string kTricky =
    "preamble line\r\n--b0undaryX is not it\r\n--b0undary-x neither\r\n"
    "--b0undary\r\n"
    "Content-Disposition: form-data; name=\"a\"\r\n"
    "\r\n"
    "one\r\n--b0undar\r\n--b0undaryX\r\r\n--b0undary-\r\n\r\n\n--b0undary\r\n"
    "--b0undary  \t\r\n"
    "content-TYPE: text/plain\r\n"
    "X-Long: first\r\n"
    "   second\r\n"
    "\tthird\r\n"
    "\r\n"
    "\r\n\r\n--\r\n"
    "--b0undary\r\n"
    "\r\n"
    "\r\n"
    "--b0undary--\r\n"
    "epilogue --b0undary\r\n";

// The near-misses stay in the first body: a shortened boundary, one with X after it, one with a
// single dash, and a full one after a bare LF in a CRLF body. In the second part the header name
// comes out as Content-Type and the folded lines are joined by single spaces. The third has
// neither headers nor content, as the line break before a delimiter belongs to the delimiter.
const std::vector<Part> kTrickyParts = {
    part({{"Content-Disposition", "form-data; name=\"a\""}},
         "one\r\n--b0undar\r\n--b0undaryX\r\r\n--b0undary-\r\n\r\n\n--b0undary"),
    part({{"Content-Type", "text/plain"}, {"X-Long", "first second third"}}, "\r\n\r\n--"),
    part({}, ""),
};

TEST(MultipartParserTest, FindsBoundariesAtEveryChunkSize) {
    // Size 0 feeds everything at once, and sizes from 1 up to the full length put the first cut
    // after each byte in turn.
    for (std::size_t chunk = 0; chunk <= kTricky.size(); ++chunk) {
        const Outcome out = run(kTricky, "b0undary", chunk);
        EXPECT_TRUE(out.done) << "chunk " << chunk << ": " << out.error;
        EXPECT_EQ(out.parts, kTrickyParts) << "chunk " << chunk;
    }
}

TEST(MultipartParserTest, AcceptsLineBreakVariantsAndPadding) {
    struct Case {
        const char* what;
        // A std::string rather than a char pointer, because the last case contains a NUL. Its
        // literals carry the s suffix, without which the text would end at that NUL.
        std::string body;
        std::vector<Part> parts;
    };
    // The opening delimiter line shows which line break counts. After an LF one, a bare LF
    // introduces the next delimiter, so first\r\n\n--xx leaves first\r\n as content. After a CRLF
    // one, the same bare LF is content, and v\n--xx\r\nw stays a single body. Header lines may end
    // in a bare LF in either mode.
    const Case cases[] = {
        {"LF lines throughout",
         "--xx\nA: 1\n\nfirst\r\n\n--xx\t \nB: 2\n\nsecond\n--xx--\n",
         {part({{"A", "1"}}, "first\r\n"), part({{"B", "2"}}, "second")}},
        {"padding after delimiter and close delimiter",
         "--xx   \r\nA: 1\r\n\r\nv\r\n--xx-- \t \r\n",
         {part({{"A", "1"}}, "v")}},
        {"close delimiter at the very end, no line break",
         "--xx\r\nA: 1\r\n\r\nv\r\n--xx--",
         {part({{"A", "1"}}, "v")}},
        {"close delimiter followed by padding only",
         "--xx\r\nA: 1\r\n\r\nv\r\n--xx--  ",
         {part({{"A", "1"}}, "v")}},
        {"delimiter after a preamble with LF lines",
         "junk\njunk --xx\n--xx\r\nA: 1\r\n\r\nv\r\n--xx--\r\n",
         {part({{"A", "1"}}, "v")}},
        {"CRLF mode keeps a bare LF before a boundary-like line as content",
         "--xx\r\nA: 1\r\n\r\nv\n--xx\r\nw\r\n--xx--\r\n",
         {part({{"A", "1"}}, "v\n--xx\r\nw")}},
        {"header lines with bare LF in CRLF mode",
         "--xx\r\nA: 1\nB:2\n\nv\r\n--xx--\r\n",
         {part({{"A", "1"}, {"B", "2"}}, "v")}},
        {"empty multipart body", "--xx--\r\n", {}},
        {"binary content with CR, LF and NUL",
         "--xx\r\n\r\n\0\r\r\n\n\r\xff\r\n--xx--"s,
         {part({}, "\0\r\r\n\n\r\xff"s)}},
    };
    for (const auto& c : cases) {
        // A delimiter with its CRLF is six bytes here, \r\n--xx, so pieces of 1, 2 and 3 cut it
        // inside, while pieces of 7 drift across it at varying offsets.
        for (std::size_t chunk : {0, 1, 2, 3, 7}) {
            const Outcome out = run(c.body, "xx", chunk);
            EXPECT_TRUE(out.done) << c.what << " chunk " << chunk << ": " << out.error;
            EXPECT_EQ(out.parts, c.parts) << c.what << " chunk " << chunk;
        }
    }
}

// Each broken body must give the same error text however it is cut, since the message belongs to
// the input and not to the chunking.
TEST(MultipartParserTest, ReportsBrokenBodies) {
    struct Case {
        const char* what;
        std::string body;
        std::string error;
    };
    // A well-formed header line, so its size is the only thing to object to: 20000 bytes of value
    // against a bound of 16384.
    const std::string headerBomb = "--xx\r\nA: " + std::string(20000, 'a') + "\r\n\r\n";
    // The end of input has two messages. Before a part's header block is complete it is NextPart:
    // EOF; once content has begun it is unexpected EOF. A final \r\n--xx with no line end after it
    // does not close the part before it, so that case gets the second message.
    const Case cases[] = {
        {"empty body", "", "multipart: NextPart: EOF"},
        {"preamble only", "hello\r\n--xxy\r\n", "multipart: NextPart: EOF"},
        {"ends after the delimiter line", "--xx\r\n", "multipart: NextPart: EOF"},
        {"ends inside the headers", "--xx\r\nA: 1\r\n", "multipart: NextPart: EOF"},
        {"ends inside a part", "--xx\r\nA: 1\r\n\r\nabc", "multipart: unexpected EOF"},
        {"no close delimiter", "--xx\r\n\r\nabc\r\n--xx\r\n\r\ndef\r\n",
         "multipart: unexpected EOF"},
        {"delimiter without line end at the end", "--xx\r\n\r\nabc\r\n--xx",
         "multipart: unexpected EOF"},
        {"header line without colon", "--xx\r\nno colon\r\n\r\n\r\n--xx--",
         "multipart: malformed MIME header line"},
        {"space in header name", "--xx\r\nBad Name: 1\r\n\r\n\r\n--xx--",
         "multipart: malformed MIME header line"},
        {"empty header name", "--xx\r\n: 1\r\n\r\n\r\n--xx--",
         "multipart: malformed MIME header line"},
        {"continuation without a header", "--xx\r\n  folded\r\n\r\n\r\n--xx--",
         "multipart: malformed MIME header line"},
        {"header block too large", headerBomb, "multipart: part headers too large"},
    };
    for (const auto& c : cases) {
        for (std::size_t chunk : {0, 1, 5}) {
            const Outcome out = run(c.body, "xx", chunk);
            EXPECT_FALSE(out.done) << c.what;
            EXPECT_EQ(out.error, c.error) << c.what << " chunk " << chunk;
            // 16 << 10 is 16384 bytes. In pieces of 5 the oversized header piles up gradually, and
            // it has to be refused before more than that is held.
            EXPECT_LE(out.maxBuffered, 16U << 10U) << c.what;
        }
    }
}

TEST(MultipartParserTest, StaysBoundedOnLargeParts) {
    // A fixed seed, so that the content is the same on each run.
    std::mt19937 rng(7);
    // 3 << 20 is 3145728 bytes, far above the bound on buffering checked at the end.
    std::string content(3U << 20U, '\0');
    // Keeps the low byte of each random number, so CR, LF, dashes and NUL all occur in the
    // content.
    for (char& c : content) c = static_cast<char>(rng());
    // Plant near-misses that stay undecided until the next chunk arrives.
    for (std::size_t pos = 1000; pos + 100 < content.size(); pos += 65536) {
        // Up to the final x this could still be a delimiter line with padding; the x turns all 14
        // bytes into content. The replacement is as long as what it replaces, so the size in the
        // loop condition stays put, and 48 copies fit at steps of 65536.
        const std::string_view nearMiss = "\r\n--bound  \t x";
        content.replace(pos, nearMiss.size(), nearMiss);
    }
    const std::string body = "--bound\r\nA: 1\r\n\r\n" + content + "\r\n--bound--\r\n";

    Recorder recorder;
    Parser parser("bound", recorder);
    std::size_t maxBuffered = 0;
    // Pieces from one byte to well over the distance between two near-misses, so some cuts can
    // fall inside one and some pieces hold several.
    std::uniform_int_distribution<std::size_t> size(1, 200000);
    for (std::size_t pos = 0; pos < body.size();) {
        const std::size_t n = std::min(size(rng), body.size() - pos);
        // The result is not looked at here; a failure shows in done() and error() after the loop.
        parser.feed(std::string_view(body).substr(pos, n));
        maxBuffered = std::max(maxBuffered, parser.buffered());
        pos += n;
    }
    parser.finish();
    ASSERT_TRUE(parser.done()) << parser.error();
    // Fatal, because the next check indexes the first part.
    ASSERT_EQ(recorder.parts.size(), 1U);
    // Compared inside EXPECT_TRUE so that a failure does not print two bodies of 3 MiB.
    EXPECT_TRUE(recorder.parts[0].body == content);
    // A chunk from the caller is never kept whole: only an undecided tail.
    EXPECT_LE(maxBuffered, 1100U);
}

// Bodies made mostly of the characters delimiters are built from: whatever
// they are, cutting them into pieces must not change what the parser makes
// of them.
TEST(MultipartParserTest, ChunkingNeverChangesTheOutcome) {
    std::mt19937 rng(11);
    // Fragments rather than single characters, so that random joins often produce whole or nearly
    // whole delimiters, header lines and escapes. The last one can switch a part to
    // quoted-printable, which brings the decoder's own held-back state into play.
    const std::vector<std::string> atoms = {"\r\n",
                                            "\n",
                                            "\r",
                                            "--",
                                            "-",
                                            "--b",
                                            "\r\n--b",
                                            "\n--b",
                                            "\r\n--b--",
                                            " ",
                                            "\t",
                                            "x",
                                            "A: 1",
                                            ":",
                                            "\r\n\r\n",
                                            "=",
                                            "=4",
                                            "=\r\n",
                                            "Content-Transfer-Encoding: quoted-printable"};
    std::uniform_int_distribution<std::size_t> pick(0, atoms.size() - 1);
    std::uniform_int_distribution<std::size_t> length(0, 40);
    for (int round = 0; round < 3000; ++round) {
        // The four starts put the random text in the preamble, in the headers, in a CRLF part and
        // in an LF part. With round % 4 each gets 750 of the 3000 rounds.
        static const std::string kStarts[] = {"", "--b\r\n", "--b\r\n\r\n", "--b\n\n"};
        std::string body = kStarts[round % 4];
        const std::size_t n = length(rng);
        for (std::size_t i = 0; i < n; ++i) body += atoms[pick(rng)];
        // The reference is the same body fed in one piece. Nothing is said about which outcome is
        // right, only that cutting must not change it.
        const Outcome whole = run(body, "b");
        for (std::size_t chunk : {1U, 2U, 3U, 5U, 8U}) {
            // maxBuffered is left out of the comparison, as it does depend on the cuts.
            const Outcome pieces = run(body, "b", chunk);
            // Fatal, so the first difference ends the test, with the body printed in a form that
            // can be copied into a case of its own.
            ASSERT_EQ(pieces.done, whole.done) << testing::PrintToString(body) << " " << chunk;
            ASSERT_EQ(pieces.error, whole.error) << testing::PrintToString(body) << " " << chunk;
            ASSERT_EQ(pieces.parts, whole.parts) << testing::PrintToString(body) << " " << chunk;
        }
    }
}

TEST(MultipartParserTest, HandlerCanStopIt) {
    Recorder recorder;
    // Refuse the very first data callback.
    recorder.stopAfterData = 0;
    Parser parser("xx", recorder);
    // None of abc can begin a delimiter, so it is handed over during this feed, and the handler's
    // refusal comes back as its result.
    EXPECT_FALSE(parser.feed("--xx\r\n\r\nabc"));
    EXPECT_TRUE(parser.failed());
    // The failure is final: these bytes would properly close the part, yet they are refused and
    // bring no further callbacks.
    EXPECT_FALSE(parser.feed("more\r\n--xx--"));
    parser.finish();
    EXPECT_TRUE(parser.failed());
    EXPECT_EQ(recorder.parts.size(), 1U);
    EXPECT_FALSE(recorder.parts[0].ended);
}

TEST(MultipartParserTest, IgnoresEverythingAfterTheCloseDelimiter) {
    Recorder recorder;
    Parser parser("xx", recorder);
    // False is also the answer after success, when the close delimiter has been seen. A caller
    // must ask done() or failed() to tell the two apart.
    EXPECT_FALSE(parser.feed("--xx\r\n\r\nv\r\n--xx--\r\n--xx\r\n\r\nlater\r\n--xx--"));
    EXPECT_TRUE(parser.done());
    EXPECT_FALSE(parser.feed("--xx\r\n\r\nmore"));
    parser.finish();
    EXPECT_TRUE(parser.done());
    // The extra parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(recorder.parts, (std::vector<Part>{part({}, "v")}));
}

TEST(MultipartParserTest, DecodesQuotedPrintablePartsAndDropsTheHeader) {
    const std::string body =
        "--xx\r\n"
        "Content-Type: text/plain\r\n"
        "content-transfer-encoding:  Quoted-Printable \r\n"
        "\r\n"
        "caf=C3=A9 =3D ok  \r\n"
        "soft=\r\n"
        "break=20\r\n"
        "end=\r\n"
        "--xx\r\n"
        "Content-Transfer-Encoding: base64\r\n"
        "\r\n"
        "aGk=\r\n"
        "--xx--\r\n";
    // Blanks before a line break vanish while an encoded =20 survives, hence the space after
    // softbreak. The CRLF after end= belongs to the delimiter, so the decoder is left with a final
    // = and drops it. Only quoted-printable is decoded: the base64 part keeps both its header and
    // its text.
    const std::vector<Part> expected = {
        part({{"Content-Type", "text/plain"}}, "caf\xC3\xA9 = ok\r\nsoftbreak \r\nend"),
        part({{"Content-Transfer-Encoding", "base64"}}, "aGk="),
    };
    for (std::size_t chunk = 0; chunk < 20; ++chunk) {
        const Outcome out = run(body, "xx", chunk);
        EXPECT_TRUE(out.done) << out.error;
        EXPECT_EQ(out.parts, expected) << "chunk " << chunk;
    }
}

TEST(QuotedPrintableTest, DecodesByRfc2045) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Malformed escapes pass through unchanged, as in =G1 or a final =4. In ==41 the first =
    // starts no valid escape and is kept, then =41 becomes A. A single = at the very end counts as
    // a soft break and is dropped, but =\r without the LF stays.
    const Case cases[] = {
        {"plain text", "plain text"},
        {"=41=62=c3=A9", "Ab\xc3\xa9"},
        {"soft =\r\nbreak", "soft break"},
        {"soft =  \t\r\nbreak with padding", "soft break with padding"},
        {"bare LF soft =\nbreak", "bare LF soft break"},
        {"trailing blanks  \t\r\nnext", "trailing blanks\r\nnext"},
        {"trailing blanks on LF \nnext", "trailing blanks on LF\nnext"},
        {"last line blanks   ", "last line blanks"},
        {"blanks before = stay =3D", "blanks before = stay ="},
        {"bad =G1 and =4", "bad =G1 and =4"},
        {"equals then text = x", "equals then text = x"},
        {"ends with =", "ends with "},
        {"lone \r in text", "lone \r in text"},
        {"=\r", "=\r"},
        {"==41", "=A"},
    };
    for (const auto& c : cases) {
        // 1000 is longer than every input, so that run is the uncut one.
        for (std::size_t chunk : {1U, 2U, 3U, 1000U}) {
            QuotedPrintableDecoder decoder;
            std::string out;
            for (std::size_t pos = 0; pos < c.in.size(); pos += chunk) {
                // The decoder appends to out and carries undecided blanks or a started escape over
                // to the next call, so one instance must see all pieces in order.
                decoder.decode(std::string_view(c.in).substr(pos, chunk), out);
            }
            // Settles what is still held at the end of input: trailing blanks are dropped, an
            // unfinished =4 is written out.
            decoder.finish(out);
            EXPECT_EQ(out, c.out) << testing::PrintToString(c.in) << " chunk " << chunk;
        }
    }
}

TEST(MediaTypeTest, ParsesTypesAndParameters) {
    struct Case {
        std::string text;
        std::optional<std::string> type;  // nullopt: refused
        std::vector<std::pair<std::string, std::string>> params;
    };
    // Type and parameter names come out in lower case. An extended value that cannot be used,
    // through its charset, a bad escape or absent quotes, falls back to the plain one. Numbered
    // pieces count from 0 up to the first gap: *0 and *2 give only the first, and *1 alone is
    // ignored. Encoded pieces may split one character, as the emoji bytes over *0* and *1* show.
    // In the refused "a\" the backslash escapes the closing quote, leaving the string open.
    const Case cases[] = {
        {"multipart/form-data; boundary=abc", "multipart/form-data", {{"boundary", "abc"}}},
        {" Multipart/Form-Data ;BOUNDARY=\"a b;c\" ; charset=utf-8;",
         "multipart/form-data",
         {{"boundary", "a b;c"}, {"charset", "utf-8"}}},
        {"form-data; name = \"x\"", "form-data", {{"name", "x"}}},
        {"application/x-www-form-urlencoded", "application/x-www-form-urlencoded", {}},
        // Backslashes escape only tspecials; elsewhere they are kept.
        {R"(form-data; filename="C:\dir\a.txt")", "form-data", {{"filename", R"(C:\dir\a.txt)"}}},
        {R"(form-data; filename="D:\\Users\\x\\report.doc")",
         "form-data",
         {{"filename", R"(D:\Users\x\report.doc)"}}},
        {R"(form-data; filename="say \"hi\".txt")", "form-data", {{"filename", "say \"hi\".txt"}}},
        {R"(form-data; filename="%41=?utf-8?q?x?=")",
         "form-data",
         {{"filename", "%41=?utf-8?q?x?="}}},
        // RFC 2231: the extended form wins wherever it stands.
        {"form-data; filename*=UTF-8''%F0%9F%98%80.txt; filename=\"plain.txt\"",
         "form-data",
         {{"filename", "\xF0\x9F\x98\x80.txt"}}},
        {"form-data; filename=\"plain.txt\"; filename*=us-ascii'en'a%20b",
         "form-data",
         {{"filename", "a b"}}},
        {"form-data; name*=utf-8''%C3%A9", "form-data", {{"name", "\xC3\xA9"}}},
        {"form-data; filename=\"plain.txt\"; filename*=iso-8859-1''%E9",
         "form-data",
         {{"filename", "plain.txt"}}},
        {"form-data; filename=\"plain.txt\"; filename*=utf-8''%zz",
         "form-data",
         {{"filename", "plain.txt"}}},
        {"form-data; filename=\"plain.txt\"; filename*=no-quotes",
         "form-data",
         {{"filename", "plain.txt"}}},
        // Continuations, plain and encoded, in any order.
        {"form-data; filename*1=\"de\"; filename*0=\"ab\"; filename*2=f",
         "form-data",
         {{"filename", "abdef"}}},
        {"form-data; filename*0*=UTF-8''%F0%9F; filename*1*=%98%80; filename*2=\".txt\"",
         "form-data",
         {{"filename", "\xF0\x9F\x98\x80.txt"}}},
        {"form-data; filename*0=a; filename*2=c", "form-data", {{"filename", "a"}}},
        {"form-data; filename=x; filename*1=b", "form-data", {{"filename", "x"}}},
        {"form-data; filename*0=a; filename*=utf-8''whole", "form-data", {{"filename", "whole"}}},
        // Refused.
        {"", std::nullopt, {}},
        {"/plain", std::nullopt, {}},
        {"text/", std::nullopt, {}},
        {"text/plain extra", std::nullopt, {}},
        {"form-data; name", std::nullopt, {}},
        {"form-data; name=", std::nullopt, {}},
        {"form-data; name=\"open", std::nullopt, {}},
        {"form-data; name=\"a\"; NAME=\"b\"", std::nullopt, {}},
        {"form-data; filename=\"a\\\"", std::nullopt, {}},
        {"form-data; name=a b", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        const auto media = parseMediaType(c.text);
        // Fatal on disagreement, so past the next line both optionals are known to hold a value.
        ASSERT_EQ(media.has_value(), c.type.has_value()) << c.text;
        if (!media) continue;
        EXPECT_EQ(media->type, *c.type) << c.text;
        EXPECT_EQ(media->params, c.params) << c.text;
    }
}

}  // namespace
