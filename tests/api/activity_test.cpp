// The activity log through the real binary: every action leaves exactly one
// record with the right fields, a change rolled back leaves none, the CSV
// export of a range is exact. Also a catalogue database without the log.
#include "support/activity_records.h"
#include "support/api.h"
#include "support/database.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using namespace testing_support;
using Clock = std::chrono::steady_clock;

// The first bytes of every export: the byte-order mark and the header line.
constexpr const char* kCsvHead =
    "\xEF\xBB\xBFid,time,account,client,action,file_id,file_name,outcome,detail\r\n";

// Adds nothing to ApiTest; a separate class gives these tests a suite name of their own, so
// ActivityTest.* selects them.
class ActivityTest : public ApiTest {};

// The steps tell one story about one file: uploaded, replaced, edited, downloaded, shared and
// removed, with user administration around it. Each record is compared as one string,
// account|client|action|file id|file name|outcome|detail, so a sign-in, which concerns no file,
// shows as "|login|||ok|" with both file fields empty.
TEST_F(ActivityTest, EachActionLeavesOneRecordWithItsFields) {
    std::string user;
    const std::string userCookie = newUser("act", "user", &user);
    // An administrator of this test's own: tests running beside it act as the
    // shared one, and their records would fall into this test's windows.
    std::string adminAccount;
    const std::string admin = newUser("actadm", "admin", &adminAccount);
    // Quoted names separated by a comma, ready to stand in an SQL list. Records of other accounts
    // stay out of the count, which is what lets a step insist on exactly one.
    const std::string accounts = "'" + user + "','" + adminAccount + "'";
    const std::string name = uniqueName("act-") + ".txt";
    // These are filled in by the steps as they run and read by later ones through reference
    // captures, so the order of the steps is fixed: the upload sets fileId and fileLink, and
    // creating the share sets shareId and sharePath before the steps that use and revoke it.
    std::string fileId;
    std::string fileLink;
    std::string sharePath;
    std::string shareId;
    std::string addedAccount;

    struct Step {
        const char* what;
        std::function<void()> act;
        // A function and not a string, because the vector is built before the first step runs,
        // when fileId, shareId and addedAccount are still empty. It is called after act(), when
        // they hold their values.
        std::function<std::string()> expected;
    };
    const std::string peer = "127.0.0.1";
    const std::vector<Step> steps = {
        {"sign-in refused",
         [&] {
             const auto answer =
                 post("/api/login", {{"username", user}, {"password", "wrong"}}, "");
             EXPECT_EQ(answer.at("message"), "登录失败");
         },
         [&] { return user + "|" + peer + "|login|||refused|"; }},
        {"sign-in", [&] { EXPECT_FALSE(signIn(user, userPassword(user)).empty()); },
         [&] { return user + "|" + peer + "|login|||ok|"; }},
        {"upload",
         [&] {
             EXPECT_EQ(upload(userCookie, name, "first").at("message"), "上传成功");
             // The id and link are read back from the database by name. That is unambiguous
             // because uniqueName made the name for this run, and the re-upload below goes to the
             // same name and is expected to keep the same id.
             fileId = sqlValue("SELECT id FROM files WHERE name = '" + name + "'");
             fileLink = sqlValue("SELECT link FROM files WHERE id = " + fileId);
         },
         [&] { return user + "|" + peer + "|upload|" + fileId + "|" + name + "|ok|"; }},
        {"re-upload",
         [&] { EXPECT_EQ(upload(userCookie, name, "second").at("message"), "上传成功"); },
         [&] {
             // The version id is known only once the re-upload has kept the first bytes. The file
             // is replaced once in this test, so MAX(id) is that version.
             return user + "|" + peer + "|re-upload|" + fileId + "|" + name +
                    "|ok|previous kept as version " +
                    sqlValue("SELECT MAX(id) FROM file_versions WHERE file_id = " + fileId);
         }},
        {"edit",
         [&] {
             EXPECT_EQ(post("/api/mod-file-info", {{"id", fileId}, {"title", "T"}}, userCookie)
                           .at("state"),
                       "成功");
         },
         [&] { return user + "|" + peer + "|edit|" + fileId + "|" + name + "|ok|"; }},
        {"download",
         [&] {
             const auto answer = get(port(), fileLink, {{"Cookie", userCookie}});
             EXPECT_EQ(answer.status, 200u);
             // "second" and not "first": the link still leads to the entry, which now holds the
             // bytes of the re-upload.
             EXPECT_EQ(answer.body, "second");
         },
         [&] { return user + "|" + peer + "|download|" + fileId + "|" + name + "|ok|"; }},
        // A file in an archive is a download of that file.
        {"download in an archive",
         [&] {
             const auto answer = postRaw("/api/archive", {{"id", fileId}}, userCookie);
             EXPECT_EQ(answer.status, 200u);
         },
         [&] {
             // The detail says "1 files" even for a single file; the count goes into a fixed
             // wording, and this comparison pins it.
             return user + "|" + peer + "|download|" + fileId + "|" + name +
                    "|ok|in an archive of 1 files";
         }},
        {"share created",
         [&] {
             const auto answer = post("/api/share/create", {{"id", fileId}}, userCookie);
             EXPECT_EQ(answer.at("state"), "成功");
             sharePath = jsonText(answer.at("link"));
             shareId = jsonText(answer.at("id"));
         },
         [&] {
             // The expiry comes from the shares row, formatted as the record writes it, so the
             // test holds whatever lifetime the service gives a share by default.
             return user + "|" + peer + "|share-create|" + fileId + "|" + name + "|ok|share " +
                    shareId + " until " +
                    sqlValue(
                        "SELECT DATE_FORMAT(expires, '%Y-%m-%dT%H:%i:%sZ') FROM shares "
                        "WHERE id = " +
                        shareId);
         }},
        {"share used", [&] { EXPECT_EQ(get(port(), sharePath).body, "second"); },
         [&] {
             // The request for the share carries no cookie, yet the record is expected under the
             // account that created the share. The client column and the share's id in the detail
             // are what tell it from that user's own download.
             return user + "|" + peer + "|share-download|" + fileId + "|" + name +
                    "|ok|through share " + shareId;
         }},
        {"share revoked",
         [&] {
             EXPECT_EQ(post("/api/share/revoke", {{"id", shareId}}, admin).at("state"), "成功");
         },
         [&] {
             // The account column names who acted, the administrator, and the detail names the
             // user whose share it was. If the two were swapped, the log would blame the owner for
             // the revocation.
             return adminAccount + "|" + peer + "|share-revoke|" + fileId + "|" + name +
                    "|ok|share " + shareId + " of " + user;
         }},
        // An administrator removing another user's file: both are named.
        {"removal",
         [&] {
             EXPECT_EQ(post("/api/delfile", {{"id", fileId}}, admin).at("state"), "成功");
         },
         [&] {
             return adminAccount + "|" + peer + "|remove|" + fileId + "|" + name +
                    "|ok|uploaded by " + user + "; to the trash";
         }},
        {"user added",
         [&] {
             addedAccount = uniqueName("added");
             EXPECT_EQ(post("/api/add-user",
                            {{"account", addedAccount},
                             {"name", "Added"},
                             {"password", "pw-12345678"},
                             {"depart", "QA"},
                             {"role", "user"}},
                            admin)
                           .at("state"),
                       "成功");
         },
         [&] {
             return adminAccount + "|" + peer + "|user-add|||ok|user " + addedAccount +
                    ", role user";
         }},
        {"user changed",
         [&] {
             EXPECT_EQ(
                 post("/api/mod-user-info",
                      {{"account", addedAccount}, {"depart", "Ops"}, {"status", "200"}}, admin)
                     .at("state"),
                 "成功");
         },
         [&] {
             // Only the status is recorded with its old and new value; the department is merely
             // named as changed. The request that added the user set no status, so this also pins
             // 100 as the status a new user starts with.
             return adminAccount + "|" + peer + "|user-change|||ok|user " + addedAccount +
                    ": department, status 100 -> 200";
         }},
        {"sign-out", [&] { EXPECT_EQ(post("/api/logout", {}, userCookie).at("state"), "成功"); },
         [&] { return user + "|" + peer + "|logout|||ok|"; }},
    };
    // The newest id is taken just before each action, so the window holds what that action wrote
    // and nothing from the step before. A wrong count stops the test, since records[0] might not
    // exist and later steps build on this one; a wrong text is only noted and the run goes on.
    for (const auto& step : steps) {
        const std::string since = lastActivityId();
        step.act();
        const auto records = recordsSince(since, accounts);
        ASSERT_EQ(records.size(), 1u) << step.what << ": " << ::testing::PrintToString(records);
        EXPECT_EQ(records[0], step.expected()) << step.what;
    }
}

