/*
 * Checks how parseForm turns a request body into a Form: which content types it accepts, how it
 * splits fields and files, when file bytes move to disk, and how shared memory is accounted for.
 * Body builds multipart text, PieceBodySource feeds it in chosen read sizes, and parse ties both
 * to a Request and returns the Form. Spill tests point the options at a TempDir, so that its
 * entries show which temporary files exist at a given moment. Many tests close an inner scope on
 * purpose: the Form has to die before the checks on removed files and returned budget make sense.
 */
#include "platform/http/form.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using platform::Form;
using platform::FormOptions;
using platform::parseForm;
using platform::Request;
using Values = std::vector<std::pair<std::string, std::string>>;

// Hands out the body in small pieces and can break off like a client that
// disconnects half-way.
class PieceBodySource final : public platform::BodySource {
public:
    // The piece size has to be at least 1. With 0, read would return no bytes and no error, which
    // looks the same as the end of the body.
    PieceBodySource(std::string data, std::size_t piece, std::optional<std::size_t> failAt = {})
        : data_(std::move(data)), piece_(piece), failAt_(failAt) {}

    // A return of 0 without an error is the end of the body, and 0 with connection_reset is the
    // broken connection. For example, with failAt 30000 and pieces of 1000, thirty full reads
    // succeed and the next one reports the reset.
    std::size_t read(char* buf, std::size_t n, boost::system::error_code& ec) override {
        ec = {};
        std::size_t end = data_.size();
        if (failAt_) {
            if (pos_ >= *failAt_) {
                ec = make_error_code(boost::system::errc::connection_reset);
                return 0;
            }
            // The end is replaced, not clamped, so failAt must not lie beyond the data. Stopping
            // exactly there means the bytes before the break still arrive without an error.
            end = *failAt_;
        }
        // pos_ never passes end, so the subtraction cannot wrap around, and at the end of the data
        // the count becomes 0.
        const std::size_t count = std::min({n, piece_, end - pos_});
        std::copy_n(data_.data() + pos_, count, buf);
        pos_ += count;
        return count;
    }

private:
    std::string data_;
    std::size_t piece_;
    std::optional<std::size_t> failAt_;
    std::size_t pos_ = 0;
};

// Owns a fresh directory and deletes it with everything in it on destruction, including files that
// a test deliberately released from their owner. Copying is disabled because two copies would both
// delete the same tree.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the six X characters in place, so it needs a writable string, and path_
        // is set from that string only afterwards.
        std::string tmpl = (fs::temp_directory_path() / "form-test-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
        path_ = tmpl;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() { fs::remove_all(path_); }

    const fs::path& path() const { return path_; }
    // The order of the names is whatever the directory iterator yields, so callers compare counts,
    // emptiness or a single name rather than a longer list.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(path_)) names.push_back(e.path().filename());
        return names;
    }

private:
    fs::path path_;
};

// A file that cannot be opened reads as an empty string, because the iterator over a failed stream
// is at its end at once. Comparing with non-empty content therefore also shows that the file
// exists.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The body source and the request are locals that die on return, so the Form handed back has to
// stand on its own. An empty contentType leaves the header out altogether instead of sending an
// empty one.
Form parse(std::string contentType, std::string body, const FormOptions& options = {},
           std::size_t piece = 4096, std::optional<std::size_t> failAt = {}) {
    PieceBodySource source(std::move(body), piece, failAt);
    Request request;
    request.method = "POST";
    if (!contentType.empty()) request.headers.set("Content-Type", contentType);
    request.body = &source;
    return parseForm(request, options);
}

// Builds a multipart body with the boundary "BOUND".
struct Body {
    std::string text;

    // The headers argument must end each header line with its own CRLF, since only the blank line
    // after them is added here. The CRLF after the content belongs to the delimiter that follows,
    // so field("a", "1") carries the value "1" and not "1\r\n".
    Body& part(std::string_view headers, std::string_view content) {
        text += "--BOUND\r\n";
        text += headers;
        text += "\r\n";
        text += content;
        text += "\r\n";
        return *this;
    }
    // Names are put between the quotes as they are, without escaping. Tests that need escapes or
    // odd parameters write the header themselves through part.
    Body& field(std::string_view name, std::string_view value) {
        return part("Content-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n",
                    value);
    }
    Body& file(std::string_view name, std::string_view fileName, std::string_view content) {
        return part("Content-Disposition: form-data; name=\"" + std::string(name) +
                        "\"; filename=\"" + std::string(fileName) +
                        "\"\r\nContent-Type: application/octet-stream\r\n",
                    content);
    }
    // Returns a closed copy and leaves text open, which lets tests take text itself as a body
    // without the final delimiter.
    std::string close() const { return text + "--BOUND--\r\n"; }
};

const std::string kMultipart = "multipart/form-data; boundary=BOUND";

// The same seed gives the same bytes in each run, so a failure can be repeated. The cast keeps the
// low eight bits, so the result can contain NUL, CR and LF like a real binary file.
std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

TEST(UrlEncodedFormTest, ParsesPairsInOrder) {
    struct Case {
        std::string body;
        Values values;
    };
    // A pair that cannot be decoded is dropped alone and its neighbours stay: "bad=%zz", "bad2=%4"
    // and "k%=v" vanish while "ok=1" is kept. A semicolon does not separate pairs but spoils the
    // one it is in, so "a=1;b=2&c=3" leaves just c. Only the first equals sign splits, hence
    // "a=x=y" has the value "x=y".
    const Case cases[] = {
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {"name=J%C3%B6rg+M%c3%bcller&x=a%2Bb",
         {{"name", "J\xC3\xB6rg M\xC3\xBCller"}, {"x", "a+b"}}},
        {"a=1;b=2&c=3", {{"c", "3"}}},
        {"bad=%zz&bad2=%4&k%=v&ok=1", {{"ok", "1"}}},
        {"&&flag&=empty-key&e=", {{"flag", ""}, {"", "empty-key"}, {"e", ""}}},
        {"a=x=y&a=2", {{"a", "x=y"}, {"a", "2"}}},
        {"", {}},
    };
    for (const auto& c : cases) {
        const Form form = parse("application/x-www-form-urlencoded", c.body);
        EXPECT_EQ(form.values, c.values) << c.body;
        // kNotMultipart is expected even where the values were read. For this content type it
        // tells the caller that there is no multipart form, not that parsing failed.
        EXPECT_EQ(form.error, platform::kNotMultipart);
        EXPECT_FALSE(form.multipart);
        EXPECT_TRUE(form.files.empty());
    }
}

