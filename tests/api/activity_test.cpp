// The activity log through the real binary: every action leaves exactly one
// record with the right fields, a change rolled back leaves none, the CSV
// export of a range is exact, and sign-in throttling slows guessing without
// changing a single answer. Also a catalogue database without the log.
#include "support/api.h"
#include "support/database.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace testing_support;
using Clock = std::chrono::steady_clock;

// The newest record's id, once the records the service queued so far are
// written (it writes every 200 ms).
std::string lastActivityId() {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    return sqlValue("SELECT COALESCE(MAX(id), 0) FROM activity");
}

// The records written after `since` by `accounts` (the test's own), as
// "account|client|action|file id|file name|outcome|detail" lines. Waits for
// at least one (the service writes its own records a moment later), then one
// writing period more, so a second record would show too.
std::vector<std::string> recordsSince(const std::string& since, const std::string& accounts) {
    const std::string query =
        "SELECT CONCAT_WS('|', account, client, action, COALESCE(file_id, ''), file_name, "
        "outcome, detail) FROM activity WHERE id > " +
        since + " AND account IN (" + accounts + ") ORDER BY id";
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    std::string out = sqlValue(query);
    while (out.empty() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        out = sqlValue(query);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    out = sqlValue(query);
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class ActivityTest : public ApiTest {};

TEST_F(ActivityTest, EachActionLeavesOneRecordWithItsFields) {
    std::string user;
    const std::string userCookie = newUser("act", "user", &user);
    // An administrator of this test's own: tests running beside it act as the
    // shared one, and their records would fall into this test's windows.
    std::string adminAccount;
    const std::string admin = newUser("actadm", "admin", &adminAccount);
    const std::string accounts = "'" + user + "','" + adminAccount + "'";
    const std::string name = uniqueName("act-") + ".txt";
    std::string fileId;
    std::string fileLink;
    std::string sharePath;
    std::string shareId;
    std::string addedAccount;

    struct Step {
        const char* what;
        std::function<void()> act;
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
        {"sign-in", [&] { EXPECT_FALSE(signIn(user, "password-" + user).empty()); },
         [&] { return user + "|" + peer + "|login|||ok|"; }},
        {"upload",
         [&] {
             EXPECT_EQ(upload(userCookie, name, "first").at("message"), "上传成功");
             fileId = sqlValue("SELECT id FROM files WHERE name = '" + name + "'");
             fileLink = sqlValue("SELECT link FROM files WHERE id = " + fileId);
         },
         [&] { return user + "|" + peer + "|upload|" + fileId + "|" + name + "|ok|"; }},
        {"re-upload",
         [&] { EXPECT_EQ(upload(userCookie, name, "second").at("message"), "上传成功"); },
         [&] { return user + "|" + peer + "|re-upload|" + fileId + "|" + name + "|ok|"; }},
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
             return user + "|" + peer + "|share-create|" + fileId + "|" + name + "|ok|share " +
                    shareId + " until " +
                    sqlValue(
                        "SELECT DATE_FORMAT(expires, '%Y-%m-%dT%H:%i:%sZ') FROM shares "
                        "WHERE id = " +
                        shareId);
         }},
        {"share used", [&] { EXPECT_EQ(get(port(), sharePath).body, "second"); },
         [&] {
             return user + "|" + peer + "|share-download|" + fileId + "|" + name +
                    "|ok|through share " + shareId;
         }},
        {"share revoked",
         [&] {
             EXPECT_EQ(post("/api/share/revoke", {{"id", shareId}}, admin).at("state"), "成功");
         },
         [&] {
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
                    "|ok|uploaded by " + user;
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
             return adminAccount + "|" + peer + "|user-change|||ok|user " + addedAccount +
                    ": department, status 100 -> 200";
         }},
        {"sign-out", [&] { EXPECT_EQ(post("/api/logout", {}, userCookie).at("state"), "成功"); },
         [&] { return user + "|" + peer + "|logout|||ok|"; }},
    };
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
    const auto answer = upload(cookie, name, "x", {{"title", std::string(5000, 't')}});
    EXPECT_NE(answer.at("state"), "成功");
    // A later action of the same user shows the log was being written.
    EXPECT_EQ(upload(cookie, name + ".ok", "y").at("state"), "成功");
    const auto records = recordsSince(since, "'" + user + "'");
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
    for (int i = 0; i < 1000; ++i) content.push_back(static_cast<char>('a' + i % 26));
    std::vector<std::string> ids;
    std::vector<std::string> links;
    for (const char* which : {"a", "b"}) {
        const std::string name = uniqueName(std::string("actdl-") + which) + ".txt";
        EXPECT_EQ(upload(cookie, name, content).at("message"), "上传成功");
        ids.push_back(sqlValue("SELECT id FROM files WHERE name = '" + name + "'"));
        links.push_back(sqlValue("SELECT link FROM files WHERE id = " + ids.back()));
    }
    const std::string since = lastActivityId();
    using Headers = std::vector<std::pair<std::string, std::string>>;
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
            downloads.push_back(record.substr(record.find("|download|") + 10));
        }
    }
    std::vector<std::string> expected;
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
    sqlValue("INSERT INTO activity (at, account, client, action, file_name, outcome) SELECT '" + d +
             " 11:00:00', CONCAT('bulk', seq), '198.51.100.2', 'login', '', 'refused' FROM "
             "seq_1_to_2500");
    const std::string ids = sqlValue(
        "SELECT GROUP_CONCAT(id ORDER BY at, id SEPARATOR ' ') FROM "
        "activity WHERE at >= '" +
        d + "' AND at < '" + d + " 12:00'");
    std::istringstream idList(ids);
    std::vector<std::string> id;
    for (std::string one; idList >> one;) id.push_back(one);
    ASSERT_EQ(id.size(), 2502u);
    std::string expected = "id,time,account,client,action,file_id,file_name,outcome,detail\r\n";
    expected +=
        id[0] + "," + d + " 00:00:00.000000,edge-from,192.0.2.1,download,5,\"a,b.txt\",ok,\r\n";
    expected += id[1] + "," + d + " 10:00:00.000001,q,::1,edit,,\"say \"\"hi\"\"\n2\",ok,x\r\n";
    for (int i = 1; i <= 2500; ++i) {
        expected += id[static_cast<std::size_t>(i) + 1] + "," + d + " 11:00:00.000000,bulk" +
                    std::to_string(i) + ",198.51.100.2,login,,,refused,\r\n";
    }
    // The bulk rows were inserted in seq order, so id order is seq order.
    const auto answer = get(port(), "/api/activity/export?from=" + d + "&to=" + d + "T12:00:00Z",
                            {{"Cookie", adminCookie()}});
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.header("Content-Type"), "text/csv; charset=utf-8");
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
    sqlValue(
        "INSERT INTO activity (at, account, action) VALUES "
        "(UTC_TIMESTAMP(6) - INTERVAL 31 DAY, '" +
        tag +
        "-old', 'login'), "
        "(UTC_TIMESTAMP(6) - INTERVAL 29 DAY, '" +
        tag + "-kept', 'login')");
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
    while (left != tag + "-kept" && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        left = sqlValue(query);
    }
    EXPECT_EQ(left, tag + "-kept");
    sqlValue("DELETE FROM activity WHERE account LIKE '" + tag + "-%'");
}

