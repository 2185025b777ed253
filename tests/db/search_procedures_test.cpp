// The indexed search (p_web_page with the search index of db/03, and
// p_web_page_filter of db/07 narrowing it) against the
// definition of a hit (test_search_reference of tests/sql/, a plain scan of
// every entry's fields): the same paging values, totals, rows and order for
// thousands of random word lists and pages, on a random catalogue of mixed
// ASCII, Chinese, symbols (% _ \), letters of both cases and four-byte
// characters; again after edits, re-uploads, removals and rows written by
// hand, with every plan forced in turn (candidates, scans, kept answers
// brought forward, a trimmed log, an index being rebuilt). The narrowed
// search against test_search_filter_reference the same way, for random
// combinations of type, product, uploader and time range with the words.
//
// It runs in a database of its own on the test server, made and dropped by
// the test. VARNELO_PROPERTY_SEED=N repeats a run (the seed is printed on
// failure); VARNELO_PROPERTY_SCALE=K multiplies the catalogue and the number
// of searches.

#include "database/pool.h"
#include "support/database.h"

#include <gtest/gtest.h>

#include <mysql.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using testing_support::DatabaseTest;

// Words the catalogue is made of: substrings of them overlap in many ways.
const std::vector<std::string> kVocabulary = {
    "alpha",       "Beta",       "GAMMA",    "delta-1",  "delta-12", "v1.2.3",   "V2.0",
    "ticket-42",   "ticket-421", "atlas-3",  "Atlas-30", "firmware", "FirmWare", "driver",
    "报告",        "测试报告",   "测试员22", "通过",     "失败",     "发布说明", "中文",
    "升级包",      "验证",       "%",        "_",        "\\",       "50%",      "a_b",
    "back\\slash", "100%_done",  "😀",        "𠀀",       "𝔘nicode",  "Ärger",    "straße",
    "ÉCOLE",       "école",      "ä",        "qa",       "x",        "Ω",        "İstanbul",
};

// Two of these are longer than one byte in UTF-8, and one is a doubled blank. query() puts them
// between words and now and then ahead of the first or behind the last, so that splitting is tried
// at both ends as well as in the middle.
const std::vector<std::string> kSeparators = {" ", "  ", "\t", "\xE3\x80\x80", "\xC2\xA0", "\n"};

// The characters of a UTF-8 text.
std::vector<std::string> charactersOf(const std::string& text) {
    // The lead byte alone gives the length and nothing is validated, so the text must be
    // well-formed UTF-8. "测试员22" gives five elements, three of three bytes and two of one. Cutting
    // between elements keeps a slice valid UTF-8, which cutting at byte offsets would not.
    std::vector<std::string> out;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        out.push_back(text.substr(i, n));
        i += n;
    }
    return out;
}

// One engine feeds all the draws, so the seed fixes their sequence, and adding, dropping or
// reordering a draw changes whatever follows it. The distribution's mapping is left to the
// standard library, so a seed is only sure to repeat with the same build.
class Random {
public:
    explicit Random(std::uint64_t seed) : engine_(seed) {}
    // Gives 0 to n - 1, both included. n must be at least 1: with 0 the unsigned n - 1 wraps to
    // the largest value.
    std::size_t below(std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(engine_);
    }
    // below(100) gives 0 to 99, so chance(30) is true for 30 of the 100 values.
    bool chance(int percent) { return static_cast<int>(below(100)) < percent; }
    template <class T>
    const T& pick(const std::vector<T>& v) {
        // The vector must not be empty, so callers whose list can be empty test that first. The
        // result refers into the vector and lasts only as long as the element does.
        return v[below(v.size())];
    }

