// Faults around the service: its database killed under load and started
// again, uploads abandoned half-way, many uploads racing for one name, and a
// storage root that is full or read-only. The service must answer every
// request in its normal shape, leave nothing half-done on disk or in the
// catalogue, and keep running as the same process.
#include "database/pool.h"
#include "platform/codec/crypto.h"
#include "reliability/reliability_support.h"
#include "support/api.h"
#include "support/http_client.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace reliability;
using testing_support::ServiceProcess;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kBoundary = "reliability-7c1e";

std::string linkFor(const std::string& name) {
    return std::string("/") + testing_support::kDownloadPrefix + "/" +
           testing_support::currentYearHash() + "/" + platform::md5Hex(name);
}

fs::path storedFile(const ServiceProcess& service, const std::string& name) {
    return service.storageRoot() / testing_support::currentYearHash() / platform::md5Hex(name);
}

std::string download(unsigned short port, const std::string& cookie, const std::string& name,
                     unsigned* status = nullptr) {
    const Answer answer = ask(port, requestBytes("GET", linkFor(name), {{"Cookie", cookie}}, ""));
    if (status != nullptr) *status = answer.status;
    return answer.body;
}

// The message of an upload answer, or a description of what came instead.
std::string uploadMessage(const Answer& answer) {
    if (!answer.complete) return "<no answer>";
    const auto json = jsonOf(answer);
    if (answer.status != 200 || !json) {
        return "<status " + std::to_string(answer.status) + ": " + answer.body.substr(0, 200) + ">";
    }
    return textOf(*json, "message");
}

bool shell(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// A mount over a directory for the length of a test.
class MountOver {
public:
    explicit MountOver(fs::path where) : where_(std::move(where)) {}
    MountOver(const MountOver&) = delete;
    MountOver& operator=(const MountOver&) = delete;
    ~MountOver() { release(); }

    bool tmpfs(const std::string& size) {
        mounted_ = shell("mount -t tmpfs -o size=" + size + ",mode=0755 tmpfs " + quoted(where_));
        return mounted_;
    }
    // The directory itself, read-only: root's writes are refused too.
    bool readOnly() {
        mounted_ = shell("mount --bind " + quoted(where_) + " " + quoted(where_));
        if (mounted_ && !shell("mount -o remount,bind,ro " + quoted(where_))) release();
        return mounted_;
    }
    void release() {
        if (mounted_ && !shell("umount " + quoted(where_))) shell("umount -l " + quoted(where_));
        mounted_ = false;
    }

private:
    fs::path where_;
    bool mounted_ = false;
};

// Root ignores permission bits; an immutable directory refuses even root.
class Immutable {
public:
    explicit Immutable(fs::path where) : where_(std::move(where)) {}
    Immutable(const Immutable&) = delete;
    Immutable& operator=(const Immutable&) = delete;
    ~Immutable() { release(); }
    bool set() { return set_ = shell("chattr +i " + quoted(where_)); }
    void release() {
        if (set_) shell("chattr -i " + quoted(where_));
        set_ = false;
    }

private:
    fs::path where_;
    bool set_ = false;
};

// The real binary against the shared test database, plus what the fault
// tests look at: the process, the catalogue and the places uploads use.
class FaultTest : public testing_support::ApiTest {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        pid_ = servicePid(service());
        ASSERT_GT(pid_, 0) << "cannot find the service process";
        tmpBefore_ = tmpStagingFiles();
    }

    void TearDown() override {
        if (IsSkipped() || pid_ <= 0) return;
        EXPECT_TRUE(alive(pid_)) << "the service process ended";
        EXPECT_EQ(stagingFiles(service().storageRoot()), std::vector<std::string>{});
        EXPECT_EQ(openStagingFiles(pid_), std::vector<std::string>{});
        EXPECT_EQ(terminate(service(), pid_), 0);
        EXPECT_EQ(faultReports(service().readStderr()), std::vector<std::string>{});
    }

    std::int64_t entriesNamed(const std::string& name) {
        return sqlNumber(testing_support::testDb()->dir,
                         "SELECT COUNT(*) FROM files WHERE name = " + sqlText(name))
            .value_or(-1);
    }
    std::int64_t entriesOfProduct(const std::string& product) {
        return sqlNumber(testing_support::testDb()->dir,
                         "SELECT COUNT(*) FROM files WHERE product = " + sqlText(product))
            .value_or(-1);
    }

    std::size_t requestLines(std::string_view needle) {
        const std::string log = service().readLog();
        std::size_t count = 0;
        for (auto pos = log.find(needle); pos != std::string::npos;
             pos = log.find(needle, pos + 1)) {
            ++count;
        }
        return count;
    }

    // Nothing left of a request: staging files in the storage root or in
    // /tmp, or descriptors still holding one.
    bool nothingStaged() {
        return stagingFiles(service().storageRoot()).empty() &&
               added(tmpBefore_, tmpStagingFiles()).empty() && openStagingFiles(pid_).empty();
    }

    pid_t pid_ = -1;
    std::vector<std::string> tmpBefore_;
};

