// A soak: 200 clients on kept-alive connections sign in, search, upload,
// download and remove for a bounded time (VARNELO_SOAK_SECONDS, 30 by
// default; set it to hours for the long form). No answer may be a server
// error or malformed, no client may lose its connection without an answer,
// every client's view of its own files must stay exact, and the process must
// hold no more descriptors at the end than early in the run.
#include "platform/codec/crypto.h"
#include "reliability/reliability_support.h"
#include "support/api.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace reliability;
using Clock = std::chrono::steady_clock;

// Each client is a thread with its own connection, cookie and list of the files it believes are
// stored, and it checks the service's answers against that list. Outcomes of all threads go into
// one shared Tally. The main thread stops the clients twice through Pause, samples descriptors and
// resident memory each time, and compares the two samples. It then sets the stop flag before the
// last resume, so that the clients leave their loops, remove their files and can be joined before
// the tally is judged.
constexpr int kClients = 200;
// Clients share accounts by index modulo 20, ten to each: clients 3, 23 and 43 all sign in as user
// 3. An account therefore does not tell one client's files from another's.
constexpr int kUsers = 20;

// Text that atoi cannot read counts as 0, and 0 or less gives the default. Only leading digits
// count, so "2h" means 2 seconds.
int soakSeconds() {
    const char* text = std::getenv("VARNELO_SOAK_SECONDS");
    const int seconds = text == nullptr ? 0 : std::atoi(text);
    return seconds > 0 ? seconds : 30;
}

// One upload the service confirmed. The link is both the path to download from and the key that
// finds the file's row in a search; the digest is the MD5 of the content.
struct Stored {
    std::string name;
    std::string link;
    std::string digest;
};

