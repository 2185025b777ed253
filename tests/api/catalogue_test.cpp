// Search, file details, edits and removal through the real binary: against
// the shipped database, and against fixture procedures with the odd answers
// the shipped ones never give.
#include "platform/codec/crypto.h"
#include "support/api.h"
#include "support/database.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace testing_support;
namespace fs = std::filesystem;
using boost::json::serialize;

// The lowest 64-bit value is written below as -kInt64Max - 1, because its magnitude alone does not
// fit a signed literal.
constexpr std::int64_t kInt64Max = 9223372036854775807LL;

// Boost.JSON objects iterate in insertion order, so comparing this list with an expected one
// checks the order of the keys in the answer as well as their presence.
std::vector<std::string> keysOf(const boost::json::object& object) {
    std::vector<std::string> keys;
    for (const auto& member : object) keys.emplace_back(member.key());
    return keys;
}

// Meant for string values. A number, null or array makes as_string fail, so a member of the wrong
// kind ends the test instead of being compared.
std::string text(const boost::json::value& value) { return std::string(value.as_string()); }

// The stream is a temporary, so it is flushed and closed before the function returns and a request
// sent next sees the whole content. Binary mode keeps the bytes as given on platforms that
// translate line ends.
void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// A service on the fixture procedures, sharing the test key so that cookies
// of the main service are valid there too.
std::unique_ptr<ServiceProcess> startFixtureService() {
    // The check is an EXPECT because ASSERT needs a void function. After a failed start the caller
    // therefore still gets the object, and the test goes on to fail at its requests.
    const ServiceProcess::Options options = fixtureServiceOptions();
    auto service = std::make_unique<ServiceProcess>(options);
    EXPECT_TRUE(service->start()) << service->readStderr();
    return service;
}

// The keys of a search answer in the order they are sent. The 400 answers and the not-signed-in
// answers must carry this same full set, with empty figures.
const std::vector<std::string> kSearchKeys = {"state",     "code",      "message",  "pageid",
                                              "totalRows", "totalPage", "pagesize", "rows"};
// The keys of one element of rows. Here name holds the title of the entry, while fname holds the
// file name.
const std::vector<std::string> kHitKeys = {"id",   "name",     "fname",    "product", "type",
                                           "time", "uploader", "download", "editable"};
// The full key set of a details answer, failures included. A failed lookup empties the values but
// drops no key.
const std::vector<std::string> kDetailKeys = {
    "state",   "code",     "message", "id",    "name",    "path",    "title",  "link", "type",
    "product", "uploader", "mtime",   "ptype", "version", "svnpath", "tester", "text", "asso"};
// Edits and removals answer with these three keys and no data of their own.
const std::vector<std::string> kEnvelopeKeys = {"state", "code", "message"};

// Adds to the API fixture what these tests need beyond it: requests with unchecked bodies and
// ports, strict reading of answers, and entries written straight into the database.
class CatalogueTest : public ApiTest {
protected:
    // Sends the body exactly as given, so broken JSON and a GET with a body can be tried. No
    // Content-Type is set, and an empty cookie leaves the header out. Port 0 means the main
    // service; the fixture service is reached by passing its own port.
    HttpResponse searchRaw(const std::string& method, const std::string& target,
                           const std::string& body, const std::string& cookie,
                           unsigned short toPort = 0) {
        HttpRequest request;
        request.method = method;
        request.target = target;
        if (!cookie.empty()) request.headers.emplace_back("Cookie", cookie);
        request.body = body;
        return send(toPort != 0 ? toPort : port(), request);
    }

    // A body that is not an object becomes an empty one, so keysOf comparisons then report a
    // mismatch and at() throws for the missing key, which fails the test at the point of use.
    boost::json::object json(const HttpResponse& answer) {
        const auto value = parseJson(answer.body);
        return value.is_object() ? value.as_object() : boost::json::object{};
    }

    // Expects status 200 even where the operation is refused, since these routes report failure in
    // the message and not in the status. Callers check the message themselves.
    boost::json::object postTo(unsigned short toPort, const std::string& target,
                               const Fields& fields, const std::string& cookie) {
        const auto answer = postForm(toPort, target, fields, cookie);
        EXPECT_EQ(answer.status, 200u);
        return json(answer);
    }

    // The id of the one entry of `product`.
    std::string idOf(const std::string& product, const std::string& cookie) {
        // The product is pasted into the JSON unescaped, so it must hold no quotes or backslashes.
        // The search also looks at titles, names and other fields, hence the name must be unique
        // among all of them for a single hit. With no hit the result is an empty id, which the
        // later request then reports.
        const auto answer = search(cookie, R"({"query":")" + product + R"("})");
        const auto& rows = answer.at("rows").as_array();
        EXPECT_EQ(rows.size(), 1u) << serialize(answer);
        return rows.empty() ? std::string() : text(rows[0].at("id"));
    }

    // `count` entries of `product`, i = 1..count, entry i being i seconds old;
    // every fifth uploaded by `owner`, the others by the administrator.
    void seed(const std::string& product, int count, const std::string& owner) {
        // Seeding bypasses the upload route, so there are no stored files behind these entries.
        // That is enough for searches, but their links lead nowhere.
        const auto db = testDb();
        // Entry 10 becomes seed-010.txt with title-010, type even, uploaded by owner and ten
        // seconds old. NOW() is fixed within a statement, so the ages differ by exactly one
        // second. The second statement reads the rows of the first and must follow it. CONCAT_WS
        // skips NULL columns, which would otherwise make the whole search text NULL, and LOWER
        // comes before the cast because it has no effect on binary strings. A count below 1 still
        // gives one entry.
        const std::string sql =
            "INSERT INTO files (name, path, link, title, `type`, product, uploader, mtime) "
            "WITH RECURSIVE seq (i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < " +
            std::to_string(count) +
            ") SELECT CONCAT('seed-', LPAD(i, 3, '0'), '.txt'), CONCAT('./seed/', '" + product +
            "', '/', i), CONCAT('/seed/', '" + product +
            "', '/', i), CONCAT('title-', LPAD(i, 3, '0')), IF(i % 2 = 0, 'even', 'odd'), '" +
            product + "', IF(i % 5 = 0, '" + owner + "', '" + kAdminAccount +
            "'), NOW() - INTERVAL i SECOND FROM seq; "
            "INSERT INTO files_search (mtime, id, hay) SELECT mtime, id, "
            "CAST(LOWER(CONCAT_WS(' ', name, title, `type`, product, ptype, version, tester, "
            "`text`)) AS BINARY) FROM files WHERE product = '" +
            product + "'";
        // A failure here leaves only seed(), not the calling test, which then fails on the missing
        // rows.
        ASSERT_TRUE(editCatalogue(db->dir, sql));
    }
};