// A connection that sends a request head and then a body in pieces, and can
// go away at any point: closed, or reset as by a crash.
class AbandonedRequest {
public:
    explicit AbandonedRequest(unsigned short port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    AbandonedRequest(const AbandonedRequest&) = delete;
    AbandonedRequest& operator=(const AbandonedRequest&) = delete;
    ~AbandonedRequest() {
        if (fd_ >= 0) ::close(fd_);
    }

    bool send(std::string_view bytes) {
        while (connected_ && !bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return connected_;
    }
    void close(bool reset) {
        if (reset) {
            const linger hard{1, 0};
            ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// ---- The database killed under load ----

enum class Phase { Before, Killing, Down, Restarting, After };

struct Outcome {
    std::string op;
    Phase started;
    Phase ended;
    bool answered = false;   // a whole, well-formed answer
    bool succeeded = false;  // the operation was done
    std::string detail;      // what came, for messages
};

// The real binary against a catalogue database of the test's own, which the
// test may kill, and whose entries it can count.
class OwnCatalogueTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing_support::testDb()) GTEST_SKIP() << "VARNELO_TEST_DB is not set: no database";
        std::string error;
        ASSERT_TRUE(own_.start(error)) << error;
        service_ = &own_.service();
        pid_ = own_.pid();
        admin_ = own_.adminCookie();
    }

    unsigned short port() const { return own_.port(); }

    CatalogueService own_;
    PrivateCatalogue& catalogue_ = own_.catalogue();
    ServiceProcess* service_ = nullptr;
    pid_t pid_ = -1;
    std::string admin_;
};

class DatabaseFaultTest : public OwnCatalogueTest {
protected:
    // One operation of the load, judged by the shape its answer must have in
    // every phase: a success, or the failure that a missing database gives.
    Outcome run(const std::string& op, int worker, int round) {
        Outcome out;
        out.op = op;
        Answer answer;
        bool databaseFailure = false;
        if (op == "static") {
            answer = ask(port(), requestBytes("GET", "/", {}, ""));
            out.answered = answer.complete && answer.status == 200 && answer.body == indexHtml_;
            out.succeeded = out.answered;
        } else if (op == "download") {
            answer = ask(port(), requestBytes("GET", linkFor(seedName_), {{"Cookie", admin_}}, ""));
            out.succeeded = answer.status == 200 && answer.body == seedContent_;
            databaseFailure = answer.status == 500 && answer.body == "内部错误";
            out.answered = answer.complete && (out.succeeded || databaseFailure);
        } else {
            std::string expectedFailure = "数据库操作失败";
            if (op == "signin") {
                answer =
                    ask(port(),
                        requestBytes("POST", "/api/login",
                                     {{"Content-Type", "application/x-www-form-urlencoded"}},
                                     formBody({{"username", PrivateCatalogue::kAdmin},
                                               {"password", PrivateCatalogue::kAdminPassword}})));
                // Login passes the client library's text on.
                expectedFailure.clear();
            } else if (op == "search") {
                answer = ask(
                    port(), requestBytes("POST", "/search",
                                         {{"Cookie", admin_}, {"Content-Type", "application/json"}},
                                         R"({"query":"dbkill"})"));
            } else {
                const std::string name =
                    "dbkill-" + std::to_string(worker) + "-" + std::to_string(round) + ".bin";
                answer = ask(port(), uploadRequest(admin_, name, patternBytes(round, 4096),
                                                   {{"product", "dbkill"}}));
                std::lock_guard lock(mutex_);
                uploads_[name] = answer;
            }
            const auto json = jsonOf(answer);
            const bool shaped = answer.complete && answer.status == 200 && json &&
                                textOf(*json, "state") == textOf(*json, "code") &&
                                textOf(*json, "message") != "<absent>";
            out.succeeded = shaped && textOf(*json, "state") == "成功";
            const std::string message = json ? textOf(*json, "message") : "";
            databaseFailure =
                shaped && textOf(*json, "state") == "失败" &&
                (expectedFailure.empty() ? !message.empty() : message == expectedFailure);
            // While the database goes away, a call can also break off after
            // it started; any failure in the normal shape is an answer then.
            out.answered =
                shaped && (textOf(*json, "state") == "成功" || textOf(*json, "state") == "失败");
        }
        out.detail = std::to_string(answer.status) + " " + answer.body.substr(0, 160);
        if (!databaseFailure && !out.succeeded) out.detail = "unexpected: " + out.detail;
        if (databaseFailure) out.detail = "database failure: " + out.detail;
        return out;
    }

    std::string indexHtml_;
    std::string seedName_ = "dbkill-seed.bin";
    std::string seedContent_ = patternBytes(7, 20000);
    std::mutex mutex_;
    std::map<std::string, Answer> uploads_;
};

TEST_F(DatabaseFaultTest, KilledDatabaseUnderLoadIsSurvivedWithoutRestart) {
    indexHtml_ = testing_support::readFile(service_->dir() / "html" / "index.html");
    ASSERT_EQ(uploadMessage(ask(port(), uploadRequest(admin_, seedName_, seedContent_))),
              "上传成功");
    const std::int64_t entriesBefore = catalogue_.files().value_or(-1);

    std::atomic<Phase> phase{Phase::Before};
    std::atomic<bool> stop{false};
    std::mutex outcomesMutex;
    std::vector<Outcome> outcomes;
    const std::vector<std::string> mix = {"signin", "search", "upload", "download", "static"};
    std::vector<std::thread> workers;
    for (int w = 0; w < 6; ++w) {
        workers.emplace_back([&, w] {
            for (int round = 0; !stop; ++round) {
                const std::string& op = mix[static_cast<std::size_t>(w + round) % mix.size()];
                const Phase started = phase;
                Outcome out = run(op, w, round);
                out.started = started;
                out.ended = phase;
                std::lock_guard lock(outcomesMutex);
                outcomes.push_back(std::move(out));
            }
        });
    }
    const auto countIn = [&](Phase p) {
        std::lock_guard lock(outcomesMutex);
        return std::count_if(outcomes.begin(), outcomes.end(),
                             [p](const Outcome& o) { return o.started == p && o.ended == p; });
    };
    const auto runFor = [&](Phase p) {
        const auto until = Clock::now() + std::chrono::seconds(2);
        waitUntil([&] { return Clock::now() > until && countIn(p) >= 40; },
                  std::chrono::seconds(60));
    };

    runFor(Phase::Before);
    // What the server saw so far goes with its death; kept for the report.
    const std::string deadlockBefore = latestDeadlock(catalogue_.dir());
    const pid_t server = catalogue_.serverPid();
    ASSERT_TRUE(alive(server)) << "no mariadbd to kill";
    phase = Phase::Killing;
    ASSERT_EQ(::kill(server, SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return !alive(server); }));
    phase = Phase::Down;

    // While it is down: static files are served, and every database
    // operation answers in its normal shape.
    {
        const Answer index = ask(port(), requestBytes("GET", "/", {}, ""));
        EXPECT_EQ(index.status, 200u);
        EXPECT_EQ(index.body, indexHtml_);
        const Answer search = ask(
            port(), requestBytes("POST", "/search",
                                 {{"Cookie", admin_}, {"Content-Type", "application/json"}}, "{}"));
        EXPECT_EQ(search.status, 200u);
        EXPECT_EQ(search.body,
                  R"({"state":"失败","code":"失败","message":"数据库操作失败","pageid":0,)"
                  R"("totalRows":0,"totalPage":0,"pagesize":0,"rows":[]})");
        const Answer login =
            ask(port(), requestBytes("POST", "/api/login",
                                     {{"Content-Type", "application/x-www-form-urlencoded"}},
                                     formBody({{"username", "reladmin"}, {"password", "x"}})));
        const auto json = jsonOf(login);
        ASSERT_TRUE(json) << login.body;
        EXPECT_EQ(textOf(*json, "state"), "失败");
        EXPECT_NE(textOf(*json, "message"), "");
        EXPECT_EQ(login.header("Set-Cookie"), "");
        EXPECT_EQ(uploadMessage(ask(port(), uploadRequest(admin_, "while-down.bin", "x"))),
                  "数据库操作失败");
        unsigned status = 0;
        EXPECT_EQ(download(port(), admin_, seedName_, &status), "内部错误");
        EXPECT_EQ(status, 500u);
        EXPECT_FALSE(fs::exists(storedFile(*service_, "while-down.bin")));
    }
    runFor(Phase::Down);

    phase = Phase::Restarting;
    const auto restartStart = Clock::now();
    ASSERT_TRUE(catalogue_.database().start());
    const auto restarted = Clock::now();
    // No restart of the service: its pool finds the new server by itself.
    ASSERT_TRUE(waitUntil(
        [&] {
            return !signIn(port(), PrivateCatalogue::kAdmin, PrivateCatalogue::kAdminPassword)
                        .empty();
        },
        std::chrono::seconds(60)));
    std::cout << "[ database fault ] mariadbd back after "
              << std::chrono::duration<double>(restarted - restartStart).count()
              << " s; the service served again "
              << std::chrono::duration<double>(Clock::now() - restarted).count() << " s later\n";
    phase = Phase::After;
    runFor(Phase::After);
    stop = true;
    for (auto& worker : workers) worker.join();

    std::map<std::string, std::map<std::string, int>> tally;
    const char* phaseNames[] = {"before", "killing", "down", "restarting", "after"};
    for (const Outcome& o : outcomes) {
        const std::string where = phaseNames[static_cast<int>(o.started)];
        ++tally[where][o.op + (o.succeeded ? " ok" : " failed")];
        SCOPED_TRACE(o.op + " started " + where + " ended " +
                     phaseNames[static_cast<int>(o.ended)] + ": " + o.detail);
        EXPECT_TRUE(o.answered);
        if (o.started == o.ended && (o.started == Phase::Before || o.started == Phase::After)) {
            EXPECT_TRUE(o.succeeded);
        }
        if (o.started == Phase::Down && o.ended == Phase::Down && o.op != "static") {
            EXPECT_EQ(o.detail.rfind("database failure: ", 0), 0u);
        }
    }
    if (::testing::Test::HasFailure()) {
        std::cout << "[ database fault ] the catalogue's latest deadlock before the kill: "
                  << deadlockBefore
                  << "\n... and after the restart: " << latestDeadlock(catalogue_.dir()) << "\n";
    }
    for (const auto& [where, counts] : tally) {
        std::cout << "[ database fault ] " << where << ":";
        for (const auto& [what, n] : counts) std::cout << " " << what << " " << n << ";";
        std::cout << "\n";
    }

    // A call cut off by the kill may have been committed by the server
    // before it died: its commit waits for the catalogue's answer, which the
    // service asks for again every few seconds once the database is back.
    EXPECT_TRUE(waitUntil([&] { return stagingFiles(service_->storageRoot()).empty(); },
                          std::chrono::seconds(30)))
        << service_->readStderr();

    // Every upload: stored whole and catalogued when it said so; one that
    // failed is either in neither or, when the catalogue took it with its
    // answer lost, in both, with its bytes.
    std::int64_t succeeded = 0;
    for (const auto& [name, answer] : uploads_) {
        SCOPED_TRACE(name + ": " + answer.body);
        const std::string message = uploadMessage(answer);
        if (message == "上传成功") {
            ++succeeded;
            EXPECT_EQ(testing_support::readFile(storedFile(*service_, name)).size(), 4096u);
            EXPECT_EQ(sqlNumber(catalogue_.dir(),
                                "SELECT COUNT(*) FROM files WHERE name = " + sqlText(name)),
                      1);
        } else {
            const bool entry =
                sqlNumber(catalogue_.dir(),
                          "SELECT COUNT(*) FROM files WHERE name = " + sqlText(name)) == 1;
            EXPECT_EQ(fs::exists(storedFile(*service_, name)), entry);
            if (entry) {
                // "dbkill-<worker>-<round>.bin", whose bytes are the round's.
                const int round = std::stoi(name.substr(name.rfind('-') + 1));
                EXPECT_EQ(testing_support::readFile(storedFile(*service_, name)),
                          patternBytes(round, 4096));
            }
        }
    }
    const std::int64_t entriesAfter = catalogue_.files().value_or(-1);
    EXPECT_GE(entriesAfter, entriesBefore + succeeded);
    std::cout << "[ database fault ] uploads " << uploads_.size() << ", stored " << succeeded
              << ", catalogue entries " << entriesBefore << " -> " << entriesAfter << "\n";

    EXPECT_EQ(servicePid(*service_), pid_) << "the service was restarted";
    EXPECT_TRUE(alive(pid_));
    EXPECT_EQ(stagingFiles(service_->storageRoot()), std::vector<std::string>{});
    EXPECT_EQ(openStagingFiles(pid_), std::vector<std::string>{});
    EXPECT_EQ(terminate(*service_, pid_), 0);
    EXPECT_EQ(faultReports(service_->readStderr()), std::vector<std::string>{});
}

// ---- Uploads abandoned half-way ----

TEST_F(FaultTest, UploadsAbandonedHalfWayThrough100MiBLeaveNothing) {
    constexpr std::uint64_t kDeclared = 100ULL << 20U;
    const std::string cookie = newUser("abandon");
    const std::string product = testing_support::uniqueName("abandon");
    const std::string name = testing_support::uniqueName("abandoned") + ".bin";
    const struct {
        const char* label;
        const char* target;
        std::uint64_t sent;
        bool reset;
    } cases[] = {
        {"upload closed half-way", "/api/upload", kDeclared / 2, false},
        {"upload reset half-way", "/api/upload", kDeclared / 2, true},
        {"upload closed before the closing boundary", "/api/upload", kDeclared, false},
        // Other handlers read forms too; their large parts spill to /tmp.
        {"login closed half-way", "/api/login", kDeclared / 2, false},
    };
    std::string chunk(1U << 20U, '\0');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string needle = std::string("\"POST ") + c.target + " ";
        const std::size_t linesBefore = requestLines(needle);
        const std::string head = std::string("--") + kBoundary +
                                 "\r\nContent-Disposition: form-data; name=\"product\"\r\n\r\n" +
                                 product + "\r\n--" + kBoundary +
                                 "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                                 name + "\"\r\n\r\n";
        const std::string tail = std::string("\r\n--") + kBoundary + "--\r\n";
        AbandonedRequest request(port());
        ASSERT_TRUE(request.send(
            std::string("POST ") + c.target + " HTTP/1.1\r\nHost: x\r\nCookie: " + cookie +
            "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
            "\r\nContent-Length: " + std::to_string(head.size() + kDeclared + tail.size()) +
            "\r\n\r\n" + head));
        for (std::uint64_t sent = 0; sent < c.sent; sent += chunk.size()) {
            chunk[0] = static_cast<char>(sent >> 20U);
            ASSERT_TRUE(request.send(chunk));
        }
        request.close(c.reset);
        // The request is over once its log line is written; its clean-up
        // follows right after.
        EXPECT_TRUE(waitUntil([&] { return requestLines(needle) > linesBefore; }))
            << "no log line for the abandoned request";
        EXPECT_TRUE(waitUntil([&] { return nothingStaged(); }, std::chrono::seconds(10)));
        EXPECT_EQ(stagingFiles(service().storageRoot()), std::vector<std::string>{});
        EXPECT_EQ(added(tmpBefore_, tmpStagingFiles()), std::vector<std::string>{});
        EXPECT_EQ(openStagingFiles(pid_), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(storedFile(service(), name)));
        EXPECT_EQ(entriesNamed(name), 0);
    }
    // A whole form with a large part, on a handler that does not keep it.
    const Answer login = ask(
        port(),
        requestBytes("POST", "/api/login",
                     {{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}},
                     testing_support::multipartBody(
                         {{"username", "nobody-here", "", false},
                          {"password", "wrong", "", false},
                          {"file", std::string(40U << 20U, 'L'), "big.bin", true}},
                         kBoundary)));
    ASSERT_TRUE(jsonOf(login)) << login.body;
    EXPECT_EQ(textOf(*jsonOf(login), "message"), "登录失败");
    EXPECT_TRUE(waitUntil([&] { return nothingStaged(); }, std::chrono::seconds(10)));
    EXPECT_EQ(added(tmpBefore_, tmpStagingFiles()), std::vector<std::string>{});

