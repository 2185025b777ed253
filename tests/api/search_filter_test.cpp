// Narrowing a search through the real binary: the body members "type",
// "product", "uploader", "from" and "to" with and without words, what a
// body without them gets (the plain search, to the byte), the refusals of
// bad members, the suggested values, the archive of a narrowed search, and
// a catalogue database without the narrowing objects.
#include "support/api.h"
#include "support/database.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using namespace testing_support;

// Checks narrowed searches against six entries that are uploaded afresh for each test, with known
// uploaders, types and upload times. Unique words, types and products keep a shared database from
// adding hits, so exact ids and totals can be expected. The tests go through the service for
// searches, suggestions and archives, and read the database directly where the answer alone would
// not settle a count or a name. The last test runs a second service on a fixture database that
// lacks the narrowing objects.
class SearchFilterTest : public ApiTest {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        // Returning from the base SetUp does not end this one, so a skip or fatal failure there
        // has to be checked before the service is used.
        if (IsSkipped() || HasFatalFailure()) return;
        alice = newUser("fla", "user", &aliceAccount);
        bob = newUser("flb", "user", &bobAccount);
        word = uniqueName("flw");
        typeA = uniqueName("TypeA");
        typeB = uniqueName("typeb");
        product = uniqueName("prod");
        // Six entries over three days: (uploader, type, day).
        const struct {
            const std::string* cookie;
            const std::string* type;
            const char* time;
        } entries[] = {
            {&alice, &typeA, "2021-03-01 08:00:00"}, {&alice, &typeB, "2021-03-01 23:59:59"},
            {&bob, &typeA, "2021-03-02 00:00:00"},   {&bob, &typeA, "2021-03-02 12:30:00"},
            {&alice, &typeA, "2021-03-03 09:15:00"}, {&bob, &typeB, "2021-03-03 18:00:00"},
        };
        // Types, uploaders and days are mixed so that each filter picks a different set: typeA is
        // at indexes 0, 2, 3 and 4, typeB at 1 and 5; alice owns 0, 1 and 4, bob 2, 3 and 5.
        for (const auto& e : entries) {
            const std::string name = uniqueName("fl") + ".txt";
            const auto answer =
                upload(*e.cookie, name, "x",
                       {{"type", *e.type},
                        {"product", product},
                        {"title", word + (ids.size() % 2 == 0 ? " even" : " odd")}});
            EXPECT_EQ(answer.at("message"), "上传成功");
            // The name is unique, so it leads to the one row just uploaded.
            const std::string id = sqlValue("SELECT id FROM files WHERE name = '" + name + "'");
            // Upload times of our choosing, both tables as a hand edit would.
            const std::string time = "'" + std::string(e.time) + "'";
            EXPECT_TRUE(editCatalogue(testDb()->dir,
                                      "UPDATE files SET mtime = " + time + " WHERE id = " + id +
                                          "; UPDATE files_search SET mtime = " + time +
                                          " WHERE id = " + id));
            // The size of ids also decides the next title: indexes 0, 2 and 4 are "even", 1, 3 and
            // 5 "odd". Adding the id earlier would swap them.
            ids.push_back(id);
        }
    }

    // The ids of a search's hits, in order, and its total.
    std::vector<std::string> hits(const std::string& body, std::int64_t* total = nullptr) {
        const auto answer = search(alice, body);
        EXPECT_EQ(answer.at("state"), "成功") << body << " -> " << boost::json::serialize(answer);
        std::vector<std::string> out;
        // Without rows the total is left as it was, so a caller that starts with -1 sees a
        // mismatch and not a plausible 0.
        if (!answer.contains("rows")) return out;
        for (const auto& row : answer.at("rows").as_array()) out.push_back(jsonText(row.at("id")));
        if (total != nullptr) *total = answer.at("totalRows").as_int64();
        return out;
    }

    // Gives back status and unparsed body, for tests that compare bytes or expect an error. A port
    // of 0 stands for the main service; the contract-only test passes its own.
    HttpResponse raw(const std::string& cookie, const std::string& body, unsigned short to = 0) {
        HttpRequest request;
        request.method = "POST";
        request.target = "/search";
        request.headers = {{"Content-Type", "application/json"}, {"Cookie", cookie}};
        request.body = body;
        return send(to == 0 ? port() : to, request);
    }

    // alice and bob hold session cookies; the account names, which the uploader filter takes, are
    // in the other two.
    std::string alice, bob, aliceAccount, bobAccount;
    std::string word, typeA, typeB, product;
    std::vector<std::string> ids;  // in upload order; hits come newest first
};

