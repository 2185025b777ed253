// The activity log's database side: the shipped procedures work unchanged
// in a catalogue without the log, and retention trimming removes only what
// is older, in batches.
#include "support/database.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>
#include <string>

namespace {

using namespace testing_support;

// Loads chosen db/ files into a scratch database and calls their stored procedures directly,
// without the service. Each test calls make() first, because it sets the database name that sql()
// puts in front of its statements and that TearDown() drops. Results are compared as the client's
// plain text, with tabs between columns and newlines between rows. The choice of files is part of
// each test: leaving 05_activity.sql out or loading it again is the case being checked.
class ActivityDbTest : public DatabaseTest {
protected:
    // A database of its own with the given files of db/ loaded.
    void make(const std::string& files) {
        // The process id keeps test programs running at the same time apart. Tests within one
        // process reuse the name, hence the drop before the create.
        db_ = "varnelo_act_" + std::to_string(::getpid());
        std::string statement = "DROP DATABASE IF EXISTS " + db_ + "; CREATE DATABASE " + db_ +
                                " CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci; USE " + db_ +
                                ";";
        // Splits at single spaces and keeps the order. For "01_schema.sql 05_activity.sql" the
        // first space is at 13, so the next name starts at 14 and runs to the end. A file named
        // twice is loaded twice.
        for (std::size_t at = 0; at < files.size();) {
            const auto space = files.find(' ', at);
            const std::string file = files.substr(at, space - at);
            statement += " SOURCE " + std::string(VARNELO_SOURCE_DIR) + "/db/" + file + ";";
            at = space == std::string::npos ? files.size() : space + 1;
        }
        std::string out;
        ASSERT_TRUE(runDbScript({"sql", testDatabase().dir, "-e", statement}, &out)) << out;
    }

    void TearDown() override {
        // An empty name means make() did not run, so there is nothing to drop.
        if (!db_.empty()) runSql(testDatabase().dir, "DROP DATABASE IF EXISTS " + db_);
    }

