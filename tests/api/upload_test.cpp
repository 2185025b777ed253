// Upload through the real binary: multipart bodies as browsers and odd
// clients send them, the stored tree, the catalogue entry and the bytes a
// download gives back.
#include "platform/codec/base64.h"
#include "platform/codec/crypto.h"
#include "support/api.h"
#include "support/database.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace testing_support;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The value starts with dashes itself, so a delimiter line built from it has six dashes before the
// first letter: the two that multipart syntax adds and the four in this constant.
constexpr const char* kBoundary = "----varnelo-test-7d1f";

// Copies a JSON string into a std::string, so it can be compared with expected names and searched
// with find; the value has to be a string.
std::string text(const boost::json::value& value) { return std::string(value.as_string()); }

// Builds the download address from the name alone: prefix, year hash and MD5 of the name, each
// after a slash. The account plays no part, so two accounts that upload the same name in the same
// year meet at one link.
std::string linkFor(const std::string& name) {
    return std::string("/") + kDownloadPrefix + "/" + currentYearHash() + "/" +
           platform::md5Hex(name);
}

// Follows the same rule as linkFor, year hash and then name hash, but under the storage root of
// the given service. The service is a parameter because the fixture tests run a second one with
// its own root.
fs::path storedFile(ServiceProcess& service, const std::string& name) {
    return service.storageRoot() / currentYearHash() / platform::md5Hex(name);
}

// Staging files anywhere under the storage root.
std::vector<std::string> stagingLeftovers(const fs::path& root) {
    std::vector<std::string> found;
    std::error_code ec;
    // The error code overloads keep the walk from throwing when an entry disappears under a
    // running service or when the root does not exist. A missing root gives an empty list, which
    // the test that deletes the root relies on in TearDown.
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        // rfind with position 0 is a prefix test: ".upload-x" counts and "a.upload-x" does not.
        // The ".tus-" files of resumable uploads don't match either, so an unfinished one is no
        // leftover here.
        if (it->path().filename().string().rfind(".upload-", 0) == 0) {
            found.push_back(it->path().string());
        }
    }
    return found;
}

// Every file and directory under `root`, relative to it.
std::vector<std::string> treeOf(const fs::path& root) {
    std::vector<std::string> found;
    std::error_code ec;
    // A missing root gives an empty list, just like an empty one. The order of entries is whatever
    // the directory walk yields, so exact comparisons are only stable for trees of at most one
    // entry, as in the tests below.
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        found.push_back(fs::relative(it->path(), root).string());
    }
    return found;
}

// Content with every byte value, line breaks and boundary look-alikes.
std::string awkwardContent() {
    std::string content;
    for (int i = 0; i < 256; ++i) content.push_back(static_cast<char>(i));
    // Together with the next two appends this forms CR LF, two dashes, the boundary and CR LF,
    // which is a full delimiter line for kBoundary. Content from here must therefore travel in a
    // body that uses another boundary, or the part would end early.
    content += "\r\n--";
    content += kBoundary;
    content += "\r\n\r\n--\r\n\n--x";
    // 7919 leaves 239 when divided by 256, and 239 is odd, so the low byte runs through all 256
    // values before it repeats: 0, 239, 222 and so on. Lost or shifted bytes thus show up in a
    // comparison.
    for (int i = 0; i < 3000; ++i) content.push_back(static_cast<char>((i * 7919) & 0xFF));
    return content;
}

// The false at the end marks a part sent without a file name parameter, which makes it a text
// field. An empty file name with true is a different case, and the failure table tests both.
Part field(const std::string& name, const std::string& value) { return {name, value, "", false}; }

// Past what one file part keeps in memory, so it reaches the catalogue through
// its temporary file.
std::string beyondMemoryContent() {
    // One piece is 256 + 4 + 21 + 12 + 3000 = 3293 bytes. The loop stops at the first total above
    // 2 MiB (2,097,152 bytes), which is 637 pieces or 2,097,641 bytes.
    const std::string piece = awkwardContent();
    std::string content;
    while (content.size() <= (2U << 20U)) content += piece;
    return content;
}

// The name goes in raw: no quotes around it, no escaping and no space after the semicolon, even
// when the name itself holds spaces, quotes or semicolons.
std::string dispositionOf(const std::string& name) { return "attachment;filename=" + name; }