TEST_F(SearchFilterTest, MembersNarrowTheWordsNewestFirst) {
    const auto& i = ids;
    // Left open on purpose: each case adds its members with a leading comma and the loop adds the
    // closing brace.
    const std::string q = R"({"query":")" + word + R"(")";
    // The wanted lists run from the newest entry to the oldest. In the case with "T", the range
    // from 23:59 to 12:29 the next day holds entries 1 (23:59:59) and 2 (00:00:00), but not entry
    // 3 at 12:30:00. The type cut short by one character finds nothing, as a prefix is no match.
    const struct {
        std::string members;
        std::vector<std::string> want;
    } cases[] = {
        {"", {i[5], i[4], i[3], i[2], i[1], i[0]}},
        {R"(,"type":")" + typeA + R"(")", {i[4], i[3], i[2], i[0]}},
        // Values match whole, ignoring case; members' names ignore case too.
        {R"(,"TYPE":")" + std::string(typeB).replace(0, 4, "TYPE") + R"(")", {i[5], i[1]}},
        {R"(,"type":")" + typeA.substr(0, typeA.size() - 1) + R"(")", {}},
        {R"(,"uploader":")" + bobAccount + R"(")", {i[5], i[3], i[2]}},
        {R"(,"product":")" + product + R"(","uploader":")" + aliceAccount + R"(","type":")" +
             typeA + R"(")",
         {i[4], i[0]}},
        // A day holds all of itself; both bounds are included.
        {R"(,"from":"2021-03-02","to":"2021-03-02")", {i[3], i[2]}},
        {R"(,"from":"2021-03-01 23:59:59","to":"2021-03-02 00:00:00")", {i[2], i[1]}},
        {R"(,"from":"2021-03-01T23:59","to":"2021-03-02T12:29")", {i[2], i[1]}},
        {R"(,"to":"2021-03-01")", {i[1], i[0]}},
        {R"(,"from":"2021-03-03","type":")" + typeB + R"(")", {i[5]}},
        {R"(,"from":"2021-03-04")", {}},
        // Empty and null members do not narrow.
        {R"(,"type":"","uploader":null,"from":"")", {i[5], i[4], i[3], i[2], i[1], i[0]}},
    };
    for (const auto& c : cases) {
        // Starts at a value no search can report, so a total that was never set fails the check.
        std::int64_t total = -1;
        EXPECT_EQ(hits(q + c.members + "}", &total), c.want) << c.members;
        EXPECT_EQ(total, static_cast<std::int64_t>(c.want.size())) << c.members;
    }
    // Words narrow the filter as much as the filter narrows the words.
    EXPECT_EQ(hits(R"({"query":")" + word + R"( odd","type":")" + typeA + R"("})"),
              (std::vector<std::string>{i[3]}));
    // No words: the filter alone, paged like the search.
    std::int64_t total = 0;
    // typeA has the hits 4, 3, 2 and 0. With three to a page, the second page holds only entry 0,
    // while the total still counts all four.
    const auto page2 = hits(R"({"type":")" + typeA + R"(","pagesize":3,"pageid":2})", &total);
    EXPECT_EQ(total, 4);
    EXPECT_EQ(page2, (std::vector<std::string>{i[0]}));
    // Asked again because hits() keeps only ids and total, not the paging members.
    const auto answer = search(alice, R"({"type":")" + typeA + R"(","pagesize":3,"pageid":2})");
    EXPECT_EQ(answer.at("totalPage"), 2);
    EXPECT_EQ(answer.at("pagesize"), 3);
    EXPECT_EQ(answer.at("pageid"), 2);
    // The same permissions as the search: editable for one's own entries.
    const auto all = search(alice, R"({"product":")" + product + R"("})");
    ASSERT_EQ(all.at("rows").as_array().size(), 6u);
    for (const auto& row : all.at("rows").as_array()) {
        // alice does the asking, so her three entries must be editable and bob's three must not.
        EXPECT_EQ(row.at("editable").as_bool(), jsonText(row.at("uploader")) == aliceAccount);
    }
}

TEST_F(SearchFilterTest, BodiesWithoutFiltersAnswerAsThePlainSearch) {
    // Empty and null members go the plain search's way: the same bytes.
    const std::string plain = raw(alice, R"({"query":")" + word + R"(","pagesize":4})").body;
    for (const std::string extra :
         {R"(,"type":"")", R"(,"type":null,"from":null)", R"(,"product":"","to":"")"}) {
        EXPECT_EQ(raw(alice, R"({"query":")" + word + R"(","pagesize":4)" + extra + "}").body,
                  plain)
            << extra;
    }
}

