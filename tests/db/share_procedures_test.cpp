// The share procedures and the activity log: with a recording stand-in for
// p_act_record (the log itself lives elsewhere), each share action records
// one entry with the right fields inside the share's transaction, and a
// share change that rolls back records nothing. The stand-in lives in a
// database of its own, never next to the shipped procedures.
#include "support/database.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

namespace {

using namespace testing_support;

class ShareActivityTest : public DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        if (IsSkipped()) return;
        db_ = "varnelo_share_act_" + std::to_string(::getpid());
        const std::string src = VARNELO_SOURCE_DIR;
        std::string out;
        ASSERT_TRUE(runDbScript(
            {"sql", testDatabase().dir, "-e",
             "DROP DATABASE IF EXISTS " + db_ + "; CREATE DATABASE " + db_ +
                 " CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci; USE " + db_ + "; SOURCE " +
                 src + "/db/01_schema.sql; SOURCE " + src +
                 "/db/06_shares.sql; "
                 "CREATE TABLE act_calls (n INT AUTO_INCREMENT PRIMARY KEY, account TEXT, "
                 "client TEXT, action TEXT, file_id BIGINT UNSIGNED, file_name TEXT, "
                 "outcome TEXT, detail TEXT, CHECK (client <> 'refuse-me')) ENGINE = InnoDB; "
                 "CREATE PROCEDURE p_act_record(IN a VARCHAR(64), IN c VARCHAR(64), "
                 "IN act VARCHAR(32), IN f BIGINT UNSIGNED, IN fn VARCHAR(1024), "
                 "IN o VARCHAR(32), IN d VARCHAR(255)) "
                 "INSERT INTO act_calls (account, client, action, file_id, file_name, outcome, "
                 "detail) VALUES (a, c, act, f, fn, o, d); "
                 "INSERT INTO users (account, role, salt, password) VALUES "
                 "('alice', 'user', '', ''), ('boss', 'admin', '', ''); "
                 "INSERT INTO files (id, name, path, link, uploader) VALUES "
                 "(7, 'report.pdf', './p', '/l', 'alice');"},
            &out));
    }

    void TearDown() override {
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

TEST_F(ShareActivityTest, EachActionRecordsOneEntryInItsTransaction) {
    const std::string a(64, 'a');
    const std::string b(64, 'b');
    EXPECT_EQ(sql("CALL p_share_create('alice', '203.0.113.9', '7', '" + a + "', 3600, '', 2)")
                  .substr(0, 2),
              "0\t");
    EXPECT_EQ(sql("CALL p_share_count('" + a + "', '198.51.100.1')"), "0");
    EXPECT_EQ(sql("CALL p_share_create('alice', '203.0.113.9', '7', '" + b +
                  "', 3600, 'scrypt$stand-in', 0)")
                  .substr(0, 2),
              "0\t");
    EXPECT_EQ(sql("CALL p_share_refused('" + b + "', '192.0.2.1')"), "0");
    for (int i = 0; i < 5; ++i) sql("CALL p_share_attempt('" + b + "', '192.0.2.1')");
    EXPECT_EQ(sql("CALL p_share_attempt('" + b + "', '192.0.2.1')").substr(0, 3), "10\t");
    const std::string first = sql("SELECT id FROM shares WHERE token_hash = '" + a + "'");
    EXPECT_EQ(sql("CALL p_share_revoke('boss', '192.0.2.5', '" + first + "')"), "0");
    // Revoking again changes nothing and records nothing.
    EXPECT_EQ(sql("CALL p_share_revoke('boss', '192.0.2.5', '" + first + "')"), "0");
    const std::string second = sql("SELECT id FROM shares WHERE token_hash = '" + b + "'");

    const std::string rows =
        sql("SELECT account, client, action, file_id, file_name, outcome, "
            "REGEXP_REPLACE(detail, 'until [-0-9T:]+Z', 'until T') FROM act_calls ORDER BY n");
    const std::string expected =
        "alice\t203.0.113.9\tshare-create\t7\treport.pdf\tok\tshare " + first +
        " until T, limit 2\n"
        "alice\t198.51.100.1\tshare-download\t7\treport.pdf\tok\tthrough share " +
        first + "\n" + "alice\t203.0.113.9\tshare-create\t7\treport.pdf\tok\tshare " + second +
        " until T, password\n"
        "alice\t192.0.2.1\tshare-password-refused\t7\treport.pdf\trefused\tshare " +
        second +
        "\n"
        "alice\t192.0.2.1\tshare-password-refused\t7\treport.pdf\tthrottled\tshare " +
        second +
        "\n"
        "boss\t192.0.2.5\tshare-revoke\t7\treport.pdf\tok\tshare " +
        first + " of alice";
    EXPECT_EQ(rows, expected);
}

// The change and its record are one transaction: when recording fails, the
// revocation it belongs to is rolled back too, and a creation that fails
// leaves no record.
TEST_F(ShareActivityTest, ChangeAndRecordCommitTogether) {
    const std::string a(64, 'c');
    sql("CALL p_share_create('alice', '', '7', '" + a + "', 3600, '', 0)");
    const std::string id = sql("SELECT id FROM shares WHERE token_hash = '" + a + "'");
    const std::string before = sql("SELECT COUNT(*) FROM act_calls");
    std::string out;
    EXPECT_FALSE(runSql(testDatabase().dir,
                        "USE " + db_ + "; CALL p_share_revoke('alice', 'refuse-me', '" + id + "')",
                        &out));
    EXPECT_EQ(sql("SELECT revoked IS NULL FROM shares WHERE id = " + id), "1");
    // The same token again: the insert fails and nothing is recorded.
    EXPECT_FALSE(runSql(
        testDatabase().dir,
        "USE " + db_ + "; CALL p_share_create('alice', '', '7', '" + a + "', 3600, '', 0)", &out));
    EXPECT_EQ(sql("SELECT COUNT(*) FROM act_calls"), before);
    EXPECT_EQ(sql("SELECT COUNT(*) FROM shares"), "1");
}

}  // namespace
