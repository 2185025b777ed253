// Space and quotas against the real binary and the test catalogue: the check
// an upload asks before its bytes, the refusals that follow from it, the
// figures, and a catalogue without the space objects.

#include "platform/codec/base64.h"
#include "support/api.h"
#include "support/database.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// Asks the running service for upload checks, resumable creations, plain uploads and space
// figures, and compares the answers with byte counts worked out by hand. Tests sign up accounts of
// their own and upload files of known size, so the use they start from is known. Most then set a
// quota just above that use and try sizes on both sides of it. The helpers post with the cookie
// they are given, except for setting a quota, which goes out as the administrator. The last test
// does not use the shared service but starts a second one on a database it creates and drops
// itself.
class SpaceTest : public ApiTest {
protected:
    // Serializing through Boost.JSON escapes quotes and backslashes, so any file name can go into
    // the list; no items give [].
    static std::string jsonList(const std::vector<std::string>& items) {
        boost::json::array list;
        for (const auto& item : items) list.emplace_back(item);
        return boost::json::serialize(list);
    }

    // Both lists travel as JSON text inside form fields. An empty `sizes` leaves the field out
    // altogether, which is not the same as sending "[]".
    boost::json::object check(const std::string& cookie, const std::vector<std::string>& names,
                              const std::string& sizes = "") {
        Fields fields{{"names", jsonList(names)}};
        if (!sizes.empty()) fields.emplace_back("sizes", sizes);
        return post("/api/upload/check", fields, cookie);
    }

    // Uses EXPECT because ASSERT cannot return from a function with a result. After a failed
    // answer without "current", at() throws and ends the test there.
    std::int64_t current(const std::string& cookie) {
        const auto mine = post("/api/space/mine", {}, cookie);
        EXPECT_EQ(mine.at("state"), "成功") << boost::json::serialize(mine);
        return mine.at("current").as_int64();
    }

    // A value of 0 lifts the limit. The answer comes back unchecked, so callers assert its state
    // themselves.
    boost::json::object setQuota(const std::string& account, std::int64_t bytes) {
        return post("/api/users/quota", {{"account", account}, {"bytes", std::to_string(bytes)}},
                    adminCookie());
    }

    // Only the creation request of a tus upload: the length is declared and no file bytes follow.
    // The raw response is returned because callers need the status and the Location header.
    HttpResponse tusCreate(const std::string& cookie, const std::string& name,
                           std::uint64_t length) {
        HttpRequest create;
        create.method = "POST";
        create.target = "/api/tus/";
        create.headers = {{"Tus-Resumable", "1.0.0"},
                          {"Upload-Length", std::to_string(length)},
                          {"Upload-Metadata", "filename " + platform::base64UrlEncode(name)},
                          {"Cookie", cookie}};
        return send(port(), create);
    }

    // Every file below the storage root, by path.
    std::set<std::string> storedFiles() {
        // An ordered set makes two snapshots comparable with == whatever order the directory walk
        // takes. Only paths are kept, so a changed content under an old path goes unnoticed.
        std::set<std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(service().storageRoot())) {
            if (!entry.is_directory()) files.insert(entry.path().string());
        }
        return files;
    }
};