TEST_F(SearchFilterTest, BadMembersAreRefusedWithTheirReason) {
    // A member of the wrong JSON type fails while the body is read; a text that is no date fails
    // later, as a bad filter. 2021 has no 29 February, and 24:00 is not accepted as the end of a
    // day. In the last case 10:01:00 lies after even the final second of the minute 10:00.
    const struct {
        const char* body;
        const char* message;
    } cases[] = {
        {R"({"type":5})", R"(parse param failed: cannot read number into member "type")"},
        {R"({"uploader":["a"]})",
         R"(parse param failed: cannot read array into member "uploader")"},
        {R"({"from":true})", R"(parse param failed: cannot read bool into member "from")"},
        {R"({"from":"2021-13-01"})",
         "bad filter: from is not a date or time (YYYY-MM-DD, YYYY-MM-DD HH:MM or YYYY-MM-DD "
         "HH:MM:SS)"},
        {R"({"from":"2021-02-29"})",
         "bad filter: from is not a date or time (YYYY-MM-DD, YYYY-MM-DD HH:MM or YYYY-MM-DD "
         "HH:MM:SS)"},
        {R"({"to":"yesterday"})",
         "bad filter: to is not a date or time (YYYY-MM-DD, YYYY-MM-DD HH:MM or YYYY-MM-DD "
         "HH:MM:SS)"},
        {R"({"to":"2021-03-01 24:00"})",
         "bad filter: to is not a date or time (YYYY-MM-DD, YYYY-MM-DD HH:MM or YYYY-MM-DD "
         "HH:MM:SS)"},
        {R"({"from":"2021-03-02","to":"2021-03-01"})", "bad filter: from is later than to"},
        {R"({"from":"2021-03-01 10:01:00","to":"2021-03-01 10:00"})",
         "bad filter: from is later than to"},
    };
    for (const auto& c : cases) {
        const auto answer = raw(alice, c.body);
        EXPECT_EQ(answer.status, 400u) << c.body;
        const auto body = parseJson(answer.body);
        EXPECT_EQ(body.at("state"), "失败") << c.body;
        EXPECT_EQ(body.at("message"), c.message) << c.body;
        // A refusal still carries rows as an empty array, so a client can read the member without
        // checking for it.
        EXPECT_EQ(body.at("rows").as_array().size(), 0u) << c.body;
    }
    // Leap days exist where they should.
    EXPECT_EQ(raw(alice, R"({"from":"2024-02-29","to":"2024-02-29 23:59:59"})").status, 200u);
}

TEST_F(SearchFilterTest, SuggestionsAreTheMostUsedValuesFirst) {
    const auto answer = post("/api/search-facets", {}, alice);
    ASSERT_EQ(answer.at("state"), "成功") << boost::json::serialize(answer);
    const auto& types = answer.at("types").as_array();
    const auto& products = answer.at("products").as_array();
    EXPECT_LE(types.size(), 50u);
    EXPECT_LE(products.size(), 50u);
    // Neighbours are compared in pairs, starting from the second item; equal counts are allowed,
    // and lists of none or one pass.
    for (const auto* list : {&types, &products, &answer.at("uploaders").as_array()}) {
        for (std::size_t k = 1; k < list->size(); ++k) {
            EXPECT_GE((*list)[k - 1].at("count").as_int64(), (*list)[k].at("count").as_int64());
        }
    }
    // Kept by the catalogue's own triggers: our values with their counts,
    // unless 50 busier ones crowd them out of a shared test database.
    const auto countOf = [](const boost::json::array& list, const std::string& value) {
        // A value that is not listed gives -1, which cannot be mistaken for a count. The typed -1
        // below keeps both returns of the lambda the same type, as its deduced return type
        // demands.
        for (const auto& v : list) {
            if (jsonText(v.at("value")) == value) return v.at("count").as_int64();
        }
        return std::int64_t{-1};
    };
    // Fewer than 50 values means the list was not cut off, so ours has to be in it.
    if (types.size() < 50) {
        EXPECT_EQ(countOf(types, typeA), 4);
        EXPECT_EQ(countOf(types, typeB), 2);
    }
    if (products.size() < 50) {
        EXPECT_EQ(countOf(products, product), 6);
    }
    const auto& uploaders = answer.at("uploaders").as_array();
    EXPECT_LE(uploaders.size(), 50u);
    if (uploaders.size() < 50) {
        // The accounts are new for this test, so the three uploads of each are all they have.
        EXPECT_EQ(countOf(uploaders, aliceAccount), 3);
        EXPECT_EQ(countOf(uploaders, bobAccount), 3);
    }
    // Read from the table itself, which holds the exact count even when the list above was too
    // full to show the value.
    EXPECT_EQ(sqlValue("SELECT n FROM search_facet WHERE kind = 1 AND value = '" + typeA + "'"),
              "4");
    // A removal counts down.
    EXPECT_EQ(post("/api/delfile", {{"id", ids[0]}}, alice).at("state"), "成功");
    EXPECT_EQ(sqlValue("SELECT n FROM search_facet WHERE kind = 1 AND value = '" + typeA + "'"),
              "3");
    EXPECT_EQ(post("/api/search-facets", {}, "").at("message"), "请重新登录");
}