    EXPECT_EQ(entriesOfProduct(product), 0);
    // Still serving, and the name is free for a whole upload.
    EXPECT_EQ(uploadMessage(ask(port(), uploadRequest(cookie, name, "whole"))), "上传成功");
    EXPECT_EQ(download(port(), cookie, name), "whole");
}

// ---- Twenty uploads of one name at once ----

TEST_F(FaultTest, TwentyConcurrentUploadsOfOneNameLeaveOneWholeUpload) {
    constexpr int kUploads = 20;
    const std::string cookie = newUser("twenty");
    const std::string name = testing_support::uniqueName("twenty") + ".bin";
    std::vector<std::string> contents;
    for (int i = 0; i < kUploads; ++i) {
        // Different sizes, so a mix or a truncation cannot look whole; the
        // last few pass the in-memory allowance and are spilled to disk.
        const std::size_t size =
            i < 16 ? (static_cast<std::size_t>(i) + 1) * 200000 + static_cast<std::size_t>(i)
                   : (33U << 20U) + static_cast<std::size_t>(i);
        contents.push_back(patternBytes(1000 + static_cast<std::uint64_t>(i), size));
    }
    std::vector<std::string> messages(kUploads);
    std::atomic<int> ready{0};
    std::vector<std::thread> uploaders;
    for (int i = 0; i < kUploads; ++i) {
        uploaders.emplace_back([&, i] {
            const std::string request =
                uploadRequest(cookie, name, contents[static_cast<std::size_t>(i)]);
            ++ready;
            while (ready < kUploads) std::this_thread::yield();
            messages[static_cast<std::size_t>(i)] = uploadMessage(ask(port(), request));
        });
    }
    for (auto& uploader : uploaders) uploader.join();

    std::vector<std::size_t> succeeded;
    for (int i = 0; i < kUploads; ++i) {
        const auto& message = messages[static_cast<std::size_t>(i)];
        // The catalogue decides on every upload of the name alone; a refusal
        // would be its own answer, never a broken one.
        EXPECT_TRUE(message == "上传成功" || message == "数据库操作失败" ||
                    message == "权限不足，上传失败")
            << i << ": " << message;
        if (message == "上传成功") succeeded.push_back(static_cast<std::size_t>(i));
    }
    ASSERT_FALSE(succeeded.empty());
    const std::string stored = testing_support::readFile(storedFile(service(), name));
    const auto whole = [&](const std::string& bytes) {
        for (const std::size_t i : succeeded) {
            if (bytes == contents[i]) return static_cast<int>(i);
        }
        return -1;
    };
    const int winner = whole(stored);
    EXPECT_GE(winner, 0) << "the stored file (" << stored.size()
                         << " bytes) is none of the uploads";
    EXPECT_EQ(whole(download(port(), cookie, name)), winner);
    EXPECT_EQ(entriesNamed(name), 1);
    std::cout << "[ twenty uploads ] " << succeeded.size() << " of " << kUploads
              << " accepted; the stored file is upload " << winner << " (" << stored.size()
              << " bytes)\n";
}

