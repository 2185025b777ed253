// The service's database connection killed in the middle of a request, as
// the loss of a database node does: the request's call waits behind a table
// lock the test holds, the test kills the server thread that runs it, and
// then lets the lock go. A request that only reads answers as if nothing had
// happened (its call was sent again on a new connection); a request that
// writes fails and is not done behind the caller's back.
#include "database/pool.h"
#include "platform/codec/crypto.h"
#include "reliability/reliability_support.h"
#include "support/api.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace reliability;
using testing_support::ServiceProcess;

// The service's connections waiting for a table lock, except `known`; the
// first of them, or -1.
std::int64_t newLockWaiter(const std::string& dir, const std::set<std::int64_t>& known) {
    return testing_support::newConnectionId(
        dir,
        "SELECT id FROM information_schema.processlist "
        "WHERE db = 'varnelo' AND state LIKE 'Waiting for table%' ORDER BY id",
        known);
}

// LOCK TABLES on a connection of the test's own, until release().
class TableLock {
public:
    TableLock(const DbConfig& cfg, const std::string& table) {
        std::string error;
        pool_ = db::initDb(cfg, error, {1, 1});
        EXPECT_NE(pool_, nullptr) << error;
        if (!pool_) return;
        db::Cursor cur = db::call(*pool_, "LOCK TABLES " + table + " WRITE", {});
        held_ = cur.ok();
        EXPECT_TRUE(held_) << cur.error();
    }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;
    ~TableLock() { release(); }

    bool held() const { return held_; }
    void release() {
        if (!held_) return;
        held_ = false;
        db::Cursor cur = db::call(*pool_, "UNLOCK TABLES", {});
        EXPECT_TRUE(cur.ok()) << cur.error();
    }

private:
    std::unique_ptr<db::Pool> pool_;
    bool held_ = false;
};

class DatabaseConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing_support::testDb()) GTEST_SKIP() << "VARNELO_TEST_DB is not set: no database";
        std::string error;
        ASSERT_TRUE(catalogue_.start(error)) << error;
        opsPort_ = testing_support::freePort();
        std::string config = catalogue_.serviceConfig();
        const std::string noOps = R"("OpsAddress":"")";
        config.replace(config.find(noOps), noOps.size(),
                       R"("OpsAddress":"127.0.0.1:)" + std::to_string(opsPort_) + "\"");
        ServiceProcess::Options options;
        options.config = config;
        service_ = std::make_unique<ServiceProcess>(options);
        ASSERT_TRUE(service_->start()) << service_->readStderr();
        admin_ = signIn(port(), PrivateCatalogue::kAdmin, PrivateCatalogue::kAdminPassword);
        ASSERT_FALSE(admin_.empty());
    }

    unsigned short port() const { return service_->port(); }

    Answer form(const std::string& target, const Headers& fields, const std::string& cookie) {
        Headers headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
        if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
        return ask(port(), requestBytes("POST", target, headers, formBody(fields)));
    }

    std::string retries() {
        const Answer metrics = ask(opsPort_, requestBytes("GET", "/metrics", {}, ""));
        const std::string name = "\nvarnelo_db_retries_total ";
        const auto at = metrics.body.find(name);
        if (at == std::string::npos) return "<absent>";
        return metrics.body.substr(at + name.size(),
                                   metrics.body.find('\n', at + 1) - at - name.size());
    }

    PrivateCatalogue catalogue_;  // outlives the service
    std::unique_ptr<ServiceProcess> service_;
    unsigned short opsPort_ = 0;
    std::string admin_;
};