    // A token with its ASCII letters in a random case now and then.
    std::string token() {
        std::string t = pick(kVocabulary);
        if (chance(30)) {
            for (char& c : t) {
                // Only bytes in the ASCII letter ranges change. The bytes of longer characters lie
                // at 0x80 and above, so "Ärger" keeps its first letter whole whatever happens to
                // the rest.
                if (c >= 'a' && c <= 'z' && chance(50))
                    c = static_cast<char>(c - 'a' + 'A');
                else if (c >= 'A' && c <= 'Z' && chance(50))
                    c = static_cast<char>(c - 'A' + 'a');
            }
        }
        return t;
    }
    // Some tokens, now joined by blanks, now run together.
    std::string text(std::size_t most) {
        std::string out;
        // The + 1 makes `most` reachable and 0 possible: text(1) is empty about half the time,
        // which gives entries with blank fields.
        const std::size_t n = below(most + 1);
        for (std::size_t i = 0; i < n; ++i) {
            // A quarter of the joins add nothing, so "x" and "driver" can become "xdriver", a word
            // that is in no vocabulary but can still be found by a part of it. The other joins are
            // blanks, with a hyphen one time in ten.
            if (i > 0 && !chance(25)) out += chance(90) ? " " : "-";
            out += token();
        }
        return out;
    }
    // A search word: a token, a slice of one, something nobody has, or a
    // single character.
    std::string word() {
        // Of the ten kinds, 0 to 3 are whole tokens, 4 to 7 slices, 8 a word made to miss and 9 a
        // first character.
        const std::size_t kind = below(10);
        if (kind < 4) return token();
        if (kind < 8) {
            const auto chars = charactersOf(token());
            const std::size_t from = below(chars.size());
            // The length is at least 1 and cannot pass the end: of five characters with from = 2,
            // below(3) gives 0 to 2 and the slice has one to three. This leans on the vocabulary
            // holding no empty word.
            const std::size_t length = 1 + below(chars.size() - from);
            std::string out;
            for (std::size_t i = from; i < from + length; ++i) out += chars[i];
            return out;
        }
        if (kind < 9) return chance(50) ? "nosuchword" : "zz" + std::to_string(below(1000));
        return charactersOf(token())[0];
    }
    std::string query() {
        // One query in twenty has no word at all, either empty or blanks only.
        if (chance(5)) return chance(50) ? "" : " \t ";
        std::string q;
        // Nine times in ten there are one to three words, otherwise one to ten, so long lists turn
        // up without ruling the run.
        const std::size_t n = 1 + below(chance(10) ? 10 : 3);
        for (std::size_t i = 0; i < n; ++i) {
            // For the first word the separator depends on the chance; for later ones the left side
            // already decides and no draw is made for it.
            if (i > 0 || chance(10)) q += pick(kSeparators);
            q += word();
        }
        if (chance(10)) q += pick(kSeparators);
        return q;
    }
    std::int64_t page() {
        // Of twenty kinds, one is page 0, one is negative and one goes up to 200, likely past the
        // end. Nine stay on pages 1 and 2 and eight on 1 to 6, so most searches ask for pages that
        // can have rows.
        const std::size_t kind = below(20);
        if (kind == 0) return 0;
        if (kind == 1) return -3;
        if (kind == 2) return 1 + static_cast<std::int64_t>(below(200));
        return 1 + static_cast<std::int64_t>(below(kind < 12 ? 2 : 6));
    }
    std::int64_t size() {
        // Zero, negative and very large sizes come once in twenty each, to compare how both
        // procedures settle them. The usual range is 5 to 44, and sizes of 1 to 3 make many short
        // pages.
        const std::size_t kind = below(20);
        if (kind == 0) return 0;
        if (kind == 1) return -1;
        if (kind == 2) return 1000;
        if (kind == 3) return 1 + static_cast<std::int64_t>(below(3));
        return 5 + static_cast<std::int64_t>(below(40));
    }

private:
    std::mt19937_64 engine_;
};

std::string sqlText(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'' || c == '\\') out += c;
        out += c;
    }
    return out + "'";
}

std::string escaped(const std::string& s) {
    std::ostringstream out;
    // The unsigned type matters: as a signed char, a byte of a Chinese character would be
    // negative, fall below 0x20 and be printed as a code. A tab comes out as \x9, and the
    // multi-byte separators pass unchanged.
    for (unsigned char c : s) {
        if (c < 0x20)
            out << "\\x" << std::hex << static_cast<int>(c) << std::dec;
        else
            out << c;
    }
    return out.str();
}

// Both result sets of a search, as text: "pageid|size|pages|total" and one
// line per row with all nine columns.
struct Answer {
    std::string error;
    std::string figures;
    std::vector<std::string> rows;
    // Rows are compared in sequence, so the same hits in another order count as a difference. The
    // error text takes part too: when one side refuses a search, the other must refuse it in the
    // same words.
    bool operator==(const Answer& o) const {
        return error == o.error && figures == o.figures && rows == o.rows;
    }
};

std::string describe(const Answer& a) {
    std::string out = a.error.empty() ? a.figures : "error: " + a.error;
    // Twelve rows are enough to see where two answers part; the line after them gives the full
    // number.
    for (std::size_t i = 0; i < a.rows.size() && i < 12; ++i) out += "\n    " + a.rows[i];
    if (a.rows.size() > 12) out += "\n    ... " + std::to_string(a.rows.size()) + " rows";
    return out;
}