// The upload's change and its record are one transaction: a value the
// catalogue cannot hold rolls both back.
TEST_F(ActivityTest, AChangeRolledBackLeavesNoRecord) {
    std::string user;
    const std::string cookie = newUser("actrb", "user", &user);
    const std::string since = lastActivityId();
    const std::string name = uniqueName("rolled-") + ".txt";
    // The 5000-character title is the part that cannot be stored; name and content are ordinary,
    // so the failure comes while the change is being written and not from an earlier check of the
    // file.
    const auto answer = upload(cookie, name, "x", {{"title", std::string(5000, 't')}});
    EXPECT_NE(answer.at("state"), "成功");
    // A later action of the same user shows the log was being written.
    EXPECT_EQ(upload(cookie, name + ".ok", "y").at("state"), "成功");
    const auto records = recordsSince(since, "'" + user + "'");
    // Two uploads were tried after `since` was taken, and one record is expected. Its name must
    // contain name + ".ok", because the bare name is a prefix of both and would match either
    // upload. The COUNT below compares for equality, so the stored ".ok" file does not count as
    // the one rolled back.
    ASSERT_EQ(records.size(), 1u) << ::testing::PrintToString(records);
    EXPECT_NE(records[0].find("|upload|"), std::string::npos);
    EXPECT_NE(records[0].find(name + ".ok"), std::string::npos);
    EXPECT_EQ(sqlValue("SELECT COUNT(*) FROM files WHERE name = '" + name + "'"), "0");
}