TEST_F(DatabaseConnectionTest, KilledConnectionCostsAReadNothingAndAWriteIsNotDoneTwice) {
    const auto state = [](const Answer& a) {
        const auto json = jsonOf(a);
        return json ? textOf(*json, "state") : "<no JSON: " + a.body.substr(0, 200) + ">";
    };
    const auto message = [](const Answer& a) {
        const auto json = jsonOf(a);
        return json ? textOf(*json, "message") : "<no JSON: " + a.body.substr(0, 200) + ">";
    };
    const std::string name = "lost-connection.bin";
    const std::string content = patternBytes(11, 30000);
    ASSERT_EQ(message(ask(port(), uploadRequest(admin_, name, content, {{"title", "lostconn"}}))),
              "上传成功");
    const std::string dir = catalogue_.dir();
    const std::int64_t id =
        sqlNumber(dir, "SELECT id FROM files WHERE name = " + sqlText(name)).value_or(-1);
    ASSERT_GT(id, 0);
    const std::string link = std::string("/") + testing_support::kDownloadPrefix + "/" +
                             testing_support::currentYearHash() + "/" + platform::md5Hex(name);

    struct Case {
        const char* what;
        // The table whose lock the request's call waits for before it sends
        // anything (a search has sent its totals by the time it reads files).
        // An upload and a removal read files before their write (what the
        // entry is, whether the write took): they wait at the catalogue's
        // generation, the first row every write takes.
        const char* locked;
        std::function<Answer()> request;
        bool read;
        std::function<void(const Answer&)> check;
    };
    const Case cases[] = {
        {"download", "files",
         [&] {
             return ask(port(), requestBytes("GET", link, {{"Cookie", admin_}}, ""));
         },
         true,
         [&](const Answer& a) {
             EXPECT_EQ(a.status, 200u);
             EXPECT_TRUE(a.body == content) << a.body.substr(0, 200);
         }},
        {"search", "users",
         [&] {
             return ask(port(),
                        requestBytes("POST", "/search",
                                     {{"Cookie", admin_}, {"Content-Type", "application/json"}},
                                     R"({"query":"lostconn"})"));
         },
         true,
         [&](const Answer& a) {
             EXPECT_EQ(state(a), "成功");
             const auto json = jsonOf(a);
             ASSERT_TRUE(json);
             EXPECT_EQ(boost::json::serialize(json->at("totalRows")), "1");
         }},
        {"details", "files",
         [&] {
             return form("/api/get-file-info", {{"id", std::to_string(id)}}, admin_);
         },
         true, [&](const Answer& a) { EXPECT_EQ(state(a), "成功") << a.body; }},
        {"sign-in", "users",
         [&] {
             return form("/api/login",
                         {{"username", PrivateCatalogue::kAdmin},
                          {"password", PrivateCatalogue::kAdminPassword}},
                         "");
         },
         true,
         [&](const Answer& a) {
             EXPECT_EQ(state(a), "成功") << a.body;
             EXPECT_NE(a.header("Set-Cookie"), "");
         }},
        {"upload", "search_gen",
         [&] { return ask(port(), uploadRequest(admin_, "lost-upload.bin", "never stored")); },
         false,
         [&](const Answer& a) {
             EXPECT_EQ(message(a), "数据库操作失败");
             EXPECT_EQ(sqlNumber(dir, "SELECT COUNT(*) FROM files WHERE name = 'lost-upload.bin'"),
                       0);
             EXPECT_EQ(stagingFiles(service_->storageRoot()), std::vector<std::string>{});
         }},
        {"removal", "search_gen",
         [&] {
             return form("/api/delfile", {{"id", std::to_string(id)}}, admin_);
         },
         false,
         [&](const Answer& a) {
             EXPECT_EQ(message(a).rfind("数据库失败: ", 0), 0u) << message(a);
             EXPECT_EQ(
                 sqlNumber(dir, "SELECT COUNT(*) FROM files WHERE id = " + std::to_string(id)), 1);
         }},
    };

    int reads = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TableLock lock(catalogue_.database().config(), c.locked);
        ASSERT_TRUE(lock.held());
        std::atomic<bool> done{false};
        Answer answer;
        std::thread client([&] {
            answer = c.request();
            done = true;
        });
        // Whatever happens below, the client is not left waiting behind the lock.
        struct Finish {
            TableLock& lock;
            std::thread& client;
            ~Finish() {
                lock.release();
                if (client.joinable()) client.join();
            }
        } finish{lock, client};

        std::set<std::int64_t> killed;
        std::int64_t waiter = -1;
        ASSERT_TRUE(waitUntil([&] { return (waiter = newLockWaiter(dir, killed)) > 0; }));
        ASSERT_TRUE(testing_support::runSql(dir, "KILL CONNECTION " + std::to_string(waiter)));
        killed.insert(waiter);
        // Either the request has its answer, or its call waits again on the
        // connection of a second try.
        bool triedAgain = false;
        ASSERT_TRUE(waitUntil([&] {
            triedAgain = newLockWaiter(dir, killed) > 0;
            return triedAgain || done;
        }));
        lock.release();
        client.join();

        EXPECT_EQ(triedAgain, c.read);
        ASSERT_TRUE(answer.complete);
        c.check(answer);
        if (c.read) ++reads;
    }
    EXPECT_EQ(retries(), std::to_string(reads));

    // The entry and its file are still there, and the service serves on.
    const Answer after = ask(port(), requestBytes("GET", link, {{"Cookie", admin_}}, ""));
    EXPECT_EQ(after.status, 200u);
    EXPECT_TRUE(after.body == content);
    EXPECT_EQ(faultReports(service_->readStderr()), std::vector<std::string>{});
}

}  // namespace