TEST(UrlEncodedFormTest, FirstValueCountsAndAbsentIsEmpty) {
    // The media type is matched without regard to case, and the charset parameter after it does
    // not get in the way.
    const Form form = parse("Application/X-WWW-Form-URLEncoded; charset=UTF-8", "a=1&b=&a=2");
    EXPECT_EQ(form.get("a"), "1");
    // find tells a field that is present but empty from one that is absent, while get returns an
    // empty string for both.
    ASSERT_NE(form.find("b"), nullptr);
    EXPECT_EQ(*form.find("b"), "");
    EXPECT_EQ(form.find("missing"), nullptr);
    EXPECT_EQ(form.get("missing"), "");
}

TEST(UrlEncodedFormTest, OverlongBodyHasNoValues) {
    FormOptions options;
    // The limit is inclusive: "a=12345678" is exactly 10 bytes and is parsed, "a=123456789" is 11.
    options.maxUrlEncoded = 10;
    EXPECT_EQ(parse("application/x-www-form-urlencoded", "a=12345678", options).values,
              (Values{{"a", "12345678"}}));
    const Form form = parse("application/x-www-form-urlencoded", "a=123456789", options);
    // An overlong body is given up whole rather than cut, as a cut could pass off a shortened
    // value as the real one. The error is the same as for a short body, so it does not reveal the
    // overflow.
    EXPECT_TRUE(form.values.empty());
    EXPECT_EQ(form.error, platform::kNotMultipart);
}

TEST(FormTest, NeverReadsTheQueryString) {
    PieceBodySource source("b=2", 100);
    Request request;
    request.target = "/api/x?a=1";
    // Both the target and the raw query carry a=1, so a value taken from either of them would show
    // up next to b.
    request.rawQuery = "a=1";
    request.headers.set("Content-Type", "application/x-www-form-urlencoded");
    request.body = &source;
    const Form form = parseForm(request, {});
    EXPECT_EQ(form.values, (Values{{"b", "2"}}));
}

TEST(FormTest, ContentTypeDecidesHowTheBodyIsRead) {
    struct Case {
        std::string contentType;
        bool multipart;
        std::string_view error;
    };
    const std::string body = Body().field("a", "1").close();
    // Each row gets the same well-formed body, so the outcome depends on the header alone. A
    // parameter without a value makes the whole header unusable and counts as not multipart,
    // whereas a valid multipart/form-data header with a missing or empty boundary is multipart
    // with an error of its own.
    const Case cases[] = {
        {"", false, platform::kNotMultipart},
        {"text/plain", false, platform::kNotMultipart},
        {"application/json", false, platform::kNotMultipart},
        {"multipart/mixed; boundary=BOUND", false, platform::kNotMultipart},
        {"multipart/form-data; boundary", false, platform::kNotMultipart},
        {"multipart/form-data", true, platform::kNoBoundary},
        {"multipart/form-data; charset=utf-8", true, platform::kNoBoundary},
        {"multipart/form-data; boundary=\"\"", true, platform::kNoBoundary},
        {"Multipart/Form-Data; Boundary=\"BOUND\"", true, ""},
    };
    for (const auto& c : cases) {
        const Form form = parse(c.contentType, body);
        EXPECT_EQ(form.multipart, c.multipart) << c.contentType;
        EXPECT_EQ(form.error, c.error) << c.contentType;
        // Compares two booleans: values must be missing exactly when an error is expected.
        EXPECT_EQ(form.values.empty(), !c.error.empty()) << c.contentType;
    }
}

TEST(MultipartFormTest, ReadsFieldsFirstValueWins) {
    // Text before the first delimiter is skipped. The value with a line break in it shows that a
    // CRLF ends a part only when the delimiter follows.
    const std::string body = "preamble\r\n" + Body()
                                                  .field("title", "Report")
                                                  .field("text", "line one\r\nline two")
                                                  .field("title", "second")
                                                  .field("empty", "")
                                                  .field("中文", "值")
                                                  .close();
    const Form form = parse(kMultipart, body);
    EXPECT_EQ(form.error, "");
    EXPECT_TRUE(form.multipart);
    // Both title values stay in the list in body order; the rule that the first one wins applies
    // in get, not while the form is read.
    EXPECT_EQ(form.values, (Values{{"title", "Report"},
                                   {"text", "line one\r\nline two"},
                                   {"title", "second"},
                                   {"empty", ""},
                                   {"中文", "值"}}));
    EXPECT_EQ(form.get("title"), "Report");
    EXPECT_EQ(form.get("absent"), "");
    EXPECT_TRUE(form.files.empty());
}

TEST(MultipartFormTest, KeepsSmallFilesInMemory) {
    // The content ends in the first eight bytes of "\r\n--BOUND". The parser has to hold these
    // back as a possible delimiter and then hand them out as content once the match fails.
    const std::string content = randomBytes(5000, 1) + "\r\n--BOUN";
    Form form = parse(kMultipart, Body()
                                      .field("title", "t")
                                      .file("file", "first.bin", content)
                                      .file("file", "second.bin", "other")
                                      .file("other", "x.txt", "")
                                      .close());
    ASSERT_EQ(form.error, "");
    ASSERT_EQ(form.files.size(), 3U);
    // Two parts are named "file", and the lookup has to return the first, as get does for text.
    platform::FormFile* file = form.file("file");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->fileName, "first.bin");
    EXPECT_EQ(file->fieldName, "file");
    EXPECT_FALSE(file->onDisk());
    // Comparing inside EXPECT_TRUE keeps thousands of random bytes out of the failure message.
    EXPECT_TRUE(file->content == content);
    EXPECT_EQ(file->size, content.size());
    // The header was sent as "Content-Type", so finding it in lower case shows that the lookup
    // ignores case.
    EXPECT_EQ(file->headers["content-type"], "application/octet-stream");
    ASSERT_NE(form.file("other"), nullptr);
    EXPECT_EQ(form.file("other")->size, 0U);
    // Text fields and files are looked up separately, so a field's name does not find a file.
    EXPECT_EQ(form.file("title"), nullptr);
    EXPECT_EQ(form.values, (Values{{"title", "t"}}));
}