// The stream is a temporary, so the file is flushed and closed by the end of the statement and the
// service can see its content at once. Binary mode keeps line breaks as they are.
void writeFileAt(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// POSIX umask returns the old mask only while setting a new one, so the mask is replaced for a
// moment and put back. The mask belongs to the whole process: a file created by another thread in
// between would get 022.
mode_t currentUmask() {
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

// Running MD5 over data that arrives in pieces, so the large transfer can be compared by digest
// without holding either copy in memory. Call add as often as needed and then hex once, since hex
// closes the computation.
class Md5Stream {
public:
    Md5Stream() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
        EVP_DigestInit_ex(ctx_.get(), EVP_md5(), nullptr);
    }
    void add(const char* data, std::size_t size) { EVP_DigestUpdate(ctx_.get(), data, size); }
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned size = 0;
        // Finalising ends the digest, and the context would need a new init before it could take
        // more data. OpenSSL reports the real length in size, 16 bytes for MD5, so hex returns 32
        // digits out of the larger buffer.
        EVP_DigestFinal_ex(ctx_.get(), digest, &size);
        return platform::toHex(std::string_view(reinterpret_cast<char*>(digest), size));
    }

private:
    // The deleter type is a plain function pointer, so the constructor has to pass EVP_MD_CTX_free
    // along with the new context.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// Deterministic bytes, made chunk by chunk so a large body is never whole in memory.
class ByteSource {
public:
    // Overwrites the chunk in place with 8-byte words and keeps its size. The size should be a
    // multiple of 8, because a shorter tail keeps its old bytes; a 1 MiB chunk takes 131,072
    // words. The state carries over between calls, so successive chunks continue one sequence.
    void fill(std::string& chunk) {
        for (std::size_t i = 0; i + 8 <= chunk.size(); i += 8) {
            state_ ^= state_ << 13U;
            state_ ^= state_ >> 7U;
            state_ ^= state_ << 17U;
            // memcpy writes the word without asking for an aligned address inside the string.
            std::memcpy(&chunk[i], &state_, 8);
        }
    }

private:
    // Must not start at zero: shifts and exclusive-ors turn zero into zero again, and the source
    // would then give nothing but zero bytes.
    std::uint64_t state_ = 0x9E3779B97F4A7C15ULL;
};

// A resumable upload of `content` named `name`, all its bytes in one PATCH:
// the answer of that PATCH, which brings the last byte; `at` receives the
// upload's address.
HttpResponse resumableUpload(unsigned short port, const std::string& cookie,
                             const std::string& name, const std::string& content, std::string& at) {
    // The creation announces the whole length and carries no content. That length equals the body
    // of the PATCH below, which is why this single PATCH finishes the upload and its answer
    // already holds the outcome of storing.
    HttpRequest create;
    create.method = "POST";
    create.target = "/api/tus/";
    create.headers = {{"Tus-Resumable", "1.0.0"},
                      {"Upload-Length", std::to_string(content.size())},
                      {"Upload-Metadata", "filename " + platform::base64UrlEncode(name)},
                      {"Cookie", cookie}};
    const auto created = send(port, create);
    // A failed expectation is recorded but does not stop the helper, because a function that
    // returns a value cannot use the ASSERT macros. The PATCH is then still sent, to whatever
    // address the answer gave.
    EXPECT_EQ(created.status, 201u) << created.body;
    at = created.header("Location");
    HttpRequest patch;
    patch.method = "PATCH";
    patch.target = at;
    patch.headers = {{"Tus-Resumable", "1.0.0"},
                     {"Upload-Offset", "0"},
                     {"Content-Type", "application/offset+octet-stream"},
                     {"Cookie", cookie}};
    patch.body = content;
    return send(port, patch);
}

// HEAD is more than a query here: for an upload whose bytes are complete but not yet accepted, it
// makes the service try to finish again. The answer has no body, so the outcome is read with
// resultHeaderJson.
HttpResponse resumableHead(unsigned short port, const std::string& cookie, const std::string& at) {
    HttpRequest head;
    head.method = "HEAD";
    head.target = at;
    head.headers = {{"Tus-Resumable", "1.0.0"}, {"Cookie", cookie}};
    return send(port, head);
}

// The bytes of the resumable upload at `at` ("/api/tus/<id>") in the storage root.
fs::path resumableBytes(const ServiceProcess& service, const std::string& at) {
    // The id is the text after the last slash: "/api/tus/abc" gives the file ".tus-abc" directly
    // under the storage root, outside the year directory.
    return service.storageRoot() / (".tus-" + at.substr(at.rfind('/') + 1));
}

// The envelope a resumable upload's Varnelo-Result header carries.
boost::json::value resultHeaderJson(const HttpResponse& answer) {
    const std::string coded = answer.header("Varnelo-Result");
    std::string json;
    for (std::size_t i = 0; i < coded.size(); ++i) {
        // Undoes percent coding byte by byte, so "%E5%90%8D" becomes the three UTF-8 bytes of one
        // character. The length check lets a percent sign with fewer than two characters after it
        // through as plain text; two characters that don't begin a hex number would make stoi
        // throw.
        if (coded[i] == '%' && i + 2 < coded.size()) {
            json.push_back(static_cast<char>(std::stoi(coded.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            json.push_back(coded[i]);
        }
    }
    return parseJson(json);
}

// Shared base of the upload tests. Its helpers work at three levels: rawUpload sends a body
// exactly as given, uploadParts frames hand-written parts, and the search helpers look at the
// outcome through the catalogue. TearDown adds one check to each test.
class UploadTest : public ApiTest {
protected:
    void TearDown() override {
        // A skipped or fatally failed test may have no usable service behind it, so the storage
        // check is left out. Otherwise each test, whether its uploads succeeded or were refused,
        // must end without staging files.
        if (IsSkipped() || HasFatalFailure()) return;
        EXPECT_EQ(stagingLeftovers(service().storageRoot()), std::vector<std::string>{});
    }

    HttpResponse rawUpload(const std::string& contentType, const std::string& body,
                           const std::string& cookie, const std::string& target = "/api/upload") {
        HttpRequest request;
        request.method = "POST";
        request.target = target;
        // An empty content type or cookie means that the header is absent, not that it is sent
        // empty. The cases for a missing content type and for a client that is not signed in
        // depend on this.
        if (!contentType.empty()) request.headers.emplace_back("Content-Type", contentType);
        if (!cookie.empty()) request.headers.emplace_back("Cookie", cookie);
        request.body = body;
        return send(port(), request);
    }

    // Each part is given raw: its header lines, a blank line and the content. This lets a test
    // write header forms that multipartBody has no way to express.
    boost::json::object uploadParts(const std::vector<std::string>& parts,
                                    const std::string& cookie) {
        std::string body;
        // The line break after a part belongs to the next delimiter and not to the content, so a
        // part ending in "broken" is stored without a trailing CR LF.
        for (const auto& part : parts)
            body += std::string("--") + kBoundary + "\r\n" + part + "\r\n";
        body += std::string("--") + kBoundary + "--\r\n";
        const auto answer =
            rawUpload(std::string("multipart/form-data; boundary=") + kBoundary, body, cookie);
        EXPECT_EQ(answer.status, 200u);
        const auto value = parseJson(answer.body);
        // A reply that is not an object becomes an empty one, and the caller's lookup of a key
        // then fails the test there.
        return value.is_object() ? value.as_object() : boost::json::object{};
    }

    HttpResponse download(const std::string& link, const std::string& cookie) {
        return get(port(), link, {{"Cookie", cookie}});
    }

    // Catalogue entries whose searchable text holds `word`.
    std::int64_t entriesMatching(const std::string& word) {
        // The word is pasted into the JSON text without escaping, so it must not contain quotes or
        // backslashes; the tests pass names from uniqueName. The search runs as administrator, and
        // the count is read from totalRows instead of the rows of one page.
        const auto answer = search(adminCookie(), R"({"query":")" + word + R"(","pagesize":50})");
        EXPECT_EQ(answer.at("state"), "成功") << boost::json::serialize(answer);
        return answer.at("totalRows").as_int64();
    }

    // The search hits of one product, as the uploader sees them.
    boost::json::array hitsOf(const std::string& product, const std::string& cookie) {
        const auto answer = search(cookie, R"({"query":")" + product + R"(","pagesize":50})");
        // Callers check the size before they index: an empty result is a valid answer, and hits[0]
        // on it would be a broken access instead of a readable failure.
        return answer.at("rows").as_array();
    }
};

// Follows one file through each place where it shows: the upload answer, the stored file, the
// search hit, the detail record and the download. The sizes cover nothing at all, a single byte,
// and content both below and above what a part keeps in memory.
TEST_F(UploadTest, UploadThenDownloadGivesTheSameBytes) {
    const std::string cookie = newUser("up");
    const struct {
        const char* label;
        std::string content;
    } cases[] = {
        {"empty", ""},
        {"one byte", "x"},
        {"every byte value and boundary look-alikes", awkwardContent()},
        {"2 MiB, through a temporary file", beyondMemoryContent()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh product for each case makes the search below return this case's entry alone, and
        // a fresh name keeps the cases from replacing each other's file.
        const std::string product = uniqueName("prod");
        const std::string name = uniqueName("file") + ".bin";
        const auto answer = upload(cookie, name, c.content, {{"product", product}});
        // Comparing the serialized text pins the order of the keys and the absence of further
        // ones, which lookups by key would miss.
        EXPECT_EQ(boost::json::serialize(answer),
                  R"({"state":"成功","code":"成功","message":"上传成功"})");

        const fs::path stored = storedFile(service(), name);
        ASSERT_TRUE(fs::is_regular_file(stored)) << stored;
        EXPECT_EQ(readFile(stored), c.content);
        // A new stored file gets 0666 less the umask, like any file the service makes.
        struct stat st {};
        ASSERT_EQ(::stat(stored.c_str(), &st), 0);
        // With the common mask 022 this is 0666 & ~022 = 0644. The mask is read from the test
        // process, so the comparison takes for granted that the service runs under the same one.
        EXPECT_EQ(st.st_mode & 0777U, 0666U & ~currentUmask());

        const auto hits = hitsOf(product, cookie);
        ASSERT_EQ(hits.size(), 1u);
        const std::string link(hits[0].at("download").as_string());
        EXPECT_EQ(link, linkFor(name));
        // The total length is pinned besides the text. Of the 99 characters 32 are the hex MD5 of
        // the name and 3 are slashes, which leaves 64 for the prefix and the year hash.
        EXPECT_EQ(link.size(), 99u);
        const auto details =
            post("/api/get-file-info", {{"id", std::string(hits[0].at("id").as_string())}}, cookie);
        const std::string path(details.at("path").as_string());
        // The catalogue keeps the path relative to the directory of the service, with a leading
        // "./". Those two characters are part of the 100 checked next.
        EXPECT_EQ(path, "./" + fs::relative(stored, service().dir()).string());
        EXPECT_EQ(path.size(), 100u);
        EXPECT_EQ(text(details.at("name")), name);

        const auto got = download(link, cookie);
        EXPECT_EQ(got.status, 200u);
        EXPECT_EQ(got.body, c.content);
        EXPECT_EQ(got.header("Content-Type"), "application/octet-stream");
        EXPECT_EQ(got.header("Content-Disposition"), dispositionOf(name));
        // The length is checked for the empty file too, where the header must say 0 instead of
        // being left out.
        EXPECT_EQ(got.header("Content-Length"), std::to_string(c.content.size()));
    }
}

// Sends each name as raw header text and expects the decoded name in two places: hashed into the
// stored path and link, and written out in the download header. A decoding mistake therefore
// already shows as a missing file.
TEST_F(UploadTest, FileNamesRoundTripIntoContentDisposition) {
    const std::string cookie = newUser("names");
    const std::string tag = uniqueName("");
    struct Case {
        const char* label;
        std::string dispositionParams;  // as sent in the part's header
        std::string name;               // as the catalogue and the download must see it
    };
    // A backslash in a quoted value escapes only where it must: before a quote it vanishes, while
    // in the Windows path it stays. The RFC 2231 form wins over the plain filename beside it and
    // is percent-decoded, so %22 becomes a quote and %E5%90%8D one Chinese character. In the plain
    // form "100%25" stays as it is.
    const std::vector<Case> cases = {
        {"Chinese, spaces and a semicolon", "filename=\"测试 报告;终版 " + tag + ".txt\"",
         "测试 报告;终版 " + tag + ".txt"},
        {"emoji", "filename=\"😀 emoji " + tag + ".bin\"", "😀 emoji " + tag + ".bin"},
        {"Windows path with backslashes", "filename=\"D:\\Users\\x" + tag + "\\report.doc\"",
         "D:\\Users\\x" + tag + "\\report.doc"},
        {"Unix directories", "filename=\"dir/sub/" + tag + ".txt\"", "dir/sub/" + tag + ".txt"},
        {"quotes through RFC 2231",
         "filename=\"plain-" + tag + ".txt\"; filename*=UTF-8''a%20%22quoted%22%20" + tag +
             "%20%E5%90%8D.txt",
         "a \"quoted\" " + tag + " 名.txt"},
        {"escaped quote in a quoted value", "filename=\"say \\\"hi\\\" " + tag + ".txt\"",
         "say \"hi\" " + tag + ".txt"},
        {"percent signs are not decoded in the plain form", "filename=\"100%25 " + tag + ".txt\"",
         "100%25 " + tag + ".txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The content contains the name, so a download that returned the file of another case
        // would not match.
        const std::string content = "content of " + c.name;
        const auto answer =
            uploadParts({"Content-Disposition: form-data; name=\"file\"; " + c.dispositionParams +
                         "\r\nContent-Type: application/octet-stream\r\n\r\n" + content},
                        cookie);
        EXPECT_EQ(answer.at("message"), "上传成功") << boost::json::serialize(answer);
        // The name hash is taken over the whole name, directories included.
        EXPECT_TRUE(fs::is_regular_file(storedFile(service(), c.name)));
        const auto got = download(linkFor(c.name), cookie);
        EXPECT_EQ(got.status, 200u);
        EXPECT_EQ(got.body, content);
        EXPECT_EQ(got.header("Content-Disposition"), dispositionOf(c.name));
    }

    // Line breaks cannot end the header early: they go out as spaces.
    const std::string broken = "inj" + tag + "\r\nSet-Cookie: x=y.txt ";
    const auto answer =
        uploadParts({"Content-Disposition: form-data; name=\"file\"; filename*=UTF-8''inj" + tag +
                     "%0D%0ASet-Cookie%3A%20x%3Dy.txt%20\r\n\r\nbroken"},
                    cookie);
    EXPECT_EQ(answer.at("message"), "上传成功") << boost::json::serialize(answer);
    const auto got = download(linkFor(broken), cookie);
    EXPECT_EQ(got.body, "broken");
    // CR and LF turn into one space each, hence the two spaces before "Set-Cookie". The space at
    // the end of the name does not show up in the header value.
    EXPECT_EQ(got.header("Content-Disposition"),
              "attachment;filename=inj" + tag + "  Set-Cookie: x=y.txt");
    // If the line break had gone out unchanged, the rest of the name would have been read as a
    // header of its own.
    EXPECT_TRUE(got.headerValues("Set-Cookie").empty());
}

// The media type mixes upper and lower case, has a space before the semicolon, and carries another
// parameter ahead of the boundary. The boundary is quoted because it contains a space, a colon and
// a question mark; the delimiter lines in the body use it without the quotes.
TEST_F(UploadTest, MediaTypeIsReadByItsRules) {
    const std::string cookie = newUser("media");
    const std::string name = uniqueName("media") + ".txt";
    const auto answer =
        rawUpload("Multipart/Form-Data ; charset=utf-8; boundary=\"a b:c?\"",
                  multipartBody({{"file", "quoted", name, true}}, "a b:c?"), cookie);
    EXPECT_EQ(parseJson(answer.body).at("message"), "上传成功") << answer.body;
    EXPECT_EQ(readFile(storedFile(service(), name)), "quoted");
}

TEST_F(UploadTest, TextFieldsReachTheCatalogueUnchanged) {
    const std::string cookie = newUser("fields");
    const std::string product = uniqueName("prod");
    const std::string name = uniqueName("f") + ".txt";
    // The query string is never a source of fields; a repeated field counts by its first value.
    const auto answer = rawUpload(std::string("multipart/form-data; boundary=") + kBoundary,
                                  multipartBody({field("title", "  标题 <b>&amp;\"</b>  "),
                                                 field("title", "second title"),
                                                 field("type", "类型"),
                                                 field("product", product),
                                                 field("product-type", "ptype\r\nwith break"),
                                                 field("version", "v1.0"),
                                                 field("svnpath", "svn://host/repo/trunk"),
                                                 field("tester", "测试员"),
                                                 field("text", "free\ttext"),
                                                 {"file", "body", name, true}},
                                                kBoundary),
                                  cookie, "/api/upload?title=from-query&product=from-query");
    EXPECT_EQ(parseJson(answer.body).at("message"), "上传成功") << answer.body;
    const auto hits = hitsOf(product, cookie);
    // This also shows which product counted: the search uses the one from the form, so an entry
    // filed under "from-query" would not be found.
    ASSERT_EQ(hits.size(), 1u);
    const auto details =
        post("/api/get-file-info", {{"id", std::string(hits[0].at("id").as_string())}}, cookie);
    EXPECT_EQ(details.at("title"), "  标题 <b>&amp;\"</b>  ");
    EXPECT_EQ(details.at("type"), "类型");
    EXPECT_EQ(text(details.at("product")), product);
    // The form field is called product-type, but the detail record returns it as ptype.
    EXPECT_EQ(details.at("ptype"), "ptype\r\nwith break");
    EXPECT_EQ(details.at("version"), "v1.0");
    EXPECT_EQ(details.at("svnpath"), "svn://host/repo/trunk");
    EXPECT_EQ(details.at("tester"), "测试员");
    EXPECT_EQ(details.at("text"), "free\ttext");
}

TEST_F(UploadTest, FirstNamedFilePartCountsAndQuotedPrintableIsDecoded) {
    const std::string cookie = newUser("parts");
    const std::string first = uniqueName("first") + ".txt";
    const std::string second = uniqueName("second") + ".txt";
    // The parts are ordered so that the unusable ones come first. The service has to pass over
    // them and still find the first real file, and then leave the second real one aside.
    const auto answer = uploadParts(
        {
            // Without a file name a "file" part is a text field, not the file.
            "Content-Disposition: form-data; name=\"file\"\r\n\r\nnot a file",
            // Not form-data, and a part without a name: both ignored.
            "Content-Disposition: attachment; name=\"file\"; filename=\"ignored.txt\"\r\n\r\nx",
            "Content-Disposition: form-data; filename=\"nameless.txt\"\r\n\r\ny",
            "Content-Disposition: form-data; name=\"file\"; filename=\"" + first +
                "\"\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\na=3Db=\r\nc=E4=B8=AD",
            "Content-Disposition: form-data; name=\"file\"; filename=\"" + second +
                "\"\r\n\r\nsecond content",
        },
        cookie);
    EXPECT_EQ(answer.at("message"), "上传成功") << boost::json::serialize(answer);
    // Quoted-printable decoding gives this: =3D is an equals sign, the equals sign at the end of
    // the line is a soft break that disappears with its CR LF, and =E4=B8=AD are the UTF-8 bytes
    // of the last character.
    EXPECT_EQ(readFile(storedFile(service(), first)), "a=bc中");
    EXPECT_FALSE(fs::exists(storedFile(service(), second)));
    EXPECT_FALSE(fs::exists(storedFile(service(), "ignored.txt")));
}

// One stored file passes through four uploads in order: created by its owner, replaced by the
// owner, refused to another user, and replaced by an administrator. Each step checks against the
// state left by the step before.
TEST_F(UploadTest, SecondUploadReplacesContentAndOthersAreRefused) {
    std::string owner;
    const std::string ownerCookie = newUser("owner", "user", &owner);
    const std::string otherCookie = newUser("other");
    const std::string product = uniqueName("prod");
    const std::string name = uniqueName("shared") + ".txt";
    const fs::path stored = storedFile(service(), name);

    ASSERT_EQ(upload(ownerCookie, name, "first version", {{"product", product}}).at("message"),
              "上传成功");
    const auto firstHits = hitsOf(product, ownerCookie);
    ASSERT_EQ(firstHits.size(), 1u);
    ASSERT_EQ(
        upload(ownerCookie, name, "second, longer version", {{"product", product}}).at("message"),
        "上传成功");
    EXPECT_EQ(readFile(stored), "second, longer version");
    // Still one entry, under the same id and link.
    const auto hits = hitsOf(product, ownerCookie);
    ASSERT_EQ(hits.size(), 1u);
    // An unchanged id shows that the entry was updated, not deleted and made anew, so references
    // to it stay valid after a replacement.
    EXPECT_EQ(hits[0].at("id"), firstHits[0].at("id"));
    EXPECT_EQ(download(linkFor(name), ownerCookie).body, "second, longer version");

    const auto refused = upload(otherCookie, name, "hijack", {{"product", product}});
    EXPECT_EQ(boost::json::serialize(refused),
              R"({"state":"失败","code":"失败","message":"权限不足，上传失败"})");
    EXPECT_EQ(readFile(stored), "second, longer version");
    // The refusal concerns writing only: the same account can still download the file, and it gets
    // the owner's content.
    EXPECT_EQ(download(linkFor(name), otherCookie).body, "second, longer version");
    EXPECT_EQ(hitsOf(product, ownerCookie)[0].at("uploader").as_string(), owner);

    // An administrator may replace anyone's file.
    EXPECT_EQ(upload(adminCookie(), name, "by the admin").at("message"), "上传成功");
    EXPECT_EQ(readFile(stored), "by the admin");
}

// Covers both ways a refused body can have been held, in memory and on disk. The catalogue has the
// last word, so the service must drop bytes it has already received.
TEST_F(UploadTest, RefusedUploadLeavesNoStoredFile) {
    std::string account;
    const std::string cookie = newUser("locked", "user", &account);
    const auto db = testDb();
    // A locked account keeps its valid cookie, but the catalogue refuses it.
    ASSERT_TRUE(runSql(db->dir, "UPDATE users SET status = '0' WHERE account = '" + account + "'"));
    const std::string product = uniqueName("prod");
    const std::string small = uniqueName("refused") + ".txt";
    const std::string large = uniqueName("refused-large") + ".bin";
    const auto answer = upload(cookie, small, "content", {{"product", product}});
    EXPECT_EQ(answer.at("message"), "权限不足，上传失败");
    // Larger than the in-memory allowance: spilled to disk while the body arrives.
    const auto largeAnswer =
        upload(cookie, large, std::string((32U << 20U) + 1, 'z'), {{"product", product}});
    EXPECT_EQ(largeAnswer.at("message"), "权限不足，上传失败");
    EXPECT_FALSE(fs::exists(storedFile(service(), small)));
    EXPECT_FALSE(fs::exists(storedFile(service(), large)));
    EXPECT_EQ(entriesMatching(product), 0);
    // Only the year directory may have been made.
    EXPECT_EQ(treeOf(service().storageRoot()), std::vector<std::string>{currentYearHash()});
}

// A table of requests that must fail before anything is stored. They share one product, so a
// single search and a single look at the tree at the end cover the whole table.
TEST_F(UploadTest, FailuresAnswerTheirMessagesAndStoreNothing) {
    const std::string cookie = newUser("fail");
    const std::string product = uniqueName("prod");
    const std::string multipart = std::string("multipart/form-data; boundary=") + kBoundary;
    // A complete, valid body. The cases that use it unchanged thus fail because of the header or
    // the missing cookie, and the two that shorten it fail because of the cut.
    const std::string goodBody =
        multipartBody({field("product", product), {"file", "content", "a.txt", true}}, kBoundary);
    struct Case {
        const char* label;
        std::string contentType;
        std::string body;
        bool signedIn;
        std::string message;  // empty: a parser failure text
    };
    // The cut inside the file keeps three bytes after the start of the word "content", leaving
    // "con" of the file. The cut before the last delimiter leaves the file whole but the body
    // unfinished. The text case sends 43 MiB, 45,088,768 bytes, in one field, and its valid file
    // part does not rescue it.
    const std::vector<Case> cases = {
        {"not signed in", multipart, goodBody, false, "请重新登录"},
        {"URL-encoded form with every text field", "application/x-www-form-urlencoded",
         "title=t&type=t&product=" + product +
             "&product-type=p&version=v&svnpath=s&tester=t&text=x",
         true, "request Content-Type isn't multipart/form-data"},
        {"no content type", "", goodBody, true, "request Content-Type isn't multipart/form-data"},
        {"JSON", "application/json", R"({"product":")" + product + R"("})", true,
         "request Content-Type isn't multipart/form-data"},
        {"no boundary", "multipart/form-data", goodBody, true,
         "no multipart boundary param in Content-Type"},
        // A parameter without a value makes the whole media type unreadable.
        {"empty boundary", "multipart/form-data; boundary=", goodBody, true,
         "request Content-Type isn't multipart/form-data"},
        {"no file part", multipart, multipartBody({field("product", product)}, kBoundary), true,
         "http: no such file"},
        {"file part without a file name", multipart,
         multipartBody({field("product", product), {"file", "content", "", false}}, kBoundary),
         true, "http: no such file"},
        {"file part with an empty file name", multipart,
         multipartBody({field("product", product), {"file", "content", "", true}}, kBoundary), true,
         "http: no such file"},
        {"file under another name", multipart,
         multipartBody({field("product", product), {"upload", "content", "b.txt", true}},
                       kBoundary),
         true, "http: no such file"},
        {"body cut off inside the file", multipart,
         goodBody.substr(0, goodBody.find("content") + 3), true, ""},
        {"body without the closing boundary", multipart,
         goodBody.substr(0, goodBody.rfind("--" + std::string(kBoundary))), true, ""},
        {"no boundary line at all", multipart, "just some bytes", true, ""},
        {"another multipart type", std::string("multipart/mixed; boundary=") + kBoundary, goodBody,
         true, "request Content-Type isn't multipart/form-data"},
        {"more text than the limit", multipart,
         multipartBody({field("product", product),
                        field("text", std::string(43U << 20U, 't')),
                        {"file", "content", "a.txt", true}},
                       kBoundary),
         true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto answer = rawUpload(c.contentType, c.body, c.signedIn ? cookie : "");
        // A failed upload still answers HTTP 200; clients learn of the failure from state and code
        // in the JSON.
        EXPECT_EQ(answer.status, 200u);
        EXPECT_EQ(answer.header("Content-Type"), "application/json; charset=utf-8");
        const auto json = parseJson(answer.body);
        EXPECT_EQ(json.at("state"), "失败");
        EXPECT_EQ(json.at("code"), "失败");
        if (!c.message.empty()) {
            EXPECT_EQ(text(json.at("message")), c.message);
        } else {
            const std::string message(json.at("message").as_string());
            EXPECT_FALSE(message.empty());
            // The wording of parser failures is left open. The message must only say something,
            // and must not be one of the texts that mean another outcome.
            for (const char* other : {"失败", "上传成功", "http: no such file"}) {
                EXPECT_NE(message, other);
            }
        }
    }
    // None of them reached the catalogue or the disk, not even a year directory.
    EXPECT_EQ(entriesMatching(product), 0);
    EXPECT_EQ(treeOf(service().storageRoot()), std::vector<std::string>{});
}

TEST_F(UploadTest, MissingStorageRootFailsWithoutCatalogueEntry) {
    const std::string cookie = newUser("noroot");
    // Removed after the account is made and while the service is running, so the service meets the
    // missing directory at the time of an upload and not at its start.
    fs::remove_all(service().storageRoot());
    const std::string product = uniqueName("prod");
    const struct {
        const char* label;
        // The three sizes reach the storage step with the content held in different ways: 10
        // bytes, then 2,097,162 and 33,554,442 bytes, which lie 10 above the 2 MiB and 32 MiB
        // marks. The reported error must be the same for each.
        std::size_t size;
    } cases[] = {{"held in memory", 10},
                 {"past what a part keeps in memory", (2U << 20U) + 10},
                 {"past the whole in-memory allowance", (32U << 20U) + 10}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto answer = upload(cookie, uniqueName("f") + ".bin", std::string(c.size, 'r'),
                                   {{"product", product}});
        EXPECT_EQ(answer.at("state"), "失败");
        EXPECT_EQ(answer.at("code"), "失败");
        const std::string message(answer.at("message").as_string());
        // This is the system's text for ENOENT. Only the fragment is compared, so the words around
        // it may change.
        EXPECT_NE(message.find("No such file or directory"), std::string::npos) << message;
    }
    // The storage failure is found before the catalogue is asked.
    EXPECT_EQ(entriesMatching(product), 0);
    // The service may create a year directory, but it must not bring back the root itself: a
    // missing root stays a visible failure.
    EXPECT_FALSE(fs::exists(service().storageRoot()));
}

TEST_F(UploadTest, BlockedStoragePlacesFailWithoutCatalogueEntry) {
    const std::string cookie = newUser("blocked");
    const fs::path yearDir = service().storageRoot() / currentYearHash();
    const std::string product = uniqueName("prod");

    // A directory where the stored file would go.
    const std::string dirName = uniqueName("dir") + ".txt";
    // This makes the target a directory that is not empty and creates the year directory on the
    // way. The inner directory is what the check after the upload looks for, to show that nothing
    // was cleared away to make room.
    fs::create_directories(storedFile(service(), dirName) / "inside");
    auto answer = upload(cookie, dirName, "content", {{"product", product}});
    EXPECT_EQ(answer.at("state"), "失败");
    EXPECT_NE(text(answer.at("message")).find("Is a directory"), std::string::npos)
        << text(answer.at("message"));
    EXPECT_TRUE(fs::is_directory(storedFile(service(), dirName) / "inside"));

    // A plain file where the year directory would go.
    fs::remove_all(yearDir);
    writeFileAt(yearDir, "not a directory");
    answer = upload(cookie, uniqueName("f") + ".txt", "content", {{"product", product}});
    EXPECT_EQ(answer.at("state"), "失败");
    EXPECT_NE(text(answer.at("message")).find("Not a directory"), std::string::npos)
        << text(answer.at("message"));
    EXPECT_EQ(readFile(yearDir), "not a directory");

    // One search serves both halves, because both uploads used the same product.
    EXPECT_EQ(entriesMatching(product), 0);
}

// A resumable upload whose stored place cannot take it keeps its bytes, and
// the next HEAD finishes it once the place is usable.
TEST_F(UploadTest, AResumableUploadBlockedByStorageIsFinishedByALaterHead) {
    const std::string cookie = newUser("tusblk");
    const fs::path yearDir = service().storageRoot() / currentYearHash();
    // Clears the name whether or not a year directory exists yet, so that the plain file can take
    // its place.
    fs::remove_all(yearDir);
    writeFileAt(yearDir, "not a directory");
    const std::string name = uniqueName("blocked") + ".txt";
    std::string at;
    const auto blocked = resumableUpload(port(), cookie, name, "resumable content", at);
    // The complete upload fails at the storing step, so the error comes with the answer to the
    // PATCH that brought the last byte.
    EXPECT_EQ(blocked.status, 500u) << blocked.body;
    EXPECT_NE(text(parseJson(blocked.body).at("message")).find("Not a directory"),
              std::string::npos)
        << blocked.body;
    // The header repeats the body's envelope. A HEAD answer has no body, so the header is the one
    // form that both kinds of answer can share.
    EXPECT_EQ(resultHeaderJson(blocked), parseJson(blocked.body));
    EXPECT_EQ(readFile(resumableBytes(service(), at)), "resumable content");

    // With the file gone, the service can make the year directory itself. The HEAD below sends no
    // content, so the finished file must come from the bytes kept earlier.
    fs::remove(yearDir);
    const auto finished = resumableHead(port(), cookie, at);
    EXPECT_EQ(finished.status, 200u);
    EXPECT_EQ(resultHeaderJson(finished).at("message"), "上传成功");
    EXPECT_EQ(readFile(storedFile(service(), name)), "resumable content");
    // Once the content is at its final place the kept bytes must be gone, or each finished upload
    // would go on taking up storage.
    EXPECT_FALSE(fs::exists(resumableBytes(service(), at)));
}

TEST_F(UploadTest, ClientGoneHalfWayLeavesNothingBehind) {
    const std::string cookie = newUser("gone");
    const std::string product = uniqueName("prod");
    const std::string name = uniqueName("half") + ".bin";
    // Counts the log lines of upload requests. The opening quote and the space after the path keep
    // the pattern to the request line of exactly this address.
    const auto uploadLines = [this] {
        const std::string log = service().readLog();
        std::size_t count = 0;
        for (auto pos = log.find("\"POST /api/upload "); pos != std::string::npos;
             pos = log.find("\"POST /api/upload ", pos + 1)) {
            ++count;
        }
        return count;
    };
    // The log grows over both rounds, so the wait compares with a running total: one line after
    // the first round, two after the second.
    std::size_t uploads = 0;
    // 1000 bytes stay in memory when the connection ends, while 40 MiB lie beyond the 32 MiB
    // allowance and have already reached the disk. The clean-up has to handle both.
    for (const std::size_t sent : {std::size_t{1000}, std::size_t{40U << 20U}}) {
        SCOPED_TRACE(sent);
        const std::string head = std::string("--") + kBoundary +
                                 "\r\nContent-Disposition: form-data; name=\"product\"\r\n\r\n" +
                                 product + "\r\n--" + kBoundary +
                                 "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                                 name + "\"\r\n\r\n";
        asio::io_context io;
        tcp::socket socket(io);
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()));
        // The announced length is the part headers plus 64 MiB, more than either round sends, so
        // the service is still waiting for content when the socket closes. The product comes
        // before the file, so the catalogue search below would find an entry made too early.
        asio::write(socket,
                    asio::buffer("POST /api/upload HTTP/1.1\r\nHost: x\r\nCookie: " + cookie +
                                 "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
                                 "\r\nContent-Length: " +
                                 std::to_string(head.size() + (64U << 20U)) + "\r\n\r\n" + head));
        asio::write(socket, asio::buffer(std::string(sent, 'h')));
        socket.close();
        // The request is over once its log line is written; the clean-up of
        // the request follows right after.
        ++uploads;
        // Waits up to 10 seconds, 1000 steps of 10 ms, and goes on as soon as the line appears.
        // The second wait allows 5 seconds for the staging files to go.
        for (int i = 0; i < 1000 && uploadLines() < uploads; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(uploadLines(), uploads) << service().readLog();
        for (int i = 0; i < 500 && !stagingLeftovers(service().storageRoot()).empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(stagingLeftovers(service().storageRoot()), std::vector<std::string>{});
    }
    EXPECT_FALSE(fs::exists(storedFile(service(), name)));
    EXPECT_EQ(entriesMatching(product), 0);
    // Still serving.
    EXPECT_EQ(upload(cookie, name, "whole").at("message"), "上传成功");
}

// Uploads of one name racing each other and downloads: every stored state,
// and every download, is one whole upload.
TEST_F(UploadTest, ConcurrentUploadsOfOneNameNeverMix) {
    const std::string cookie = newUser("race");
    const std::string name = uniqueName("race") + ".bin";
    // 3 MiB is above the 2 MiB a part keeps in memory, so these uploads go through temporary
    // files, and the transfers last long enough to overlap.
    constexpr std::size_t kSize = 3U << 20U;
    // The first version is in place before the reader starts, so a missing file can't explain a
    // failed download. It is also the last fatal check before threads exist: returning with a
    // joinable thread would end the process.
    ASSERT_EQ(upload(cookie, name, std::string(kSize, 'a')).at("message"), "上传成功");
    // Each upload is a single letter repeated, so content is whole when it has the full size and
    // one letter throughout. A mixture such as b followed by c fails all three searches, and a
    // shortened file fails the size.
    const auto whole = [&](const std::string& content) {
        return content.size() == kSize && (content.find_first_not_of('a') == std::string::npos ||
                                           content.find_first_not_of('b') == std::string::npos ||
                                           content.find_first_not_of('c') == std::string::npos);
    };
    std::atomic<bool> done{false};
    std::atomic<int> downloads{0};
    std::atomic<int> broken{0};
    // The reader counts problems in atomics and leaves the expectations to the main thread after
    // the join.
    std::thread reader([&] {
        while (!done) {
            const auto got = get(port(), linkFor(name), {{"Cookie", cookie}});
            if (got.status != 200 || !whole(got.body)) ++broken;
            ++downloads;
        }
    });
    for (int round = 0; round < 4; ++round) {
        std::vector<std::thread> writers;
        std::atomic<int> succeeded{0};
        for (const char fill : {'b', 'c'}) {
            // The letter is captured by value because the loop variable changes while the thread
            // runs. The other captures are references, which hold because the writers are joined
            // before the round ends.
            writers.emplace_back([&, fill] {
                HttpRequest request;
                request.method = "POST";
                request.target = "/api/upload";
                request.headers = {
                    {"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary},
                    {"Cookie", cookie}};
                request.body =
                    multipartBody({{"file", std::string(kSize, fill), name, true}}, kBoundary);
                if (send(port(), request).body.find("上传成功") != std::string::npos) ++succeeded;
            });
        }
        for (auto& writer : writers) writer.join();
        EXPECT_EQ(succeeded, 2);
        // Which writer came last is left open; either letter is right as long as the file is
        // whole.
        EXPECT_TRUE(whole(readFile(storedFile(service(), name))));
    }
    // The flag must be set before the join, since the reader loops until it sees it.
    done = true;
    reader.join();
    // Without this a reader that never got a turn would pass with zero broken downloads.
    EXPECT_GT(downloads, 0);
    EXPECT_EQ(broken, 0);
}

TEST_F(UploadTest, OptionsProbeAnswersSuccess) {
    const std::string cookie = newUser("probe");
    // The probe must give the same answer with and without a cookie, so the handler may not ask
    // for a sign-in first.
    for (const std::string& withCookie : {std::string(), cookie}) {
        HttpRequest request;
        request.method = "OPTIONS";
        request.target = "/api/upload";
        request.headers = {{"Origin", "http://elsewhere.example"}};
        if (!withCookie.empty()) request.headers.emplace_back("Cookie", withCookie);
        const auto answer = send(port(), request);
        EXPECT_EQ(answer.status, 200u);
        EXPECT_EQ(answer.body, "success");
        EXPECT_EQ(answer.header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_TRUE(answer.headerValues("Set-Cookie").empty());
        // The request names a foreign origin, yet the answer grants none.
        EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), "");
    }
}

// Odd answers of the catalogue, from the fixture procedures.
class UploadFixtureTest : public UploadTest {
protected:
    void SetUp() override {
        UploadTest::SetUp();
        // A return from the base SetUp does not stop this one, so it has to look for itself
        // whether the base gave up. In that case fixture_ stays null.
        if (IsSkipped() || HasFatalFailure()) return;
        const ServiceProcess::Options options = fixtureServiceOptions();
        fixture_ = std::make_unique<ServiceProcess>(options);
        ASSERT_TRUE(fixture_->start()) << fixture_->readStderr();
    }
    void TearDown() override {
        UploadTest::TearDown();
        // fixture_ is null when SetUp ended early; otherwise its storage root gets the same check
        // as the one of the ordinary service.
        if (fixture_) {
            EXPECT_EQ(stagingLeftovers(fixture_->storageRoot()), std::vector<std::string>{});
        }
    }
    std::unique_ptr<ServiceProcess> fixture_;
};

TEST_F(UploadFixtureTest, CatalogueAnswersThatAreNotAnAcceptance) {
    // Sessions are cookies signed with the shared key: valid on either service.
    const std::string cookie = newUser("fx");
    // The file name is what differs between the requests, and it decides which odd answer the
    // fixture gives. The names must therefore stay as the fixture knows them and can't be made
    // unique.
    const struct {
        const char* name;
        const char* message;
    } cases[] = {
        {"no-row", "获取数据库结果失败"},
        {"null-code", "权限不足，上传失败"},
        {"signal", "数据库操作失败"},
        {"rolled-back", "权限不足，上传失败"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpRequest request;
        request.method = "POST";
        request.target = "/api/upload";
        request.headers = {
            {"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary},
            {"Cookie", cookie}};
        request.body = multipartBody({{"file", "content", c.name, true}}, kBoundary);
        const auto answer = send(fixture_->port(), request);
        EXPECT_EQ(parseJson(answer.body).at("message"), c.message) << answer.body;
        // The content arrived in full, but without a clear acceptance from the catalogue it must
        // not appear at the final place.
        EXPECT_FALSE(fs::exists(storedFile(*fixture_, c.name)));
    }
}

// What a resumable upload keeps when the catalogue does not accept it: its
// bytes, for the next HEAD to ask again, unless the answer was a refusal.
TEST_F(UploadFixtureTest, ResumableUploadsTheCatalogueDoesNotAccept) {
    const std::string cookie = newUser("fx");
    // Two rows share the refusal message and still differ: after "rolled-back" the answer is 503
    // and the bytes stay, after "null-code" it is 403 and they go. The status, not the message,
    // tells a client whether asking again makes sense.
    const struct {
        const char* name;
        unsigned status;
        // Whether the uploaded bytes must still exist after the PATCH; it also decides what the
        // later HEAD must answer.
        bool kept;
        const char* message;
    } cases[] = {
        {"no-row", 503, true, "获取数据库结果失败"},
        {"signal", 503, true, "数据库操作失败"},
        {"rolled-back", 503, true, "权限不足，上传失败"},
        {"null-code", 403, false, "权限不足，上传失败"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string at;
        const auto answer = resumableUpload(fixture_->port(), cookie, c.name, "content", at);
        EXPECT_EQ(answer.status, c.status) << answer.body;
        EXPECT_EQ(parseJson(answer.body).at("message"), c.message) << answer.body;
        EXPECT_EQ(resultHeaderJson(answer), parseJson(answer.body));
        EXPECT_FALSE(fs::exists(storedFile(*fixture_, c.name)));
        EXPECT_EQ(fs::exists(resumableBytes(*fixture_, at)), c.kept);
        const auto again = resumableHead(fixture_->port(), cookie, at);
        // For kept bytes the HEAD asks the catalogue again, gets the same odd answer and so the
        // same 503. After a refusal the upload no longer exists, and the address gives 404.
        EXPECT_EQ(again.status, c.kept ? c.status : 404u);
        if (c.kept) {
            EXPECT_EQ(resultHeaderJson(again).at("message"), c.message);
            // A failed second attempt must not use up the bytes: the upload stays ready for yet
            // another HEAD.
            EXPECT_TRUE(fs::exists(resumableBytes(*fixture_, at)));
        }
    }
}

TEST_F(UploadFixtureTest, MissingTextFieldsReachTheCatalogueEmpty) {
    const std::string cookie = newUser("fx");
    HttpRequest request;
    request.method = "POST";
    request.target = "/api/upload";
    request.headers = {{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary},
                       {"Cookie", cookie}};
    // The body has the file part alone, so the eight text fields of the form are absent rather
    // than sent empty. The file itself is empty as well, which must not count as a missing file.
    request.body = multipartBody({{"file", "", "expect-empty", true}}, kBoundary);
    const auto answer = send(fixture_->port(), request);
    EXPECT_EQ(parseJson(answer.body).at("message"), "上传成功") << answer.body;
    EXPECT_EQ(readFile(storedFile(*fixture_, "expect-empty")), "");
}

// 100 MiB, generated and hashed on the fly on both ways.
TEST_F(UploadTest, LargeFileStreamsThroughIntact) {
    constexpr std::uint64_t kSize = 100ULL << 20U;
    // The size must be a whole multiple of the chunk, here 100 chunks of 1 MiB. The unsigned count
    // of remaining bytes would otherwise step past zero and the sending loop would not end. The
    // chunk is also a multiple of 8, as ByteSource needs.
    constexpr std::size_t kChunk = 1U << 20U;
    const std::string cookie = newUser("large");
    const std::string name = uniqueName("large") + ".bin";

    const std::string head = std::string("--") + kBoundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                             name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    // The leading line break is part of the closing delimiter, so it counts towards the
    // Content-Length but not towards the stored file.
    const std::string tail = std::string("\r\n--") + kBoundary + "--\r\n";
    asio::io_context io;
    Md5Stream sent;
    const auto uploadStart = std::chrono::steady_clock::now();
    {
        tcp::socket socket(io);
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()));
        const std::string headers =
            "POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nCookie: " +
            cookie + "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
            "\r\nContent-Length: " + std::to_string(head.size() + kSize + tail.size()) + "\r\n\r\n";
        asio::write(socket, asio::buffer(headers + head));
        ByteSource source;
        std::string chunk(kChunk, '\0');
        for (std::uint64_t left = kSize; left > 0; left -= kChunk) {
            source.fill(chunk);
            // Hashed before sending, from the same buffer, so the digest covers exactly the bytes
            // that leave.
            sent.add(chunk.data(), chunk.size());
            asio::write(socket, asio::buffer(chunk));
        }
        asio::write(socket, asio::buffer(tail));
        std::string answer;
        boost::system::error_code ec;
        // The request asked for the connection to be closed, so this reads until the service does
        // so. The end of the stream arrives as an error in ec, which is expected and therefore not
        // checked.
        asio::read(socket, asio::dynamic_buffer(answer), ec);
        EXPECT_NE(answer.find("上传成功"), std::string::npos) << answer;
    }
    // The time includes making and hashing the data as well as the answer of the service, so the
    // rate derived from it is a lower bound for the transfer itself.
    const double uploadSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - uploadStart).count();
    const std::string sentDigest = sent.hex();
    EXPECT_EQ(fs::file_size(storedFile(service(), name)), kSize);

    Md5Stream received;
    std::uint64_t bodyBytes = 0;
    const auto downloadStart = std::chrono::steady_clock::now();
    {
        tcp::socket socket(io);
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()));
        asio::write(socket, asio::buffer("GET " + linkFor(name) +
                                         " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                         "Cookie: " +
                                         cookie + "\r\n\r\n"));
        std::string buffer(kChunk, '\0');
        std::string header;
        boost::system::error_code ec;
        for (;;) {
            const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
            if (n == 0 || ec) break;
            // While the blank line that ends the header has not been seen, data is collected in
            // header. The read that completes it may already hold content: of 1024 bytes with a
            // 200-byte header, 824 go to the digest and header is cut back to 200. Later reads
            // count as content in full.
            if (header.empty() || header.find("\r\n\r\n") == std::string::npos) {
                header.append(buffer, 0, n);
                const auto end = header.find("\r\n\r\n");
                if (end == std::string::npos) continue;
                const std::string rest = header.substr(end + 4);
                header.resize(end + 4);
                received.add(rest.data(), rest.size());
                bodyBytes += rest.size();
                continue;
            }
            // Only the first n bytes are new; the rest of the buffer still holds data from earlier
            // reads.
            received.add(buffer.data(), n);
            bodyBytes += n;
        }
        EXPECT_EQ(header.rfind("HTTP/1.1 200", 0), 0u) << header;
        EXPECT_NE(header.find("Content-Length: " + std::to_string(kSize) + "\r\n"),
                  std::string::npos)
            << header;
    }
    const double downloadSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - downloadStart).count();
    // Checked besides the digest because a count shows at once whether bytes are missing or
    // surplus, which two different digests would not.
    EXPECT_EQ(bodyBytes, kSize);
    EXPECT_EQ(received.hex(), sentDigest);
    // The rates go into the test report as properties and are not compared with a limit, so a slow
    // machine does not fail the test.
    RecordProperty("upload_MiB_per_s", std::to_string(100 / uploadSeconds));
    RecordProperty("download_MiB_per_s", std::to_string(100 / downloadSeconds));
}

}  // namespace

namespace {

using namespace testing_support;

// A resumable upload belongs to its account however the account was spelled
// at sign-in: the catalogue takes "ABC" for "abc", and so does the upload.
TEST_F(UploadTest, AResumableUploadGoesOnUnderAnotherSpellingOfItsAccount) {
    std::string account;
    const std::string lower = newUser("tusown", "user", &account);
    std::string upper = account;
    // toupper is defined for unsigned char values, so the cast protects against characters that
    // are negative as plain char.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string shouting = signIn(upper + "  ", userPassword(account));
    ASSERT_FALSE(shouting.empty());
    const std::string other = newUser("tusoth");

    HttpRequest create;
    create.method = "POST";
    create.target = "/api/tus/";
    create.headers = {{"Tus-Resumable", "1.0.0"},
                      {"Upload-Length", "6"},
                      {"Upload-Metadata", "filename " + platform::base64UrlEncode("own.txt")},
                      {"Cookie", lower}};
    const auto created = send(port(), create);
    ASSERT_EQ(created.status, 201u) << created.body;
    const std::string at = created.header("Location");
    ASSERT_EQ(at.rfind("/api/tus/", 0), 0u) << at;

    HttpRequest patch;
    patch.method = "PATCH";
    patch.target = at;
    patch.headers = {{"Tus-Resumable", "1.0.0"},
                     {"Upload-Offset", "0"},
                     {"Content-Type", "application/offset+octet-stream"},
                     {"Cookie", other}};
    // Three of the announced six bytes, so the upload stays unfinished. The accepted PATCH
    // therefore answers 204 without a result, and the final storing step plays no part in this
    // test.
    patch.body = "abc";
    EXPECT_EQ(send(port(), patch).status, 404u) << "another account's upload stays hidden";
    // Swaps the cookie and leaves the rest as it was, which requires Cookie to remain the last
    // header in the list above. Offset 0 still fits, because the stranger's PATCH must not have
    // added any bytes.
    patch.headers.back().second = shouting;
    const auto patched = send(port(), patch);
    EXPECT_EQ(patched.status, 204u) << patched.body;
    HttpRequest head;
    head.method = "HEAD";
    head.target = at;
    head.headers = {{"Tus-Resumable", "1.0.0"}, {"Cookie", lower}};
    const auto state = send(port(), head);
    EXPECT_EQ(state.status, 200u);
    // The first spelling sees the three bytes that were sent under the second, so both work on one
    // upload and not on two.
    EXPECT_EQ(state.header("Upload-Offset"), "3");
}

}  // namespace