// The fixture both tests share. The tests fill the catalogue, tune search_state, alter entries
// with change() and then compare answers in rounds. Searches and most uploads go through pool_,
// while tuning, hand-made edits and checks go through plain_. GoogleTest builds a new fixture for
// each test, so the database, the generator and the counters start afresh.
class SearchPropertyTest : public DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        // A skip or fatal failure in the base SetUp only leaves that function, so it has to be
        // asked for here. Returning before name_ is set tells TearDown that there is no database
        // to drop.
        if (IsSkipped() || HasFatalFailure()) return;
        // The process id keeps two runs on the same server apart. The DROP in front of the CREATE
        // clears what an earlier process with the same id may have left.
        name_ = "varnelo_search_prop_" + std::to_string(::getpid());
        const std::string root = VARNELO_SOURCE_DIR;
        // The rights are granted for both host names because MySQL treats them as separate
        // accounts. The scripts are loaded in the order of their numbers and the reference
        // procedures last, into this database, so the shared test database gets none of it.
        ASSERT_TRUE(testing_support::runSql(
            testDatabase().dir,
            "DROP DATABASE IF EXISTS " + name_ + "; CREATE DATABASE " + name_ +
                " CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci; GRANT ALL ON " + name_ +
                ".* TO 'varnelo'@'127.0.0.1'; GRANT ALL ON " + name_ +
                ".* TO 'varnelo'@'localhost'; USE " + name_ + "; source " + root +
                "/db/01_schema.sql; source " + root + "/db/02_procedures.sql; source " + root +
                "/db/03_search_index.sql; source " + root + "/db/07_search_filters.sql; source " +
                root + "/tests/sql/search_reference.sql; source " + root +
                "/tests/sql/search_filter_reference.sql;"))
            << "cannot make the database " << name_;
        // A copy with only the database name changed. The pool can be opened only now that the
        // database exists.
        DbConfig cfg = config();
        cfg.Db = name_;
        std::string error;
        pool_ = db::initDb(cfg, error);
        ASSERT_NE(pool_, nullptr) << error;
        plain_ = mysql_init(nullptr);
        ASSERT_NE(plain_, nullptr);
        // Set before connecting, so that the connection starts in utf8mb4; with a three-byte
        // character set the four-byte characters of the vocabulary would not get through.
        mysql_options(plain_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
        // The flags are 0, so several statements in one string are not switched on: each exec()
        // call carries a single statement.
        ASSERT_NE(
            mysql_real_connect(plain_, "127.0.0.1", "varnelo", cfg.Password.c_str(), name_.c_str(),
                               static_cast<unsigned>(std::stoul(cfg.Port)), nullptr, 0),
            nullptr)
            << mysql_error(plain_);
        const char* seed = std::getenv("VARNELO_PROPERTY_SEED");
        // An empty variable counts as unset. Without a seed the clock supplies one, and it is kept
        // in seed_ so that a failing run can be named.
        seed_ = seed != nullptr && *seed != '\0'
                    ? std::strtoull(seed, nullptr, 10)
                    : static_cast<std::uint64_t>(
                          std::chrono::steady_clock::now().time_since_epoch().count());
        const char* scale = std::getenv("VARNELO_PROPERTY_SCALE");
        // atoi gives 0 for text that is no number, so such a value, like 0 or a negative one,
        // falls back to 1.
        scale_ = scale != nullptr && std::atoi(scale) > 0 ? std::atoi(scale) : 1;
        random_ = std::make_unique<Random>(seed_);
        RecordProperty("seed", std::to_string(seed_));
    }

    void TearDown() override {
        // GoogleTest calls this even when SetUp stopped halfway, hence the tests for null and
        // empty. The pool and the plain connection go before the DROP, which would have to wait
        // for a transaction still open on one of them.
        pool_.reset();
        if (plain_ != nullptr) mysql_close(plain_);
        if (!name_.empty())
            testing_support::runSql(testDatabase().dir, "DROP DATABASE IF EXISTS " + name_);
        if (HasFailure()) {
            std::printf("search property test: VARNELO_PROPERTY_SEED=%llu repeats this run\n",
                        static_cast<unsigned long long>(seed_));
        }
    }

    // Runs a statement on a plain connection of its own; the first column
    // of its first row, if any.
    std::string exec(const std::string& sql) {
        // Stays empty on an error, when there is no row and when the value is NULL. The checks
        // compare with "0" or "1", so none of these can pass for a good result.
        std::string out;
        if (mysql_real_query(plain_, sql.data(), sql.size()) != 0) {
            ADD_FAILURE() << sql << ": " << mysql_error(plain_);
            return out;
        }
        // A CALL sends at least a closing status after its rows. All results are fetched and
        // freed, because the client library refuses the next statement on a connection while
        // results are pending.
        do {
            MYSQL_RES* result = mysql_store_result(plain_);
            if (result != nullptr) {
                MYSQL_ROW row = mysql_fetch_row(result);
                // Once out holds a value, later result sets are read but do not replace it.
                if (row != nullptr && out.empty() && row[0] != nullptr) out = row[0];
                mysql_free_result(result);
            }
        } while (mysql_next_result(plain_) == 0);
        return out;
    }

    Answer ask(const char* procedure, const std::string& account, const std::string& query,
               std::int64_t page, std::int64_t size) {
        Answer a;
        // The name is put into the text because a placeholder can only stand for a value. Both
        // callers pass fixed names.
        db::Cursor c = db::call(*pool_, std::string("call ") + procedure + "(?, ?, ?, ?)",
                                {account, query, page, size});
        if (!c.ok()) {
            a.error = c.error();
            return a;
        }
        std::string p, s, n, t;
        if (!c.firstRow() || !c.scan(p, s, n, t)) {
            a.error = "no first row";
            return a;
        }
        // The four figures are read as strings, so the comparison is on exactly what came back,
        // with no number conversion in between.
        a.figures = p + "|" + s + "|" + n + "|" + t;
        if (!c.nextResultSet()) {
            a.error = "no second set";
            return a;
        }
        while (c.nextRow()) {
            std::string f[9];
            c.scan(f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8]);
            std::string line;
            // The bar after each field keeps empty fields visible and neighbours apart: "a" and ""
            // give "a||", which differs from "" and "a".
            for (const auto& v : f) line += v + "|";
            a.rows.push_back(line);
        }
        // nextRow() ending the loop does not say why, so the cursor is asked again. The rows read
        // up to an error stay in the answer and are shown by describe().
        if (!c.ok()) a.error = c.error();
        return a;
    }

    // One search both ways; false (and a test failure) when they differ.
    bool compare(const std::string& query, std::int64_t page, std::int64_t size) {
        // Half the searches run as the ordinary user and a quarter each as the admin and the third
        // account. The name is drawn once, so both procedures answer for the same one.
        const std::string& account = random_->chance(50)   ? user_
                                     : random_->chance(50) ? admin_
                                                           : other_;
        // Nothing alters the catalogue between the two calls, so any difference comes from the
        // procedures and not from the data.
        const Answer want = ask("test_search_reference", account, query, page, size);
        const Answer got = ask("p_web_page", account, query, page, size);
        ++searches_;
        EXPECT_EQ(want, got) << "phase " << phase_ << ", query \"" << escaped(query) << "\", page "
                             << page << ", size " << size << ", account " << account
                             << "\nreference:\n  " << describe(want) << "\np_web_page:\n  "
                             << describe(got);
        // The result lets the caller stop. The expectation above records the failure but does not
        // end the test by itself.
        return want == got;
    }

    // `n` searches: new random ones, and word lists asked before (their kept
    // answers are brought forward) on other pages.
    bool searchRound(int n) {
        for (int i = 0; i < n; ++i) {
            std::string q;
            // asked_ is not cleared between phases, so a word list first asked before a change()
            // or a new tuning can come back after it. A repeated list is not added a second time.
            if (!asked_.empty() && random_->chance(50)) {
                q = random_->pick(asked_);
            } else {
                q = random_->query();
                asked_.push_back(q);
            }
            // The first difference ends the round, and the ASSERT_TRUE around it ends the test, so
            // one fault does not fill the output with its repetitions.
            if (!compare(q, random_->page(), random_->size())) return false;
        }
        return true;
    }

    std::string upload(const std::string& account, const std::string& name) {
        Random& r = *random_;
        db::Cursor c = db::call(
            *pool_, "call p_web_upload(?, ?,?,?,?,?,?, ?,?,?,?,?)",
            {account, name, "./store/" + name, "/link/" + name, r.text(3), r.text(1), r.text(1),
             r.text(1),
             r.chance(50) ? "v" + std::to_string(r.below(30)) + "." + std::to_string(r.below(10))
                          : "",
             "svn://nothing/searched/" + r.token(), r.text(1), r.text(6)});
        // code starts at -1 so that a result that was not filled in cannot be taken for the 0 of
        // success.
        std::int64_t code = -1, id = 0;
        EXPECT_TRUE(c.ok() && c.firstRow() && c.resultCode(code, id) && code == 0)
            << "upload of " << name << ": " << c.error();
        return std::to_string(id);
    }

    // Random changes of every kind the catalogue sees.
    void change(int n) {
        Random& r = *random_;
        for (int i = 0; i < n; ++i) {
            // RAND gets a drawn number as its seed, so the choice of entry follows the run's
            // generator too. On an empty table id is empty, and the kinds that need an entry then
            // do nothing: n counts attempts, not changes.
            const std::string id = exec("SELECT id FROM files ORDER BY RAND(" +
                                        std::to_string(r.below(1u << 30)) + ") LIMIT 1");
            const std::size_t kind = r.below(7);
            if (kind == 0) {
                // made_ only grows and numbers the hand-written entries as well, so a new name
                // does not meet an old one even if the token behind it is the same.
                upload(r.chance(50) ? user_ : admin_,
                       "new-" + std::to_string(++made_) + "-" + r.token());
            } else if (kind == 1 && !id.empty()) {
                db::Cursor c =
                    db::call(*pool_, "call p_web_change_file(?,?, ?,?,?,?, ?,?,?,?)",
                             {admin_, id, r.chance(30) ? r.text(1) : "", r.text(3), r.text(1),
                              r.text(1), r.text(1), r.text(1), "", r.text(5)});
                EXPECT_TRUE(c.ok()) << c.error();
            } else if (kind == 2 && !id.empty()) {
                // A re-upload of the same name: the entry moves to the front.
                const std::string name = exec("SELECT name FROM files WHERE id = " + id);
                const std::string owner = exec("SELECT uploader FROM files WHERE id = " + id);
                const std::string link = exec("SELECT link FROM files WHERE id = " + id);
                db::Cursor c =
                    db::call(*pool_, "call p_web_upload(?, ?,?,?,?,?,?, ?,?,?,?,?)",
                             {owner, name, "./store/" + name, link, r.chance(50) ? r.text(2) : "",
                              "", "", "", "", "", "", r.chance(50) ? r.text(4) : ""});
                EXPECT_TRUE(c.ok()) << c.error();
            } else if (kind == 3 && !id.empty()) {
                db::Cursor c = db::call(*pool_, "call p_web_delfile(?, ?)", {admin_, id});
                EXPECT_TRUE(c.ok()) << c.error();
            } else if (kind == 4) {
                // Written by hand, the way imports do: both tables.
                const std::string name = "hand-" + std::to_string(++made_);
                // Columns not listed get their defaults. The time lies up to 99999 seconds back, a
                // little under 28 hours, so the entry lands among the others instead of in front.
                // These rows are also the first to belong to the third account.
                exec(
                    "INSERT INTO files (name, path, link, title, `type`, `text`, uploader, mtime) "
                    "VALUES (" +
                    sqlText(name) + ", 'p', " + sqlText("/hand/" + name) + ", " +
                    sqlText(r.text(3)) + ", " + sqlText(r.text(1)) + ", " + sqlText(r.text(4)) +
                    ", " + sqlText(other_) + ", NOW() - INTERVAL " +
                    std::to_string(r.below(100000)) + " SECOND)");
                // The search text is the fields in lower case, joined by blanks and stored as
                // bytes. Kind 5 builds the same fields in the same order; if the two drifted
                // apart, an entry's search text would depend on how it was last written. The link
                // picks out the one new row, as made_ makes it unique.
                exec(
                    "INSERT INTO files_search (mtime, id, hay) SELECT mtime, id, "
                    "CAST(LOWER(CONCAT_WS(' ', name, "
                    "title, `type`, product, ptype, version, tester, `text`)) AS BINARY) FROM "
                    "files WHERE link = " +
                    sqlText("/hand/" + name));
            } else if (kind == 5 && !id.empty()) {
                // Changed by hand: the entry, then its search row by a statement of its own.
                exec("UPDATE files SET title = " + sqlText(r.text(3)) +
                     ", mtime = mtime - INTERVAL " + std::to_string(r.below(1000)) +
                     " SECOND WHERE id = " + id);
                exec(
                    "UPDATE files_search s JOIN files f ON f.id = s.id SET s.mtime = f.mtime, "
                    "s.hay = "
                    "CAST(LOWER(CONCAT_WS(' ', f.name, f.title, f.`type`, f.product, f.ptype, "
                    "f.version, "
                    "f.tester, f.`text`)) AS BINARY) WHERE s.id = " +
                    id);
            } else if (kind == 6 && !id.empty()) {
                // Here the test names only the entry and leaves its search row to the database. A
                // row left behind that still gave hits would show in the next round.
                exec("DELETE FROM files WHERE id = " + id);
            }
        }
    }

    // The index against a recomputation from the search rows.
    void checkIndex() {
        // Looks for missing runs. Starting points go from 1 to LENGTH - 2, so five bytes give
        // three runs, and runs holding a blank are left out: "qa v1" gives "qa ", "a v" and " v1"
        // and so expects none. The numbers in search_num must reach as far as the longest text, or
        // its tail goes unchecked.
        EXPECT_EQ(
            exec("SELECT COUNT(*) FROM (SELECT DISTINCT SUBSTRING(s.hay, k.n, 3) AS gram, s.id "
                 "FROM files_search s JOIN search_num k ON k.n <= LENGTH(s.hay) - 2 "
                 "WHERE INSTR(SUBSTRING(s.hay, k.n, 3), ' ') = 0) AS x "
                 "LEFT JOIN search_gram g ON g.gram = x.gram AND g.id = x.id WHERE g.id IS NULL"),
            "0")
            << "phase " << phase_ << ": runs missing from the index";
        // The other direction: a run is stale when its entry is gone or when the text, after an
        // edit, no longer contains it. The first check alone would not notice either.
        EXPECT_EQ(exec("SELECT COUNT(*) FROM search_gram g LEFT JOIN files_search s ON s.id = g.id "
                       "WHERE s.id IS NULL OR INSTR(s.hay, g.gram) = 0"),
                  "0")
            << "phase " << phase_ << ": runs in the index that no entry holds";
        // COALESCE turns a missing count into -1, which no real count equals, so a run without a
        // count is reported like one with a wrong count.
        EXPECT_EQ(
            exec("SELECT COUNT(*) FROM (SELECT gram, COUNT(*) AS n FROM search_gram GROUP BY gram) "
                 "AS x "
                 "LEFT JOIN search_gram_count c ON c.gram = x.gram WHERE COALESCE(c.n, -1) <> x.n"),
            "0")
            << "phase " << phase_ << ": counts that differ from the index";
        // A count may stay behind at 0 when its run has gone; only one that is not 0 is an error.
        EXPECT_EQ(exec("SELECT COUNT(*) FROM search_gram_count c WHERE c.n <> 0 AND NOT EXISTS "
                       "(SELECT 1 FROM search_gram g WHERE g.gram = c.gram)"),
                  "0")
            << "phase " << phase_ << ": counts of runs the index does not hold";
        // The comparison is made in SQL and gives 1 when the kept number of entries matches the
        // table.
        EXPECT_EQ(exec("SELECT entries = (SELECT COUNT(*) FROM files_search) FROM search_state"),
                  "1")
            << "phase " << phase_ << ": entry count";
    }

    // A narrowing: empty members do not narrow.
    struct Filter {
        std::string type, product, uploader, from, to;
    };

    static std::string describeFilter(const Filter& f) {
        return "type \"" + escaped(f.type) + "\", product \"" + escaped(f.product) +
               "\", uploader \"" + f.uploader + "\", from \"" + f.from + "\", to \"" + f.to + "\"";
    }

    Answer askFiltered(const char* procedure, const std::string& account, const std::string& query,
                       std::int64_t page, std::int64_t size, const Filter& f) {
        Answer a;
        // The first four arguments are those of ask() and the five after them the narrowing, in
        // the order both procedures take them. The answer is read the same way, so describe() and
        // == serve both kinds of search.
        db::Cursor c =
            db::call(*pool_, std::string("call ") + procedure + "(?,?,?,?, ?,?,?,?,?)",
                     {account, query, page, size, f.type, f.product, f.uploader, f.from, f.to});
        if (!c.ok()) {
            a.error = c.error();
            return a;
        }
        std::string p, s, n, t;
        if (!c.firstRow() || !c.scan(p, s, n, t)) {
            a.error = "no first row";
            return a;
        }
        a.figures = p + "|" + s + "|" + n + "|" + t;
        if (!c.nextResultSet()) {
            a.error = "no second set";
            return a;
        }
        while (c.nextRow()) {
            std::string v[9];
            c.scan(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]);
            std::string line;
            for (const auto& x : v) line += x + "|";
            a.rows.push_back(line);
        }
        if (!c.ok()) a.error = c.error();
        return a;
    }

    // The values the catalogue holds now, to narrow by (as stored, or in
    // another case, which must narrow the same).
    void learnValues() {
        // Emptied first, so that values whose last entry has been removed are not still offered as
        // known ones.
        types_.clear();
        products_.clear();
        times_.clear();
        // Reads a whole column, where exec() would give only the first value. NULLs are left out.
        const auto column = [this](const std::string& sql, std::vector<std::string>& out) {
            if (mysql_real_query(plain_, sql.data(), sql.size()) != 0) {
                ADD_FAILURE() << sql << ": " << mysql_error(plain_);
                return;
            }
            MYSQL_RES* result = mysql_store_result(plain_);
            if (result == nullptr) return;
            while (MYSQL_ROW row = mysql_fetch_row(result)) {
                if (row[0] != nullptr) out.emplace_back(row[0]);
            }
            mysql_free_result(result);
        };
        column("SELECT DISTINCT `type` FROM files", types_);
        column("SELECT DISTINCT product FROM files", products_);
        // Without DISTINCT, a second shared by several entries is drawn more often, and ties at a
        // bound are where the narrowing can go wrong.
        column("SELECT DATE_FORMAT(mtime, '%Y-%m-%d %H:%i:%s') FROM files", times_);
    }

    std::string someValue(const std::vector<std::string>& known) {
        Random& r = *random_;
        // Some values come from outside the catalogue, to try narrowings that may match nothing. A
        // known value can itself be the empty string, as entries without a type exist, and then
        // that member does not narrow.
        if (known.empty() || r.chance(15)) return r.chance(50) ? r.token() : "nosuchvalue";
        std::string v = r.pick(known);
        if (r.chance(30)) {
            // Only ASCII letters are raised: "école" becomes "éCOLE", with the bytes of the first
            // letter untouched.
            for (char& c : v) {
                if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            }
        }
        return v;
    }

    // A bound near the upload times: one of them, a second either side, or
    // the start of its day.
    std::string someTime() {
        Random& r = *random_;
        if (times_.empty()) return "2020-01-01 00:00:00";
        const std::string t = r.pick(times_);
        const std::size_t kind = r.below(4);
        // The times are written as year-month-day and a clock time, so the first ten characters
        // are the day.
        if (kind == 0) return t.substr(0, 10) + " 00:00:00";
        if (kind == 1) return t;
        // Kind 2 is one second later and kind 3 one second earlier. Together with the exact time
        // they show whether a bound counts its own second in. The server does the sum, so a step
        // across midnight or the end of a month comes out right.
        return exec("SELECT DATE_FORMAT(" + sqlText(t) + " + INTERVAL " + (kind == 2 ? "1" : "-1") +
                    " SECOND, '%Y-%m-%d %H:%i:%s')");
    }

    Filter someFilter() {
        Random& r = *random_;
        Filter f;
        // The five members are drawn independently, which leaves about one filter in ten without
        // any of them.
        if (r.chance(40)) f.type = r.chance(90) ? someValue(types_) : "";
        if (r.chance(35)) f.product = someValue(products_);
        if (r.chance(30)) {
            const std::size_t who = r.below(4);
            f.uploader = who == 0 ? user_ : who == 1 ? admin_ : who == 2 ? other_ : "nobody";
        }
        // The two bounds are drawn apart, so `from` may lie after `to`. Nothing puts them in
        // order: the procedures have to agree on such a range too.
        if (r.chance(40)) f.from = someTime();
        if (r.chance(40)) f.to = someTime();
        return f;
    }

    bool filterRound(int n) {
        // Once per round is enough, because changes are made between rounds and not inside one.
        learnValues();
        for (int i = 0; i < n; ++i) {
            const std::string& account = random_->chance(50)   ? user_
                                         : random_->chance(50) ? admin_
                                                               : other_;
            // Three in ten have no words, so that the narrowing is also tested by itself and not
            // only on top of a word search.
            const std::string query = random_->chance(30) ? "" : random_->query();
            const std::int64_t page = random_->page();
            const std::int64_t size = random_->size();
            const Filter f = someFilter();
            const Answer want =
                askFiltered("test_search_filter_reference", account, query, page, size, f);
            const Answer got = askFiltered("p_web_page_filter", account, query, page, size, f);
            ++searches_;
            EXPECT_EQ(want, got) << "phase " << phase_ << ", query \"" << escaped(query)
                                 << "\", page " << page << ", size " << size << ", account "
                                 << account << ", " << describeFilter(f) << "\nreference:\n  "
                                 << describe(want) << "\np_web_page_filter:\n  " << describe(got);
            if (!(want == got)) return false;
        }
        return true;
    }

    // The kept value counts against a count of the entries.
    void checkFacets() {
        // Kinds 1 to 4 are type, product, uploader and day. As in checkIndex(), a value with no
        // kept count becomes -1 and is reported.
        EXPECT_EQ(
            exec("SELECT COUNT(*) FROM (SELECT 1 AS kind, `type` AS value, COUNT(*) AS n "
                 "FROM files GROUP BY `type` UNION ALL SELECT 2, product, COUNT(*) FROM "
                 "files GROUP BY product UNION ALL SELECT 3, uploader, COUNT(*) FROM files "
                 "GROUP BY uploader UNION ALL SELECT 4, DATE_FORMAT(mtime, '%Y-%m-%d'), COUNT(*) "
                 "FROM "
                 "files GROUP BY DATE_FORMAT(mtime, '%Y-%m-%d')) AS x LEFT JOIN search_facet c "
                 "ON c.kind = x.kind AND "
                 "c.value = x.value WHERE COALESCE(c.n, -1) <> x.n"),
            "0")
            << "phase " << phase_ << ": kept counts that differ from the entries";
        // The reverse check. A value whose entries are all gone may keep a row with 0, but nothing
        // above it.
        EXPECT_EQ(exec("SELECT COUNT(*) FROM search_facet c WHERE c.n <> 0 AND NOT EXISTS "
                       "(SELECT 1 FROM files f WHERE (c.kind = 1 AND f.`type` = c.value) OR "
                       "(c.kind = 2 AND f.product = c.value) OR (c.kind = 3 AND f.uploader = "
                       "c.value) OR (c.kind = 4 AND DATE_FORMAT(f.mtime, '%Y-%m-%d') = c.value))"),
                  "0")
            << "phase " << phase_ << ": kept counts of values nobody carries";
    }

    std::vector<std::string> types_, products_, times_;

    std::string name_;
    std::unique_ptr<db::Pool> pool_;
    MYSQL* plain_ = nullptr;
    std::uint64_t seed_ = 0;
    int scale_ = 1;
    std::unique_ptr<Random> random_;
    // The word lists of searchRound(), kept over all phases; filterRound() does not use them.
    std::vector<std::string> asked_;
    // Serves only the failure messages, so it should be set before the step it names.
    std::string phase_ = "setup";
    // These must be the names of the accounts the tests create at their start.
    std::string admin_ = "prop-admin", user_ = "prop-user", other_ = "prop-other";
    int made_ = 0;
    int searches_ = 0;
};