TEST(MultipartFormTest, SpillsLargeFilesOnceAndRemovesThem) {
    TempDir dir;
    FormOptions options;
    // The allowance covers the files of a form together. The big file must return whatever it had
    // buffered when it goes to disk, or the 400-byte file after it would not fit beside the 600
    // bytes already held.
    options.maxMemory = 1000;
    options.spillDir = dir.path().string();
    const std::string big = randomBytes(300000, 2);
    std::string path;
    {
        // Odd piece sizes so that boundaries and spills fall across reads.
        Form form = parse(kMultipart,
                          Body()
                              .file("file", "small.bin", std::string(600, 's'))
                              .file("file", "big.bin", big)
                              .file("next", "fits.bin", std::string(400, 'f'))
                              .file("spill", "over.bin", std::string(401, 'o'))
                              .field("after", "text")
                              .close(),
                          options, 4093);
        ASSERT_EQ(form.error, "");
        ASSERT_EQ(form.files.size(), 4U);
        EXPECT_FALSE(form.files[0].onDisk());
        const platform::FormFile& spilled = form.files[1];
        ASSERT_TRUE(spilled.onDisk());
        EXPECT_TRUE(spilled.content.empty());
        EXPECT_EQ(spilled.size, big.size());
        EXPECT_EQ(fs::path(spilled.tempPath).parent_path(), dir.path());
        // rfind with position 0 can match only at the start, so this tests for the default name
        // prefix.
        EXPECT_EQ(fs::path(spilled.tempPath).filename().string().rfind(".upload-", 0), 0U);
        EXPECT_TRUE(readFile(spilled.tempPath) == big);
        // The path is copied out because the form, and spilled with it, is gone when the removal
        // is checked.
        path = spilled.tempPath;
        // 600 bytes are held, so 400 more still fit and after that nothing does.
        EXPECT_FALSE(form.files[2].onDisk());
        EXPECT_TRUE(form.files[3].onDisk());
        EXPECT_EQ(readFile(form.files[3].tempPath), std::string(401, 'o'));
        EXPECT_EQ(form.get("after"), "text");
        // Two of the four files were spilled, and each has exactly one temporary file.
        EXPECT_EQ(dir.entries().size(), 2U);
    }
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(dir.entries().empty());
}

// The boundary is tested from both sides with one-byte reads: 64 bytes stay in memory under an
// allowance of 64, and 65 go to disk.
TEST(MultipartFormTest, AllowanceIsInclusiveAndReleaseKeepsTheFile) {
    TempDir dir;
    FormOptions options;
    options.maxMemory = 64;
    options.spillDir = dir.path().string();
    std::string kept;
    {
        Form form =
            parse(kMultipart, Body().file("a", "exact", std::string(64, 'x')).close(), options, 1);
        ASSERT_EQ(form.error, "");
        EXPECT_FALSE(form.file("a")->onDisk());
    }
    {
        Form form =
            parse(kMultipart, Body().file("a", "over", std::string(65, 'y')).close(), options, 1);
        ASSERT_EQ(form.error, "");
        // Moving a file has to leave the source without a path. If both still owned it, the form's
        // destructor would delete a file that the new owner relies on.
        platform::FormFile moved = std::move(form.files[0]);
        ASSERT_TRUE(moved.onDisk());
        EXPECT_FALSE(form.files[0].onDisk());
        // After the release nobody deletes the file automatically; the duty passes to whoever
        // holds the path. Here TempDir clears it up at the end.
        kept = moved.releaseTempPath();
        EXPECT_FALSE(moved.onDisk());
    }
    EXPECT_EQ(readFile(kept), std::string(65, 'y'));
    EXPECT_EQ(dir.entries().size(), 1U);
}

