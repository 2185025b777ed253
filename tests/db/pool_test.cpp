/*
 * Checks the connection pool and the cursors it hands out, for the most part against a live server
 * whose test procedures give known answers. A pool comes from initDb, db::call runs a statement on
 * one of its connections, and the caller walks the answer with firstRow, scan or resultCode,
 * nextRow and nextResultSet. The connection goes back when the cursor is destroyed, so cursors are
 * closed in braces or reset before the pool's numbers or a connection's id are looked at. Tests
 * about reuse build a pool limited to one connection and compare server-side ids: the same id
 * means the same connection survived.
 */
#include "database/pool.h"

#include "support/database.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using testing_support::DatabaseTest;

// Polls for a state another thread reaches; gives up (and the test fails)
// only when something is clearly stuck.
bool waitUntil(const std::function<bool()>& condition) {
    // The steady clock keeps a change of the system time from shortening or stretching the limit.
    // The condition is tested before the deadline, so one that already holds returns at once; it
    // runs on the calling thread, again after each pause of 2 ms.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Gives upper-case hex, the form in which the test procedures return the bytes they received. The
// loop variable is unsigned because a signed char of 0x80 or more would shift to a negative index;
// 0xC3 gives digits[12] and digits[3], so "C3".
std::string hexOf(std::string_view bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

// Takes its port from freePort() and leaves the host at its default, which the test using it
// expects to find in the error as 127.0.0.1. The password is a recognisable text, so that the
// error can be searched for it.
DbConfig unreachableConfig() {
    DbConfig cfg;
    cfg.Port = std::to_string(testing_support::freePort());
    cfg.User = "varnelo";
    cfg.Password = "secret-password";
    return cfg;
}

// Each case spoils one setting and keeps the other two usable, so the word in `mentions` shows
// which one was refused. The ports include both neighbours of the valid range, 0 and 65536, and a
// number too large for 64 bits.
TEST(InitDbTest, RefusesUnusableSettingsWithoutQuotingThePassword) {
    struct Case {
        std::string port;
        std::string host;
        std::string password;
        const char* mentions;
    };
    using namespace std::string_literals;
    const Case cases[] = {
        {"abc", "127.0.0.1", "pw", "port"},
        {"", "127.0.0.1", "pw", "port"},
        {"0", "127.0.0.1", "pw", "port"},
        {"65536", "127.0.0.1", "pw", "port"},
        {"-1", "127.0.0.1", "pw", "port"},
        {"+3306", "127.0.0.1", "pw", "port"},
        {" 3306", "127.0.0.1", "pw", "port"},
        {"3306x", "127.0.0.1", "pw", "port"},
        {"99999999999999999999", "127.0.0.1", "pw", "port"},
        {"3306", "127.0.0.1\0evil"s, "pw", "host"},
        {"3306", "127.0.0.1", "secret\0password"s, "password"},
    };
    for (const Case& c : cases) {
        DbConfig cfg;
        cfg.Port = c.port;
        cfg.Host = c.host;
        cfg.Password = c.password;
        std::string error;
        EXPECT_EQ(db::initDb(cfg, error), nullptr) << c.port;
        EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
        // The error may name the password setting but must not quote its value. The last case is
        // the one whose value holds the searched word.
        EXPECT_EQ(error.find("secret"), std::string::npos) << error;
    }
}

TEST(InitDbTest, AcceptsPortsInRangeAndDoesNotConnect) {
    for (const char* port : {"1", "3306", "03306", "65535"}) {
        DbConfig cfg;
        cfg.Port = port;
        std::string error;
        const std::unique_ptr<db::Pool> pool = db::initDb(cfg, error);
        ASSERT_NE(pool, nullptr) << port << ": " << error;
        // No open connection after initDb means that a pool can be built while the server is down;
        // the first contact is made by a call. The accepted ports are both ends of the range and
        // one with a leading zero.
        EXPECT_EQ(pool->stats().open, 0u);
    }
}

TEST(InitDbTest, UnreachableServerShowsAtTheCallAsTheClientsText) {
    std::string error;
    const std::unique_ptr<db::Pool> pool = db::initDb(unreachableConfig(), error);
    ASSERT_NE(pool, nullptr) << error;
    // The second round shows that a failed attempt leaves nothing behind that changes the next
    // call, and the count of open connections is still 0 afterwards.
    for (int i = 0; i < 2; ++i) {
        db::Cursor cur = db::call(*pool, "call test_status_only(?)", {"x"});
        EXPECT_FALSE(cur.ok());
        EXPECT_NE(cur.error().find("127.0.0.1"), std::string::npos) << cur.error();
        // With a start position of 0, rfind can match only at the beginning, so this says that the
        // text does not start with "Error ". That prefix marks errors sent by the server, and here
        // no server has answered.
        EXPECT_EQ(cur.error().rfind("Error ", 0), std::string::npos) << cur.error();
        EXPECT_EQ(cur.error().find("secret-password"), std::string::npos) << cur.error();
        // A cursor of a failed call can still be asked for rows and sets; it answers false, so a
        // caller's reading loops simply end.
        EXPECT_FALSE(cur.firstRow());
        EXPECT_FALSE(cur.nextResultSet());
    }
    EXPECT_EQ(pool->stats().open, 0u);
}

class CallTest : public DatabaseTest {
protected:
    // A skip or a fatal failure in the base SetUp only returns from that function, so it has to be
    // looked up here. Without the check a pool would be built although the base fixture had given
    // up.
    void SetUp() override {
        DatabaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        pool_ = makePool();
        ASSERT_NE(pool_, nullptr);
    }

    // With no limits given, the defaults of PoolLimits apply. The first limit is the number of
    // open connections, the second the number of idle ones kept. A failure is recorded but not
    // fatal, since ASSERT macros cannot be used in a function that returns a value, so the result
    // may be null.
    std::unique_ptr<db::Pool> makePool(db::PoolLimits limits = {}) {
        std::string error;
        std::unique_ptr<db::Pool> pool = db::initDb(config(), error, limits);
        EXPECT_NE(pool, nullptr) << error;
        return pool;
    }

    // The server-side id of the connection a call runs on.
    static std::int64_t connectionId(db::Pool& pool) {
        // The cursor ends with this function, so the connection is back in the pool when the
        // caller goes on. On a pool of one connection no other cursor may be alive here, or the
        // call waits for it. All five columns need a field because scan refuses a different count;
        // a failed read leaves -1.
        db::Cursor cur = db::call(pool, "call test_connection_id()", {});
        std::int64_t id = -1;
        std::string a, b, c, d;
        EXPECT_TRUE(cur.ok()) << cur.error();
        EXPECT_TRUE(cur.firstRow());
        EXPECT_TRUE(cur.scan(id, a, b, c, d));
        return id;
    }

    std::unique_ptr<db::Pool> pool_;
};

// A call without a result set is a success with nothing to read: resultCode refuses and leaves -99
// in place, and ok() still holds after the end of the sets. Callers that expect a code must
// therefore check what resultCode returns, not just ok().
TEST_F(CallTest, ProcedureWithoutResultSetHasNoRow) {
    for (int i = 0; i < 3; ++i) {
        db::Cursor cur = db::call(*pool_, "call test_status_only(?)", {"x"});
        ASSERT_TRUE(cur.ok()) << cur.error();
        EXPECT_FALSE(cur.firstRow());
        std::int64_t code = -99;
        EXPECT_FALSE(cur.resultCode(code));
        EXPECT_EQ(code, -99);
        EXPECT_FALSE(cur.nextResultSet());
        EXPECT_TRUE(cur.ok());
    }
}

// A plain statement (the readiness probe's SELECT) read only in part: its
// connection goes back to the pool and serves the next calls, whose answers
// must be their own.
TEST_F(CallTest, PlainSelectReadInPartLeavesTheConnectionUsable) {
    // With one connection allowed, an equal id afterwards proves that the rows left unread were
    // cleared away and the connection was not simply closed and replaced.
    const std::unique_ptr<db::Pool> pool = makePool({1, 1});
    const std::int64_t before = connectionId(*pool);
    for (const char* statement : {"SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3", "SELECT 1",
                                  "SELECT REPEAT('x', 100000)"}) {
        {
            db::Cursor cur = db::call(*pool, statement, {});
            ASSERT_TRUE(cur.ok()) << cur.error();
            ASSERT_TRUE(cur.firstRow());
        }
        EXPECT_EQ(connectionId(*pool), before) << statement;
        // `next` ends with this round of the loop and gives the only connection back before the
        // next statement is called.
        db::Cursor next = db::call(*pool, "call test_status_only(?)", {"x"});
        EXPECT_TRUE(next.ok()) << statement << ": " << next.error();
    }
    EXPECT_EQ(pool->stats().open, 1u);
}

TEST_F(CallTest, NullInALaterColumnKeepsTheEarlierFields) {
    db::Cursor cur = db::call(*pool_, "call test_login_shape()", {});
    ASSERT_TRUE(cur.ok()) << cur.error();
    ASSERT_TRUE(cur.firstRow());
    std::int64_t code = -99;
    std::string name, role, icon = "unchanged";
    // Fields are filled from left to right up to the NULL in the fourth column. The result is
    // false, yet the first three fields hold their values and only `icon` keeps its old text.
    EXPECT_FALSE(cur.scan(code, name, role, icon));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(name, "Ann");
    EXPECT_EQ(role, "admin");
    EXPECT_EQ(icon, "unchanged");
    // Reset so that the 0 expected below must come from resultCode itself. It reads the same row
    // again and returns true although the last column is NULL, because it asks only for a readable
    // first field.
    code = -99;
    EXPECT_TRUE(cur.resultCode(code, name, role, icon));
    EXPECT_EQ(code, 0);
    // Only the first row of set 1 is ever read; the next sets follow in order.
    ASSERT_TRUE(cur.nextResultSet());
    std::vector<std::vector<std::string>> menus;
    while (cur.nextRow()) {
        std::string n, t, u;
        EXPECT_TRUE(cur.scan(n, t, u));
        menus.push_back({n, t, u});
    }
    EXPECT_EQ(menus, (std::vector<std::vector<std::string>>{{"files", "Files", "/files"},
                                                            {"users", "Users", "/users"}}));
    ASSERT_TRUE(cur.nextResultSet());
    ASSERT_TRUE(cur.nextRow());
    std::string roleName;
    EXPECT_TRUE(cur.scan(roleName));
    EXPECT_EQ(roleName, "admin");
    EXPECT_FALSE(cur.nextRow());
    EXPECT_FALSE(cur.nextResultSet());
    EXPECT_TRUE(cur.ok()) << cur.error();
}

TEST_F(CallTest, ColumnCountMustMatchTheFields) {
    db::Cursor cur = db::call(*pool_, "call test_login_shape()", {});
    ASSERT_TRUE(cur.ok()) << cur.error();
    ASSERT_TRUE(cur.firstRow());
    std::int64_t code = -99;
    std::string name = "n", role = "r", icon = "i", extra = "e";
    // The row has four columns. Three fields and five fields are both refused before anything is
    // written, unlike a NULL in a later column, which leaves the earlier fields filled.
    EXPECT_FALSE(cur.scan(code, name, role));
    EXPECT_FALSE(cur.scan(code, name, role, icon, extra));
    EXPECT_EQ(code, -99);
    EXPECT_EQ(name, "n");
    EXPECT_EQ(role, "r");
    EXPECT_EQ(icon, "i");
    EXPECT_EQ(extra, "e");
}

TEST_F(CallTest, ResultCodeThatCannotBeReadIsARefusal) {
    constexpr std::int64_t kUnread = -99;
    struct Case {
        const char* which;
        // `row` is what firstRow must return and `readable` what resultCode must return. They
        // differ for a row that is there but whose code cannot be taken as a 64-bit integer, such
        // as "null" or "too-big"; with "no-row" and "none" there is no row at all.
        bool row;
        bool readable;
        std::int64_t code;
    };
    const Case cases[] = {
        {"zero", true, true, 0},
        {"seven", true, true, 7},
        {"negative", true, true, -3},
        {"big", true, true, std::numeric_limits<std::int64_t>::max()},
        {"digits", true, true, 12},
        {"plus", true, true, 5},
        {"too-big", true, false, kUnread},
        {"null", true, false, kUnread},
        {"text", true, false, kUnread},
        {"spaced", true, false, kUnread},
        {"empty-text", true, false, kUnread},
        {"fraction", true, false, kUnread},
        {"wide", true, false, kUnread},
        {"no-row", false, false, kUnread},
        {"none", false, false, kUnread},
    };
    for (const Case& c : cases) {
        db::Cursor cur = db::call(*pool_, "call test_code(?)", {c.which});
        // The call itself succeeds in all these cases, even where no code can be read. The refusal
        // shows only in the result of resultCode, with the caller's variable left at kUnread.
        ASSERT_TRUE(cur.ok()) << c.which << ": " << cur.error();
        EXPECT_EQ(cur.firstRow(), c.row) << c.which;
        std::int64_t code = kUnread;
        EXPECT_EQ(cur.resultCode(code), c.readable) << c.which;
        EXPECT_EQ(code, c.code) << c.which;
    }
}

TEST_F(CallTest, ResultCodeWithFurtherFields) {
    struct Case {
        const char* which;
        bool readable;
        bool whole;
        std::int64_t code;
        std::int64_t id;
    };
    const Case cases[] = {
        {"id", true, true, 0, 42},
        {"null-id", true, false, 0, -1},
        {"text-id", true, false, 1, -1},
        {"three-columns", false, false, -99, -1},
    };
    for (const Case& c : cases) {
        db::Cursor cur = db::call(*pool_, "call test_code_and_more(?)", {c.which});
        ASSERT_TRUE(cur.ok()) << cur.error();
        ASSERT_TRUE(cur.firstRow()) << c.which;
        std::int64_t code = -99;
        std::int64_t id = -1;
        // For "null-id" resultCode returns true with code 0 while `id` stays -1, and scan on the
        // same row returns false. A true result therefore promises the code only, not the further
        // fields. For "three-columns" the count does not fit the two fields, so neither reads and
        // `code` stays -99.
        EXPECT_EQ(cur.resultCode(code, id), c.readable) << c.which;
        EXPECT_EQ(code, c.code) << c.which;
        EXPECT_EQ(id, c.id) << c.which;
        code = -99;
        id = -1;
        EXPECT_EQ(cur.scan(code, id), c.whole) << c.which;
    }
    db::Cursor cur = db::call(*pool_, "call test_code_and_more(?)", {"path"});
    ASSERT_TRUE(cur.firstRow());
    std::int64_t code = -99;
    std::string path;
    EXPECT_TRUE(cur.resultCode(code, path));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(path, "./a/b");
}

TEST_F(CallTest, MissingSecondSet) {
    db::Cursor cur = db::call(*pool_, "call test_missing_second()", {});
    ASSERT_TRUE(cur.ok()) << cur.error();
    ASSERT_TRUE(cur.firstRow());
    std::int64_t pageid = 0, pagesize = 0, totalPage = -1, totalRows = -1;
    EXPECT_TRUE(cur.scan(pageid, pagesize, totalPage, totalRows));
    EXPECT_EQ(pageid, 1);
    EXPECT_EQ(pagesize, 15);
    EXPECT_EQ(totalPage, 0);
    EXPECT_EQ(totalRows, 0);
    // A set that is absent is the end of the answer, not an error: ok() stays true. nextRow must
    // then return false too, and not go back to rows of the first set.
    EXPECT_FALSE(cur.nextResultSet());
    EXPECT_FALSE(cur.nextRow());
    EXPECT_TRUE(cur.ok()) << cur.error();
}

TEST_F(CallTest, SecondSetWithoutRows) {
    db::Cursor cur = db::call(*pool_, "call test_empty_second()", {});
    ASSERT_TRUE(cur.ok()) << cur.error();
    ASSERT_TRUE(cur.firstRow());
    // Here the second set exists but is empty, so nextResultSet succeeds and only nextRow fails.
    // Together with the test before it, this lets a caller tell an empty list from a missing one.
    ASSERT_TRUE(cur.nextResultSet());
    EXPECT_FALSE(cur.nextRow());
    std::int64_t id = -1;
    std::string name = "n";
    EXPECT_FALSE(cur.scan(id, name));
    EXPECT_FALSE(cur.nextResultSet());
    EXPECT_TRUE(cur.ok()) << cur.error();
}

TEST_F(CallTest, BooleanRules) {
    struct Expect {
        bool readable;
        bool value;
    };
    // The keys are the labels the procedure sends in the first column. `value` counts only where
    // `readable` is true. Only the listed spellings are accepted, so "tRUE" is refused though
    // "True" is not, and an integer other than 0 or 1 is refused, not taken as true.
    const std::map<std::string, Expect> expected = {
        {"1", {true, true}},        {"t", {true, true}},      {"T", {true, true}},
        {"TRUE", {true, true}},     {"true", {true, true}},   {"True", {true, true}},
        {"0", {true, false}},       {"f", {true, false}},     {"F", {true, false}},
        {"FALSE", {true, false}},   {"false", {true, false}}, {"False", {true, false}},
        {"tRUE", {false, false}},   {"yes", {false, false}},  {"empty", {false, false}},
        {"2", {false, false}},      {" 1", {false, false}},   {"null", {false, false}},
        {"int 1", {true, true}},    {"int 0", {true, false}}, {"int 2", {false, false}},
        {"int -1", {false, false}},
    };
    db::Cursor cur = db::call(*pool_, "call test_booleans()", {});
    ASSERT_TRUE(cur.ok()) << cur.error();
    std::set<std::string> seen;
    for (int set = 0; set < 2; ++set) {
        if (set == 1) {
            ASSERT_TRUE(cur.nextResultSet());
        }
        // nextRow is used from the start, without firstRow, and still delivers the first row of
        // the first set; a skipped row would show in the count at the end.
        while (cur.nextRow()) {
            // Read twice from opposite starting values, so that a field left
            // untouched shows.
            std::string label;
            bool fromTrue = true;
            bool fromFalse = false;
            const bool first = cur.scan(label, fromTrue);
            const bool second = cur.scan(label, fromFalse);
            const auto it = expected.find(label);
            ASSERT_NE(it, expected.end()) << label;
            const Expect& want = it->second;
            EXPECT_EQ(first, want.readable) << label;
            EXPECT_EQ(second, want.readable) << label;
            // For the readable "0" both variables end up false. For the refused "yes" `fromTrue`
            // stays true and `fromFalse` stays false, which a single read could not tell from a
            // value that was written.
            EXPECT_EQ(fromTrue, want.readable ? want.value : true) << label;
            EXPECT_EQ(fromFalse, want.readable ? want.value : false) << label;
            seen.insert(label);
        }
    }
    // A label that is not expected has already stopped the test, so equal sizes mean that every
    // rule in the table was met at least once.
    EXPECT_EQ(seen.size(), expected.size());
}

TEST_F(CallTest, DateTimesAreTheServersText) {
    db::Cursor cur = db::call(*pool_, "call test_datetimes()", {});
    ASSERT_TRUE(cur.ok()) << cur.error();
    ASSERT_TRUE(cur.firstRow());
    std::string dt, d, dt3, midnight;
    EXPECT_TRUE(cur.scan(dt, d, dt3, midnight));
    EXPECT_EQ(dt, "2024-02-29 13:05:09");
    EXPECT_EQ(d, "2024-02-29");
    // The fraction keeps its three digits, and the midnight value below keeps its time part and is
    // not cut down to a date.
    EXPECT_EQ(dt3, "2024-02-29 13:05:09.123");
    EXPECT_EQ(midnight, "2024-02-29 00:00:00");
    std::int64_t asNumber = -1;
    std::string rest1, rest2, rest3;
    // The count of fields fits, so this fails on the type: a date and time is not an integer, and
    // the number keeps its -1.
    EXPECT_FALSE(cur.scan(asNumber, rest1, rest2, rest3));
    EXPECT_EQ(asNumber, -1);
}

TEST_F(CallTest, ArgumentsArriveAsSent) {
    using namespace std::string_literals;
    struct Case {
        std::string text;
        std::int64_t number;
    };
    // The texts cover what quoting, C strings or a wrong character set would damage, and the
    // numbers reach both ends of the 64-bit range. The text with a NUL is 8 bytes long; cut at the
    // NUL it would arrive with 4.
    const Case cases[] = {
        {"", 0},
        {"plain", 1},
        {"quote ' and \\ and \"", -1},
        {"with\0nul"s, 42},
        {"gr\xC3\xBC\xC3\x9F dich \xE4\xB8\xAD\xE6\x96\x87",
         std::numeric_limits<std::int64_t>::max()},
        {std::string(5000, 'x'), std::numeric_limits<std::int64_t>::min()},
    };
    for (const Case& c : cases) {
        db::Cursor cur = db::call(*pool_, "call test_echo(?, ?)", {c.text, c.number});
        ASSERT_TRUE(cur.ok()) << cur.error();
        ASSERT_TRUE(cur.firstRow());
        std::string text, hex;
        std::int64_t number = -7, isNull = -7, length = -7;
        EXPECT_TRUE(cur.scan(text, number, isNull, length, hex));
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(number, c.number);
        EXPECT_EQ(isNull, 0) << "an empty text must not arrive as NULL";
        EXPECT_EQ(length, static_cast<std::int64_t>(c.text.size()));
        // The hex column shows the bytes as the server holds them. Two wrong conversions, one on
        // the way in and one on the way out, could cancel each other in `text` but not here.
        EXPECT_EQ(hex, hexOf(c.text));
        // An integer column read as text is its decimal form.
        std::string numberText, a, b, e;
        std::string t2;
        EXPECT_TRUE(cur.scan(t2, numberText, a, b, e));
        EXPECT_EQ(numberText, std::to_string(c.number));
    }
}

TEST_F(CallTest, FourByteCharactersAreStoredAndReadBack) {
    const std::string text =
        "emoji \xF0\x9F\x98\x80 clef \xF0\x9D\x84\x9E han \xE4\xB8\xAD";  // 😀 𝄞 中
    db::Cursor cur = db::call(*pool_, "call test_store_text(?)", {text});
    ASSERT_TRUE(cur.ok()) << cur.error();
    ASSERT_TRUE(cur.firstRow());
    std::int64_t id = 0, chars = 0;
    std::string stored, hex;
    EXPECT_TRUE(cur.scan(id, stored, hex, chars));
    EXPECT_EQ(stored, text);
    EXPECT_EQ(hex, hexOf(text));
    // Characters, not bytes: 6 + 1 + 6 + 1 + 5 + 1 = 20, while the same text takes 28 bytes in
    // UTF-8.
    EXPECT_EQ(chars, 20);

    // `cur` is still alive and keeps its connection, so this call runs on another one. The
    // character set must hold for each connection the pool opens.
    db::Cursor session = db::call(*pool_, "call test_connection_id()", {});
    ASSERT_TRUE(session.firstRow());
    std::int64_t connection = 0;
    std::string client, connectionCharset, collation, results;
    EXPECT_TRUE(session.scan(connection, client, connectionCharset, collation, results));
    EXPECT_EQ(client, "utf8mb4");
    EXPECT_EQ(connectionCharset, "utf8mb4");
    EXPECT_EQ(collation, "utf8mb4_general_ci");
    EXPECT_EQ(results, "utf8mb4");
}

TEST_F(CallTest, ServerErrorsReadErrorNumberColonMessage) {
    struct Case {
        const char* statement;
        const char* error;
    };
    const Case cases[] = {
        {"call test_does_not_exist(?)",
         "Error 1305: PROCEDURE varnelo.test_does_not_exist does not exist"},
        {"call test_signal()", "Error 1644: refused by the test procedure"},
    };
    const std::unique_ptr<db::Pool> pool = makePool({1, 1});
    const std::int64_t before = connectionId(*pool);
    for (const Case& c : cases) {
        // The argument list has to match the number of placeholders, so a statement without "?" is
        // called with an empty list.
        db::Cursor cur = std::string_view(c.statement).find('?') != std::string_view::npos
                             ? db::call(*pool, c.statement, {"x"})
                             : db::call(*pool, c.statement, {});
        // These errors come before any result set, so ok() is false right after the call.
        EXPECT_FALSE(cur.ok());
        EXPECT_EQ(cur.error(), c.error);
        EXPECT_FALSE(cur.firstRow());
        EXPECT_FALSE(cur.nextResultSet());
    }
    // A server error leaves the connection fit for the next call.
    EXPECT_EQ(connectionId(*pool), before);
}

TEST_F(CallTest, ErrorAfterTheFirstSet) {
    {
        db::Cursor cur = db::call(*pool_, "call test_signal_after_row()", {});
        ASSERT_TRUE(cur.ok()) << cur.error();
        ASSERT_TRUE(cur.firstRow());
        std::int64_t code = -1;
        EXPECT_TRUE(cur.resultCode(code));
        EXPECT_EQ(code, 0);
        // The first set was good and ok() was true; the error shows only on the move to the next
        // set. A false nextResultSet may mean the end or a failure, so a caller has to check ok()
        // again after the last set.
        EXPECT_FALSE(cur.nextResultSet());
        EXPECT_EQ(cur.error(), "Error 1644: failed after the first set");
        EXPECT_FALSE(cur.ok());
    }
    db::Cursor cur = db::call(*pool_, "call test_code(?)", {"seven"});
    ASSERT_TRUE(cur.ok()) << cur.error();
    ASSERT_TRUE(cur.firstRow());
    std::int64_t code = 0;
    EXPECT_TRUE(cur.resultCode(code));
    EXPECT_EQ(code, 7);
}

// The mismatch must come back as an ordinary error on the cursor, and the same statement with the
// right number of arguments must then succeed on the same pool.
TEST_F(CallTest, WrongNumberOfArgumentsIsAnErrorNotACrash) {
    db::Cursor cur = db::call(*pool_, "call test_echo(?, ?)", {"only one"});
    EXPECT_FALSE(cur.ok());
    EXPECT_NE(cur.error().find("takes 2 arguments"), std::string::npos) << cur.error();
    db::Cursor again = db::call(*pool_, "call test_echo(?, ?)", {"two", std::int64_t{2}});
    EXPECT_TRUE(again.ok()) << again.error();
}

TEST_F(CallTest, LongValuesOutgrowTheirBuffers) {
    db::Cursor cur = db::call(*pool_, "call test_long_values()", {});
    ASSERT_TRUE(cur.ok()) << cur.error();
    std::vector<std::int64_t> sizes;
    while (cur.nextRow()) {
        std::int64_t n = 0;
        std::string ascii, wide;
        ASSERT_TRUE(cur.scan(n, ascii, wide));
        sizes.push_back(n);
        EXPECT_EQ(ascii.size(), static_cast<std::size_t>(n));
        // The text must be one character repeated, whichever it is; an empty text passes and is
        // judged by its size alone.
        EXPECT_EQ(ascii.find_first_not_of(ascii.empty() ? 'a' : ascii[0]), std::string::npos);
        std::string expectWide;
        // Each of these characters takes two bytes, so the row of 70000 has 140000 bytes in
        // `wide`.
        for (std::int64_t i = 0; i < n; ++i) expectWide += "\xC3\xA9";
        EXPECT_EQ(wide, expectWide) << n;
    }
    // The order matters: the rows grow up to 70000, and then a row of 3 shows that nothing of the
    // longer value is left over when a shorter one follows.
    EXPECT_EQ(sizes, (std::vector<std::int64_t>{5, 300, 70000, 3}));
    ASSERT_TRUE(cur.nextResultSet());
    ASSERT_TRUE(cur.nextRow());
    std::string tail;
    EXPECT_TRUE(cur.scan(tail));
    EXPECT_EQ(tail, "after");
}

// With a single connection every call reuses the one before; an answer that
// was not drained would make the next call fail with "Commands out of sync".
TEST_F(CallTest, AbandonedAnswersAreDrained) {
    const std::unique_ptr<db::Pool> pool = makePool({1, 1});
    const std::int64_t id = connectionId(*pool);
    // The answers are left at different points: untouched, after the first row, after three rows,
    // and after moving on to the second set with most of the first unread.
    const std::function<void(db::Cursor&)> abandon[] = {
        [](db::Cursor&) {},
        [](db::Cursor& cur) { cur.firstRow(); },
        [](db::Cursor& cur) {
            cur.firstRow();
            cur.nextRow();
            cur.nextRow();
        },
        [](db::Cursor& cur) {
            cur.firstRow();
            cur.nextResultSet();
        },
    };
    for (const auto& step : abandon) {
        {
            db::Cursor cur = db::call(*pool, "call test_many_rows(?)", {std::int64_t{3000}});
            ASSERT_TRUE(cur.ok()) << cur.error();
            step(cur);
        }
        {
            db::Cursor cur = db::call(*pool, "call test_login_shape()", {});
            ASSERT_TRUE(cur.ok()) << cur.error();
            step(cur);
        }
        // The id is compared after both kinds of answer, a long one and one of three sets. A pool
        // that closed the connection and opened another would also serve the call, but with a new
        // id.
        EXPECT_EQ(connectionId(*pool), id);
    }
    db::Cursor cur = db::call(*pool, "call test_many_rows(?)", {std::int64_t{3000}});
    ASSERT_TRUE(cur.firstRow());
    std::int64_t first = 0;
    EXPECT_TRUE(cur.scan(first));
    EXPECT_EQ(first, 1);
    // Only one of the 3000 rows has been read; moving on must pass over the rest and land on the
    // second set.
    ASSERT_TRUE(cur.nextResultSet());
    ASSERT_TRUE(cur.nextRow());
    std::string tail;
    EXPECT_TRUE(cur.scan(tail));
    EXPECT_EQ(tail, "second");
}

TEST_F(CallTest, ConcurrentCallsFromManyThreads) {
    constexpr int kThreads = 12;
    constexpr int kCalls = 150;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value because the loop goes on changing it while the threads run.
        // Failures are counted in an atomic and judged after the join.
        threads.emplace_back([this, t, &failures] {
            for (int i = 0; i < kCalls; ++i) {
                const std::string text = "thread " + std::to_string(t) + " call " +
                                         std::to_string(i) + " \xF0\x9F\x98\x80";
                // Text and number are unique to the call: thread 3, call 7 sends 3007, and since i
                // stays below 150 the ranges of two threads do not meet. An answer handed to the
                // wrong thread would therefore show.
                db::Cursor cur =
                    db::call(*pool_, "call test_echo(?, ?)", {text, std::int64_t{t * 1000 + i}});
                std::string echoed, hex;
                std::int64_t number = -1, isNull = -1, length = -1;
                if (!cur.ok() || !cur.firstRow() ||
                    !cur.scan(echoed, number, isNull, length, hex) || echoed != text ||
                    number != t * 1000 + i) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    const db::PoolStats s = pool_->stats();
    // Each thread holds at most one cursor at a time, so 12 connections are the most that can be
    // open. After the join no cursor is left, hence open equals idle.
    EXPECT_LE(s.open, static_cast<std::size_t>(kThreads));
    EXPECT_LE(s.idle, 10u);
    EXPECT_EQ(s.open, s.idle);
    EXPECT_EQ(s.waiting, 0u);
}

TEST_F(CallTest, CallsWaitWhenEveryConnectionIsBusy) {
    const std::unique_ptr<db::Pool> pool = makePool({2, 1});
    // Held through a pointer so that reset() can give the connection back at a chosen moment,
    // while `second` keeps its own to the end of the test.
    auto first = std::make_unique<db::Cursor>(db::call(*pool, "call test_connection_id()", {}));
    db::Cursor second = db::call(*pool, "call test_connection_id()", {});
    ASSERT_TRUE(first->ok()) << first->error();
    ASSERT_TRUE(second.ok()) << second.error();
    ASSERT_TRUE(first->firstRow());
    std::int64_t firstId = 0;
    std::string a, b, c, d;
    ASSERT_TRUE(first->scan(firstId, a, b, c, d));
    EXPECT_EQ(pool->stats().open, 2u);

    std::atomic<bool> done{false};
    std::int64_t thirdId = -1;
    std::thread third([&] {
        thirdId = connectionId(*pool);
        done = true;
    });
    // The connection may be given back only once the third call is really waiting. Otherwise that
    // call might find it idle, and the test would show nothing about waiting.
    ASSERT_TRUE(waitUntil([&] { return pool->stats().waiting == 1; }));
    EXPECT_FALSE(done.load());
    EXPECT_EQ(pool->stats().open, 2u);
    first.reset();
    // thirdId is a plain variable written by the other thread, so it may be read only after the
    // join.
    third.join();
    EXPECT_TRUE(done.load());
    // The waiting call got the connection that was given back, not a third one.
    EXPECT_EQ(thirdId, firstId);
    EXPECT_EQ(pool->stats().open, 2u);
}

// Past the idle limit a new connection would be closed right after its call;
// a call waits for a busy one to come back instead, and opens another only
// when the busy one stays away (a slow call).
TEST_F(CallTest, PastTheIdleLimitCallsReuseABusyConnectionFirst) {
    const std::unique_ptr<db::Pool> pool = makePool({500, 1});
    auto busy = std::make_unique<db::Cursor>(db::call(*pool, "call test_connection_id()", {}));
    ASSERT_TRUE(busy->ok()) << busy->error();
    ASSERT_TRUE(busy->firstRow());
    std::int64_t busyId = 0;
    std::string a, b, c, d;
    ASSERT_TRUE(busy->scan(busyId, a, b, c, d));

    std::int64_t waitedId = -1;
    std::thread waiting([&] { waitedId = connectionId(*pool); });
    ASSERT_TRUE(waitUntil([&] { return pool->stats().waiting == 1; }));
    busy.reset();
    waiting.join();
    EXPECT_EQ(waitedId, busyId);
    EXPECT_EQ(pool->stats().open, 1u);

    // A call that keeps its connection: the next one opens its own and
    // finishes while the first is still held.
    auto held = std::make_unique<db::Cursor>(db::call(*pool, "call test_connection_id()", {}));
    ASSERT_TRUE(held->ok()) << held->error();
    // This runs on the thread that also owns `held`, so no connection can come back meanwhile.
    // That the call returns at all shows that it stops waiting and opens a connection of its own.
    const std::int64_t otherId = connectionId(*pool);
    EXPECT_GT(otherId, 0);
    EXPECT_NE(otherId, busyId);
    held.reset();
    EXPECT_EQ(pool->stats().open, 1u);  // only one is kept once both are back
}

TEST_F(CallTest, AtMostTenIdleConnectionsAreKept) {
    std::vector<db::Cursor> held;
    for (int i = 0; i < 14; ++i) {
        held.push_back(db::call(*pool_, "call test_connection_id()", {}));
        ASSERT_TRUE(held.back().ok()) << held.back().error();
    }
    EXPECT_EQ(pool_->stats().open, 14u);
    EXPECT_EQ(pool_->stats().idle, 0u);
    // Gives back 14 connections together; the default limit keeps ten and the other four are
    // closed, so open falls along with idle.
    held.clear();
    EXPECT_EQ(pool_->stats().open, 10u);
    EXPECT_EQ(pool_->stats().idle, 10u);
}

// The statement is already prepared on the killed connection, so nothing
// but noticing the dead socket before using it saves this call.
TEST_F(CallTest, KilledIdleConnectionIsReplaced) {
    const std::unique_ptr<db::Pool> pool = makePool({1, 1});
    const std::int64_t id = connectionId(*pool);
    const std::string& dir = testDatabase().dir;
    ASSERT_TRUE(testing_support::runSql(dir, "KILL CONNECTION " + std::to_string(id)));
    // Waits until the server no longer lists the connection, so that the next call meets one that
    // is really gone. An id is listed at most once, so the count is 0 or 1 and a leading "0" means
    // gone.
    ASSERT_TRUE(waitUntil([&] {
        std::string out;
        testing_support::runSql(
            dir,
            "SELECT COUNT(*) FROM information_schema.processlist WHERE id = " + std::to_string(id),
            &out);
        return out.rfind("0", 0) == 0;
    }));
    const std::int64_t replacement = connectionId(*pool);
    EXPECT_NE(replacement, id);
    EXPECT_GT(replacement, 0);
    EXPECT_EQ(pool->stats().open, 1u);
}

TEST_F(CallTest, RedefinedProcedureIsCalledWithItsNewShape) {
    // One connection forces the second call onto the one that has already run this statement with
    // a single column. The text of the call stays the same, so a remembered shape would make the
    // scan of two fields fail.
    const std::unique_ptr<db::Pool> pool = makePool({1, 1});
    const std::string& dir = testDatabase().dir;
    ASSERT_TRUE(testing_support::runSql(
        dir, "CREATE OR REPLACE PROCEDURE test_redefined() SELECT 'one' AS a"));
    {
        db::Cursor cur = db::call(*pool, "call test_redefined()", {});
        ASSERT_TRUE(cur.firstRow()) << cur.error();
        std::string a;
        EXPECT_TRUE(cur.scan(a));
        EXPECT_EQ(a, "one");
    }
    ASSERT_TRUE(testing_support::runSql(
        dir, "CREATE OR REPLACE PROCEDURE test_redefined() SELECT 'two' AS a, 2 AS b"));
    db::Cursor cur = db::call(*pool, "call test_redefined()", {});
    ASSERT_TRUE(cur.firstRow()) << cur.error();
    std::string a;
    std::int64_t b = 0;
    EXPECT_TRUE(cur.scan(a, b));
    EXPECT_EQ(a, "two");
    EXPECT_EQ(b, 2);
}

// Uses a server of its own, because the test stops and starts it, which would disturb tests that
// use the shared one.
class RestartTest : public DatabaseTest {};

TEST_F(RestartTest, PoolRecoversAfterTheServerRestarts) {
    testing_support::PrivateDatabase server;
    ASSERT_TRUE(server.start());
    std::string error;
    const std::unique_ptr<db::Pool> pool = db::initDb(server.config(), error);
    ASSERT_NE(pool, nullptr) << error;

    // Returns the error text and the code together, so one comparison checks both: success is an
    // empty text with 7, and a failed call leaves the code at -1.
    const auto callSeven = [&pool]() {
        db::Cursor cur = db::call(*pool, "call test_code(?)", {"seven"});
        std::int64_t code = -1;
        if (cur.ok() && cur.firstRow()) cur.resultCode(code);
        return std::make_pair(cur.error(), code);
    };
    // Several idle connections, each with the statement prepared on it.
    {
        std::vector<db::Cursor> held;
        // The three cursors are alive at the same time, which forces three connections; one after
        // another, the calls could have shared a single one.
        for (int i = 0; i < 3; ++i) held.push_back(db::call(*pool, "call test_code(?)", {"seven"}));
    }
    ASSERT_EQ(pool->stats().idle, 3u);
    EXPECT_EQ(callSeven(), std::make_pair(std::string(), std::int64_t{7}));

    // Restarted while the pool was idle: the next call just works.
    ASSERT_TRUE(server.stop());
    ASSERT_TRUE(server.start());
    // All three idle connections died with the old server, so the call has to get past them and
    // still succeed, without the caller seeing an error.
    EXPECT_EQ(callSeven(), std::make_pair(std::string(), std::int64_t{7}));

    // Down: calls fail with the client's text; up again: they succeed.
    ASSERT_TRUE(server.stop());
    for (int i = 0; i < 2; ++i) {
        const auto [failure, code] = callSeven();
        EXPECT_FALSE(failure.empty());
        EXPECT_EQ(failure.rfind("Error ", 0), std::string::npos) << failure;
        EXPECT_EQ(code, -1);
    }
    ASSERT_TRUE(server.start());
    EXPECT_EQ(callSeven(), std::make_pair(std::string(), std::int64_t{7}));
    // The connections from before the restarts no longer count as open; only the one made for the
    // last call remains.
    EXPECT_EQ(pool->stats().open, 1u);
}

}  // namespace