// One batch with names of every kind: new ones (also those that differ from a
// taken name only in case or a trailing space: those are other links), the
// caller's own, and somebody else's, which only an administrator may replace.
TEST_F(SpaceTest, CheckTellsNewOwnAndOthersNamesApart) {
    std::string me;
    std::string them;
    const std::string mine = newUser("spme", "user", &me);
    const std::string theirs = newUser("spthem", "user", &them);
    const std::string own = uniqueName("own") + ".txt";
    const std::string other = uniqueName("Other") + ".txt";
    ASSERT_EQ(upload(mine, own, "mine").at("state"), "成功");
    ASSERT_EQ(upload(theirs, other, "theirs").at("state"), "成功");
    // "Other" is written with a capital so that lowercasing yields a name that really differs.
    std::string lower = other;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);

    // What one answer row must say. A name nobody has taken counts as replaceable for both
    // callers.
    struct Case {
        std::string name;
        bool exists;
        std::string owner;
        bool mayReplace;
        bool adminMayReplace;
    };
    const std::vector<Case> cases = {
        {uniqueName("brand-new") + ".txt", false, "", true, true},
        {own, true, me, true, true},
        {other, true, them, false, true},
        {lower, false, "", true, true},
        {other + " ", false, "", true, true},
    };
    std::vector<std::string> names;
    for (const auto& c : cases) names.push_back(c.name);
    // The same batch goes out twice. Between the two runs only `mayReplace` may differ, and only
    // for the name held by the other user: false for an ordinary caller, true for the
    // administrator.
    for (const bool admin : {false, true}) {
        const auto answer = check(admin ? adminCookie() : mine, names);
        ASSERT_EQ(answer.at("state"), "成功") << boost::json::serialize(answer);
        const auto& rows = answer.at("rows").as_array();
        // Must stop the test on a mismatch, since the loop indexes `rows` by the position of the
        // case. It also relies on rows coming back in the order the names were sent.
        ASSERT_EQ(rows.size(), cases.size());
        for (std::size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(cases[i].name + (admin ? " (administrator)" : ""));
            const auto& row = rows[i].as_object();
            EXPECT_EQ(jsonText(row.at("name")), cases[i].name);
            EXPECT_EQ(row.at("exists"), cases[i].exists);
            EXPECT_EQ(jsonText(row.at("owner")), cases[i].owner);
            // Real ids cannot be foretold, so only zero or not is checked: 0 stands for no entry.
            EXPECT_EQ(row.at("id").as_int64() != 0, cases[i].exists);
            EXPECT_EQ(row.at("mayReplace"), admin ? cases[i].adminMayReplace : cases[i].mayReplace);
        }
    }
}