// ---- A full or read-only storage root ----

std::uint64_t freeBlocks(const fs::path& path) {
    struct statvfs info {};
    return ::statvfs(path.c_str(), &info) == 0 ? info.f_bfree : 0;
}

TEST_F(FaultTest, FullStorageRootFailsClearlyAndKeepsWhatItHad) {
    const fs::path root = service().storageRoot();
    MountOver mount(root);
    if (!mount.tmpfs("1m")) GTEST_SKIP() << "cannot mount a tmpfs here (needs CAP_SYS_ADMIN)";
    const std::string cookie = newUser("full");
    const std::string product = testing_support::uniqueName("full");
    const std::string kept = testing_support::uniqueName("kept") + ".bin";
    const std::string keptContent = patternBytes(1, 100000);
    ASSERT_EQ(uploadMessage(
                  ask(port(), uploadRequest(cookie, kept, keptContent, {{"product", product}}))),
              "上传成功");
    const std::vector<std::string> treeBefore = treeOf(root);
    const std::uint64_t freeBefore = freeBlocks(root);

    const struct {
        const char* label;
        std::string name;
        std::size_t size;
    } cases[] = {
        {"held in memory", testing_support::uniqueName("mem") + ".bin", 2U << 20U},
        {"spilled past the in-memory allowance", testing_support::uniqueName("spill") + ".bin",
         40U << 20U},
        {"replacing a stored file", kept, 2U << 20U},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string message =
            uploadMessage(ask(port(), uploadRequest(cookie, c.name, std::string(c.size, 'f'),
                                                    {{"product", product}})));
        EXPECT_NE(message.find("No space left on device"), std::string::npos) << message;
        EXPECT_EQ(treeOf(root), treeBefore);
        EXPECT_EQ(freeBlocks(root), freeBefore) << "space still taken";
    }
    EXPECT_EQ(entriesOfProduct(product), 1);
    EXPECT_EQ(download(port(), cookie, kept), keptContent);
    // Room again for what fits.
    const std::string small = testing_support::uniqueName("small") + ".bin";
    EXPECT_EQ(uploadMessage(ask(port(), uploadRequest(cookie, small, patternBytes(2, 300000)))),
              "上传成功");
    EXPECT_EQ(download(port(), cookie, small), patternBytes(2, 300000));
}

