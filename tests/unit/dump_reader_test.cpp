// Reading rows out of mariadb-dump's INSERT statements, and taking the
// DEFINER out of trigger and routine definitions without touching rows.
#include "ops/dump_reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Rows = std::vector<ops::DumpRow>;

// Collects the rows parseInsert hands to the callback. The result is empty when the statement is
// refused, and rows already delivered by then are discarded. The table name is parsed but not
// returned.
std::optional<Rows> rowsOf(const std::string& line, std::vector<std::string>* columns = nullptr) {
    std::string table;
    std::vector<std::string> cols;
    Rows rows;
    if (!ops::parseInsert(line, table, cols, [&](const ops::DumpRow& r) { rows.push_back(r); })) {
        return std::nullopt;
    }
    // Reached after a successful parse, so the caller's vector stays as it was when the line is
    // refused.
    if (columns != nullptr) *columns = cols;
    return rows;
}

TEST(DumpReaderTest, ValuesAsTheDumpWritesThem) {
    struct Case {
        const char* line;
        // A value without content stands for SQL NULL, which keeps it apart from the empty text
        // ''.
        std::vector<std::optional<std::string>> first;
        std::size_t rows;
    };
    // Values arrive decoded: 0x4142 becomes "AB" because 0x41 is A and 0x42 is B, while -1.5e3
    // keeps its spelling. The expected text with a zero byte needs its length of 18 given, since a
    // plain literal would end at the zero.
    const std::vector<Case> cases = {
        {"INSERT INTO `t` (`a`, `b`) VALUES (1,'x');", {"1", "x"}, 1},
        // Text that looks like the statement's own punctuation.
        {"INSERT INTO `t` (`a`, `b`) VALUES (2,'it\\'s (a),(b); \\\\'),(3,'');",
         {"2", "it's (a),(b); \\"},
         2},
        {"INSERT INTO `t` (`a`, `b`) VALUES (NULL,'line\\nbreak\\ttab\\0nul');",
         {std::nullopt, std::string("line\nbreak\ttab\0nul", 18)},
         1},
        {"INSERT INTO `t` (`a`, `b`) VALUES (-1.5e3,0x4142);", {"-1.5e3", "AB"}, 1},
        {"INSERT INTO `t` (`a`, `b`) VALUES (4,_binary 'raw');", {"4", "raw"}, 1},
        // One row a line, as mariadb-dump writes them.
        {"INSERT INTO `t` (`a`, `b`) VALUES (5,'p'),\n(6,'q');", {"5", "p"}, 2},
        {"INSERT INTO `t` (`a`, `b`) VALUES ('中文','x');", {"中文", "x"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto rows = rowsOf(c.line);
        // Must stop the test here, because the next lines dereference the optional and then take
        // the first row.
        ASSERT_TRUE(rows);
        ASSERT_EQ(rows->size(), c.rows);
        // Later rows are covered by the count alone; their values are not compared.
        EXPECT_EQ(rows->front(), c.first);
    }
    std::vector<std::string> columns;
    // Inside backticks a doubled backtick stands for one, so `we``ird` names the column we`ird.
    ASSERT_TRUE(rowsOf("INSERT INTO `t` (`id`, `we``ird`) VALUES (1,2);", &columns));
    EXPECT_EQ(columns, (std::vector<std::string>{"id", "we`ird"}));
}

TEST(DumpReaderTest, StatementsItCannotReadAreRefused) {
    // The fourth line lacks just the closing semicolon, so a statement that ends early is refused
    // even though its one row is complete.
    for (const char* line : {
             "INSERT INTO `t` VALUES (1,'x');",               // no column names
             "INSERT INTO `t` (`a`, `b`) VALUES (1);",        // too few values
             "INSERT INTO `t` (`a`, `b`) VALUES (1,'x);",     // unterminated text
             "INSERT INTO `t` (`a`, `b`) VALUES (1,'x')",     // cut off
             "INSERT INTO `t` (`a`, `b`) VALUES (1,bogus);",  // not a value
         }) {
        EXPECT_FALSE(rowsOf(line)) << line;
    }
}

TEST(DumpReaderTest, DefinersGoOnlyFromTriggersAndRoutines) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/*!50003 CREATE*/ /*!50017 DEFINER=`root`@`localhost`*/ /*!50003 TRIGGER t AFTER",
         "/*!50003 CREATE*/ /*!50003 TRIGGER t AFTER"},
        {"CREATE DEFINER=`root`@`localhost` PROCEDURE `p`(IN a INT)",
         "CREATE PROCEDURE `p`(IN a INT)"},
        {"CREATE DEFINER=`we``ird`@`%` PROCEDURE `p`()", "CREATE PROCEDURE `p`()"},
        // Rows and anything else stay as they are.
        {"INSERT INTO `files` (`title`) VALUES ('CREATE DEFINER=`root`@`localhost` x');",
         "INSERT INTO `files` (`title`) VALUES ('CREATE DEFINER=`root`@`localhost` x');"},
        {"(7,'CREATE DEFINER=`a`@`b` PROCEDURE'),", "(7,'CREATE DEFINER=`a`@`b` PROCEDURE'),"},
        {"CREATE DEFINER=`unterminated@`x PROCEDURE", "CREATE DEFINER=`unterminated@`x PROCEDURE"},
    };
    // In the last case the quoted user name closes after the @ and is followed by x, so there is
    // no user@host pair to remove and the line must come back unchanged.
    for (const auto& [line, expected] : cases) EXPECT_EQ(ops::withoutDefiner(line), expected);
}

}  // namespace