// ---------------------------------------------------------------- search

TEST_F(CatalogueTest, SearchPagesAndTotalsOverASeededCatalogue) {
    // Filled in by newUser with the account name, which seed needs as the uploader of every fifth
    // entry.
    std::string owner;
    const std::string cookie = newUser("pager", "user", &owner);
    const std::string product = uniqueName("seedprod");
    seed(product, 250, owner);

    // Requested values, then what the service must report having used. 250 entries at 20 a page
    // make 13 pages, and page 13 starts at (13 - 1) * 20 + 1 = 241 with 10 left. Page 14 is empty
    // but keeps its number and the totals. A size of 1000 is cut to 500, a size of -7 becomes 15,
    // giving 17 pages, and page -3 becomes 1.
    const struct {
        std::int64_t pageid, pagesize;
        std::int64_t usedPage, usedSize, totalPage;
        std::size_t rows;
        int first;  // number of the first hit's title
    } cases[] = {
        {1, 20, 1, 20, 13, 20, 1},  {2, 20, 2, 20, 13, 20, 21},    {13, 20, 13, 20, 13, 10, 241},
        {14, 20, 14, 20, 13, 0, 0}, {2, 100, 2, 100, 3, 100, 101}, {1, 1000, 1, 500, 1, 250, 1},
        {-3, 20, 1, 20, 13, 20, 1}, {1, -7, 1, 15, 17, 15, 1},     {17, 15, 17, 15, 17, 10, 241},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("page " + std::to_string(c.pageid) + " size " + std::to_string(c.pagesize));
        // The numbers go in unquoted, because a quoted page size is refused with 400.
        const auto answer =
            search(cookie, R"({"query":")" + product + R"(","pageid":)" + std::to_string(c.pageid) +
                               R"(,"pagesize":)" + std::to_string(c.pagesize) + "}");
        EXPECT_EQ(keysOf(answer), kSearchKeys);
        EXPECT_EQ(answer.at("state"), "成功");
        EXPECT_EQ(answer.at("code"), "成功");
        EXPECT_EQ(answer.at("message"), "成功");
        // The answer must tell the corrected values, not the requested ones, so that a client can
        // page on from them.
        EXPECT_EQ(answer.at("pageid"), c.usedPage);
        EXPECT_EQ(answer.at("pagesize"), c.usedSize);
        EXPECT_EQ(answer.at("totalPage"), c.totalPage);
        EXPECT_EQ(answer.at("totalRows"), 250);
        const auto& rows = answer.at("rows").as_array();
        // Fatal, since the loop below indexes by the real row count and a wrong count would only
        // add misleading title failures.
        ASSERT_EQ(rows.size(), c.rows);
        // Newest first: title numbers rise by one down the page.
        for (std::size_t i = 0; i < rows.size(); ++i) {
            // Titles are padded to three digits, so the longest one needed, title-250, takes 9
            // characters and the terminator. For the empty page the loop does not run and the
            // first number of 0 is never used.
            char title[16];
            std::snprintf(title, sizeof title, "title-%03d", c.first + static_cast<int>(i));
            EXPECT_EQ(text(rows[i].at("name")), title);
        }
    }
}

// Checks each field of a hit against the rule by which seed wrote it, then permissions and word
// matching on the same ten entries.
TEST_F(CatalogueTest, SearchHitsCarryTheEntryFields) {
    std::string owner;
    const std::string cookie = newUser("hits", "user", &owner);
    const std::string product = uniqueName("seedprod");
    seed(product, 10, owner);

    // No page size is sent; the default of 15 is large enough to hold all ten entries on one page.
    const auto mine = search(cookie, R"({"query":")" + product + R"("})");
    const auto& rows = mine.at("rows").as_array();
    ASSERT_EQ(rows.size(), 10u);
    const std::regex time(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Entry 1 is the youngest and hits come newest first, so row i is entry i + 1 and the
        // parity and every-fifth rules of seed can be recomputed from n.
        const int n = static_cast<int>(i) + 1;
        SCOPED_TRACE(n);
        const auto& hit = rows[i].as_object();
        EXPECT_EQ(keysOf(hit), kHitKeys);
        // The id is sent as decimal text and not as a JSON number; text() would fail on a number.
        EXPECT_TRUE(std::regex_match(text(hit.at("id")), std::regex("[0-9]+")));
        char number[8];
        std::snprintf(number, sizeof number, "%03d", n);
        EXPECT_EQ(text(hit.at("name")), std::string("title-") + number);
        EXPECT_EQ(text(hit.at("fname")), std::string("seed-") + number + ".txt");
        EXPECT_EQ(text(hit.at("product")), product);
        EXPECT_EQ(text(hit.at("type")), n % 2 == 0 ? "even" : "odd");
        EXPECT_TRUE(std::regex_match(text(hit.at("time")), time)) << hit.at("time");
        EXPECT_EQ(text(hit.at("uploader")), n % 5 == 0 ? owner : kAdminAccount);
        // The download value is the link column as stored. Seeded links have their own form,
        // /seed/product/n, so this does not depend on the layout of uploaded files.
        EXPECT_EQ(text(hit.at("download")), "/seed/" + product + "/" + std::to_string(n));
        // Users may edit what they uploaded; the administrator everything.
        EXPECT_EQ(hit.at("editable"), n % 5 == 0);
    }
    // The same entries with another cookie: editable depends on who asks and is not a property of
    // the entry.
    const auto asAdmin = search(adminCookie(), R"({"query":")" + product + R"("})");
    ASSERT_EQ(asAdmin.at("rows").as_array().size(), 10u);
    for (const auto& hit : asAdmin.at("rows").as_array()) EXPECT_EQ(hit.at("editable"), true);

    // Every word must occur, ignoring case, in any of the searched fields.
    const struct {
        // Of the ten entries five are even. title-00 matches 001 to 009 as a part of a word, and
        // odd leaves 1, 3, 5, 7 and 9, so the third query also finds five, whatever the blanks and
        // the tab between the words. title-010 matches one.
        std::string query;
        std::int64_t total;
    } queries[] = {
        {product, 10},
        {product + " EVEN", 5},
        {"  " + product + "\ttitle-00 odd ", 5},
        {product + " title-010", 1},
        {product + " nothing-like-this", 0},
    };
    for (const auto& q : queries) {
        SCOPED_TRACE(q.query);
        // The body has no query member, so the URL value is used. Encoding it carries the tab and
        // the leading blanks through unchanged.
        const auto answer = search(cookie, "{}", "query=" + urlEncode(q.query));
        EXPECT_EQ(answer.at("totalRows"), q.total) << serialize(answer);
    }
}

