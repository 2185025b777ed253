// Search through the real binary: paging and totals over a seeded catalogue,
// the fields of a hit, the body and query fallbacks, a body that is not
// JSON, against the shipped database and against fixture procedures with the
// odd answers the shipped ones never give.
#include "platform/codec/crypto.h"
#include "support/api.h"
#include "support/catalogue_routes.h"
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

using namespace catalogue_routes;
namespace fs = std::filesystem;

// Runs against the shipped database: one product is seeded with 250 entries, then nine page and
// size pairs ask for it. Each answer must report the page and size really used, not the ones sent,
// together with totals that do not depend on the page.
TEST_F(CatalogueTest, SearchPagesAndTotalsOverASeededCatalogue) {
    std::string owner;
    const std::string cookie = newUser("pager", "user", &owner);
    // totalRows is compared with exactly 250, so the query word must match nothing but this test's
    // seed; a fixed name could pick up entries from elsewhere.
    const std::string product = uniqueName("seedprod");
    seed(product, 250, owner);

    // The first two members are sent, the rest is expected back. With 250 rows at 20 a page, 12
    // full pages hold 240, so page 13 has 10 rows and starts at 12 * 20 + 1 = 241. Page 14 lies
    // past the end: it keeps its number and the totals but has no rows. Size 1000 is cut to 500,
    // page -3 becomes 1, and size -7 becomes 15, which gives 17 pages.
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
        // Page and size go in as bare JSON numbers, since quoted ones would be refused with 400.
        // The product name is pasted in without escaping, so it must hold no quote or backslash.
        const auto answer =
            search(cookie, R"({"query":")" + product + R"(","pageid":)" + std::to_string(c.pageid) +
                               R"(,"pagesize":)" + std::to_string(c.pagesize) + "}");
        EXPECT_EQ(keysOf(answer), kSearchKeys);
        EXPECT_EQ(answer.at("state"), "成功");
        EXPECT_EQ(answer.at("code"), "成功");
        EXPECT_EQ(answer.at("message"), "成功");
        EXPECT_EQ(answer.at("pageid"), c.usedPage);
        EXPECT_EQ(answer.at("pagesize"), c.usedSize);
        EXPECT_EQ(answer.at("totalPage"), c.totalPage);
        EXPECT_EQ(answer.at("totalRows"), 250);
        const auto& rows = answer.at("rows").as_array();
        // A wrong row count ends the whole test here, not just this case, because the titles
        // checked below would only add noise.
        ASSERT_EQ(rows.size(), c.rows);
        // Newest first: title numbers rise by one down the page.
        for (std::size_t i = 0; i < rows.size(); ++i) {
            char title[16];
            // Row i of a page must be entry first + i: on page 2 of size 20, i = 19 gives
            // title-040. The zero padding to three digits has to match the seeded titles.
            std::snprintf(title, sizeof title, "title-%03d", c.first + static_cast<int>(i));
            EXPECT_EQ(text(rows[i].at("name")), title);
        }
    }
}