// Whether another holder could take the file's flock now (taken and given
// back at once).
bool lockFree(const std::string& path) {
    // flock locks belong to the open file description, not to the process. A second open of the
    // same path therefore conflicts with the parser's lock even though both are in this test.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    // A file that cannot be opened also gives false, the same answer as for a locked one. Callers
    // use paths of files they have just listed or checked.
    if (fd < 0) return false;
    // LOCK_NB makes a held lock an immediate failure instead of a wait that would hang the test.
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

// A sweep of the spill directory takes only files whose lock it can have:
// a spilled part is locked from its creation, while the body still arrives,
// for as long as some owner holds it, and removed before the lock goes.
TEST(MultipartFormTest, SpilledFilesAreLockedFromCreationUntilRemoved) {
    TempDir dir;
    FormOptions options;
    // Parts of 300 bytes are well past 64, so both are spilled while much of the body is still to
    // come.
    options.maxMemory = 64;
    options.spillDir = dir.path().string();
    options.spillName = ".upload-tag-";
    // Looks at the directory each time the form asks for more of the body.
    class Probe final : public platform::BodySource {
    public:
        // At 7 bytes a read, each 300-byte part stretches over more than 40 reads, which gives
        // many looks at the directory while its file is being written.
        Probe(std::string data, const TempDir& dir) : body_(std::move(data), 7), dir_(dir) {}
        std::size_t read(char* buf, std::size_t n, boost::system::error_code& ec) override {
            for (const auto& name : dir_.entries()) {
                // Counts the files looked at, so that the test can tell "none was unlocked" from
                // "none was ever there".
                ++seen;
                if (lockFree((dir_.path() / name).string())) unlocked.push_back(name);
            }
            return body_.read(buf, n, ec);
        }
        std::size_t seen = 0;
        std::vector<std::string> unlocked;

    private:
        PieceBodySource body_;
        // Only a reference is kept, so the directory must outlive the probe; in this test it is
        // declared first.
        const TempDir& dir_;
    };
    Probe body(Body()
                   .file("a", "one.bin", std::string(300, '1'))
                   .file("b", "two.bin", std::string(300, '2'))
                   .close(),
               dir);
    Request request;
    request.method = "POST";
    request.headers.set("Content-Type", kMultipart);
    request.body = &body;
    platform::FormFile kept;
    std::string keptPath;
    {
        Form form = parseForm(request, options);
        ASSERT_EQ(form.error, "");
        // Without this, the check for unlocked files would also pass if spilling began only after
        // the last read.
        EXPECT_GT(body.seen, 0U);
        EXPECT_EQ(body.unlocked, std::vector<std::string>{});
        ASSERT_EQ(form.files.size(), 2U);
        for (const auto& file : form.files) {
            ASSERT_TRUE(file.onDisk());
            const std::string name = fs::path(file.tempPath).filename();
            // The name is spillName plus six characters, here 12 + 6 = 18.
            EXPECT_EQ(name.size(), std::string(".upload-tag-XXXXXX").size()) << name;
            EXPECT_EQ(name.rfind(".upload-tag-", 0), 0U) << name;
            EXPECT_FALSE(lockFree(file.tempPath)) << name;
        }
        // Assigning into kept takes over both the path and the open descriptor, so the lock has to
        // hold across the move without a gap.
        kept = std::move(form.files[0]);
        keptPath = kept.tempPath;
        EXPECT_FALSE(lockFree(keptPath));
    }
    // The form is gone with its other file; the moved one is still owned.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{fs::path(keptPath).filename()});
    EXPECT_FALSE(lockFree(keptPath));
    // Whoever takes the path over takes the descriptor, and with it the lock.
    const std::string taken = kept.releaseTempPath();
    platform::Descriptor holder = std::move(kept.tempFile);
    // Replacing kept with an empty file runs its clean-up. Neither the released file nor the lock
    // now held by holder may suffer from it.
    kept = platform::FormFile();
    EXPECT_FALSE(lockFree(taken));
    holder.close();
    // Closing the last descriptor frees the lock but does not delete the file, so its content can
    // still be read afterwards.
    EXPECT_TRUE(lockFree(taken));
    EXPECT_EQ(readFile(taken), std::string(300, '1'));
}

TEST(MultipartFormTest, BrokenBodiesLeaveNoFormAndNoTemporaryFile) {
    TempDir dir;
    FormOptions options;
    options.maxMemory = 100;
    options.spillDir = dir.path().string();
    const std::string whole = Body()
                                  .field("title", "t")
                                  .file("file", "big.bin", randomBytes(50000, 3))
                                  .field("after", "x")
                                  .close();
    // Taken from text, not from close(), so the file part is never ended by a delimiter.
    const std::string unclosed = Body().field("title", "t").file("file", "a", "abc").text;
    struct Case {
        const char* what;
        std::string body;
        std::optional<std::size_t> failAt;
        std::string error;
    };
    // The error depends on where the body stops. Inside a part it is an unexpected EOF, while
    // between parts, or before the first one, it is an EOF from NextPart. The break at 30000 falls
    // within the 50000 bytes of file content, long after the allowance of 100 sent the file to
    // disk.
    const Case cases[] = {
        {"client disconnects mid-file", whole, 30000,
         "multipart: reading body: " +
             make_error_code(boost::system::errc::connection_reset).message()},
        {"body ends mid-file", whole.substr(0, 30000), std::nullopt, "multipart: unexpected EOF"},
        {"no close delimiter", unclosed, std::nullopt, "multipart: unexpected EOF"},
        {"ends after a delimiter line", unclosed + "--BOUND\r\n", std::nullopt,
         "multipart: NextPart: EOF"},
        {"empty body", "", std::nullopt, "multipart: NextPart: EOF"},
        {"malformed part header", "--BOUND\r\nbroken header\r\n\r\nx\r\n--BOUND--", std::nullopt,
         "multipart: malformed MIME header line"},
    };
    for (const auto& c : cases) {
        const Form form = parse(kMultipart, c.body, options, 1000, c.failAt);
        EXPECT_EQ(form.error, c.error) << c.what;
        EXPECT_TRUE(form.multipart);
        // The title field was complete before the break in several of these bodies, yet it is
        // dropped as well: a failed form keeps nothing of what was read.
        EXPECT_TRUE(form.values.empty()) << c.what;
        EXPECT_TRUE(form.files.empty()) << c.what;
        // The form is still alive here, so a partial file has to be removed when parsing fails,
        // not first when the form is destroyed.
        EXPECT_TRUE(dir.entries().empty()) << c.what;
    }
}

// Where the spill fails decides how far the damage goes. A file within maxMemory loses only its
// own content, but one past maxMemory fails the whole form.
TEST(MultipartFormTest, SpillFailureIsAnError) {
    platform::MemoryBudget fullBudget(0);
    struct Case {
        const char* what;
        std::size_t maxMemory;
        std::size_t fileMemory;
        platform::MemoryBudget* budget;
        std::size_t size;
        bool formFails;  // else only the file carries the failure
    };
    // In the third row the 150-byte file first exceeds fileMemory at 4 bytes, where the failure is
    // only the file's own, and then passes the allowance of 100, where it becomes an error of the
    // form. In the last row 5 bytes would fit both limits, but a budget of 0 sends them to disk.
    const Case cases[] = {
        {"past the allowance", 10, 1000, nullptr, 11, true},
        {"past fileMemory, within the allowance", 100, 4, nullptr, 50, false},
        {"past fileMemory, then past the allowance", 100, 4, nullptr, 150, true},
        {"no room in the budget", 100, 1000, &fullBudget, 5, false},
    };
    for (const auto& c : cases) {
        FormOptions options;
        options.maxMemory = c.maxMemory;
        options.fileMemory = c.fileMemory;
        options.memoryBudget = c.budget;
        // Text takes from the budget too and may wait for room there; a wait of zero keeps the
        // full budget from slowing the test.
        options.textWait = std::chrono::milliseconds(0);
        // The directory does not exist, so creating the temporary file fails at the first attempt.
        options.spillDir = "/nonexistent-dir-for-form-test";
        Form form = parse(
            kMultipart,
            Body().file("file", "a.bin", std::string(c.size, 'a')).field("after", "text").close(),
            options, 7);
        // at() throws if the list is empty, so a form that failed unexpectedly ends the test
        // cleanly instead of reading past the end.
        const std::string& error = c.formFails ? form.error : form.files.at(0).error;
        EXPECT_EQ(error.rfind("multipart: creating temporary file: ", 0), 0U) << c.what << error;
        if (c.formFails) {
            EXPECT_TRUE(form.files.empty()) << c.what;
            EXPECT_TRUE(form.values.empty()) << c.what;
            continue;
        }
        // The form is read to its end; the file is there without its content.
        EXPECT_EQ(form.error, "") << c.what;
        EXPECT_EQ(form.get("after"), "text") << c.what;
        const platform::FormFile* file = form.file("file");
        ASSERT_NE(file, nullptr) << c.what;
        EXPECT_FALSE(file->onDisk()) << c.what;
        EXPECT_TRUE(file->content.empty()) << c.what;
        // The size counts the bytes that arrived, although none of them were kept.
        EXPECT_EQ(file->size, c.size) << c.what;
    }
    // The forms are gone by now, so whatever their text held must have been returned, even to a
    // budget without any room.
    EXPECT_EQ(fullBudget.used(), 0U);
}

// A file size limit makes writes to the temporary file fail part-way.
TEST(MultipartFormTest, WriteFailureDropsThePartialTemporaryFile) {
    TempDir dir;
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct Case {
        const char* what;
        std::size_t maxMemory;
        bool formFails;
    };
    // fileMemory is 100, so the 3000-byte file goes to disk in both rows. An allowance of 10000
    // covers it and only the file carries the error; with 2000 it does not, and the form fails.
    const Case cases[] = {
        {"within the allowance", 10000, false},
        {"past the allowance", 2000, true},
    };
    for (const auto& c : cases) {
        FormOptions options;
        options.maxMemory = c.maxMemory;
        options.fileMemory = 100;
        options.spillDir = dir.path().string();
        const std::string body =
            Body().file("file", "a.bin", std::string(3000, 'w')).field("after", "text").close();
        // By default SIGXFSZ ends the process when a write passes the limit. With the signal
        // ignored, the write returns an error that the parser can handle.
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = saved;
        // Only the soft limit is lowered, since an unprivileged process may raise that again up to
        // the hard limit. At 1000 bytes the file of 3000 fails part-way and not at its creation.
        small.rlim_cur = 1000;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        // The limit applies to every file the process writes, so it surrounds just the parse and
        // is lifted before any expectation can produce output.
        Form form = parse(kMultipart, body, options, 64);
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, oldHandler);

        const std::string& error = c.formFails ? form.error : form.files.at(0).error;
        EXPECT_EQ(error.rfind("multipart: writing temporary file: ", 0), 0U) << c.what << error;
        // Checked while the form is alive: the partial file must go as soon as the write fails.
        EXPECT_TRUE(dir.entries().empty()) << c.what;
        if (c.formFails) {
            EXPECT_TRUE(form.files.empty()) << c.what;
            continue;
        }
        EXPECT_EQ(form.error, "") << c.what;
        EXPECT_EQ(form.get("after"), "text") << c.what;
        EXPECT_FALSE(form.files[0].onDisk()) << c.what;
        EXPECT_EQ(form.files[0].size, 3000U) << c.what;
    }
}