// The fixture procedure returns its arguments: the query as name, the account as fname, and the
// page values as they arrived. This shows what the service passes on before the shipped procedure
// corrects anything.
TEST_F(CatalogueTest, SearchBodyAndQueryFallbacksReachTheProcedure) {
    std::string account;
    const std::string cookie = newUser("echo", "user", &account);
    const auto fixture = startFixtureService();
    // Each value comes from the body if it is there and neither null nor zero, else from the URL,
    // else from the defaults of page 1 and size 15. A URL value that is present but no whole
    // number, such as an empty one, 12abc or 1.5, becomes 0 and not the default. Values beyond 64
    // bits stop at the limits. Body keys match in any letter case, so of pagesize 5 and PAGESIZE 7
    // the later one, 7, counts.
    const struct {
        const char* label;
        std::string target;
        std::string body;
        std::string query;
        std::int64_t pageid, pagesize;
    } cases[] = {
        {"empty object, query from the URL", "/search?query=abc&pagesize=20", "{}", "abc", 1, 20},
        {"zeros count as absent", "/search", R"({"query":"x","pagesize":0,"pageid":0})", "x", 1,
         15},
        {"keys ignore letter case", "/search", R"({"PageSize":30})", "", 1, 30},
        {"negative page unchanged", "/search", R"({"pageid":-3})", "", -3, 15},
        {"present but empty URL value", "/search?pagesize=", "{}", "", 1, 0},
        {"URL value with trailing letters", "/search?pagesize=12abc&pageid=1.5", "{}", "", 0, 0},
        {"URL value with a sign", "/search?pagesize=%2B7&pageid=-2", "{}", "", -2, 7},
        {"URL values beyond 64 bits",
         "/search?pagesize=99999999999999999999&pageid=-99999999999999999999", "{}", "",
         -kInt64Max - 1, kInt64Max},
        {"body wins over the URL", "/search?query=url&pagesize=9&pageid=4",
         R"({"query":"body","pagesize":5,"pageid":2})", "body", 2, 5},
        {"null body", "/search?query=u", "null", "u", 1, 15},
        {"null members", "/search?query=u&pagesize=3", R"({"query":null,"pagesize":null})", "u", 1,
         3},
        {"last repeated key wins", "/search", R"({"pagesize":5,"PAGESIZE":7,"Query":"q"})", "q", 1,
         7},
        {"only the first JSON value counts", "/search", R"({"query":"first"} {"query":"second"})",
         "first", 1, 15},
        {"unknown keys are ignored", "/search", R"({"other":[1,{"a":2}],"query":"k"})", "k", 1, 15},
        {"large page numbers", "/search", R"({"pageid":9223372036854775807})", "", kInt64Max, 15},
        {"URL query decoded", "/search?query=%E4%B8%AD+%26x", "{}", "中 &x", 1, 15},
    };
    // GET must behave like POST here, including the reading of its JSON body.
    for (const std::string method : {"POST", "GET"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(method + " " + c.label);
            const auto answer = searchRaw(method, c.target, c.body, cookie, fixture->port());
            EXPECT_EQ(answer.status, 200u);
            const auto body = json(answer);
            EXPECT_EQ(body.at("message"), "成功") << answer.body;
            EXPECT_EQ(body.at("pageid"), c.pageid);
            EXPECT_EQ(body.at("pagesize"), c.pagesize);
            const auto& rows = body.at("rows").as_array();
            // Fatal, because the next lines read the first row without a further check.
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(text(rows[0].at("name")), c.query);
            // The account comes from the cookie, not from the request, so the procedure can decide
            // by it what the user may edit.
            EXPECT_EQ(text(rows[0].at("fname")), account);
        }
    }
}

// The first two targets hand the procedure a size of 0, as the echo test shows, and the last one
// the default of 15. All three must end at 15, so the correction of the 0 is the work of the
// shipped procedure.
TEST_F(CatalogueTest, ShippedProcedureReplacesPageSizesBelowOne) {
    const std::string cookie = newUser("defaults");
    for (const char* target : {"/search?pagesize=", "/search?pagesize=12abc", "/search"}) {
        SCOPED_TRACE(target);
        const auto answer = json(searchRaw("POST", target, "{}", cookie));
        EXPECT_EQ(answer.at("state"), "成功");
        EXPECT_EQ(answer.at("pagesize"), 15);
        EXPECT_EQ(answer.at("pageid"), 1);
    }
}