// Ten seeded entries are read back field by field. The expected values follow from the entry
// number n alone: parity decides the type, and multiples of five belong to the new user while the
// rest belong to the administrator.
TEST_F(CatalogueTest, SearchHitsCarryTheEntryFields) {
    std::string owner;
    const std::string cookie = newUser("hits", "user", &owner);
    const std::string product = uniqueName("seedprod");
    seed(product, 10, owner);

    // No page or size is sent; the default size of 15 is enough to hold all ten entries on the
    // first page.
    const auto mine = search(cookie, R"({"query":")" + product + R"("})");
    const auto& rows = mine.at("rows").as_array();
    ASSERT_EQ(rows.size(), 10u);
    // This checks only the shape of the time, digit by digit. A month of 99 would pass, so the
    // test does not prove that the value is a real date.
    const std::regex time(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Hits arrive in the order title-001 to title-010, so row i is entry i + 1. Every
        // expectation in this loop depends on that order.
        const int n = static_cast<int>(i) + 1;
        SCOPED_TRACE(n);
        const auto& hit = rows[i].as_object();
        EXPECT_EQ(keysOf(hit), kHitKeys);
        EXPECT_TRUE(std::regex_match(text(hit.at("id")), std::regex("[0-9]+")));
        char number[8];
        std::snprintf(number, sizeof number, "%03d", n);
        EXPECT_EQ(text(hit.at("name")), std::string("title-") + number);
        EXPECT_EQ(text(hit.at("fname")), std::string("seed-") + number + ".txt");
        EXPECT_EQ(text(hit.at("product")), product);
        EXPECT_EQ(text(hit.at("type")), n % 2 == 0 ? "even" : "odd");
        EXPECT_TRUE(std::regex_match(text(hit.at("time")), time)) << hit.at("time");
        // Only entries 5 and 10 were uploaded by the new user. Having two uploaders in one result
        // lets the editable check below see both answers.
        EXPECT_EQ(text(hit.at("uploader")), n % 5 == 0 ? owner : kAdminAccount);
        // The download path ends in the plain number, while title and file name use the padded
        // one: entry 7 has /7 here but title-007 above.
        EXPECT_EQ(text(hit.at("download")), "/seed/" + product + "/" + std::to_string(n));
        // Users may edit what they uploaded; the administrator everything.
        EXPECT_EQ(hit.at("editable"), n % 5 == 0);
    }
    const auto asAdmin = search(adminCookie(), R"({"query":")" + product + R"("})");
    ASSERT_EQ(asAdmin.at("rows").as_array().size(), 10u);
    // The same ten entries turn editable when the administrator asks, so the flag depends on the
    // caller and is not a fixed property of the entry.
    for (const auto& hit : asAdmin.at("rows").as_array()) EXPECT_EQ(hit.at("editable"), true);

    // Every word must occur, ignoring case, in any of the searched fields.
    const struct {
        // Words are split at spaces and tabs, and surrounding blanks do not count. For the third
        // query, title-00 matches entries 1 to 9 and odd keeps 1, 3, 5, 7 and 9, hence 5. EVEN
        // finds the five entries whose type is even, and title-010 fits just one title.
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
        // The words travel in the URL with an empty JSON object as body, so this also exercises
        // the URL fallback. Encoding is needed to carry the tab and the outer spaces through
        // unchanged.
        const auto answer = search(cookie, "{}", "query=" + urlEncode(q.query));
        EXPECT_EQ(answer.at("totalRows"), q.total) << serialize(answer);
    }
}

// The fixture procedure sends back what it was given: the query as the name of its single row, the
// account as that row's fname, and page and size as they are. The expected numbers are therefore
// what the service passes on, before any correction by a procedure, which is why -3 stays -3 here.
TEST_F(CatalogueTest, SearchBodyAndQueryFallbacksReachTheProcedure) {
    std::string account;
    const std::string cookie = newUser("echo", "user", &account);
    // The fixture service listens on its own port, yet the cookie comes from the ordinary one.
    // This works only while both accept the same signature and the same login.
    const auto fixture = startFixtureService();
    const struct {
        const char* label;
        std::string target;
        std::string body;
        std::string query;
        // Missing or zero body values fall back to the URL, and then to page 1 and size 15. A URL
        // value that is present but not a whole number gives 0 instead of the default, so 12abc
        // and 1.5 both become 0. Values beyond 64 bits stop at the nearest limit; the lower one is
        // written as -kInt64Max - 1 because its positive counterpart does not fit the type.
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
    // Each case is sent with both methods, as the body has to be read for GET just as for POST.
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
            // The next lines index row 0, so the test must stop here if the echo row is absent.
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(text(rows[0].at("name")), c.query);
            EXPECT_EQ(text(rows[0].at("fname")), account);
        }
    }
}

// Complements the echo test above: there an empty or malformed URL size reaches the procedure as
// 0, and here the shipped procedure turns that 0 into 15. The third target has no size at all and
// must end up with the same figures.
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