TEST(MultipartFormTest, LimitsTextTogetherWithFilesInMemory) {
    TempDir dir;
    const std::string text(1500, 't');
    struct Case {
        const char* what;
        std::string body;
        std::string error;
    };
    // With the options below, text may use 1000 + 1000 bytes less what counted files take. Three
    // fields of 700 make 2100 and fail. A 900-byte file leaves about 1100, too little for 1500
    // bytes of text. A 1001-byte file is past the allowance and costs the text nothing, so the
    // same text fits.
    const Case cases[] = {
        {"text alone fits", Body().field("a", text).close(), ""},
        {"text alone over the limit", Body().field("a", std::string(2000, 't')).close(),
         "multipart: message too large"},
        {"many fields add up",
         Body()
             .field("a", std::string(700, 't'))
             .field("b", std::string(700, 't'))
             .field("c", std::string(700, 't'))
             .close(),
         "multipart: message too large"},
        {"a file within the file allowance takes from the text allowance",
         Body().file("f", "m.bin", std::string(900, 'm')).field("a", text).close(),
         "multipart: message too large"},
        {"a file past it does not",
         Body().file("f", "d.bin", std::string(1001, 'd')).field("a", text).close(), ""},
    };
    // Where file bytes actually sit must not change which forms are accepted.
    platform::MemoryBudget fullBudget(64);
    platform::MemoryLease others(&fullBudget);
    // Takes the whole budget for the length of the test, so that no file byte can find room in it.
    ASSERT_TRUE(others.tryTake(64));
    struct Placement {
        const char* what;
        std::size_t fileMemory;
        platform::MemoryBudget* budget;
    };
    // The second and third rows put the 900-byte file on disk. It must still be charged to the
    // text allowance there, or the same form would be accepted on one server setting and refused
    // on another.
    const Placement placements[] = {
        {"files in memory up to the allowance", FormOptions().fileMemory, nullptr},
        {"files on disk past 100 bytes", 100, nullptr},
        {"a budget that others hold whole", FormOptions().fileMemory, &fullBudget},
    };
    for (const auto& p : placements) {
        FormOptions options;
        options.maxMemory = 1000;
        options.extraTextMemory = 1000;
        options.spillDir = dir.path().string();
        options.fileMemory = p.fileMemory;
        options.memoryBudget = p.budget;
        options.textWait = std::chrono::milliseconds(0);
        for (const auto& c : cases) {
            const Form form = parse(kMultipart, c.body, options);
            EXPECT_EQ(form.error, c.error) << p.what << ": " << c.what;
            // The values are missing exactly in the cases that expect an error.
            EXPECT_EQ(form.values.empty(), !c.error.empty()) << p.what << ": " << c.what;
        }
        EXPECT_TRUE(dir.entries().empty()) << p.what;
    }
    // Only the 64 bytes of the other holder remain; text that was held over the full budget has
    // been returned with each form.
    EXPECT_EQ(fullBudget.used(), 64U);
}