TEST_F(FaultTest, ReadOnlyStorageRootFailsClearlyAndKeepsWhatItHad) {
    const fs::path root = service().storageRoot();
    const std::string cookie = newUser("readonly");
    const std::string product = testing_support::uniqueName("ro");
    const std::string kept = testing_support::uniqueName("kept") + ".bin";
    const std::string keptContent = patternBytes(3, 5000);
    ASSERT_EQ(uploadMessage(
                  ask(port(), uploadRequest(cookie, kept, keptContent, {{"product", product}}))),
              "上传成功");
    const std::vector<std::string> treeBefore = treeOf(root);

    MountOver mount(root);
    Immutable immutable(root);
    std::string expected = "Read-only file system";
    if (!mount.readOnly()) {
        expected = "Operation not permitted";
        if (!immutable.set()) {
            GTEST_SKIP() << "cannot make the storage root read-only for root here: neither a "
                            "read-only bind mount nor chattr +i is allowed";
        }
    }
    const struct {
        const char* label;
        std::string name;
        std::size_t size;
    } cases[] = {
        {"held in memory", testing_support::uniqueName("mem") + ".bin", 1000},
        {"spilled past the in-memory allowance", testing_support::uniqueName("spill") + ".bin",
         40U << 20U},
        {"replacing a stored file", kept, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string message =
            uploadMessage(ask(port(), uploadRequest(cookie, c.name, std::string(c.size, 'r'),
                                                    {{"product", product}})));
        EXPECT_NE(message.find(expected), std::string::npos) << message;
        EXPECT_EQ(treeOf(root), treeBefore);
    }
    EXPECT_EQ(entriesOfProduct(product), 1);
    EXPECT_EQ(download(port(), cookie, kept), keptContent);

    mount.release();
    immutable.release();
    EXPECT_EQ(uploadMessage(ask(port(), uploadRequest(cookie, kept, "writable again"))),
              "上传成功");
    EXPECT_EQ(download(port(), cookie, kept), "writable again");
}

// ---- First uploads of different names at once ----

// Every one is the catalogue's to accept. They once deadlocked: a lookup of
// the new link inside the upload's transaction took a shared lock on the gap
// of uk_files_link where it goes, and two new links in one gap each waited to
// insert there (error 1213, answered "数据库操作失败"). A young catalogue has
// few, wide gaps, so this almost empty one shows such a fault at once; the
// deadlock the server saw is printed.
TEST_F(OwnCatalogueTest, ConcurrentFirstUploadsOfDistinctNamesAllSucceed) {
    constexpr int kUploaders = 16;
    constexpr int kEach = 10;
    std::atomic<int> refused{0};
    std::mutex mutex;
    std::map<std::string, int> messages;
    std::vector<std::thread> uploaders;
    for (int u = 0; u < kUploaders; ++u) {
        uploaders.emplace_back([&, u] {
            for (int i = 0; i < kEach; ++i) {
                const std::string name =
                    "distinct-" + std::to_string(u) + "-" + std::to_string(i) + ".bin";
                const std::string message = uploadMessage(
                    ask(port(),
                        uploadRequest(admin_, name,
                                      patternBytes(static_cast<std::uint64_t>(u * 100 + i), 2000),
                                      {{"product", "distinct"}})));
                std::lock_guard lock(mutex);
                ++messages[message];
                if (message != "上传成功") ++refused;
            }
        });
    }
    for (auto& uploader : uploaders) uploader.join();
    std::string summary;
    for (const auto& [message, n] : messages) summary += message + " x" + std::to_string(n) + "; ";
    EXPECT_EQ(refused, 0) << summary << "\n"
                          << (refused > 0 ? latestDeadlock(catalogue_.dir()) : std::string());
    EXPECT_EQ(catalogue_.files(), kUploaders * kEach - refused);
    for (int u = 0; u < kUploaders; ++u) {
        for (int i = 0; i < kEach; ++i) {
            const std::string name =
                "distinct-" + std::to_string(u) + "-" + std::to_string(i) + ".bin";
            // Refused ones leave nothing behind.
            if (fs::exists(storedFile(*service_, name))) {
                EXPECT_EQ(testing_support::readFile(storedFile(*service_, name)),
                          patternBytes(static_cast<std::uint64_t>(u * 100 + i), 2000));
            }
        }
    }
    EXPECT_EQ(stagingFiles(service_->storageRoot()), std::vector<std::string>{});
    EXPECT_EQ(terminate(*service_, pid_), 0);
}

// ---- Uploads and removals at once ----

// Each is the catalogue's to do. They once deadlocked: the search_gen row
// (written by triggers) and the gaps of uk_files_search_id were locked in
// opposite orders, and MariaDB rolled one back (error 1213, answered
// "数据库操作失败"). The deadlock the server saw is printed.
TEST_F(OwnCatalogueTest, ConcurrentUploadsAndRemovalsAllSucceed) {
    constexpr int kClients = 40;
    constexpr int kRounds = 10;
    // The id of an entry, read straight from the catalogue.
    std::string error;
    const std::unique_ptr<db::Pool> pool = db::initDb(catalogue_.database().config(), error);
    ASSERT_NE(pool, nullptr) << error;
    const auto idOf = [&pool](const std::string& name) {
        db::Cursor cursor = db::call(*pool, "SELECT id FROM files WHERE name = ?", {name});
        std::int64_t id = 0;
        if (cursor.ok() && cursor.firstRow()) cursor.scan(id);
        return id;
    };
    std::mutex mutex;
    std::map<std::string, int> messages;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            for (int r = 0; r < kRounds; ++r) {
                const std::string name =
                    "churn-" + std::to_string(c) + "-" + std::to_string(r) + ".bin";
                std::string message =
                    uploadMessage(ask(port(), uploadRequest(admin_, name, patternBytes(r, 3000),
                                                            {{"product", "churn"}})));
                if (message == "上传成功") {
                    const auto removed = jsonOf(
                        ask(port(),
                            requestBytes("POST", "/api/delfile",
                                         {{"Cookie", admin_},
                                          {"Content-Type", "application/x-www-form-urlencoded"}},
                                         "id=" + std::to_string(idOf(name)))));
                    message = removed ? textOf(*removed, "message") : "<no JSON answer>";
                }
                std::lock_guard lock(mutex);
                ++messages[message.substr(0, 60)];
            }
        });
    }
    for (auto& client : clients) client.join();
    std::string summary;
    for (const auto& [message, n] : messages) summary += message + " x" + std::to_string(n) + "; ";
    EXPECT_EQ(messages.size(), 1u) << summary << "\n" << latestDeadlock(catalogue_.dir());
    EXPECT_EQ(messages["删除文件成功"], kClients * kRounds) << summary;
}

}  // namespace