// Sign-in throttling, each sequence on a fresh service (the counts live in
// the process): past five failures the answer comes later, the same answer.
class ThrottleTest : public ApiTest {
protected:
    std::unique_ptr<ServiceProcess> startService(const std::string& trustedProxies) {
        const auto db = testDb();
        ServiceProcess::Options options;
        options.config = std::string("{\"Host\":\"127.0.0.1\",\"Port\":\"{port}\",") +
                         "\"SessionKey\":\"" + kTestSessionKey +
                         "\",\"Db\":{\"Host\":\"127.0.0.1\",\"Port\":\"" + db->port +
                         "\",\"User\":\"varnelo\",\"Password\":\"" + db->password +
                         "\"},\"OpsAddress\":\"\",\"TrustedProxies\":\"" + trustedProxies + "\"}";
        auto service = std::make_unique<ServiceProcess>(options);
        EXPECT_TRUE(service->start()) << service->readStderr();
        return service;
    }

    struct Attempt {
        HttpResponse answer;
        std::chrono::milliseconds took;
    };

    // The refusal of `account`: the baseline's, which names the account tried.
    static std::string refusal(const Attempt& baseline, const std::string& account) {
        std::string body = baseline.answer.body;
        const std::string tried = "\"account\":\"nobody-at-all\"";
        const auto at = body.find(tried);
        EXPECT_NE(at, std::string::npos);
        if (at != std::string::npos)
            body.replace(at, tried.size(), "\"account\":\"" + account + "\"");
        return body;
    }

    static Attempt attempt(unsigned short port, const std::string& account,
                           const std::string& password, const std::string& forwarded = "") {
        HttpRequest request;
        request.method = "POST";
        request.target = "/api/login";
        request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
        if (!forwarded.empty()) request.headers.emplace_back("X-Forwarded-For", forwarded);
        request.body = "username=" + urlEncode(account) + "&password=" + urlEncode(password);
        const auto start = Clock::now();
        HttpResponse answer = send(port, request);
        return {answer,
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)};
    }
};