// A body that cannot be read is refused before any search, even where the URL holds a usable
// query. Unlike other failures this one also changes the HTTP status.
TEST_F(CatalogueTest, SearchBodyThatIsNotJsonAnswers400) {
    const std::string cookie = newUser("badjson");
    // An absent body and one cut off in the middle have fixed texts. The rest are well-formed JSON
    // of the wrong kind, or no JSON at all. A number with a fraction or an exponent is refused
    // even if it is whole, like 1e3, and one beyond 64 bits is refused here, whereas in the URL it
    // is cut to the limit.
    const struct {
        const char* method;
        const char* target;
        const char* body;
        const char* message;  // empty: only the prefix is fixed
    } cases[] = {
        {"GET", "/search?query=abc&pagesize=20", "", "parse param failed: EOF"},
        {"POST", "/search", "", "parse param failed: EOF"},
        {"POST", "/search", R"({"query":"ab)", "parse param failed: unexpected EOF"},
        {"POST", "/search", R"({"pagesize":"15"})", ""},
        {"POST", "/search", R"({"pagesize":1.5})", ""},
        {"POST", "/search", R"({"pageid":1e3})", ""},
        {"POST", "/search", R"({"query":5})", ""},
        {"POST", "/search", R"({"pagesize":99999999999999999999})", ""},
        {"POST", "/search", R"(["query"])", ""},
        {"POST", "/search", "query=abc", ""},
    };
    // Counted so that the wait for the log below knows how many lines with status 400 to expect.
    std::size_t requests = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.body);
        const auto answer = searchRaw(c.method, c.target, c.body, cookie);
        ++requests;
        EXPECT_EQ(answer.status, 400u);
        EXPECT_EQ(answer.header("Content-Type"), "application/json; charset=utf-8");
        const auto body = json(answer);
        EXPECT_EQ(keysOf(body), kSearchKeys);
        EXPECT_EQ(body.at("state"), "失败");
        EXPECT_EQ(body.at("code"), "失败");
        const std::string message = text(body.at("message"));
        if (*c.message != '\0') {
            EXPECT_EQ(message, c.message);
        } else {
            // rfind from position 0 can match only at the start, which makes it a prefix test. The
            // two checks after it ask for some detail behind the prefix and for a message on a
            // single line.
            EXPECT_EQ(message.rfind("parse param failed: ", 0), 0u) << message;
            EXPECT_GT(message.size(), std::string("parse param failed: ").size());
            EXPECT_EQ(message.find('\n'), std::string::npos);
        }
        // No defaults may show in a refused search: the page size is 0 here, not 15.
        for (const char* figure : {"pageid", "totalRows", "totalPage", "pagesize"}) {
            EXPECT_EQ(body.at(figure), 0);
        }
        EXPECT_EQ(body.at("rows"), boost::json::array());
    }
    // The request log tells the status the client got.
    std::string log;
    // The log may be written after the client has its answer, so it is read again every 10 ms, for
    // about two seconds at most, until it holds as many 400 entries as requests were sent. If the
    // time runs out the checks below fail and print the log.
    for (int i = 0; i < 200; ++i) {
        log = service().readLog();
        std::size_t seen = 0;
        for (auto pos = log.find(" 400 "); pos != std::string::npos;
             pos = log.find(" 400 ", pos + 1)) {
            ++seen;
        }
        if (seen >= requests) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A log entry quotes the method, the full target with its query string and the protocol,
    // followed by the status.
    EXPECT_NE(log.find("\"GET /search?query=abc&pagesize=20 HTTP/1.1 400 "), std::string::npos)
        << log;
    EXPECT_NE(log.find("\"POST /search HTTP/1.1 400 "), std::string::npos) << log;
    EXPECT_EQ(log.find("/search HTTP/1.1 200 "), std::string::npos) << log;
}