TEST(MultipartFormTest, FileMemoryDecidesWhereAPartSits) {
    TempDir dir;
    // Taken from the options themselves, so the rows follow the default if it changes. They rely
    // on the default allowance being at least as large, as otherwise a part of exactly this size
    // would spill for another reason.
    const std::size_t kDefault = FormOptions().fileMemory;
    struct Case {
        std::size_t fileMemory;
        std::size_t size;
        bool onDisk;
    };
    // The limit is inclusive: 100 bytes stay in memory at fileMemory 100 and 101 go to disk. With
    // 0, an empty file still needs no temporary file, but a single byte does.
    const Case cases[] = {
        {kDefault, kDefault - 1, false},
        {kDefault, kDefault, false},
        {kDefault, kDefault + 1, true},
        {0, 0, false},
        {0, 1, true},
        {100, 100, false},
        {100, 101, true},
    };
    for (const auto& c : cases) {
        const std::string what =
            std::to_string(c.size) + " bytes, fileMemory " + std::to_string(c.fileMemory);
        FormOptions options;
        options.fileMemory = c.fileMemory;
        options.spillDir = dir.path().string();
        const std::string content = randomBytes(c.size, 4);
        {
            Form form =
                parse(kMultipart, Body().file("file", "f.bin", content).close(), options, 4093);
            ASSERT_EQ(form.error, "") << what;
            const platform::FormFile* file = form.file("file");
            ASSERT_NE(file, nullptr) << what;
            EXPECT_EQ(file->onDisk(), c.onDisk) << what;
            EXPECT_EQ(file->size, c.size) << what;
            // The content has to be the same wherever it sits, including the bytes buffered before
            // the move to disk.
            EXPECT_TRUE((c.onDisk ? readFile(file->tempPath) : file->content) == content) << what;
            if (c.onDisk) {
                EXPECT_TRUE(file->content.empty()) << what;
            }
        }
        EXPECT_TRUE(dir.entries().empty()) << what;
    }
}

TEST(MultipartFormTest, FilesTakeFromTheBudgetOrGoToDiskAtOnce) {
    TempDir dir;
    constexpr std::size_t kCapacity = 10000;
    platform::MemoryBudget budget(kCapacity);
    // Only the file size varies, so the title and the part headers hold the same amount in each
    // form and can be subtracted as textHeld.
    const auto body = [](std::size_t size) {
        return Body().field("title", "t").file("file", "f.bin", std::string(size, 'b')).close();
    };
    FormOptions options;
    options.spillDir = dir.path().string();
    options.memoryBudget = &budget;
    options.textWait = std::chrono::milliseconds(0);
    // What the text and the part headers of these forms hold.
    std::size_t textHeld = 0;
    {
        // An empty file adds no content, which leaves just the share of text and headers.
        // Measuring it avoids a fixed number that would break when the accounting of headers
        // changes.
        const Form form = parse(kMultipart, body(0), options);
        ASSERT_EQ(form.error, "");
        textHeld = form.memory.held();
        ASSERT_GT(textHeld, 0U);
    }
    struct Case {
        const char* what;
        std::size_t othersHold;
        std::size_t fileMemory;
        std::size_t size;
        bool onDisk;
    };
    // Files may fill the budget only up to seven eighths, here 10000 - 1250 = 8750, counting what
    // the text holds. If the text held 200, a file of 8550 would stay in memory and one of 8551
    // would go to disk. With 9000 held by others that line is already passed, so even 10 bytes
    // spill although 1000 are free.
    const Case cases[] = {
        {"room for it", 0, FormOptions().fileMemory, 5000, false},
        {"the budget exactly as far as text leaves it", 0, FormOptions().fileMemory,
         kCapacity - kCapacity / 8 - textHeld, false},
        {"one byte more than text leaves it", 0, FormOptions().fileMemory,
         kCapacity - kCapacity / 8 - textHeld + 1, true},
        {"others hold most of it", 9000, FormOptions().fileMemory, 10, true},
        {"others hold all of it", kCapacity, FormOptions().fileMemory, 10, true},
        {"in memory first, then past fileMemory", 0, 1000, 5000, true},
    };
    for (const auto& c : cases) {
        platform::MemoryLease others(&budget);
        others.force(c.othersHold);
        // The options are shared by all rows, so this has to be set again in each.
        options.fileMemory = c.fileMemory;
        {
            const Form form = parse(kMultipart, body(c.size), options, 100);
            ASSERT_EQ(form.error, "") << c.what;
            ASSERT_EQ(form.files.size(), 1U) << c.what;
            const platform::FormFile& file = form.files[0];
            EXPECT_EQ(file.onDisk(), c.onDisk) << c.what;
            EXPECT_EQ(file.size, c.size) << c.what;
            // A file on disk holds nothing, also of what it held before it went there.
            EXPECT_EQ(form.memory.held(), textHeld + (c.onDisk ? 0 : c.size)) << c.what;
            // The budget's total must equal the sum of its holders at any time, with no bytes left
            // over from the file's move to disk.
            EXPECT_EQ(budget.used(), c.othersHold + form.memory.held()) << c.what;
        }
        EXPECT_EQ(budget.used(), c.othersHold) << c.what;
    }
    EXPECT_EQ(budget.used(), 0U);
    EXPECT_TRUE(dir.entries().empty());
}