TEST_F(ThrottleTest, SequencesOfFailuresSlowTheAnswerAndNeverChangeIt) {
    using std::chrono::milliseconds;
    std::string victim;
    newUser("thr", "user", &victim);
    const std::string right = "password-" + victim;
    struct Case {
        const char* name;
        const char* trusted;
        // The n-th failure's account and forwarded header.
        std::function<std::pair<std::string, std::string>(int)> failure;
        // The attempt made after the failures, which is delayed or not.
        std::string probeAccount;
        std::string probeForwarded;
        bool delayed;
    };
    const std::vector<Case> cases = {
        {"failures from one address", "",
         [&](int) {
             return std::pair{victim, std::string()};
         },
         victim, "", true},
        {"many addresses on one account", "127.0.0.1",
         [&](int i) {
             return std::pair{victim, "198.51.100." + std::to_string(i)};
         },
         victim, "203.0.113.77", true},
        {"a trusted proxy names the guesser", "127.0.0.1",
         [&](int i) {
             return std::pair{"nobody" + std::to_string(i), std::string("192.0.2.66")};
         },
         victim, "192.0.2.66", true},
        {"a trusted proxy's other clients wait not", "127.0.0.1",
         [&](int i) {
             return std::pair{"nobody" + std::to_string(i), std::string("192.0.2.66")};
         },
         victim, "192.0.2.67", false},
        {"forged X-Forwarded-For from an untrusted peer", "",
         [&](int i) {
             return std::pair{"nobody" + std::to_string(i), "198.51.100." + std::to_string(i)};
         },
         victim, "203.0.113.5", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto service = startService(c.trusted);
        const auto baseline = attempt(service->port(), "nobody-at-all", "wrong");
        for (int i = 0; i < 7; ++i) {
            const auto [account, forwarded] = c.failure(i);
            const auto failed = attempt(service->port(), account, "wrong", forwarded);
            EXPECT_EQ(failed.answer.status, 200u);
            EXPECT_EQ(failed.answer.body, refusal(baseline, account));
        }
        // Seven failures: the next attempt waits 1 s (250 ms doubled twice).
        const auto wrong = attempt(service->port(), c.probeAccount, "wrong", c.probeForwarded);
        EXPECT_EQ(wrong.answer.body, refusal(baseline, c.probeAccount));
        EXPECT_EQ(wrong.answer.status, 200u);
        const auto good = attempt(service->port(), c.probeAccount, right, c.probeForwarded);
        EXPECT_EQ(good.answer.status, 200u);
        EXPECT_NE(good.answer.body.find("\"state\":\"成功\""), std::string::npos)
            << good.answer.body;
        if (c.delayed) {
            EXPECT_GE(wrong.took, milliseconds(1000));
            EXPECT_GE(good.took, milliseconds(2000));
        } else {
            // Well below the smallest delay seven failures would bring.
            EXPECT_LT(wrong.took, milliseconds(900));
            EXPECT_LT(good.took, milliseconds(900));
        }
    }
}

TEST_F(ThrottleTest, SuccessEndsTheCountAndEveryThrottledAttemptIsRecorded) {
    std::string victim;
    newUser("thrs", "user", &victim);
    auto service = startService("");
    const std::string since = lastActivityId();
    for (int i = 0; i < 4; ++i) attempt(service->port(), victim, "wrong");
    EXPECT_EQ(attempt(service->port(), victim, "password-" + victim).answer.status, 200u);
    for (int i = 0; i < 4; ++i) attempt(service->port(), victim, "wrong");
    const auto fifth = attempt(service->port(), victim, "wrong");
    EXPECT_LT(fifth.took, std::chrono::milliseconds(200));
    // Now five failures in a row: the next ones are throttled and say so.
    const auto sixth = attempt(service->port(), victim, "wrong");
    EXPECT_GE(sixth.took, std::chrono::milliseconds(250));
    const auto records = recordsSince(since, "'" + victim + "'");
    ASSERT_EQ(records.size(), 11u) << ::testing::PrintToString(records);
    EXPECT_EQ(records[4], victim + "|127.0.0.1|login|||ok|");
    EXPECT_EQ(records[9], victim + "|127.0.0.1|login|||refused|");
    EXPECT_EQ(records[10], victim + "|127.0.0.1|login|||refused|throttled: answered after 250 ms");
}

// A stop answers a held sign-in at once, and the records queued are written.
TEST_F(ThrottleTest, AStopAnswersHeldAttemptsAndWritesTheQueue) {
    std::string victim;
    newUser("thrq", "user", &victim);
    auto service = startService("");
    const std::string since = lastActivityId();
    for (int i = 0; i < 9; ++i) attempt(service->port(), "nobody-" + victim, "wrong");
    // The address is now at 4 s a try.
    Attempt held;
    std::thread client([&] { held = attempt(service->port(), victim, "wrong"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    service->stop();
    client.join();
    EXPECT_EQ(held.answer.status, 200u);
    EXPECT_LT(held.took, std::chrono::milliseconds(3000));
    EXPECT_EQ(sqlValue("SELECT COUNT(*) FROM activity WHERE id > " + since +
                       " AND account IN ('nobody-" + victim + "', '" + victim + "')"),
              "10");
}

// Against a catalogue with only the contract's procedures the activity
// routes say so, and sign-ins still work.
TEST_F(ActivityTest, ContractOnlyDatabaseAnswersNotAvailable) {
    ServiceProcess fixtures(fixtureServiceOptions());
    ASSERT_TRUE(fixtures.start()) << fixtures.readStderr();
    const auto cookie = adminCookie();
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

}  // namespace