    std::string sql(const std::string& statement) {
        std::string out;
        EXPECT_TRUE(runSql(testDatabase().dir, "USE " + db_ + "; " + statement, &out)) << statement;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    std::string db_;
};

TEST_F(ActivityDbTest, CatalogueWithoutTheLogWorksAsBefore) {
    make("01_schema.sql 02_procedures.sql 03_search_index.sql 04_file_digests.sql");
    sql("CALL p_sys_bootstrap_admin('boss', 'pw')");
    // The variable is set in the same call as the procedure, since it lives only as long as the
    // session. With no log to write to, it must do no harm.
    EXPECT_EQ(sql("SET @act_client = '192.0.2.1'; "
                  "CALL p_sys_add_user('boss', 'ann', 'Ann', 'QA', 'secret-pw', 'user')"),
              "0");
    EXPECT_EQ(sql("CALL p_sys_change_user('boss', 'ann', 'Anne', NULL, '', '', '200', '')"), "0");
    EXPECT_EQ(sql("CALL p_web_upload('boss', 'a.txt', './p/a.txt', '/l/a.txt', '', '', '', '', "
                  "'', '', '', '')"),
              "0\t1");
    // The same name again gives the same answer as the first upload.
    EXPECT_EQ(sql("CALL p_web_upload('boss', 'a.txt', './p/a.txt', '/l/a.txt', 'T', '', '', '', "
                  "'', '', '', '')"),
              "0\t1");
    EXPECT_EQ(sql("CALL p_web_change_file('boss', '1', 'b.txt', '', '', '', '', '', '', '')"), "0");
    // The file was renamed to b.txt just before, yet the stored path returned is still the one
    // given at upload.
    EXPECT_EQ(sql("CALL p_web_delfile('boss', '1')"), "0\t./p/a.txt");
    EXPECT_EQ(sql("SELECT COUNT(*) FROM files"), "0");
    EXPECT_EQ(sql("SELECT name, status FROM users WHERE account = 'ann'"), "Anne\t200");
}

TEST_F(ActivityDbTest, RetentionTrimsOnlyOlderRecordsInBatches) {
    make("01_schema.sql 05_activity.sql");
    // Three records are past 365 days and two are not. The nearest lie one minute either side of
    // the limit, which leaves room for the time the test itself takes.
    sql("INSERT INTO activity (at, account, action) VALUES "
        "(UTC_TIMESTAMP(6) - INTERVAL 400 DAY, 'old1', 'login'), "
        "(UTC_TIMESTAMP(6) - INTERVAL 366 DAY, 'old2', 'login'), "
        "(UTC_TIMESTAMP(6) - INTERVAL 365 DAY - INTERVAL 1 MINUTE, 'old3', 'login'), "
        "(UTC_TIMESTAMP(6) - INTERVAL 365 DAY + INTERVAL 1 MINUTE, 'kept1', 'login'), "
        "(UTC_TIMESTAMP(6) - INTERVAL 1 DAY, 'kept2', 'login')");
    // The batch size of 2 caps the first call, which takes the two oldest and leaves old3 to the
    // next one. A result of 0 then tells a caller that nothing is left to trim.
    EXPECT_EQ(sql("CALL p_act_trim(365, 2)"), "2");
    EXPECT_EQ(sql("SELECT GROUP_CONCAT(account ORDER BY at) FROM activity"), "old3,kept1,kept2");
    EXPECT_EQ(sql("CALL p_act_trim(365, 2)"), "1");
    EXPECT_EQ(sql("CALL p_act_trim(365, 2)"), "0");
    EXPECT_EQ(sql("SELECT GROUP_CONCAT(account ORDER BY at) FROM activity"), "kept1,kept2");
    // With zero days every record already written is too old, so the last two go as well.
    EXPECT_EQ(sql("CALL p_act_trim(0, 10)"), "2");
}

// Loading the file again changes nothing.
TEST_F(ActivityDbTest, LoadsTwiceHarmlessly) {
    make("01_schema.sql 05_activity.sql 05_activity.sql");
    sql("CALL p_act_record('a', '192.0.2.1', 'login', NULL, '', 'ok', '')");
    std::string out;
    // A third load, this time over a table that holds a record, which has to survive it.
    ASSERT_TRUE(runDbScript(
        {"sql", testDatabase().dir, "-e",
         "USE " + db_ + "; SOURCE " + std::string(VARNELO_SOURCE_DIR) + "/db/05_activity.sql;"},
        &out));
    EXPECT_EQ(sql("SELECT account, client, action, outcome FROM activity"),
              "a\t192.0.2.1\tlogin\tok");
    // The menu entry must not be added again with each load.
    EXPECT_EQ(sql("SELECT COUNT(*) FROM menus WHERE name = 'activity'"), "1");
}

// A catalogue whose export took only a time range gets the one that takes
// the list's filters by loading the file again, its records kept.
TEST_F(ActivityDbTest, LoadingAgainUpgradesTheExportInPlace) {
    make("01_schema.sql 05_activity.sql");
    // Puts an export with six parameters in place of the shipped one, to stand for the older
    // catalogue.
    sql("DROP PROCEDURE p_act_export; "
        "CREATE PROCEDURE p_act_export(IN p_signed VARCHAR(64), IN p_from VARCHAR(32), "
        "IN p_to VARCHAR(32), IN p_after VARCHAR(32), IN p_after_id BIGINT UNSIGNED, "
        "IN p_limit BIGINT) SELECT 0 AS code");
    // The names a_b.txt and axb.txt differ only where SQL's LIKE would take "_" for any character,
    // so the file filter is caught if it does not treat it literally.
    sql("INSERT INTO users (account, role, salt, password) VALUES ('boss', 'admin', '', ''); "
        "INSERT INTO activity (at, account, action, file_id, file_name) VALUES "
        "('2030-01-01 10:00', 'ann', 'download', 7, 'a_b.txt'), "
        "('2030-01-01 11:00', 'bob', 'download', 8, 'axb.txt'), "
        "('2030-01-01 12:00', 'ann', 'edit', 7, 'a_b.txt')");
    std::string out;
    ASSERT_TRUE(runDbScript(
        {"sql", testDatabase().dir, "-e",
         "USE " + db_ + "; SOURCE " + std::string(VARNELO_SOURCE_DIR) + "/db/05_activity.sql;"},
        &out));
    // Nine parameters instead of six: the signed-in account, three filters, two times, the
    // two-part position to continue from and the limit.
    EXPECT_EQ(sql("SELECT COUNT(*) FROM information_schema.parameters WHERE specific_schema = '" +
                  db_ + "' AND specific_name = 'p_act_export'"),
              "9");
    // 'ANN' has to match regardless of case, '8' finds bob's record by its file id, as no name
    // contains an 8, and 'a_b' must leave out axb.txt.
    const struct {
        const char* filters;  // account, action, file
        const char* accounts;
    } cases[] = {
        {"'', '', ''", "ann,bob,ann"},     {"'ANN', '', ''", "ann,ann"},
        {"'', 'download', ''", "ann,bob"}, {"'', '', '8'", "bob"},
        {"'', '', 'a_b'", "ann,ann"},      {"'ann', 'edit', 'a_'", "ann"},
    };
    for (const auto& c : cases) {
        // Set 1 is the code; then one row a record, the account third.
        std::istringstream rows(sql(std::string("CALL p_act_export('boss', ") + c.filters +
                                    ", '2030-01-01', '2030-01-02', '', 0, 100)"));
        std::string line, accounts;
        std::getline(rows, line);
        EXPECT_EQ(line, "0") << c.filters;
        while (std::getline(rows, line)) {
            // Only the first three columns are read, so further ones do not matter here.
            std::istringstream fields(line);
            std::string id, at, account;
            std::getline(fields, id, '\t');
            std::getline(fields, at, '\t');
            std::getline(fields, account, '\t');
            // Joined in the order the rows arrive, so the comparison checks their order as well as
            // which records matched.
            accounts += (accounts.empty() ? "" : ",") + account;
        }
        EXPECT_EQ(accounts, c.accounts) << c.filters;
    }
}

}  // namespace