TEST(MultipartFormTest, BudgetIsGivenBackWhenTheFormDies) {
    TempDir dir;
    platform::MemoryBudget budget(1U << 20U);
    FormOptions options;
    options.spillDir = dir.path().string();
    options.memoryBudget = &budget;
    options.fileMemory = 1000;
    options.maxMemory = 1000;
    options.extraTextMemory = 1000;
    // Kept without the final delimiter, so that the rows can either close it or cut it short.
    const std::string spilled = Body().file("file", "big.bin", std::string(5000, 'x')).text;
    struct Case {
        const char* what;
        std::string body;
        bool parses;
    };
    // The two cut bodies stop at different places: one loses the last 10 bytes after the file was
    // spilled, the other ends at 400 bytes, which is past the headers and inside the 500 bytes
    // held in memory. In the last row 3000 bytes of text exceed the 2000 that the options allow.
    const Case cases[] = {
        {"text", Body().field("a", "value").field("b", std::string(1500, 'v')).close(), true},
        {"a file in memory", Body().file("file", "f.bin", "content").close(), true},
        {"a file on disk", spilled + "--BOUND--\r\n", true},
        {"cut short in a file on disk", spilled.substr(0, spilled.size() - 10), false},
        {"cut short in a file in memory",
         Body()
             .field("a", "value")
             .file("file", "f.bin", std::string(500, 'm'))
             .text.substr(0, 400),
         false},
        {"over the text allowance",
         Body().field("a", "value").field("b", std::string(3000, 't')).close(), false},
    };
    for (const auto& c : cases) {
        // Held in an optional so that the moved-from form can be destroyed in the middle of the
        // test, before the form it was moved to.
        std::optional<Form> held = parse(kMultipart, c.body, options, 64);
        EXPECT_EQ(held->error.empty(), c.parses) << c.what << ": " << held->error;
        if (!c.parses) {
            // A form that failed has nothing left to hold.
            EXPECT_EQ(budget.used(), 0U) << c.what;
            continue;
        }
        // Even the form whose file is on disk holds something, because its part headers stay in
        // memory.
        EXPECT_GT(budget.used(), 0U) << c.what;
        EXPECT_EQ(budget.used(), held->memory.held()) << c.what;
        // Moving the form, as a request context keeps it, moves what it holds.
        Form moved = std::move(*held);
        // Destroying the moved-from form must not return the bytes a second time, which would
        // leave the budget below what the moved form still holds.
        held.reset();
        EXPECT_EQ(budget.used(), moved.memory.held()) << c.what;
        // Assigning an empty form has to give back what the old one held, just as destruction
        // does.
        moved = Form();
        EXPECT_EQ(budget.used(), 0U) << c.what;
    }
    EXPECT_TRUE(dir.entries().empty());
}

TEST(MultipartFormTest, TextWaitsForRoomThenIsHeldOverTheBudget) {
    const std::string value(300, 'v');
    const std::string body = Body().field("a", value).close();
    platform::MemoryBudget budget(1000);
    FormOptions options;
    options.memoryBudget = &budget;

    {
        SCOPED_TRACE("room comes while it waits");
        platform::MemoryLease others(&budget);
        // Fills the budget completely, so the text cannot get any room until the thread lets go.
        others.force(1000);
        // The minute is only an upper bound. The thread makes room after about 100 milliseconds,
        // and the parse then goes on.
        options.textWait = std::chrono::minutes(1);
        std::size_t usedBeforeRoom = 0;
        // The thread writes usedBeforeRoom and resets the lease while the parse is running; both
        // are used again only after join, which orders the accesses.
        std::thread other([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            usedBeforeRoom = budget.used();
            others.reset();
        });
        const Form form = parse(kMultipart, body, options);
        other.join();
        EXPECT_EQ(form.error, "");
        EXPECT_EQ(form.get("a"), value);
        // Nothing was taken before the room came, and nothing beyond it after.
        EXPECT_EQ(usedBeforeRoom, 1000U);
        // The form is still alive, so staying within the capacity shows that the text took the
        // freed room and was not held on top of it.
        EXPECT_LE(budget.used(), budget.capacity());
    }
    EXPECT_EQ(budget.used(), 0U);

    struct Case {
        const char* what;
        std::size_t capacity;
        std::chrono::milliseconds wait;
    };
    // Text is never refused for lack of budget. In the first row the wait runs out after 20
    // milliseconds; in the second the 300-byte value exceeds a capacity of 10, so no amount of
    // waiting could help.
    const Case cases[] = {
        {"no room within the wait", 1000, std::chrono::milliseconds(20)},
        // Could never fit: taken at once, without waiting a minute first.
        {"more than the whole budget", 10, std::chrono::minutes(1)},
    };
    for (const auto& c : cases) {
        // The budget is empty at this point in each round, as the previous lease and form are
        // gone, so changing the capacity meets no holders.
        budget.setCapacity(c.capacity);
        platform::MemoryLease others(&budget);
        others.force(c.capacity);
        options.textWait = c.wait;
        {
            const Form form = parse(kMultipart, body, options);
            EXPECT_EQ(form.error, "") << c.what;
            EXPECT_EQ(form.get("a"), value) << c.what;
            // More than the 300 bytes of the value are charged, so what else the field keeps is
            // counted as well.
            EXPECT_GT(form.memory.held(), value.size()) << c.what;
            // The total exceeds the capacity by all that the form holds: the text is counted in
            // full even when it goes over.
            EXPECT_EQ(budget.used(), c.capacity + form.memory.held()) << c.what;
        }
        EXPECT_EQ(budget.used(), c.capacity) << c.what;
    }
}