// A signed-in download is recorded once whatever its range: a range that
// skips byte 0 is a download like the whole file, while the pieces that
// continue a recorded download (a resume, parts fetched apart) and answers
// without the file's bytes (304, 416) add nothing.
TEST_F(ActivityTest, EachDownloadRecordedOnceWhateverItsRange) {
    std::string user;
    const std::string cookie = newUser("actdl", "user", &user);
    std::string content;
    // 1000 bytes of repeating a to z: long enough for the ranges from 1, 10 and 500 to be met, and
    // short enough for one from 5000 to lie past the end and give 416.
    for (int i = 0; i < 1000; ++i) content.push_back(static_cast<char>('a' + i % 26));
    std::vector<std::string> ids;
    std::vector<std::string> links;
    // Two files, so that what was already fetched of one cannot turn a request for the other into
    // a continuation.
    for (const char* which : {"a", "b"}) {
        const std::string name = uniqueName(std::string("actdl-") + which) + ".txt";
        EXPECT_EQ(upload(cookie, name, content).at("message"), "上传成功");
        ids.push_back(sqlValue("SELECT id FROM files WHERE name = '" + name + "'"));
        links.push_back(sqlValue("SELECT link FROM files WHERE id = " + ids.back()));
    }
    // Taken after both uploads, so their records lie outside the window.
    const std::string since = lastActivityId();
    using Headers = std::vector<std::pair<std::string, std::string>>;
    // The order of the rows is part of the test, since whether a range is a new download or a
    // continuation depends on the requests before it. File 0 gets four requests and one record:
    // "bytes=1-" counts, "bytes=500-" resumes it, and 304 and 416 send no content. File 1 gets
    // four requests and two records, as each full fetch counts and the two small ranges after them
    // do not.
    const struct {
        const char* what;
        int file;
        Headers headers;
        unsigned status;
    } requests[] = {
        {"from byte 1: a download", 0, {{"Range", "bytes=1-"}}, 206},
        {"its resume", 0, {{"Range", "bytes=500-"}}, 206},
        {"not modified", 0, {{"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}}, 304},
        {"beyond the end", 0, {{"Range", "bytes=5000-"}}, 416},
        {"the whole file: a download", 1, {}, 200},
        {"the whole file again: another", 1, {}, 200},
        {"its first byte, fetched apart", 1, {{"Range", "bytes=0-0"}}, 206},
        {"a piece after it", 1, {{"Range", "bytes=10-19"}}, 206},
    };
    for (const auto& r : requests) {
        Headers headers = r.headers;
        headers.emplace_back("Cookie", cookie);
        EXPECT_EQ(get(port(), links[r.file], headers).status, r.status) << r.what;
    }
    std::vector<std::string> downloads;
    for (const auto& record : recordsSince(since, "'" + user + "'")) {
        if (record.find("|download|") != std::string::npos) {
            // "|download|" is 10 characters long, so what is left starts with the file id, as in
            // "57|actdl-....txt|ok|".
            downloads.push_back(record.substr(record.find("|download|") + 10));
        }
    }
    std::vector<std::string> expected;
    // The bar after the id keeps 57 from matching a record of file 571. The order 0, 1, 1 is the
    // order of the three requests that count.
    for (const int file : {0, 1, 1}) expected.push_back(ids[file] + "|");
    ASSERT_EQ(downloads.size(), expected.size()) << ::testing::PrintToString(downloads);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(downloads[i].rfind(expected[i], 0), 0u) << downloads[i];
    }
}

// Records on both edges of the range, names that need quoting, and more
// records at one instant than one piece of the export holds.
TEST_F(ActivityTest, CsvExportOfARangeIsExact) {
    const std::string tag = uniqueName("csv");
    // A day of its own, far ahead, so no other record falls in it.
    const int day = 1 + static_cast<int>(std::hash<std::string>{}(tag) % 28);
    char dayText[16];
    std::snprintf(dayText, sizeof dayText, "2093-02-%02d", day);
    const std::string d = dayText;
    sqlValue("DELETE FROM activity WHERE at >= '" + d + "' AND at < '" + d + " 23:59:59.999999'");
    // One row stands exactly on the lower edge, 00:00:00, and must be exported; one stands exactly
    // on the upper edge, 12:00:00, and must not. The row between them has a NULL file id, quotes
    // and a line break in its name, and a time with microseconds.
    sqlValue(
        "INSERT INTO activity (at, account, client, action, file_id, file_name, outcome, "
        "detail) VALUES "
        "('" +
        d +
        " 00:00:00', 'edge-from', '192.0.2.1', 'download', 5, 'a,b.txt', 'ok', ''),"
        "('" +
        d +
        " 10:00:00.000001', 'q', '::1', 'edit', NULL, 'say \"hi\"\n2', 'ok', 'x'),"
        "('" +
        d + " 12:00:00', 'edge-to', '192.0.2.1', 'login', NULL, '', 'ok', '')");
    // 2500 rows at one instant, from MariaDB's sequence table seq_1_to_2500. Time alone cannot
    // tell them apart, so an export that continues from the last time it saw would repeat or lose
    // rows; only the id orders them. No file_id or detail is given, and both are expected as empty
    // cells.
    sqlValue("INSERT INTO activity (at, account, client, action, file_name, outcome) SELECT '" + d +
             " 11:00:00', CONCAT('bulk', seq), '198.51.100.2', 'login', '', 'refused' FROM "
             "seq_1_to_2500");
    // The ids in the order the export must have, by time and then by id, with the upper edge left
    // out. Two single rows and 2500 bulk rows make the 2502 asserted below; "edge-to" is not among
    // them. A list cut short by the server would fail there too.
    const std::string ids = sqlValue(
        "SELECT GROUP_CONCAT(id ORDER BY at, id SEPARATOR ' ') FROM "
        "activity WHERE at >= '" +
        d + "' AND at < '" + d + " 12:00'");
    std::istringstream idList(ids);
    std::vector<std::string> id;
    for (std::string one; idList >> one;) id.push_back(one);
    ASSERT_EQ(id.size(), 2502u);
    std::string expected = kCsvHead;
    // The comma in the name puts the cell in quotes. In the next row the NULL id becomes an empty
    // cell, each quote in the name is doubled, and its line break stays as it is inside the
    // quotes.
    expected +=
        id[0] + "," + d + " 00:00:00.000000,edge-from,192.0.2.1,download,5,\"a,b.txt\",ok,\r\n";
    expected += id[1] + "," + d + " 10:00:00.000001,q,::1,edit,,\"say \"\"hi\"\"\n2\",ok,x\r\n";
    for (int i = 1; i <= 2500; ++i) {
        // id[0] and id[1] belong to the two rows before the bulk, so bulk1 has id[2] and bulk2500
        // has id[2501], the last one.
        expected += id[static_cast<std::size_t>(i) + 1] + "," + d + " 11:00:00.000000,bulk" +
                    std::to_string(i) + ",198.51.100.2,login,,,refused,\r\n";
    }
    // The bulk rows were inserted in seq order, so id order is seq order.
    const auto answer = get(port(), "/api/activity/export?from=" + d + "&to=" + d + "T12:00:00Z",
                            {{"Cookie", adminCookie()}});
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.header("Content-Type"), "text/csv; charset=utf-8");
    // Compared as a bool, so a failure prints the first 600 bytes and not two files of 2500 rows.
    EXPECT_TRUE(answer.body == expected) << answer.body.substr(0, 600);

    // A user who is no administrator gets nothing.
    const auto refused = get(port(), "/api/activity/export?from=" + d + "&to=" + d + "T12:00",
                             {{"Cookie", newUser("csvu")}});
    EXPECT_EQ(refused.status, 403u);
    EXPECT_EQ(
        get(port(), "/api/activity/export?from=yesterday&to=" + d, {{"Cookie", adminCookie()}})
            .status,
        400u);
    sqlValue("DELETE FROM activity WHERE at >= '" + d + "' AND at < '" + d + " 23:59:59.999999'");
}

// Gives the same text as the database's HEX(), upper case and two digits a byte, because the
// result is looked up among keys that HEX() made: "=" is 0x3D and gives "3D". The loop variable is
// unsigned so that bytes from 0x80 up, as in "史", shift to an index of 8 to 15 and not to a
// negative one.
std::string hexOf(const std::string& bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : bytes) {
        out += kHex[c >> 4U];
        out += kHex[c & 0xFU];
    }
    return out;
}