// What the clients saw, summed up.
class Tally {
public:
    void count(const std::string& what, long n = 1) {
        std::lock_guard lock(mutex_);
        counts_[what] += n;
    }
    // Something no answer may be; the first few are kept for the report.
    void fault(const std::string& what, const std::string& detail) {
        std::lock_guard lock(mutex_);
        // Faults share the map with ordinary counts; the prefix alone marks them, and the test's
        // final check looks for exactly this text.
        ++counts_["fault: " + what];
        if (examples_.size() < 10) examples_.push_back(what + ": " + detail.substr(0, 300));
    }
    // Returns a copy made under the lock, so the caller can walk it while clients still count.
    std::map<std::string, long> counts() const {
        std::lock_guard lock(mutex_);
        return counts_;
    }
    std::vector<std::string> examples() const {
        std::lock_guard lock(mutex_);
        return examples_;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, long> counts_;
    std::vector<std::string> examples_;
};

// Lets the main thread stop all clients between two requests, so that the
// process can be measured with nothing in flight.
class Pause {
public:
    void request() {
        std::lock_guard lock(mutex_);
        // The count from the previous pause is still at its full value; without this reset the
        // second waitAllPaused would return before any client had stopped.
        paused_ = 0;
        wanted_ = true;
    }
    void waitAllPaused(int clients) {
        std::unique_lock lock(mutex_);
        // Waits for equality, so the number passed must be that of the threads still calling
        // checkpoint. A client that had already left its loop would never be counted.
        changed_.wait(lock, [&] { return paused_ == clients; });
    }
    void resume() {
        std::lock_guard lock(mutex_);
        wanted_ = false;
        changed_.notify_all();
    }
    // Called by a client between requests.
    void checkpoint() {
        std::unique_lock lock(mutex_);
        if (!wanted_) return;
        ++paused_;
        // The main thread and the paused clients wait on the same condition variable. Waking just
        // one could wake another client, which would sleep again, and the main thread would miss
        // the last arrival.
        changed_.notify_all();
        changed_.wait(lock, [&] { return !wanted_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool wanted_ = false;
    int paused_ = 0;
};

struct Sample {
    std::size_t descriptors = 0;
    std::int64_t rssKiB = 0;
};

// The load goes to a catalogue of the test's own, where it meets no other
// test and no other test meets it.
class SoakTest : public ::testing::Test {
protected:
    void SetUp() override {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 4096) {
            // The soft limit can go no higher than the hard one without privileges, so a hard
            // limit of 1024 gives 1024. This comes before the service starts because a child
            // process inherits the limit.
            limit.rlim_cur = std::min<rlim_t>(4096, limit.rlim_max);
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        if (!testing_support::testDb()) GTEST_SKIP() << "VARNELO_TEST_DB is not set: no database";
        std::string error;
        ASSERT_TRUE(own_.start(error)) << error;
        pid_ = own_.pid();
    }
    void TearDown() override {
        // TearDown also runs after a skipped or failed SetUp; pid_ is then still -1 and there is
        // no service to check.
        if (pid_ <= 0) return;
        EXPECT_TRUE(alive(pid_));
        EXPECT_EQ(terminate(own_.service(), pid_), 0);
        // Read after the service has ended, so that what it writes while stopping is judged too.
        EXPECT_EQ(faultReports(own_.service().readStderr()), std::vector<std::string>{});
    }

    unsigned short port() const { return own_.port(); }

    // Descriptors and memory once the counts have settled (connections the
    // pool gives back close a moment after their last answer).
    Sample settled() {
        std::size_t last = openDescriptors(pid_);
        // Two equal readings 200 ms apart count as settled: 231, 229, 229 ends after two rounds
        // with 229. After 50 rounds, about 10 seconds, the latest reading is taken as it is.
        for (int i = 0; i < 50; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const std::size_t now = openDescriptors(pid_);
            if (now == last) break;
            last = now;
        }
        return {last, residentKiB(pid_)};
    }

    CatalogueService own_;
    pid_t pid_ = -1;
};

TEST_F(SoakTest, TwoHundredClientsMixingEveryOperation) {
    const int seconds = soakSeconds();
    struct User {
        std::string account;
        std::string password;
    };
    // Filled before the first thread starts and only read afterwards, so the clients use it
    // without a lock.
    std::vector<User> users;
    for (int i = 0; i < kUsers; ++i) {
        const std::string account = own_.addUser("soak");
        // A failure returns from the test here, while no thread exists; returning past a joinable
        // std::thread would terminate the process.
        ASSERT_FALSE(account.empty());
        users.push_back({account, testing_support::userPassword(account)});
    }

    Tally tally;
    Pause pause;
    std::atomic<bool> stop{false};
    std::atomic<long> requests{0};

    const auto client = [&](int index) {
        // A fixed seed for each client, 17 for client 0 and 7936 for client 1, so a client draws
        // the same sequence of numbers in every run.
        std::mt19937 random(static_cast<unsigned>(index) * 7919U + 17U);
        const User& user = users[static_cast<std::size_t>(index % kUsers)];
        // A product only this client uses: its search counts its own files.
        const std::string product = testing_support::uniqueName("soak") + "p";
        Connection connection(port());
        Answer answer;
        std::string cookie;
        // The client's own record of what the service must hold. It changes only on a confirmed
        // upload or removal, which is what lets searchOwn demand an exact count.
        std::vector<Stored> mine;
        int uploads = 0;

        // Sends one request and leaves the reply in the shared answer, which the next call
        // overwrites. True means an answer below 500 arrived; a 4xx passes through for the caller
        // to judge.
        const auto call = [&](const std::string& op, const std::string& request) {
            ++requests;
            if (!connection.roundTrip(request, answer, std::chrono::seconds(60))) {
                tally.fault(op + " got no answer", request.substr(0, 120));
                return false;
            }
            if (answer.status >= 500) {
                tally.fault(op + " answered 5xx",
                            std::to_string(answer.status) + " " + answer.body);
                return false;
            }
            return true;
        };
        // A JSON answer in the normal shape; its message, or nothing.
        const auto envelope = [&](const std::string& op) -> std::optional<boost::json::object> {
            // Hands back the whole object, not just its message. The state and code fields must
            // hold the same text, but whether that text means success is left to the caller.
            auto json = jsonOf(answer);
            if (answer.status != 200 || !json || textOf(*json, "state") != textOf(*json, "code")) {
                tally.fault(op + " answer malformed", answer.body);
                return std::nullopt;
            }
            return json;
        };
        const auto signInAgain = [&] {
            if (!call("sign-in",
                      requestBytes(
                          "POST", "/api/login",
                          {{"Content-Type", "application/x-www-form-urlencoded"}},
                          formBody({{"username", user.account}, {"password", user.password}}),
                          true))) {
                return;
            }
            const auto json = envelope("sign-in");
            const std::string setCookie = answer.header("Set-Cookie");
            if (!json || textOf(*json, "state") != "成功" || setCookie.empty()) {
                tally.fault("sign-in failed", answer.body);
                return;
            }
            // Keeps the name and value and drops the attributes: "a=b; Path=/" becomes "a=b".
            // Without a semicolon, find gives npos and the whole text is kept.
            cookie = setCookie.substr(0, setCookie.find(';'));
            tally.count("sign-in");
        };
        const auto searchOwn = [&]() -> std::optional<boost::json::object> {
            // A client uploads only while it holds fewer than 30 files, so one page of 100 rows
            // has room for all of them. removeOne depends on that to find its row.
            if (!call("search",
                      requestBytes("POST", "/search",
                                   {{"Cookie", cookie}, {"Content-Type", "application/json"}},
                                   R"({"query":")" + product + R"(","pagesize":100})", true))) {
                return std::nullopt;
            }
            auto json = envelope("search");
            if (!json) return std::nullopt;
            if (textOf(*json, "state") != "成功") {
                tally.fault("search failed", answer.body);
                return std::nullopt;
            }
            const auto total = json->at("totalRows").as_int64();
            if (total != static_cast<std::int64_t>(mine.size())) {
                // A wrong count is recorded, but the rows are still returned, so a removal can go
                // on with them.
                tally.fault("search miscounted", std::to_string(total) + " rows, " +
                                                     std::to_string(mine.size()) + " stored");
            }
            tally.count("search");
            return json;
        };
        const auto uploadOne = [&] {
            // The number rises even when an upload fails and is not reused after a removal. The
            // link is made from the name's MD5, so a repeated name would give a repeated link.
            const std::string name = product + "-" + std::to_string(uploads++) + ".bin";
            // About one upload in twenty is 512 KiB; the others run from 1 to 32768 bytes, so none
            // is empty.
            const std::size_t size = random() % 20 == 0 ? 512U << 10U : 1 + random() % (32U << 10U);
            const std::string content = patternBytes(random(), size);
            if (!call("upload",
                      uploadRequest(cookie, name, content, {{"product", product}}, true))) {
                return;
            }
            const auto json = envelope("upload");
            if (!json) return;
            const std::string message = textOf(*json, "message");
            if (message == "上传成功") {
                // The link is worked out here from the name, not taken from the answer, so later
                // downloads and removals also check where the service put the file.
                mine.push_back({name,
                                std::string("/") + testing_support::kDownloadPrefix + "/" +
                                    testing_support::currentYearHash() + "/" +
                                    platform::md5Hex(name),
                                platform::md5Hex(content)});
                tally.count("upload");
            } else {
                tally.fault("upload failed", answer.body);
            }
        };
        const auto downloadOne = [&] {
            if (mine.empty()) return;
            const Stored& file = mine[random() % mine.size()];
            if (!call("download", requestBytes("GET", file.link, {{"Cookie", cookie}}, "", true))) {
                return;
            }
            // Comparing digests means a client need not keep the content of its uploads in memory.
            if (answer.status != 200 || platform::md5Hex(answer.body) != file.digest) {
                tally.fault("download differs", file.name + ": " + std::to_string(answer.status) +
                                                    " " + std::to_string(answer.body.size()) +
                                                    " bytes");
                return;
            }
            tally.count("download");
        };
        const auto removeOne = [&] {
            if (mine.empty()) return;
            // An index into mine that stays valid across the search below, because searchOwn does
            // not change the list.
            const std::size_t pick = random() % mine.size();
            // The removal request needs the row's id, which only a search supplies. Each removal
            // thus costs two requests, and its search is checked and counted like any other.
            const auto found = searchOwn();
            if (!found) return;
            std::string id;
            for (const auto& row : found->at("rows").as_array()) {
                if (textOf(row.as_object(), "download") == mine[pick].link) {
                    id = textOf(row.as_object(), "id");
                }
            }
            if (id.empty()) {
                tally.fault("stored file not found by search", mine[pick].name);
                return;
            }
            if (!call("removal",
                      requestBytes("POST", "/api/delfile",
                                   {{"Cookie", cookie},
                                    {"Content-Type", "application/x-www-form-urlencoded"}},
                                   "id=" + id, true))) {
                return;
            }
            const auto json = envelope("removal");
            if (!json) return;
            const std::string message = textOf(*json, "message");
            if (message == "删除文件成功") {
                // Forgotten only once the service confirms, so the next search expects one row
                // fewer.
                mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(pick));
                tally.count("removal");
            } else {
                tally.fault("removal failed", answer.body);
            }
        };

        signInAgain();
        while (!stop) {
            pause.checkpoint();
            // A client held in checkpoint during the last pause wakes with stop already set;
            // without this second look it would start one more operation.
            if (stop) break;
            // The shares are 10% sign-in, 30% search, 20% upload, 28% download and 12% removal. At
            // 30 files the upload share falls through to download: a roll of 45 fails the size
            // test and then meets the test below 88.
            const unsigned roll = random() % 100;
            if (roll < 10) {
                signInAgain();
            } else if (roll < 40) {
                searchOwn();
            } else if (roll < 60 && mine.size() < 30) {
                uploadOne();
            } else if (roll < 88) {
                downloadOne();
            } else {
                removeOne();
            }
        }
        // Leave the catalogue as it was found.
        while (!mine.empty()) {
            // A removal that fails leaves the size as it was, and the loop then gives up instead
            // of asking a failing service for ever.
            const std::size_t before = mine.size();
            removeOne();
            if (mine.size() == before) break;
        }
        // The first connect is the normal one, so 3 connects count as 2 reconnections. They are
        // printed but do not fail the test, since the key has no fault prefix.
        if (connection.connects() > 1)
            tally.count("reconnections", static_cast<long>(connection.connects()) - 1);
    };

    std::vector<std::thread> clients;
    // Each thread copies the closure, but its captures are references to this test's locals, so
    // all threads must be joined before the test returns.
    for (int i = 0; i < kClients; ++i) clients.emplace_back(client, i);

    // A first part to warm up, a measurement with nothing in flight, the
    // long middle, and the same measurement at the end.
    const double warmUp = std::max(3.0, seconds / 6.0);
    const auto begin = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(warmUp));
    pause.request();
    pause.waitAllPaused(kClients);
    const Sample first = settled();
    // Read while every client is paused, so no request is under way and the difference to the
    // later reading is exact.
    const long requestsFirst = requests;
    pause.resume();
    const auto middle = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds - warmUp));
    pause.request();
    pause.waitAllPaused(kClients);
    const Sample last = settled();
    const long requestsLast = requests;
    const double middleSeconds = std::chrono::duration<double>(Clock::now() - middle).count();
    // Must come before resume; otherwise woken clients could see stop unset and carry on with the
    // load.
    stop = true;
    pause.resume();
    // The clients remove their files after the loop, and faults from that clean-up reach the tally
    // only if it is read after the join.
    for (auto& thread : clients) thread.join();
    const double total = std::chrono::duration<double>(Clock::now() - begin).count();