// No request here carries a cookie. The sign-in check must come first: the body "not json" would
// earn a signed-in user a 400, but here the answer is a 200 with the request to sign in again.
TEST_F(CatalogueTest, NotSignedInComesBeforeEverythingElse) {
    const struct {
        const char* method;
        const char* target;
        const char* body;
        const char* contentType;
        // The answer keeps the shape of its route, so a client can read the same members as after
        // a success.
        std::vector<std::string> keys;
        const char* message;
    } cases[] = {
        {"POST", "/search", "not json", "application/json", kSearchKeys, "请重新登录"},
        {"GET", "/search", "", "", kSearchKeys, "请重新登录"},
        {"POST", "/api/get-file-info", "id=1", "application/x-www-form-urlencoded", kDetailKeys,
         "请重新登录"},
        {"POST", "/api/mod-file-info", "id=1&title=x", "application/x-www-form-urlencoded",
         kEnvelopeKeys, "请重新登录"},
        {"POST", "/api/delfile", "id=1", "application/x-www-form-urlencoded", kEnvelopeKeys,
         "请重新登录"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        HttpRequest request;
        request.method = c.method;
        request.target = c.target;
        request.body = c.body;
        // The GET case has no content type and must go out without that header, not with an empty
        // one.
        if (*c.contentType != '\0') request.headers = {{"Content-Type", c.contentType}};
        const auto answer = send(port(), request);
        EXPECT_EQ(answer.status, 200u);
        const auto body = json(answer);
        EXPECT_EQ(keysOf(body), c.keys);
        EXPECT_EQ(body.at("state"), "失败");
        EXPECT_EQ(body.at("code"), "失败");
        EXPECT_EQ(body.at("message"), c.message);
        // Beyond the three status members each value must be the empty one of its kind: an empty
        // text, 0 or an empty array, never null.
        for (const auto& member : body) {
            if (member.key() == "state" || member.key() == "code" || member.key() == "message") {
                continue;
            }
            if (member.value().is_string()) {
                EXPECT_EQ(member.value(), "") << member.key();
            } else if (member.value().is_int64()) {
                EXPECT_EQ(member.value(), 0) << member.key();
            } else {
                EXPECT_EQ(member.value(), boost::json::array()) << member.key();
            }
        }
    }
}

// The query picks which answer the fixture procedure gives. The cases cover missing result sets,
// NULLs, a database error and figures that do not fit the rows.
TEST_F(CatalogueTest, SearchAnswersOfOddShapes) {
    const std::string cookie = newUser("shapes");
    const auto fixture = startFixtureService();
    // The query is pasted into the JSON as it is, so the names used must need no escaping.
    const auto ask = [&](const std::string& query) {
        return json(searchRaw("POST", "/search", R"({"query":")" + query + R"("})", cookie,
                              fixture->port()));
    };

    // A NULL time stops the reading of that hit there; the hit is still listed.
    auto answer = ask("null-time");
    EXPECT_EQ(answer.at("message"), "成功");
    // What was read before the NULL is kept, the rest of that hit stays at its empty values, and
    // the second hit is complete. One bad row must not spoil the following ones or the message.
    EXPECT_EQ(
        serialize(answer.at("rows")),
        R"([{"id":"id1","name":"name1","fname":"fname1","product":"prod1","type":"type1",)"
        R"("time":"","uploader":"","download":"","editable":false},)"
        R"({"id":"id2","name":"name2","fname":"fname2","product":"prod2","type":"type2",)"
        R"("time":"2024-01-02 03:04:05","uploader":"up2","download":"/dl/2","editable":true}])");

    // An editable value of 2 is not a boolean: editable false, download empty.
    answer = ask("editable-two");
    EXPECT_EQ(answer.at("message"), "成功");
    // The uploader up1 is kept, so the damage is limited to the two members named above, and again
    // the second hit is untouched.
    EXPECT_EQ(
        serialize(answer.at("rows")),
        R"([{"id":"id1","name":"name1","fname":"fname1","product":"prod1","type":"type1",)"
        R"("time":"2024-01-02 03:04:05","uploader":"up1","download":"","editable":false},)"
        R"({"id":"id2","name":"name2","fname":"fname2","product":"prod2","type":"type2",)"
        R"("time":"2024-01-02 03:04:05","uploader":"up2","download":"/dl/2","editable":true}])");

    // With set1-only the totals have been read before the missing hits are noticed, so a failed
    // answer still carries 3, 20, 4 and 61. Without a totals row, or after a database error, the
    // figures stay 0. An empty second set is a success with no hits.
    const struct {
        const char* query;
        const char* message;
        std::int64_t pageid, pagesize, totalPage, totalRows;
        std::size_t rows;
    } cases[] = {
        {"set1-only", "获取结果失败", 3, 20, 4, 61, 0},
        {"empty-set2", "成功", 1, 15, 0, 0, 0},
        {"no-row", "获取总计信息失败", 0, 0, 0, 0, 0},
        {"signal", "数据库操作失败", 0, 0, 0, 0, 0},
        // Page sizes no page could hold: the rows delivered are listed all the same.
        {"huge-page", "成功", 1, kInt64Max, 1, 2, 2},
        {"negative-page", "成功", 1, -5, 1, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        answer = ask(c.query);
        EXPECT_EQ(keysOf(answer), kSearchKeys);
        EXPECT_EQ(answer.at("message"), c.message);
        // The message is turned into a std::string first, because comparing two character pointers
        // would compare addresses and not the texts.
        EXPECT_EQ(text(answer.at("state")), std::string(c.message) == "成功" ? "成功" : "失败");
        EXPECT_EQ(answer.at("pageid"), c.pageid);
        EXPECT_EQ(answer.at("pagesize"), c.pagesize);
        EXPECT_EQ(answer.at("totalPage"), c.totalPage);
        EXPECT_EQ(answer.at("totalRows"), c.totalRows);
        EXPECT_EQ(answer.at("rows").as_array().size(), c.rows);
    }
}

// ---------------------------------------------------------------- details

TEST_F(CatalogueTest, DetailsWithAndWithoutAssociatedEntries) {
    // The lookup user is also the uploader, so the account is needed for the uploader check below.
    std::string account;
    const std::string cookie = newUser("details", "user", &account);
    const std::string product = uniqueName("prod");
    const std::string lone = uniqueName("lone");
    const std::string first = uniqueName("first") + ".txt";
    const std::string second = uniqueName("second") + ".txt";
    const std::string third = uniqueName("third") + ".txt";
    // The upload form calls the field product-type; the details report it as ptype. The markup in
    // the title and the line break in the text must come back unchanged.
    ASSERT_EQ(upload(cookie, first, "1",
                     {{"title", "First <b>"},
                      {"type", "doc"},
                      {"product", product},
                      {"product-type", "pt"},
                      {"version", "1.0"},
                      {"svnpath", "svn://r"},
                      {"tester", "测试"},
                      {"text", "line1\nline2"}})
                  .at("message"),
              "上传成功");
    ASSERT_EQ(
        upload(cookie, second, "2", {{"product", product}, {"title", "Second"}}).at("message"),
        "上传成功");
    // Sent without a title on purpose: the list of associated entries must then show the file
    // name.
    ASSERT_EQ(upload(cookie, third, "3", {{"product", product}}).at("message"), "上传成功");
    // An entry alone in its product, for the empty list at the end.
    ASSERT_EQ(upload(cookie, uniqueName("alone") + ".txt", "4", {{"product", lone}}).at("message"),
              "上传成功");

    // The array is taken by value, since the answer it belongs to is a temporary that is gone
    // after this line.
    const auto hits = search(cookie, R"({"query":")" + product + R"("})").at("rows").as_array();
    ASSERT_EQ(hits.size(), 3u);
    // Hits come newest first, so the first of the three uploads is the last row.
    const std::string firstId = text(hits[2].at("id"));
    // The id goes back exactly as sent, leading zeros and all.
    const auto answer = post("/api/get-file-info", {{"id", "00" + firstId}}, cookie);
    EXPECT_EQ(keysOf(answer), kDetailKeys);
    EXPECT_EQ(answer.at("state"), "成功");
    EXPECT_EQ(answer.at("code"), "成功");
    EXPECT_EQ(answer.at("message"), "获取成功");
    EXPECT_EQ(text(answer.at("id")), "00" + firstId);
    EXPECT_EQ(text(answer.at("name")), first);
    // The stored path is built from a directory for the year and the MD5 of the file name, so the
    // original name appears only in the name member.
    EXPECT_EQ(text(answer.at("path")), std::string("./") + kStorageDir + "/" + currentYearHash() +
                                           "/" + platform::md5Hex(first));
    EXPECT_EQ(answer.at("title"), "First <b>");
    // The details of an uploaded entry leave link empty, although the same kind of entry has a
    // download link when listed under asso.
    EXPECT_EQ(answer.at("link"), "");
    EXPECT_EQ(answer.at("type"), "doc");
    EXPECT_EQ(text(answer.at("product")), product);
    EXPECT_EQ(text(answer.at("uploader")), account);
    EXPECT_TRUE(std::regex_match(text(answer.at("mtime")),
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
    EXPECT_EQ(answer.at("ptype"), "pt");
    EXPECT_EQ(answer.at("version"), "1.0");
    EXPECT_EQ(answer.at("svnpath"), "svn://r");
    EXPECT_EQ(answer.at("tester"), "测试");
    EXPECT_EQ(answer.at("text"), "line1\nline2");
    // The other entries of the product, newest first; the name where there is no title.
    const std::string prefix = std::string("/") + kDownloadPrefix + "/" + currentYearHash() + "/";
    // Comparing the serialized arrays checks the order of the entries too. The entry asked for
    // must not be in its own list, nor the one of the other product.
    EXPECT_EQ(
        serialize(answer.at("asso")),
        serialize(boost::json::array{
            boost::json::object{{"text", third}, {"link", prefix + platform::md5Hex(third)}},
            boost::json::object{{"text", "Second"}, {"link", prefix + platform::md5Hex(second)}}}));

    // With nothing associated the member is an empty array, so clients can loop over it without a
    // null check.
    const auto alone = post("/api/get-file-info", {{"id", idOf(lone, cookie)}}, cookie);
    EXPECT_EQ(alone.at("message"), "获取成功");
    EXPECT_EQ(alone.at("asso"), boost::json::array());
}

// Only a form body can supply the id. The first four cases never name an entry, the last two name
// one that does not exist.
TEST_F(CatalogueTest, DetailsFailures) {
    const std::string cookie = newUser("nodetails");
    // In id=&id=7 the first value counts, so the 7 is not used. An id in the URL or in a JSON body
    // counts as absent, which gives the same message as no id.
    const struct {
        const char* label;
        std::string target;
        std::string contentType;
        std::string body;
        const char* message;
    } cases[] = {
        {"no id", "/api/get-file-info", "application/x-www-form-urlencoded", "", "文件ID不能为空"},
        {"empty id", "/api/get-file-info", "application/x-www-form-urlencoded", "id=&id=7",
         "文件ID不能为空"},
        {"id only in the URL", "/api/get-file-info?id=7", "application/x-www-form-urlencoded", "",
         "文件ID不能为空"},
        {"id in a JSON body", "/api/get-file-info", "application/json", R"({"id":"7"})",
         "文件ID不能为空"},
        {"unknown id", "/api/get-file-info", "application/x-www-form-urlencoded",
         "id=999999999999999", "获取基本文件信息失败"},
        {"id that is no number", "/api/get-file-info", "application/x-www-form-urlencoded",
         "id=abc", "获取基本文件信息失败"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        HttpRequest request;
        request.method = "POST";
        request.target = c.target;
        request.headers = {{"Content-Type", c.contentType}, {"Cookie", cookie}};
        request.body = c.body;
        const auto answer = json(send(port(), request));
        EXPECT_EQ(keysOf(answer), kDetailKeys);
        EXPECT_EQ(answer.at("state"), "失败");
        EXPECT_EQ(answer.at("message"), c.message);
        // A success sends the id back, but a failure leaves it empty even where one was sent, as
        // with the unknown id.
        EXPECT_EQ(answer.at("id"), "");
        EXPECT_EQ(answer.at("name"), "");
        EXPECT_EQ(answer.at("asso"), boost::json::array());
    }
}

// The id picks the fixture's answer, and is also what a successful answer must send back.
TEST_F(CatalogueTest, DetailsOfOddShapes) {
    const std::string cookie = newUser("dshapes");
    const auto fixture = startFixtureService();
    // The main service issued the cookie; the fixture service accepts it because both use the same
    // key.
    const auto ask = [&](const std::string& id) {
        return postTo(fixture->port(), "/api/get-file-info", {{"id", id}}, cookie);
    };

    // A row of one column fills no detail, but counts as read.
    auto answer = ask("one-column");
    EXPECT_EQ(answer.at("message"), "获取成功");
    EXPECT_EQ(answer.at("id"), "one-column");
    // The texts must be present and empty, not missing or null.
    for (const char* key : {"name", "path", "title", "link", "type", "product", "uploader", "mtime",
                            "ptype", "version", "svnpath", "tester", "text"}) {
        EXPECT_EQ(answer.at(key), "") << key;
    }
    // The short first row does not stop the second result set from being read.
    EXPECT_EQ(serialize(answer.at("asso")), R"([{"text":"other","link":"/l/1"}])");

    // A NULL uploader: the columns before it are filled, it and the rest stay empty.
    answer = ask("null-uploader");
    EXPECT_EQ(answer.at("message"), "获取成功");
    EXPECT_EQ(serialize(answer),
              R"({"state":"成功","code":"成功","message":"获取成功","id":"null-uploader",)"
              R"("name":"n","path":"p","title":"t","link":"","type":"ty","product":"pr",)"
              R"("uploader":"","mtime":"","ptype":"","version":"","svnpath":"","tester":"",)"
              R"("text":"","asso":[]})");

    answer = ask("many-asso");
    const auto& asso = answer.at("asso").as_array();
    // A list this long must arrive whole and in the order delivered. Fatal, as the loop would
    // otherwise check the wrong entries. asso refers into answer, so it must not be used once
    // answer is assigned again.
    ASSERT_EQ(asso.size(), 31u);
    for (std::size_t i = 0; i < asso.size(); ++i) {
        EXPECT_EQ(text(asso[i].at("text")), "entry " + std::to_string(i + 1));
        EXPECT_EQ(text(asso[i].at("link")), "/l/" + std::to_string(i + 1));
    }

    answer = ask("asso-null");
    // A NULL empties texts, but both entries stay in the list and the count is kept.
    EXPECT_EQ(serialize(answer.at("asso")),
              R"([{"text":"no link","link":""},{"text":"","link":""}])");

    // The default row echoes the arguments: the id unchanged, the signed-in account.
    answer = ask(" 007 ");
    // The id must not be trimmed or turned into a number: the answer sends back the blanks and
    // zeros, and name shows that the procedure received them too.
    EXPECT_EQ(answer.at("id"), " 007 ");
    EXPECT_EQ(answer.at("name"), " 007 ");

    answer = ask("no-row");
    EXPECT_EQ(answer.at("message"), "获取基本文件信息失败");
    // Compare the one-column case: a row that holds too little is a success with the id, no row at
    // all is a failure without it.
    EXPECT_EQ(answer.at("id"), "");
    answer = ask("signal");
    EXPECT_EQ(answer.at("message"), "数据库操作失败");
    EXPECT_EQ(answer.at("asso"), boost::json::array());
}

// ---------------------------------------------------------------- edits

TEST_F(CatalogueTest, EditsByUploaderOthersAndAdministrator) {
    // The uploader, an ordinary user without rights to the entry and the administrator each try an
    // edit, and the details are read again after each attempt.
    const std::string cookie = newUser("editor");
    const std::string otherCookie = newUser("stranger");
    const std::string product = uniqueName("prod");
    const std::string name = uniqueName("edit") + ".txt";
    ASSERT_EQ(
        upload(cookie, name, "x", {{"title", "Old title"}, {"product", product}, {"version", "1"}})
            .at("message"),
        "上传成功");
    const std::string id = idOf(product, cookie);
    // Asks the service afresh at each call, so the checks see what is stored now. It looks the
    // entry up by id, which stays valid whatever the edits do to name or product.
    const auto details = [&] { return post("/api/get-file-info", {{"id", id}}, cookie); };

    // The refusal has the same text as an edit of an unknown id, so the message alone does not
    // tell the user which of the two happened.
    auto answer =
        post("/api/mod-file-info", {{"id", id}, {"title", "Changed by stranger"}, {"version", "9"}},
             otherCookie);
    EXPECT_EQ(serialize(answer), R"({"state":"失败","code":"失败","message":"操作失败"})");
    // The message is not proof enough; the title must also be unchanged in the database.
    EXPECT_EQ(details().at("title"), "Old title");

    // These are the id and the eight texts an edit carries. The product type is called ptype here,
    // while the upload form uses product-type.
    answer = post("/api/mod-file-info",
                  {{"id", id},
                   {"name", "renamed.txt"},
                   {"title", "New <title>"},
                   {"type", "t2"},
                   {"product", product},
                   {"ptype", "pt2"},
                   {"version", "2"},
                   {"svnpath", "svn://new"},
                   {"text", "new text"}},
                  cookie);
    EXPECT_EQ(serialize(answer), R"({"state":"成功","code":"成功","message":"修改文件信息成功"})");
    auto now = details();
    EXPECT_EQ(now.at("name"), "renamed.txt");
    EXPECT_EQ(now.at("title"), "New <title>");
    EXPECT_EQ(now.at("type"), "t2");
    EXPECT_EQ(now.at("ptype"), "pt2");
    EXPECT_EQ(now.at("version"), "2");
    EXPECT_EQ(now.at("svnpath"), "svn://new");
    EXPECT_EQ(now.at("text"), "new text");
    // The stored file and its link do not move with a new name.
    EXPECT_EQ(text(now.at("path")), std::string("./") + kStorageDir + "/" + currentYearHash() +
                                        "/" + platform::md5Hex(name));

    // Fields left out reach the procedure as empty texts, so only the title is checked after this
    // short edit.
    answer = post("/api/mod-file-info", {{"id", id}, {"title", "By the admin"}}, adminCookie());
    EXPECT_EQ(answer.at("message"), "修改文件信息成功");
    EXPECT_EQ(details().at("title"), "By the admin");

    // An id nobody has is reported like a refusal, not as a missing entry.
    EXPECT_EQ(post("/api/mod-file-info", {{"id", "999999999999999"}, {"title", "x"}}, cookie)
                  .at("message"),
              "操作失败");
}

// First the requests refused for want of an id, then the answers of the fixture procedure that do
// not plainly say success.
TEST_F(CatalogueTest, EditFailuresAndOddAnswers) {
    const std::string cookie = newUser("efail");
    // A missing id and an empty one are treated alike, even if there is a title to set.
    for (const auto& fields : {Fields{}, Fields{{"id", ""}, {"title", "x"}}}) {
        EXPECT_EQ(serialize(post("/api/mod-file-info", fields, cookie)),
                  R"({"state":"失败","code":"失败","message":"文件id不能为空"})");
    }
    // This request has an id both in the URL and in a JSON body, and neither counts, since only
    // form fields are read.
    HttpRequest request;
    request.method = "POST";
    request.target = "/api/mod-file-info?id=7";
    request.headers = {{"Content-Type", "application/json"}, {"Cookie", cookie}};
    request.body = R"({"id":"7"})";
    EXPECT_EQ(json(send(port(), request)).at("message"), "文件id不能为空");

    const auto fixture = startFixtureService();
    // The id picks the answer. A row that was read but does not report success, whatever its code
    // looks like, gives one message, while no row and a database error have their own. Anything
    // but a clear success must count as a failure, or users would be told of edits that never
    // happened.
    const struct {
        const char* id;
        const char* message;
    } cases[] = {
        {"two", "操作失败"},
        {"null-code", "操作失败"},
        {"text-code", "操作失败"},
        {"no-row", "获取操作结果失败"},
        {"signal", "数据库操作失败"},
        // Only the id sent: the procedure gets eight empty texts.
        {"expect-empty", "修改文件信息成功"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const auto answer = postTo(fixture->port(), "/api/mod-file-info", {{"id", c.id}}, cookie);
        EXPECT_EQ(keysOf(answer), kEnvelopeKeys);
        EXPECT_EQ(answer.at("message"), c.message);
        // Compared as std::string, so the texts decide and not the addresses of the literals.
        EXPECT_EQ(text(answer.at("state")),
                  std::string(c.message) == "修改文件信息成功" ? "成功" : "失败");
    }
}

// ---------------------------------------------------------------- removal

TEST_F(CatalogueTest, RemovalByUploaderOthersAndOfFilesAlreadyGone) {
    // Follows one file from a refused removal to a successful one and a repeated one, then a file
    // missing on disk, then a removal by the administrator.
    const std::string cookie = newUser("remover");
    const std::string otherCookie = newUser("intruder");
    const std::string product = uniqueName("prod");
    const std::string name = uniqueName("del") + ".txt";
    const std::string goneName = uniqueName("gone") + ".txt";
    const std::string goneProduct = uniqueName("prod");
    // Each file gets a product of its own, because idOf expects exactly one hit for a product.
    ASSERT_EQ(upload(cookie, name, "keep me", {{"product", product}}).at("message"), "上传成功");
    ASSERT_EQ(upload(cookie, goneName, "x", {{"product", goneProduct}}).at("message"), "上传成功");
    // The file is watched on disk directly, so the test does not depend on what the service says
    // about it.
    const fs::path stored = service().storageRoot() / currentYearHash() / platform::md5Hex(name);
    const std::string id = idOf(product, cookie);

    auto answer = post("/api/delfile", {{"id", id}}, otherCookie);
    EXPECT_EQ(serialize(answer), R"({"state":"失败","code":"失败","message":"权限不足"})");
    // After a refusal both halves must be intact: the content on disk here, the catalogue entry in
    // the next check.
    EXPECT_EQ(readFile(stored), "keep me");
    EXPECT_EQ(idOf(product, cookie), id);

    answer = post("/api/delfile", {{"id", id}}, cookie);
    EXPECT_EQ(serialize(answer), R"({"state":"成功","code":"成功","message":"删除文件成功"})");
    EXPECT_FALSE(fs::exists(stored));
    // Only the file goes; the directory of the year stays for other uploads.
    EXPECT_TRUE(fs::is_directory(stored.parent_path()));
    // The entry must also be gone from what searches read, not only from the details.
    EXPECT_EQ(search(cookie, R"({"query":")" + product + R"("})").at("totalRows"), 0);
    // The cookie is sent along so that the 404 speaks of the missing file and not of a missing
    // sign-in.
    EXPECT_EQ(get(port(),
                  std::string("/") + kDownloadPrefix + "/" + currentYearHash() + "/" +
                      platform::md5Hex(name),
                  {{"Cookie", cookie}})
                  .status,
              404u);
    // Removed already: the catalogue no longer knows the id.
    EXPECT_EQ(post("/api/delfile", {{"id", id}}, cookie).at("message"), "文件可能不存在");

    // The file went missing on disk: the entry goes, the deletion is reported as failed.
    const std::string goneRelative = std::string("./") + kStorageDir + "/" + currentYearHash() +
                                     "/" + platform::md5Hex(goneName);
    // Catalogue paths are relative to the working directory of the service, so the same text
    // serves to find the file here and to build the expected message below.
    fs::remove(service().dir() / goneRelative);
    // The entry is still searchable at this point, which is how its id is found although the file
    // is gone.
    answer = post("/api/delfile", {{"id", idOf(goneProduct, cookie)}}, cookie);
    // The message names the path as the catalogue holds it, relative and with the leading dot.
    EXPECT_EQ(
        serialize(answer),
        serialize(boost::json::object{
            {"state", "失败"}, {"code", "失败"}, {"message", "删除文件失败：" + goneRelative}}));
    // The failure concerns the disk alone. The entry is not put back, so there is nothing left to
    // try again.
    EXPECT_EQ(search(cookie, R"({"query":")" + goneProduct + R"("})").at("totalRows"), 0);

    // An administrator may remove anyone's file.
    const std::string adminVictim = uniqueName("victim") + ".txt";
    const std::string victimProduct = uniqueName("prod");
    ASSERT_EQ(upload(otherCookie, adminVictim, "v", {{"product", victimProduct}}).at("message"),
              "上传成功");
    // The id is looked up by a user who did not upload the file: searches list the entries of
    // others too, and rights matter only for changes.
    EXPECT_EQ(
        post("/api/delfile", {{"id", idOf(victimProduct, cookie)}}, adminCookie()).at("message"),
        "删除文件成功");
}

// As with edits, these failures come with status 200 and the short envelope. They run against the
// shipped procedures.
TEST_F(CatalogueTest, RemovalRequestFailures) {
    const std::string cookie = newUser("rfail");
    // The body of the last case decodes to "7 or 1". It must be taken as one text that matches no
    // entry, not cut down to 7. An id in the URL is not read, so that case ends as if none had
    // been sent.
    const struct {
        const char* label;
        std::string target;
        std::string body;
        const char* message;
    } cases[] = {
        {"no id", "/api/delfile", "", "请选择文件"},
        {"empty id", "/api/delfile", "id=", "请选择文件"},
        {"id only in the URL", "/api/delfile?id=7", "", "请选择文件"},
        {"unknown id", "/api/delfile", "id=999999999999999", "文件可能不存在"},
        {"id that is no number", "/api/delfile", "id=7%20or%201", "文件可能不存在"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        HttpRequest request;
        request.method = "POST";
        request.target = c.target;
        request.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                           {"Cookie", cookie}};
        request.body = c.body;
        const auto answer = json(send(port(), request));
        EXPECT_EQ(keysOf(answer), kEnvelopeKeys);
        EXPECT_EQ(answer.at("state"), "失败");
        EXPECT_EQ(answer.at("message"), c.message);
    }
}

// The fixture procedure hands back a path chosen by the test, so the service itself must decide
// whether that path may be deleted and cannot lean on the catalogue being sound.
TEST_F(CatalogueTest, RemovalTouchesNothingOutsideTheStorageRoot) {
    const std::string cookie = newUser("fxdel");
    const auto fixture = startFixtureService();
    const fs::path root = fixture->storageRoot();
    const std::string rootText = std::string("./") + kStorageDir;
    // An id of the form code:path makes the fixture procedure answer with that code and path. Code
    // 0 lets the service go on to the file; the other codes in the table end in a message of their
    // own.
    const auto remove = [&](const std::string& id) {
        return text(postTo(fixture->port(), "/api/delfile", {{"id", id}}, cookie).at("message"));
    };

    // The root itself, while it is empty and a plain remove would take it away.
    for (const std::string& path : {rootText, rootText + "/", rootText + "/.", rootText + "/./"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(remove("0:" + path), "删除文件失败：" + path);
        // Checked after each spelling, so that the one that removed the root would be named by the
        // trace.
        EXPECT_TRUE(fs::is_directory(root));
    }

    // Lies beside the storage root, in the directory of the service, where a path with one step up
    // from the root would find it. These files are made only now because the checks above need an
    // empty root.
    const fs::path canary = fixture->dir() / "canary.txt";
    writeFile(canary, "canary");
    fs::create_directories(root / "fx");
    writeFile(root / "fx" / "keep", "keep");
    writeFile(root / "fx" / "victim", "victim");
    const std::string keep = rootText + "/fx/keep";
    // The canary is named by relative, bare and absolute paths and by steps up out of the root.
    // The path with an x after the root name starts with the same letters but is another
    // directory, so comparing the beginning of the text is not enough. The codes other than 0 name
    // a file inside the root that must survive. The last case is a permitted removal, which shows
    // that the refusals are not due to a service that deletes nothing.
    const struct {
        std::string id;
        std::string message;
    } cases[] = {
        {"0:./canary.txt", "删除文件失败：./canary.txt"},
        {"0:canary.txt", "删除文件失败：canary.txt"},
        {"0:" + canary.string(), "删除文件失败：" + canary.string()},
        {"0:" + rootText + "/../canary.txt", "删除文件失败：" + rootText + "/../canary.txt"},
        {"0:" + rootText + "/fx/../../canary.txt",
         "删除文件失败：" + rootText + "/fx/../../canary.txt"},
        {"0:" + rootText + "x/../canary.txt", "删除文件失败：" + rootText + "x/../canary.txt"},
        {"1:" + keep, "权限不足"},
        {"5:" + keep, "数据库操作异常，事物回滚"},
        {"7:" + keep, "文件可能不存在"},
        {"-1:" + keep, "文件可能不存在"},
        {"null:" + keep, "文件可能不存在"},
        {"0:", "文件id非法"},
        {"0:null", "文件id非法"},
        {"no-row", "获取数据库操作结果失败"},
        {"signal", "数据库失败: Error 1644: fixture failure"},
        {"0:" + rootText + "/fx/victim", "删除文件成功"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(remove(c.id), c.message);
        // Both files are read after each case, not once at the end, so a wrong deletion is tied to
        // the id that caused it, and the permitted removal is checked for side effects as well.
        EXPECT_EQ(readFile(canary), "canary");
        EXPECT_EQ(readFile(root / "fx" / "keep"), "keep");
    }
    // Confirms on disk that the one success message was true.
    EXPECT_FALSE(fs::exists(root / "fx" / "victim"));
}

}  // namespace