TEST_F(SearchPropertyTest, IndexedSearchAnswersAsThePlainScan) {
    // The admin comes first, since the two users are added in its name, and the accounts are there
    // before anything is uploaded or searched for them.
    exec("CALL p_sys_bootstrap_admin('prop-admin', 'pw')");
    exec("CALL p_sys_add_user('prop-admin', 'prop-user', 'U', '', 'pw', 'user')");
    exec("CALL p_sys_add_user('prop-admin', 'prop-other', 'O', '', 'pw', 'user')");
    // Small kept answers and a short log, so that every path is taken on a
    // small catalogue.
    exec("UPDATE search_state SET keep_hits = 40, put_gap = 3, log_gens = 600");

    phase_ = "a catalogue of uploads";
    const int entries = 400 * scale_;
    for (int i = 0; i < entries; ++i) {
        upload(random_->chance(50) ? user_ : admin_,
               "f" + std::to_string(i) + "-" + random_->token());
        // With 400 entries this makes eight attempts, at i = 0, 50 and so on to 350, so edits are
        // mixed in while the index is still growing.
        if (i % 50 == 0) change(1);
    }
    // Checked before the searches, so that a faulty index is reported as such and not first as a
    // wrong answer.
    checkIndex();
    ASSERT_TRUE(searchRound(300 * scale_));
    // Late pages make kept answers deeper than keep_hits; the rounds below
    // bring such answers forward, so they must exist by now.
    EXPECT_GT(std::stoi(exec("SELECT COALESCE(MAX(hits), 0) FROM search_cache")), 40)
        << "no kept answer reaches past keep_hits";

    // Each tuning sets only the columns it names and the others carry over. The last phase, for
    // instance, still has put_gap = 1000 and log_gens = 100000 from the one before it. Moving or
    // removing a phase therefore changes what the later ones test.
    const struct {
        const char* name;
        const char* tuning;
    } phases[] = {
        {"edits, re-uploads, removals and rows by hand", "scan_pct = 40"},
        {"every search through candidates", "scan_pct = 100"},
        {"every search through scans", "scan_pct = 0"},
        {"kept answers stored at every change", "scan_pct = 40, put_gap = 0"},
        {"kept answers seldom stored, a longer log",
         "scan_pct = 100, put_gap = 1000, log_gens = 100000"},
        {"more kept hits than some pages reach", "scan_pct = 50, keep_hits = 7"},
    };
    for (const auto& p : phases) {
        phase_ = p.name;
        exec(std::string("UPDATE search_state SET ") + p.tuning);
        for (int round = 0; round < 3; ++round) {
            // Changing before searching makes answers kept in earlier rounds out of date, so a
            // repeated word list has something to catch up with.
            change(12 * scale_);
            ASSERT_TRUE(searchRound(80 * scale_));
        }
        checkIndex();
    }

    phase_ = "while the index is rebuilt";
    // Puts back the values of the beginning, since the phases above have left their own behind.
    exec("UPDATE search_state SET keep_hits = 40, put_gap = 3, scan_pct = 40, log_gens = 600");
    exec("CALL p_search_index_reset()");
    // Entries change and searches run between the reset and the build, so answers must be right
    // while the index is not whole. checkIndex() has to wait until after the build, as its first
    // check expects all runs to be there.
    change(10 * scale_);
    ASSERT_TRUE(searchRound(80 * scale_));
    exec("CALL p_search_index_build()");
    // The number is the largest an unsigned 64-bit column can hold; the test expects to find it
    // once the build has finished.
    EXPECT_EQ(exec("SELECT upto = 18446744073709551615 FROM search_state"), "1");
    checkIndex();
    phase_ = "after the rebuild";
    for (int round = 0; round < 2; ++round) {
        change(12 * scale_);
        ASSERT_TRUE(searchRound(80 * scale_));
    }
    checkIndex();
    // An empty log at this point would mean that the changes had left no trace in it, and the
    // paths that depend on it would have gone untested.
    EXPECT_GT(std::stoi(exec("SELECT COUNT(*) FROM search_log")), 0);
    // At scale 1 a full run compares 1980 searches: 300 at first, 6 x 3 x 80 in the phases, 80
    // during the rebuild and 160 after it.
    std::printf("search property test: %d searches compared, seed %llu\n", searches_,
                static_cast<unsigned long long>(seed_));
}