TEST(MultipartFormTest, ReadsFileNamesAndSkipsUnnamedParts) {
    struct Case {
        std::string disposition;
        std::optional<std::pair<std::string, std::string>> file;  // field, file name
        Values values;
    };
    // A backslash before an ordinary letter is kept, so unescaped Windows paths survive, while a
    // doubled backslash or an escaped quote loses one. Percent signs and encoded words in a plain
    // filename stay as they are. The extended filename* wins over filename, and numbered pieces
    // are joined, decoding those marked with a star. A repeated parameter or an open quote makes
    // the part ignored without failing the form.
    const Case cases[] = {
        {R"(form-data; name="file"; filename="report.doc")", {{"file", "report.doc"}}, {}},
        {R"(form-data; name="file"; filename="D:\Users\x\report.doc")",
         {{"file", R"(D:\Users\x\report.doc)"}},
         {}},
        {R"(form-data; name="file"; filename="D:\\Users\\x\\report.doc")",
         {{"file", R"(D:\Users\x\report.doc)"}},
         {}},
        {R"(form-data; name="file"; filename="dir/sub/a.txt")", {{"file", "dir/sub/a.txt"}}, {}},
        {R"(form-data; name="file"; filename="say \"hi\".txt")", {{"file", "say \"hi\".txt"}}, {}},
        {R"(form-data; name="file"; filename="a%20b =?UTF-8?B?w6k=?=.txt")",
         {{"file", "a%20b =?UTF-8?B?w6k=?=.txt"}},
         {}},
        {R"(form-data; name="file"; filename="fallback.txt"; filename*=UTF-8''%F0%9F%93%84%20r.txt)",
         {{"file", "\xF0\x9F\x93\x84 r.txt"}},
         {}},
        {R"(form-data; name="file"; filename*0*=utf-8''%E6%8A%A5; filename*1*=%E5%91%8A; filename*2=".pdf")",
         {{"file", "\xE6\x8A\xA5\xE5\x91\x8A.pdf"}},
         {}},
        {R"(FORM-DATA; NAME="file"; FILENAME="upper.txt")", {{"file", "upper.txt"}}, {}},
        {"form-data; name=file; filename=token.txt", {{"file", "token.txt"}}, {}},
        // Text, not files.
        {R"(form-data; name="file")", std::nullopt, {{"file", "body"}}},
        {R"(form-data; name="file"; filename="")", std::nullopt, {{"file", "body"}}},
        // Ignored.
        {R"(form-data; filename="no-name.txt")", std::nullopt, {}},
        {R"(form-data; name=""; filename="a.txt")", std::nullopt, {}},
        {R"(attachment; name="file"; filename="a.txt")", std::nullopt, {}},
        {R"(inline; name="title")", std::nullopt, {}},
        {R"(form-data; name="a"; name="b")", std::nullopt, {}},
        {R"(form-data; name="unterminated)", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        // Each body also has a part without a disposition, which must leave no trace in the values
        // or the files.
        Form form =
            parse(kMultipart, Body()
                                  .part("Content-Disposition: " + c.disposition + "\r\n", "body")
                                  .part("Content-Type: text/plain\r\n", "no disposition")
                                  .close());
        ASSERT_EQ(form.error, "") << c.disposition;
        EXPECT_EQ(form.values, c.values) << c.disposition;
        ASSERT_EQ(form.files.size(), c.file ? 1U : 0U) << c.disposition;
        if (!c.file) continue;
        EXPECT_EQ(form.files[0].fieldName, c.file->first) << c.disposition;
        EXPECT_EQ(form.files[0].fileName, c.file->second) << c.disposition;
        EXPECT_EQ(form.files[0].content, "body");
        EXPECT_NE(form.file(c.file->first), nullptr);
    }
}

TEST(MultipartFormTest, NoFileWhenFilePartHasNoFileName) {
    // The part is named "file" but has no file name, and it is the file name that makes a part a
    // file.
    Form form = parse(kMultipart, Body().field("file", "just text").close());
    EXPECT_EQ(form.error, "");
    EXPECT_EQ(form.file("file"), nullptr);
    EXPECT_EQ(form.get("file"), "just text");
}

TEST(MultipartFormTest, DecodesQuotedPrintableFiles) {
    // Reads of 3 bytes split the escapes and the soft line break. "=C3=A9" becomes two bytes, "="
    // before a CRLF joins the lines, and "=3D" is a plain equals sign. The second part shows that
    // the encoding name is matched in any case and that text is decoded too.
    Form form =
        parse(kMultipart,
              Body()
                  .part("Content-Disposition: form-data; name=\"file\"; filename=\"q.txt\"\r\n"
                        "Content-Type: text/plain\r\n"
                        "Content-Transfer-Encoding: quoted-printable\r\n",
                        "h=C3=A9llo=\r\n w=3Drld")
                  .part("Content-Disposition: form-data; name=\"t\"\r\n"
                        "Content-Transfer-Encoding: QUOTED-PRINTABLE\r\n",
                        "a=3Db")
                  .close(),
              {}, 3);
    ASSERT_EQ(form.error, "");
    const platform::FormFile* file = form.file("file");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->content, "h\xC3\xA9llo w=rld");
    // The size is that of the decoded content, 12 bytes here, and not of what was sent.
    EXPECT_EQ(file->size, file->content.size());
    // The header is dropped because the content is already decoded; a reader who still saw it
    // might decode a second time.
    EXPECT_EQ(file->headers.count("Content-Transfer-Encoding"), 0U);
    EXPECT_EQ(file->headers["Content-Type"], "text/plain");
    EXPECT_EQ(form.get("t"), "a=b");
}

TEST(MultipartFormTest, FindsTheBoundaryAtEveryReadSize) {
    // Both contents hold near misses of the delimiter: one cut short, one followed by an x, and
    // one with a single closing dash. The file also begins with such a CRLF right after its
    // headers, where no content precedes it.
    const std::string body = Body()
                                 .field("title", "a\r\n--BOUN\r\n--BOUNDx")
                                 .file("file", "f.bin", "\r\n--BOUND-\r\n\r\n")
                                 .close();
    // Runs from one byte a read up to the whole body at once, so a read ends at each position of
    // each delimiter and near miss at least once.
    for (std::size_t piece = 1; piece <= body.size(); ++piece) {
        Form form = parse(kMultipart, body, {}, piece);
        ASSERT_EQ(form.error, "") << piece;
        EXPECT_EQ(form.get("title"), "a\r\n--BOUN\r\n--BOUNDx") << piece;
        ASSERT_NE(form.file("file"), nullptr) << piece;
        EXPECT_EQ(form.file("file")->content, "\r\n--BOUND-\r\n\r\n") << piece;
    }
}

}  // namespace