// Each row breaks the request in one way or stands right at a limit, and is judged by the answer's
// state alone; the message is left open.
TEST_F(SpaceTest, CheckRefusesListsItCannotUse) {
    const std::string cookie = newUser("spbad");
    // One name repeated a thousand times: this row is expected to pass, so duplicates are no
    // ground for refusal.
    const std::vector<std::string> thousand(1000, "a.txt");
    std::vector<std::string> tooMany(1001, "a.txt");
    struct Case {
        const char* what;
        std::string names;
        std::string sizes;
        bool ok;
    };
    // In the row of sizes past any disk the first number is the largest signed 64-bit value, so
    // adding 1 no longer fits. It has to be refused and must not wrap round to a negative sum that
    // would seem to fit.
    const std::vector<Case> cases = {
        {"not JSON", "a.txt", "", false},
        {"an object", R"({"a":"b"})", "", false},
        {"a number among the names", R"(["a", 1])", "", false},
        {"1001 names", jsonList(tooMany), "", false},
        {"exactly 1000 names", jsonList(thousand), "", true},
        {"fewer sizes than names", R"(["a","b"])", "[1]", false},
        {"a negative size", R"(["a"])", "[-1]", false},
        {"a size that is not a whole number", R"(["a"])", "[1.5]", false},
        {"sizes past any disk", R"(["a","b"])", "[9223372036854775807, 1]", false},
        {"an empty list", "[]", "[]", true},
        {"'; DROP TABLE files; --", R"(["'; DROP TABLE files; --"])", "[0]", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fields fields{{"names", c.names}};
        // Rows about names alone send no sizes, so a refusal there cannot come from the sizes.
        if (!c.sizes.empty()) fields.emplace_back("sizes", c.sizes);
        const auto answer = post("/api/upload/check", fields, cookie);
        EXPECT_EQ(answer.at("state"), c.ok ? "成功" : "失败") << boost::json::serialize(answer);
    }
    // The name that reads like SQL was accepted as plain text, and the table it mentions must
    // still give a count.
    EXPECT_NE(sqlValue("SELECT COUNT(*) FROM files"), "");
    const auto signedOut = post("/api/upload/check", {{"names", "[]"}}, "");
    EXPECT_EQ(signedOut.at("message"), "请重新登录");
}

// The name of somebody else is refused when the resumable upload is created:
// nothing is staged and no state is kept.
TEST_F(SpaceTest, ResumableUploadOfAnothersNameIsRefusedBeforeAnyByte) {
    std::string them;
    const std::string theirs = newUser("sptusthem", "user", &them);
    const std::string mine = newUser("sptusme");
    const std::string name = uniqueName("taken") + ".bin";
    ASSERT_EQ(upload(theirs, name, "theirs").at("state"), "成功");
    // Taken after the owner's upload, so the taken file is already in it and anything staged later
    // shows as an extra path.
    const auto before = storedFiles();

    // Declares 200 MiB, 209715200 bytes, without sending any; the refusal has to come from the
    // name alone.
    const auto refused = tusCreate(mine, name, 200 * 1024 * 1024);
    EXPECT_EQ(refused.status, 403u);
    // The refusal tells whose name it is, and without a Location the client has no address to send
    // bytes to.
    EXPECT_NE(refused.body.find(them), std::string::npos) << refused.body;
    EXPECT_NE(refused.body.find("不能覆盖"), std::string::npos) << refused.body;
    EXPECT_TRUE(refused.header("Location").empty());
    EXPECT_EQ(storedFiles(), before);

    // The owner, and an administrator, may go ahead.
    EXPECT_EQ(tusCreate(theirs, name, 6).status, 201u);
    // Neither creation is followed by data, so the entry still belongs to its first owner when the
    // plain upload below tries the name.
    EXPECT_EQ(tusCreate(adminCookie(), name, 6).status, 201u);
    // The plain upload keeps its answer for the same case.
    const auto plain = upload(mine, name, "mine");
    EXPECT_EQ(plain.at("message"), "权限不足，上传失败");
}

// A quota at its exact edge: used + N == quota fits, one byte more does not,
// for the check, the resumable creation and the plain upload alike.
TEST_F(SpaceTest, QuotaHoldsAtItsExactEdge) {
    std::string account;
    const std::string cookie = newUser("spquota", "user", &account);
    ASSERT_EQ(upload(cookie, uniqueName("first") + ".bin", std::string(1000, 'x')).at("state"),
              "成功");
    const std::int64_t used = current(cookie);
    // Everything below builds on this figure: 1000 bytes used and a quota of 1010 leave exactly
    // 10.
    ASSERT_EQ(used, 1000);
    // Set under another spelling of the account: the catalogue's fold finds it.
    std::string upper = account;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    const auto set = setQuota(upper + " ", used + 10);
    ASSERT_EQ(set.at("state"), "成功") << boost::json::serialize(set);

    // The sizes of a batch are added up: 4 + 6 brings the use to 1010, which fits, while 5 + 6
    // brings it to 1011, which does not. A check stores nothing, so both start from the same use.
    const auto fits = check(cookie, {"a", "b"}, "[4, 6]");
    EXPECT_EQ(fits.at("quota").at("fits"), true) << boost::json::serialize(fits);
    EXPECT_EQ(fits.at("quota").at("limit").as_int64(), used + 10);
    EXPECT_EQ(fits.at("quota").at("used").as_int64(), used);
    EXPECT_EQ(check(cookie, {"a", "b"}, "[5, 6]").at("quota").at("fits"), false);

    // 11 bytes would make 1011. The resumable route says so with status 413, the plain one with a
    // failure in its JSON body.
    const auto over = tusCreate(cookie, uniqueName("over") + ".bin", 11);
    EXPECT_EQ(over.status, 413u);
    EXPECT_NE(over.body.find("空间不足"), std::string::npos) << over.body;
    const auto plainOver = upload(cookie, uniqueName("over") + ".bin", std::string(11, 'y'));
    EXPECT_EQ(plainOver.at("state"), "失败");
    EXPECT_EQ(plainOver.at("code"), "失败");
    EXPECT_NE(jsonText(plainOver.at("message")).find("空间不足"), std::string::npos);
    // Neither refused upload may have left anything in the count.
    EXPECT_EQ(current(cookie), used);

    // This creation stays unfinished, and the plain upload of 10 bytes after it still goes in: an
    // open resumable upload reserves no space.
    EXPECT_EQ(tusCreate(cookie, uniqueName("edge") + ".bin", 10).status, 201u);
    EXPECT_EQ(upload(cookie, uniqueName("edge") + ".bin", std::string(10, 'z')).at("state"),
              "成功");
    EXPECT_EQ(current(cookie), used + 10);
    // The use now equals the quota, so a single byte is already too much.
    EXPECT_EQ(upload(cookie, uniqueName("full") + ".bin", "1").at("state"), "失败");
    // An empty file always fits.
    EXPECT_EQ(upload(cookie, uniqueName("empty") + ".bin", "").at("state"), "成功");

    // Removed: the account uploads again; the change is in the activity log
    // with the account it concerns.
    ASSERT_EQ(setQuota(account, 0).at("state"), "成功");
    EXPECT_EQ(upload(cookie, uniqueName("free") + ".bin", "1").at("state"), "成功");
    // Two entries: the quota of 1010 and its removal. The pattern wants the colon straight after
    // the account, so the first one matches only if it was logged without the trailing space it
    // was sent with.
    EXPECT_EQ(sqlValue("SELECT COUNT(*) FROM activity WHERE action = 'quota' AND detail LIKE "
                       "'user " +
                       account + ": %'"),
              "2");
}

// Many uploads at once where only one fits: exactly one goes in.
TEST_F(SpaceTest, ConcurrentUploadsCannotShareOneReadingOfTheQuota) {
    std::string account;
    const std::string cookie = newUser("sprace", "user", &account);
    // The quota equals the size of one upload, so whichever goes in first fills it completely.
    ASSERT_EQ(setQuota(account, 100).at("state"), "成功");
    const std::string prefix = uniqueName("race");
    std::atomic<int> stored{0};
    std::vector<std::thread> threads;
    // Each thread uses a name of its own; with a shared name a later upload would replace the
    // earlier one and the uses would not add up.
    for (int i = 0; i < 8; ++i) {
        // `i` is copied because the loop moves on while the thread runs. The rest is held by
        // reference, which is fine as the threads are joined before those locals end.
        threads.emplace_back([&, i] {
            const auto answer =
                upload(cookie, prefix + "-" + std::to_string(i) + ".bin", std::string(100, 'r'));
            if (answer.at("state") == "成功") ++stored;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(stored.load(), 1);
    // Checked besides the answers: a file stored although its upload was reported as failed would
    // show up here.
    EXPECT_EQ(current(cookie), 100);
}

TEST_F(SpaceTest, QuotaAndEveryonesSpaceAreForAdministrators) {
    std::string account;
    const std::string cookie = newUser("spadm", "user", &account);
    ASSERT_EQ(upload(cookie, uniqueName("s") + ".bin", std::string(300, 's')).at("state"), "成功");
    struct Case {
        const char* what;
        std::string account;
        std::string bytes;
        bool asAdmin;
        std::string message;
    };
    // The accepted row has to stay last, because the 5000 it sets is what the figures below
    // expect. "10 OR 1=1" must be refused whole, not read as 10.
    const std::vector<Case> cases = {
        {"not an administrator", account, "10", false, "权限不足"},
        {"no such account", uniqueName("ghost"), "10", true, "用户不存在"},
        {"negative", account, "-1", true, "配额须为不小于 0 的整数字节数（0 表示不限）"},
        {"not a number", account, "10 OR 1=1", true, "配额须为不小于 0 的整数字节数（0 表示不限）"},
        {"set", account, "5000", true, "配额已设置"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto answer = post("/api/users/quota", {{"account", c.account}, {"bytes", c.bytes}},
                                 c.asAdmin ? adminCookie() : cookie);
        EXPECT_EQ(jsonText(answer.at("message")), c.message) << boost::json::serialize(answer);
    }
    EXPECT_EQ(post("/api/space/users", {}, cookie).at("message"), "权限不足");
    const auto users = post("/api/space/users", {}, adminCookie());
    ASSERT_EQ(users.at("state"), "成功") << boost::json::serialize(users);
    // Without this flag the loop would pass even if the account were absent from the list.
    bool found = false;
    for (const auto& row : users.at("rows").as_array()) {
        if (jsonText(row.at("account")) != account) continue;
        found = true;
        EXPECT_EQ(row.at("current").as_int64(), 300);
        EXPECT_EQ(row.at("total").as_int64(), 300);
        EXPECT_EQ(row.at("quota").as_int64(), 5000);
    }
    EXPECT_TRUE(found);
    const auto& totals = users.at("totals").as_object();
    // The totals cover other accounts as well, so only a lower bound is known; the sum of the
    // three parts must still be exact.
    EXPECT_GE(totals.at("current").as_int64(), 300);
    EXPECT_EQ(totals.at("total").as_int64(), totals.at("current").as_int64() +
                                                 totals.at("versions").as_int64() +
                                                 totals.at("trash").as_int64());
    // The user's own view has to agree with the row the administrator saw.
    const auto mine = post("/api/space/mine", {}, cookie);
    EXPECT_EQ(mine.at("quota").as_int64(), 5000);
    EXPECT_EQ(mine.at("total").as_int64(), 300);
}

// The figures with a kept version of a current entry, and an entry in the
// trash with a version of its own: each counts for the entry's owner, an
// unknown size (NULL) counts 0.
TEST_F(SpaceTest, VersionsAndTrashCountForTheEntrysOwner) {
    if (sqlValue("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() "
                 "AND table_name = 'file_versions'") == "0") {
        GTEST_SKIP() << "the test catalogue has no versions (db/10 not loaded)";
    }
    std::string account;
    const std::string cookie = newUser("spkept", "user", &account);
    const std::string name = uniqueName("kept") + ".bin";
    ASSERT_EQ(upload(cookie, name, std::string(100, 'k')).at("state"), "成功");
    // Finding the entry by uploader alone works because the account is new and has uploaded just
    // this one file.
    const std::string id = sqlValue("SELECT id FROM files WHERE uploader = '" + account + "'");
    // An id no entry has: the largest there is, plus one per test user.
    const std::string gone =
        sqlValue("SELECT 900000000000 + id FROM users WHERE account = '" + account + "'");
    // This is SQL text, not a value: the database evaluates it anew wherever it is pasted in, so
    // each row gets its own 32 hex digits from 16 random bytes.
    const std::string blob = "LPAD(HEX(RANDOM_BYTES(16)), 32, '0')";
    // Two versions of the live entry, of 40 bytes and of unknown size, and one of 5 bytes for the
    // removed entry: 40 + 0 + 5 = 45.
    sqlValue("INSERT INTO file_versions (file_id, `blob`, mtime, replaced_at, size) VALUES (" + id +
             ", LOWER(" + blob + "), NOW(), UTC_TIMESTAMP(), 40), (" + id + ", LOWER(" + blob +
             "), NOW(), UTC_TIMESTAMP(), NULL), (" + gone + ", LOWER(" + blob +
             "), NOW(), UTC_TIMESTAMP(), 5)");
    // The version rows name no owner. The 5 bytes can reach the account only through this row,
    // which shares their file_id and carries the uploader.
    sqlValue(
        "INSERT INTO trash (file_id, `blob`, link, uploader, mtime, removed_at, size) VALUES (" +
        gone + ", LOWER(" + blob + "), CONCAT('/gone/', " + gone + "), '" + account +
        "', NOW(), UTC_TIMESTAMP(), 70)");
    const auto mine = post("/api/space/mine", {}, cookie);
    ASSERT_EQ(mine.at("state"), "成功") << boost::json::serialize(mine);
    EXPECT_EQ(mine.at("current").as_int64(), 100);
    EXPECT_EQ(mine.at("versions").as_int64(), 45);
    EXPECT_EQ(mine.at("trash").as_int64(), 70);
    // 100 current + 45 in versions + 70 in the trash.
    EXPECT_EQ(mine.at("total").as_int64(), 215);
    // They count against the quota as well.
    ASSERT_EQ(setQuota(account, 216).at("state"), "成功");
    // One byte more makes 216, exactly the quota; two make 217.
    EXPECT_EQ(check(cookie, {"x"}, "[1]").at("quota").at("fits"), true);
    EXPECT_EQ(check(cookie, {"x"}, "[2]").at("quota").at("fits"), false);
}

// A catalogue with the contract's objects only: the space routes answer 501,
// told once on standard error, and uploads of both kinds go on as before.
TEST_F(SpaceTest, ContractOnlyCatalogueUploadsAsBefore) {
    const auto db = testDb();
    const std::string name = "varnelo_space_contract";
    // The name is fixed, so a database left by an interrupted run is dropped first. USE comes
    // before the scripts so that their objects land in the new database.
    std::string statement = "DROP DATABASE IF EXISTS " + name + "; CREATE DATABASE " + name +
                            " CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci; GRANT ALL ON " +
                            name + ".* TO 'varnelo'@'127.0.0.1'; USE " + name + ";";
    for (const char* file : {"01_schema.sql", "02_procedures.sql", "03_search_index.sql"}) {
        statement += std::string(" SOURCE ") + VARNELO_SOURCE_DIR + "/db/" + file + ";";
    }
    // Has to follow the scripts, since the new database has no procedures before them.
    statement += " CALL p_sys_bootstrap_admin('spadmin', 'space-admin-pw');";
    std::string out;
    ASSERT_TRUE(runDbScript({"sql", db->dir, "-e", statement}, &out)) << out;
    ServiceProcess::Options options;
    options.config = std::string(R"({"Host":"127.0.0.1","Port":"{port}","SessionKey":")") +
                     kTestSessionKey + R"(","Db":{"Host":"127.0.0.1","Port":")" + db->port +
                     R"(","User":"varnelo","Password":")" + db->password + R"(","Db":")" + name +
                     R"("}})";
    ServiceProcess contract(options);
    ASSERT_TRUE(contract.start()) << contract.readStderr();
    const auto login = postForm(contract.port(), "/api/login",
                                {{"username", "spadmin"}, {"password", "space-admin-pw"}});
    // Guards the at(0) below, which throws when no cookie was set.
    ASSERT_FALSE(login.headerValues("Set-Cookie").empty()) << login.body;
    const std::string cookie = cookiePair(login.headerValues("Set-Cookie").at(0));

    // All the routes get the same fields, and the caller is the administrator, so neither a
    // missing field nor a lack of rights can explain the answer.
    for (const char* route :
         {"/api/upload/check", "/api/space/mine", "/api/space/users", "/api/users/quota"}) {
        const auto answer = postForm(contract.port(), route,
                                     {{"names", "[]"}, {"account", "x"}, {"bytes", "1"}}, cookie);
        EXPECT_EQ(answer.status, 501u) << route << " " << answer.body;
        EXPECT_NE(answer.body.find("空间与配额不可用"), std::string::npos) << answer.body;
    }
    HttpRequest plain;
    plain.method = "POST";
    plain.target = "/api/upload";
    plain.headers = {{"Content-Type", "multipart/form-data; boundary=b0undary"},
                     {"Cookie", cookie}};
    // The boundary has to be the one named in the Content-Type header above.
    plain.body = multipartBody({{"file", "plain bytes", "plain.txt", true}}, "b0undary");
    const auto uploaded = send(contract.port(), plain);
    EXPECT_EQ(uploaded.body, R"({"state":"成功","code":"成功","message":"上传成功"})");
    HttpRequest create;
    create.method = "POST";
    create.target = "/api/tus/";
    // With a length of 0 there are no bytes to send afterwards, so the creation request is enough.
    create.headers = {{"Tus-Resumable", "1.0.0"},
                      {"Upload-Length", "0"},
                      {"Upload-Metadata", "filename " + platform::base64UrlEncode("empty.txt")},
                      {"Cookie", cookie}};
    EXPECT_EQ(send(contract.port(), create).status, 201u);
    // Read after all the requests, so a notice repeated for each of them would be found by the
    // second search. Should the first find nothing, `first + 1` wraps to 0 and the check before it
    // has already failed.
    const std::string err = contract.readStderr();
    const auto first = err.find("space and quotas off");
    EXPECT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find("space and quotas off", first + 1), std::string::npos) << err;
    // The process is stopped before its database goes. A failed ASSERT above returns without
    // reaching this point, and the drop at the start of the next run then clears what is left.
    contract.stop();
    runDbScript({"sql", db->dir, "-e", "DROP DATABASE IF EXISTS " + name});
}

}  // namespace