TEST_F(SearchFilterTest, ArchiveOfANarrowedSearchHoldsItsHits) {
    const auto answer = postRaw("/api/archive", {{"query", word}, {"type", typeB}}, alice);
    // Stops here on an error, printing only the start of the body, which may be a long binary
    // archive.
    ASSERT_EQ(answer.status, 200u) << answer.body.substr(0, 200);
    // Two entries of one byte each, named as uploaded.
    const auto names = sqlValue(
        "SELECT GROUP_CONCAT(name ORDER BY id SEPARATOR ',') FROM files "
        "WHERE id IN (" +
        ids[1] + "," + ids[5] + ")");
    for (std::size_t at = 0, comma = 0; at < names.size(); at = comma + 1) {
        comma = names.find(',', at);
        // No further comma: the last name runs to the end, and the step to comma + 1 then ends the
        // loop.
        if (comma == std::string::npos) comma = names.size();
        EXPECT_NE(answer.body.find(names.substr(at, comma - at)), std::string::npos);
    }
    // Entry 0 matches the word but has typeA, so its name in the archive would mean that the type
    // was ignored.
    const auto other = sqlValue("SELECT name FROM files WHERE id = " + ids[0]);
    EXPECT_EQ(answer.body.find(other), std::string::npos);
    EXPECT_EQ(postRaw("/api/archive", {{"query", word}, {"from", "2021-02-30"}}, alice).status,
              400u);
}

// Against a catalogue database with only the contract's procedures a
// narrowed search says so, once on standard error; the plain search is
// untouched.
TEST_F(SearchFilterTest, ContractOnlyDatabaseAnswersNotAvailable) {
    // A process of its own, so that its standard error holds nothing from other tests when the
    // notice is counted below.
    ServiceProcess fixtures(fixtureServiceOptions());
    ASSERT_TRUE(fixtures.start()) << fixtures.readStderr();
    const auto cookie = adminCookie();
    // One body with words and one with a filter alone: both must be refused.
    for (const char* body : {R"({"query":"x","type":"a"})", R"({"from":"2021-01-01"})"}) {
        const auto answer = raw(cookie, body, fixtures.port());
        EXPECT_EQ(answer.status, 501u) << body;
        const auto json = parseJson(answer.body);
        EXPECT_EQ(json.at("state"), "失败");
        EXPECT_NE(jsonText(json.at("message")).find("筛选功能不可用"), std::string::npos);
        EXPECT_EQ(json.at("rows").as_array().size(), 0u);
    }
    const auto facets = postForm(fixtures.port(), "/api/search-facets", {}, cookie);
    EXPECT_EQ(facets.status, 501u);
    EXPECT_NE(facets.body.find("筛选功能不可用"), std::string::npos);
    // Only a 501 is ruled out here; what the fixture database finds for "x" does not matter.
    EXPECT_NE(raw(cookie, R"({"query":"x"})", fixtures.port()).status, 501u);
    const auto archive =
        postForm(fixtures.port(), "/api/archive", {{"query", "x"}, {"type", "a"}}, cookie);
    EXPECT_EQ(archive.status, 501u);
    EXPECT_NE(archive.body.find("筛选功能不可用"), std::string::npos);
    // Read after all the requests, since several of them needed the absent objects and still only
    // one notice may appear.
    const std::string err = fixtures.readStderr();
    const auto first = err.find("search filters off");
    EXPECT_NE(first, std::string::npos) << err;
    // Looks for a second notice past the first. If there was none at all, npos + 1 wraps to 0 and
    // this check passes, so the one above has to report it.
    EXPECT_EQ(err.find("search filters off", first + 1), std::string::npos) << err;
}

}  // namespace