// A body that cannot be read as a search request must give 400 with the usual set of keys, all
// figures at zero and no rows. The request log must then show the same status.
TEST_F(CatalogueTest, SearchBodyThatIsNotJsonAnswers400) {
    const std::string cookie = newUser("badjson");
    // The first case has valid URL parameters but an empty body and still fails: the URL fills
    // gaps in a JSON object but does not replace it. Body numbers are stricter than URL ones, so
    // 1.5, 1e3, a quoted 15 and a number beyond 64 bits are all refused.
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
    // Counts the requests sent, so that the wait on the log below knows how many 400 entries to
    // expect.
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
            // rfind with position 0 matches only at the start, so it tests the prefix. The next
            // two checks ask for some reason after it, kept on one line.
            EXPECT_EQ(message.rfind("parse param failed: ", 0), 0u) << message;
            EXPECT_GT(message.size(), std::string("parse param failed: ").size());
            EXPECT_EQ(message.find('\n'), std::string::npos);
        }
        for (const char* figure : {"pageid", "totalRows", "totalPage", "pagesize"}) {
            EXPECT_EQ(body.at(figure), 0);
        }
        EXPECT_EQ(body.at("rows"), boost::json::array());
    }
    // The request log tells the status the client got.
    std::string log;
    // A log entry may appear a little after the client has its answer, so the log is read again
    // every 10 ms, for about two seconds at most. If entries are still absent then, the loop just
    // ends and the checks below report it along with the log text.
    for (int i = 0; i < 200; ++i) {
        log = service().readLog();
        // Each pass reads the whole log anew, so the count has to restart from zero or earlier
        // entries would be counted twice.
        std::size_t seen = 0;
        for (auto pos = log.find(" 400 "); pos != std::string::npos;
             pos = log.find(" 400 ", pos + 1)) {
            ++seen;
        }
        if (seen >= requests) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(log.find("\"GET /search?query=abc&pagesize=20 HTTP/1.1 400 "), std::string::npos)
        << log;
    EXPECT_NE(log.find("\"POST /search HTTP/1.1 400 "), std::string::npos) << log;
    // A successful POST to plain /search in the same log would break this check, so no such
    // request may be added to this test.
    EXPECT_EQ(log.find("/search HTTP/1.1 200 "), std::string::npos) << log;
}

// The query text selects which odd answer the fixture procedure gives. The cases cover damaged
// fields within a hit, absent result sets, a database error and page sizes out of any useful
// range.
TEST_F(CatalogueTest, SearchAnswersOfOddShapes) {
    const std::string cookie = newUser("shapes");
    const auto fixture = startFixtureService();
    const auto ask = [&](const std::string& query) {
        return json(searchRaw("POST", "/search", R"({"query":")" + query + R"("})", cookie,
                              fixture->port()));
    };

    // A NULL time stops the reading of that hit there; the hit is still listed.
    auto answer = ask("null-time");
    EXPECT_EQ(answer.at("message"), "成功");
    // Comparing the serialized text fixes the order of the keys as well as their values. Hit 1
    // keeps the fields before the time and has blanks after it, while hit 2 is complete, so one
    // bad row must not affect the next.
    EXPECT_EQ(
        serialize(answer.at("rows")),
        R"([{"id":"id1","name":"name1","fname":"fname1","product":"prod1","type":"type1",)"
        R"("time":"","uploader":"","download":"","editable":false},)"
        R"({"id":"id2","name":"name2","fname":"fname2","product":"prod2","type":"type2",)"
        R"("time":"2024-01-02 03:04:05","uploader":"up2","download":"/dl/2","editable":true}])");

    // An editable value of 2 is not a boolean: editable false, download empty.
    answer = ask("editable-two");
    EXPECT_EQ(answer.at("message"), "成功");
    // Unlike the NULL time above, the uploader survives here; only download and editable fall back
    // to their blank values.
    EXPECT_EQ(
        serialize(answer.at("rows")),
        R"([{"id":"id1","name":"name1","fname":"fname1","product":"prod1","type":"type1",)"
        R"("time":"2024-01-02 03:04:05","uploader":"up1","download":"","editable":false},)"
        R"({"id":"id2","name":"name2","fname":"fname2","product":"prod2","type":"type2",)"
        R"("time":"2024-01-02 03:04:05","uploader":"up2","download":"/dl/2","editable":true}])");

    // With set1-only the figures were already read when the hits turned out to be absent, so 3,
    // 20, 4 and 61 stay in the failed answer. With no-row and signal there are no figures to keep
    // and all four are 0. An empty second set is a success with no rows.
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
        // The state is derived from the message: only the success message goes with the success
        // state, and every other text in the table must come with the failure state.
        EXPECT_EQ(text(answer.at("state")), std::string(c.message) == "成功" ? "成功" : "失败");
        EXPECT_EQ(answer.at("pageid"), c.pageid);
        EXPECT_EQ(answer.at("pagesize"), c.pagesize);
        EXPECT_EQ(answer.at("totalPage"), c.totalPage);
        EXPECT_EQ(answer.at("totalRows"), c.totalRows);
        EXPECT_EQ(answer.at("rows").as_array().size(), c.rows);
    }
}

}  // namespace