// Sign-ins refused for accounts an attacker chose reach the administrator's
// spreadsheet as text: every cell that would start a formula starts with a
// quote, and the file starts with the byte-order mark that makes spreadsheet
// programs read it as UTF-8.
TEST_F(ActivityTest, ExportedAccountsNeverRunAsFormulas) {
    const std::string cookie = adminCookie();
    const std::string tag = uniqueName("inj");
    // The database's own clock in UTC, two seconds back, so that cutting it to whole seconds
    // cannot leave out the first record. Records of tests running beside this one may fall in the
    // window as well, which is why the rows are searched for below and the file is not compared
    // whole.
    const std::string from =
        sqlValue("SELECT DATE_FORMAT(UTC_TIMESTAMP() - INTERVAL 2 SECOND, '%Y-%m-%dT%H:%i:%s')");
    // Each account as typed, and its cell in the file.
    const std::vector<std::pair<std::string, std::string>> accounts = {
        {"=cmd|'/c calc'!A1" + tag, "'=cmd|'/c calc'!A1" + tag},
        {"+" + tag, "'+" + tag},
        {"-" + tag, "'-" + tag},
        {"@SUM(1)" + tag, "'@SUM(1)" + tag},
        {"\t=1" + tag, "'\t=1" + tag},
        {"\r=2" + tag, "\"'\r=2" + tag + "\""},
        {"=HYPERLINK(\"x\",\"y\")" + tag, "\"'=HYPERLINK(\"\"x\"\",\"\"y\"\")" + tag + "\""},
        {"史=" + tag, "史=" + tag},
    };
    // What counts is the first character: "史=" keeps its cell unchanged although it contains "=".
    // Text quotes and CSV quotes are separate steps: the tab account only gets the leading
    // apostrophe, while the carriage return and the HYPERLINK account are also wrapped in double
    // quotes, around the apostrophe.
    for (const auto& [account, cell] : accounts) {
        EXPECT_EQ(
            post("/api/login", {{"username", account}, {"password", "wrong"}}, "").at("message"),
            "登录失败");
    }
    // The tag ends each account, so a pattern open at the front finds them all whatever they start
    // with.
    const std::string mine = "FROM activity WHERE account LIKE '%" + tag + "'";
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // Waits until all eight refusals are in the table, for 10 seconds at most. If some are still
    // missing then, the loop just ends and the count of lineOf below reports it.
    while (sqlValue("SELECT COUNT(*) " + mine) != std::to_string(accounts.size()) &&
           Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The accounts are read as hex because some contain a tab or a carriage return, which would
    // break the splitting into lines and tab-separated fields below.
    std::istringstream rows(sqlValue(
        "SELECT HEX(account), id, DATE_FORMAT(at, '%Y-%m-%d %H:%i:%s.%f'), detail " + mine));
    std::map<std::string, std::string> lineOf;  // by the account's bytes in hex
    for (std::string line; std::getline(rows, line);) {
        std::istringstream fields(line);
        std::string hex, id, at, detail;
        std::getline(fields, hex, '\t');
        std::getline(fields, id, '\t');
        std::getline(fields, at, '\t');
        std::getline(fields, detail);
        // Two entries for each account: under the hex the part of the line before the account's
        // cell, under the hex and "/" the part after it. "/" is no hex digit, so the two kinds of
        // key cannot meet. Eight accounts give the 16 entries asserted below.
        lineOf[hex] = id + "," + at + ",";
        lineOf[hex + "/"] = ",127.0.0.1,login,,,refused," + detail + "\r\n";
    }
    ASSERT_EQ(lineOf.size(), 2 * accounts.size());

    const std::string to =
        sqlValue("SELECT DATE_FORMAT(UTC_TIMESTAMP() + INTERVAL 1 MINUTE, '%Y-%m-%dT%H:%i:%s')");
    const auto answer =
        get(port(), "/api/activity/export?from=" + from + "&to=" + to, {{"Cookie", cookie}});
    ASSERT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(answer.body.rfind(kCsvHead, 0), 0u) << answer.body.substr(0, 80);
    for (const auto& [account, cell] : accounts) {
        const std::string hex = hexOf(account);
        // Id, time and detail come from the database, the cell from the table above, so the search
        // proves the whole line, up to its line end, and not just that the cell occurs somewhere.
        const std::string line = lineOf[hex] + cell + lineOf[hex + "/"];
        EXPECT_NE(answer.body.find(line), std::string::npos) << ::testing::PrintToString(line);
    }
}

// The ids of an export's rows, in the file's order (rows without line breaks).
std::vector<std::string> exportedIds(const std::string& csv) {
    std::vector<std::string> ids;
    // ADD_FAILURE and not ASSERT, since GoogleTest's fatal assertions return without a value and
    // do not compile in a function that returns one. The caller gets an empty list.
    if (csv.rfind(kCsvHead, 0) != 0) {
        ADD_FAILURE() << "not an export: " << csv.substr(0, 200);
        return ids;
    }
    std::size_t at = std::string_view(kCsvHead).size();
    while (at < csv.size()) {
        const auto end = csv.find("\r\n", at);
        ids.push_back(csv.substr(at, csv.find(',', at) - at));
        // A last row without a line end still counts. The check has to come before the addition:
        // npos + 2 wraps round to 1, and the loop would start over inside the header.
        if (end == std::string::npos) break;
        at = end + 2;
    }
    return ids;
}

// Whatever the list finds for a filter, the export of the same filter holds,
// record for record (in time order where the list is newest first).
TEST_F(ActivityTest, ExportFollowsEveryFilterOfTheList) {
    const std::string tag = uniqueName("xf");
    const int day = 1 + static_cast<int>(std::hash<std::string>{}(tag) % 28);
    char dayText[16];
    std::snprintf(dayText, sizeof dayText, "2094-03-%02d", day);
    const std::string d = dayText;
    // The statement that clears the day, not a condition: it runs once before the insert and once
    // at the end.
    const std::string range =
        "DELETE FROM activity WHERE at >= '" + d + "' AND at < '" + d + "' + INTERVAL 1 DAY";
    sqlValue(range);
    // 30 records a minute apart: accounts tag-0, tag-1, tag-2 in turn,
    // downloads and edits in turn, file n named "fx<n>.bin", or "f_<n>.bin"
    // for every fifth.
    sqlValue(
        "INSERT INTO activity (at, account, client, action, file_id, file_name, outcome) "
        "SELECT '" +
        d + "' + INTERVAL seq MINUTE, CONCAT('" + tag +
        "-', seq % 3), '192.0.2.9', IF(seq % 2 = 0, 'download', 'edit'), seq, "
        "CONCAT(IF(seq % 5 = 0, 'f_', 'fx'), seq, '.bin'), 'ok' FROM seq_1_to_30");
    std::string upper = tag + "-1";
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The counts follow from n = 1 to 30. Account tag-1 has n % 3 = 1: 1, 4 to 28, so 10.
    // Downloads are the 15 even n. "f_" is in the names of 5, 10 to 30, so 6, where a wildcard
    // would find all 30. File "7" is taken as an id and gives 1, although fx17.bin and fx27.bin
    // contain a 7 too. All three filters need n divisible by 3, 2 and 5, which leaves 30.
    const struct {
        const char* what;
        Fields filter;
        int matches;
    } cases[] = {
        {"no filter", {}, 30},
        {"account", {{"account", tag + "-1"}}, 10},
        {"account, as the catalogue compares accounts", {{"account", upper}}, 10},
        {"action", {{"action", "download"}}, 15},
        {"file id", {{"file", "7"}}, 1},
        {"part of a file name, '_' taken literally", {{"file", "f_"}}, 6},
        {"part of a file name, '%' taken literally", {{"file", "f%"}}, 0},
        {"all three", {{"account", tag + "-0"}, {"action", "download"}, {"file", "f_"}}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fields listed = c.filter;
        listed.emplace_back("from", d);
        listed.emplace_back("to", d + " 23:59:59");
        // Large enough for all 30 matches on one page; the export has no pages, so a shorter list
        // could not equal it.
        listed.emplace_back("pagesize", "500");
        const auto list = post("/api/activity/list", listed, adminCookie());
        ASSERT_EQ(list.at("state"), "成功") << boost::json::serialize(list);
        EXPECT_EQ(list.at("totalRows"), c.matches);
        std::vector<std::string> listIds;
        for (const auto& row : list.at("rows").as_array())
            listIds.push_back(jsonText(row.at("id")));
        // Reversing gives the export's order exactly because the records are a minute apart: no
        // two share a time whose order would be open.
        std::reverse(listIds.begin(), listIds.end());

        // The space in the end time and the "%" in a filter value have to be encoded; a bare "%"
        // would be read as the start of an escape.
        std::string target = "/api/activity/export?from=" + d + "&to=" + urlEncode(d + " 23:59:59");
        for (const auto& [key, value] : c.filter) target += "&" + key + "=" + urlEncode(value);
        const auto answer = get(port(), target, {{"Cookie", adminCookie()}});
        ASSERT_EQ(answer.status, 200u) << answer.body;
        EXPECT_EQ(exportedIds(answer.body), listIds);
    }
    sqlValue(range);
}

TEST_F(ActivityTest, ListFiltersPagesAndIsForAdministratorsOnly) {
    const std::string tag = uniqueName("lst");
    sqlValue(
        "INSERT INTO activity (at, account, client, action, file_id, file_name, outcome) "
        "SELECT UTC_TIMESTAMP(6) - INTERVAL seq MINUTE, '" +
        tag +
        "', '192.0.2.3', IF(seq % 2 = 0, 'download', 'edit'), seq, CONCAT('f_', seq, "
        "'.bin'), 'ok' FROM seq_1_to_30");
    auto page = post("/api/activity/list",
                     {{"account", tag}, {"action", "download"}, {"pagesize", "4"}, {"pageid", "2"}},
                     adminCookie());
    ASSERT_EQ(page.at("state"), "成功") << boost::json::serialize(page);
    // The total counts all matches, 15 of the 30 records being downloads, while rows holds just
    // the page of 4.
    EXPECT_EQ(page.at("totalRows"), 15);
    const auto& rows = page.at("rows").as_array();
    ASSERT_EQ(rows.size(), 4u);
    // Newest first: the second page of downloads is minutes 10, 12, 14, 16 ago.
    EXPECT_EQ(rows[0].at("fileId"), 10);
    EXPECT_EQ(rows[3].at("fileId"), 16);
    EXPECT_EQ(rows[0].at("fileName"), "f_10.bin");
    // The file filter: an id, or a literal part of the name ("_" is no wildcard).
    EXPECT_EQ(post("/api/activity/list", {{"account", tag}, {"file", "7"}}, adminCookie())
                  .at("totalRows"),
              1);
    // 11 names contain "f_2": f_2.bin and f_20.bin to f_29.bin. "f%2" below finds none; as a
    // wildcard it would match these and f_12.bin.
    EXPECT_EQ(post("/api/activity/list", {{"account", tag}, {"file", "f_2"}}, adminCookie())
                  .at("totalRows"),
              11);
    EXPECT_EQ(post("/api/activity/list", {{"account", tag}, {"file", "f%2"}}, adminCookie())
                  .at("totalRows"),
              0);
    const auto denied = post("/api/activity/list", {{"account", tag}}, newUser("lstu"));
    EXPECT_EQ(denied.at("state"), "失败");
    EXPECT_EQ(denied.at("message"), "权限不足");
    sqlValue("DELETE FROM activity WHERE account = '" + tag + "'");
}

// The service trims what is older than its retention, and only that, soon
// after it starts.
TEST_F(ActivityTest, RetentionTrimsOnlyOlderRecords) {
    const std::string tag = uniqueName("ret");
    // One record a day past the 30 days configured below and one a day short of them, so a limit
    // that is off by more than a day shows on one side or the other.
    sqlValue(
        "INSERT INTO activity (at, account, action) VALUES "
        "(UTC_TIMESTAMP(6) - INTERVAL 31 DAY, '" +
        tag +
        "-old', 'login'), "
        "(UTC_TIMESTAMP(6) - INTERVAL 29 DAY, '" +
        tag + "-kept', 'login')");
    // The limit is set in the configuration of a service process of this test's own, which works
    // on the test database; trimming happens after a start, so a fresh process is needed to see
    // it.
    const auto db = testDb();
    ServiceProcess::Options options;
    options.config = std::string("{\"Host\":\"127.0.0.1\",\"Port\":\"{port}\",") +
                     "\"SessionKey\":\"" + kTestSessionKey +
                     "\",\"Db\":{\"Host\":\"127.0.0.1\",\"Port\":\"" + db->port +
                     "\",\"User\":\"varnelo\",\"Password\":\"" + db->password +
                     "\"},\"OpsAddress\":\"\",\"Activity\":{\"RetentionDays\":\"30\"}}";
    ServiceProcess service(options);
    ASSERT_TRUE(service.start()) << service.readStderr();
    const std::string query =
        "SELECT GROUP_CONCAT(account ORDER BY account) FROM activity WHERE "
        "account LIKE '" +
        tag + "-%'";
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    std::string left = sqlValue(query);
    // The list reads "tag-kept,tag-old" until the trim and "tag-kept" after it. If both records
    // went, the text would match neither, and the loop would run to its deadline and the
    // comparison fail.
    while (left != tag + "-kept" && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        left = sqlValue(query);
    }
    EXPECT_EQ(left, tag + "-kept");
    sqlValue("DELETE FROM activity WHERE account LIKE '" + tag + "-%'");
}

// Against a catalogue with only the contract's procedures the activity
// routes say so, and sign-ins still work.
TEST_F(ActivityTest, ContractOnlyDatabaseAnswersNotAvailable) {
    ServiceProcess fixtures(fixtureServiceOptions());
    ASSERT_TRUE(fixtures.start()) << fixtures.readStderr();
    const auto cookie = adminCookie();
    // The list is asked through postForm, which names the port of this second process and gives
    // the status along with the body. An administrator's cookie goes with both requests, so what
    // they meet is the missing log and not a refused permission.
    const auto list = postForm(fixtures.port(), "/api/activity/list", {}, cookie);
    EXPECT_EQ(list.status, 501u);
    const auto body = parseJson(list.body);
    EXPECT_EQ(body.at("state"), "失败");
    EXPECT_NE(jsonText(body.at("message")).find("活动日志不可用"), std::string::npos);
    const auto csv = get(fixtures.port(), "/api/activity/export?from=2026-01-01&to=2026-01-02",
                         {{"Cookie", cookie}});
    EXPECT_EQ(csv.status, 501u);
    EXPECT_NE(csv.body.find("活动日志不可用"), std::string::npos);
}

// A catalogue whose p_act_export still takes only a time range (loaded
// before the filters): the export of a range works as it did, and a filtered
// one is refused rather than answered with records the filter leaves out.
TEST_F(ActivityTest, AnOlderCatalogueExportsRangesButNoFilters) {
    ServiceProcess::Options options = fixtureServiceOptions();
    const std::string older = "varnelo_act_range";
    // Points the configuration at another database by replacing the first occurrence of the
    // fixture's name. If the name were not in it, find would give npos and replace would throw
    // std::out_of_range, so the test cannot go on with the wrong catalogue unnoticed.
    options.config.replace(options.config.find(kFixtureDb), std::string(kFixtureDb).size(), older);
    ServiceProcess service(options);
    ASSERT_TRUE(service.start()) << service.readStderr();

    const std::string tag = uniqueName("old");
    const int day = 1 + static_cast<int>(std::hash<std::string>{}(tag) % 28);
    char dayText[16];
    std::snprintf(dayText, sizeof dayText, "2095-04-%02d", day);
    const std::string d = dayText;
    const std::string range =
        "DELETE FROM activity WHERE at >= '" + d + "' AND at < '" + d + "' + INTERVAL 1 DAY";
    sqlValue(range);
    // Written through sqlValue but expected from the second service, so the older catalogue has to
    // reach the same activity table. The account with "=" in front checks that the apostrophe is
    // added on this path too.
    sqlValue("INSERT INTO activity (at, account, client, action, outcome) VALUES ('" + d +
             " 01:00:00', '=" + tag + "', '192.0.2.1', 'login', 'refused'), ('" + d +
             " 02:00:00', '" + tag + "', '192.0.2.1', 'logout', 'ok')");
    const std::string ids =
        sqlValue("SELECT GROUP_CONCAT(id ORDER BY id) FROM activity WHERE at >= '" + d +
                 "' AND at < '" + d + "' + INTERVAL 1 DAY");
    // The two ids arrive as "17,18". The rows were inserted in time order, so the smaller id is
    // also the earlier record and comes first in the file.
    const std::string first = ids.substr(0, ids.find(','));
    const std::string second = ids.substr(ids.find(',') + 1);

    const std::string target = "/api/activity/export?from=" + d + "&to=" + d + "T23:00";
    const auto whole = get(service.port(), target, {{"Cookie", adminCookie()}});
    EXPECT_EQ(whole.status, 200u);
    EXPECT_EQ(whole.body, std::string(kCsvHead) + first + "," + d + " 01:00:00.000000,'=" + tag +
                              ",192.0.2.1,login,,,refused,\r\n" + second + "," + d +
                              " 02:00:00.000000," + tag + ",192.0.2.1,logout,,,ok,\r\n");
    // Each filter is tried alone, so one that is ignored cannot hide behind another that is
    // refused. The answer has to name the script that brings the procedure up to date.
    for (const char* filter : {"&account=", "&action=", "&file="}) {
        const auto refused =
            get(service.port(), target + filter + "x", {{"Cookie", adminCookie()}});
        EXPECT_EQ(refused.status, 501u) << filter;
        EXPECT_NE(refused.body.find("db/05_activity.sql"), std::string::npos) << refused.body;
    }
    // An empty filter is no filter.
    EXPECT_EQ(
        get(service.port(), target + "&account=&action=&file=", {{"Cookie", adminCookie()}}).body,
        whole.body);
    // Said once on standard error, not once a request.
    const std::string err = service.readStderr();
    // This process has answered five exports by now, the whole range, three refused and one with
    // empty filters, and the notice may stand in its output just once.
    const std::string notice = "activity export without filters";
    const auto at = err.find(notice);
    EXPECT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(notice, at + 1), std::string::npos) << err;
    sqlValue(range);
}

}  // namespace