TEST_F(SearchPropertyTest, NarrowedSearchAnswersAsThePlainScan) {
    exec("CALL p_sys_bootstrap_admin('prop-admin', 'pw')");
    exec("CALL p_sys_add_user('prop-admin', 'prop-user', 'U', '', 'pw', 'user')");
    exec("CALL p_sys_add_user('prop-admin', 'prop-other', 'O', '', 'pw', 'user')");
    exec("UPDATE search_state SET keep_hits = 40, put_gap = 3, log_gens = 600");

    phase_ = "a catalogue of uploads over many days";
    const int entries = 400 * scale_;
    for (int i = 0; i < entries; ++i) {
        upload(random_->chance(50) ? user_ : admin_,
               "f" + std::to_string(i) + "-" + random_->token());
        if (i % 50 == 0) change(1);
    }
    // Uploads of one test run share a few seconds: spread them over a year,
    // some on the same second, both tables as a hand edit would.
    exec(
        "UPDATE files SET mtime = mtime - INTERVAL (id * 7919 % 9000) HOUR - INTERVAL (id % 3) "
        "SECOND");
    // The time is held in both tables and the statement above moved it in one only. Without this
    // step the two would disagree on the order of entries. The search text stays as it is, since
    // the time is not part of it.
    exec("UPDATE files_search s JOIN files f ON f.id = s.id SET s.mtime = f.mtime");
    // The days have just been moved without any of the upload procedures: the entry with id 1 went
    // back 7919 hours, about 330 days. The counts per day must have followed that plain UPDATE.
    checkFacets();
    ASSERT_TRUE(filterRound(300 * scale_));

    const struct {
        const char* name;
        const char* tuning;
    } phases[] = {
        {"edits, re-uploads, removals and rows by hand", "scan_pct = 40"},
        {"words whose runs are common", "scan_pct = 100"},
    };
    for (const auto& p : phases) {
        phase_ = p.name;
        exec(std::string("UPDATE search_state SET ") + p.tuning);
        for (int round = 0; round < 3; ++round) {
            change(12 * scale_);
            ASSERT_TRUE(filterRound(80 * scale_));
        }
        checkFacets();
    }

    phase_ = "while the search index is rebuilt";
    exec("CALL p_search_index_reset()");
    // The narrowed search has to hold as well while the word index is incomplete. The kept value
    // counts are separate from it and are taken away in the next phase.
    change(10 * scale_);
    ASSERT_TRUE(filterRound(80 * scale_));
    exec("CALL p_search_index_build()");

    phase_ = "kept counts not made yet";
    // Marks the counts as not made and then removes them, so that the searches below have to
    // answer without them. checkFacets() would report all values as missing here, so it is left
    // until after the build.
    exec("UPDATE search_facet_state SET built = 0");
    exec("DELETE FROM search_facet");
    ASSERT_TRUE(filterRound(60 * scale_));
    exec("CALL p_search_facet_build()");
    checkFacets();
    phase_ = "after the counts were made";
    // Shows that the counts are kept up to date again after a build, and not only correct at the
    // moment they were made.
    change(12 * scale_);
    ASSERT_TRUE(filterRound(80 * scale_));
    checkFacets();
    std::printf("narrowed search property test: %d searches compared, seed %llu\n", searches_,
                static_cast<unsigned long long>(seed_));
}

}  // namespace