    std::cout << std::fixed << std::setprecision(1);
    std::cout << "[ soak ] " << kClients << " clients, " << requests << " requests in " << total
              << " s; " << (requestsLast - requestsFirst) / middleSeconds
              << " requests/s after the warm-up\n";
    for (const auto& [what, n] : tally.counts())
        std::cout << "[ soak ]   " << what << ": " << n << "\n";
    std::cout << "[ soak ] descriptors first " << first.descriptors << ", last " << last.descriptors
              << "; resident memory first " << first.rssKiB / 1024.0 << " MiB, last "
              << last.rssKiB / 1024.0 << " MiB" << (kSanitized ? " (AddressSanitizer build)" : "")
              << "\n";
    for (const std::string& example : tally.examples()) ADD_FAILURE() << example;

    const auto counts = tally.counts();
    // With a start position of 0, rfind matches only at the beginning, so npos means the key is
    // not a fault.
    for (const auto& [what, n] : counts)
        EXPECT_EQ(what.rfind("fault: ", 0), std::string::npos) << what;
    // These counts grow only on success, so an operation that was never rolled or never worked
    // fails here instead of passing unnoticed.
    for (const char* op : {"sign-in", "search", "upload", "download", "removal"}) {
        EXPECT_GT(counts.count(op) ? counts.at(op) : 0, 0) << op << " never ran";
    }
    // Each client holds one connection in both samples; the pool keeps at most
    // ten idle connections to the catalogue.
    EXPECT_LE(last.descriptors, first.descriptors + 2);
    // AddressSanitizer holds freed memory back in a quarantine, so resident memory grows there
    // even without a leak.
    if (!kSanitized) {
        // Growth may reach a quarter of the first sample or 32 MiB, whichever is more: 100 MiB may
        // become 132, and 200 MiB may become 250.
        EXPECT_LE(last.rssKiB, first.rssKiB + std::max<std::int64_t>(first.rssKiB / 4, 32 * 1024));
    }
    // Both samples were taken by pid_, so they describe the service only if it is still that same
    // process.
    EXPECT_EQ(servicePid(own_.service()), pid_);
}

}  // namespace
