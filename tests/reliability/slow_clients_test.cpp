// Slow clients: a thousand connections that send nothing, or a request
// header one byte a second. A normal client must still be served, and the
// service must let go of both kinds once they have taken longer than their
// limit of a minute.
#include "reliability/reliability_support.h"
#include "support/http_client.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace reliability;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kIdle = 500;
constexpr std::size_t kTrickling = 500;
// The service's own limits (the HTTP server's): a request header must be
// whole a minute after its first byte, and a connection that sends nothing
// is closed a minute after it opened.
constexpr auto kLimit = std::chrono::seconds(60);

int openConnection(unsigned short port) {
    const int fd = testing_support::connectLoopback(port);
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

std::size_t countEnded(const std::vector<int>& fds) {
    return static_cast<std::size_t>(std::count_if(fds.begin(), fds.end(), endedByService));
}

// The service gets a catalogue of its own, so that its normal client is
// served whatever load other tests put on the shared database.
class SlowClientsTest : public ::testing::Test {
protected:
    void SetUp() override {
        raiseOpenFileLimit(4096);
        if (!testing_support::testDb()) GTEST_SKIP() << "VARNELO_TEST_DB is not set: no database";
        std::string error;
        ASSERT_TRUE(own_.start(error)) << error;
        pid_ = own_.pid();
    }
    void TearDown() override {
        for (const int fd : idle_) ::close(fd);
        for (const int fd : trickling_) ::close(fd);
        if (pid_ <= 0) return;
        EXPECT_TRUE(alive(pid_));
        EXPECT_EQ(terminate(own_.service(), pid_), 0);
        EXPECT_EQ(faultReports(own_.service().readStderr()), std::vector<std::string>{});
    }

    unsigned short port() const { return own_.port(); }

    CatalogueService own_;
    pid_t pid_ = -1;
    std::vector<int> idle_;
    std::vector<int> trickling_;
};

TEST_F(SlowClientsTest, ThousandSlowConnectionsDoNotStopANormalClient) {
    const std::int64_t limit = openFileLimit(pid_);
    std::cout << "[ slow clients ] the service may open " << limit
              << " files (a limit inherited from its parent; it sets none of its own)\n";
    ASSERT_GE(limit, static_cast<std::int64_t>(kIdle + kTrickling + 100))
        << "the service cannot hold " << kIdle + kTrickling << " connections";
    const std::string account = own_.addUser("slow");
    ASSERT_FALSE(account.empty());
    const std::string password = testing_support::userPassword(account);

    for (std::size_t i = 0; i < kIdle; ++i) {
        idle_.push_back(openConnection(port()));
        ASSERT_GE(idle_.back(), 0);
    }
    // A header that never ends: the request line, then a field that grows by
    // one byte a second.
    const std::string header =
        "GET /search HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(200, 's');
    std::vector<std::size_t> sent;
    for (std::size_t i = 0; i < kTrickling; ++i) {
        trickling_.push_back(openConnection(port()));
        ASSERT_GE(trickling_.back(), 0);
        ASSERT_EQ(::send(trickling_.back(), header.data(), 1, MSG_NOSIGNAL), 1);
        sent.push_back(1);
    }
    const auto firstByte = Clock::now();
    const auto held = [&] { return connectionsOnPort(pid_, port()); };
    ASSERT_TRUE(waitUntil([&] { return held() >= kIdle + kTrickling; }, std::chrono::seconds(60)))
        << "the service holds " << held() << " of " << kIdle + kTrickling << " connections";
    std::cout << "[ slow clients ] the service holds " << held() << " connections ("
              << openDescriptors(pid_) << " descriptors): " << kIdle << " idle, " << kTrickling
              << " trickling\n";

    std::atomic<bool> stop{false};
    std::thread trickler([&] {
        while (!stop) {
            for (std::size_t i = 0; i < trickling_.size(); ++i) {
                if (sent[i] == 0 || sent[i] >= header.size()) continue;
                if (::send(trickling_[i], header.data() + sent[i], 1, MSG_NOSIGNAL) == 1) {
                    ++sent[i];
                } else {
                    sent[i] = 0;  // the service has closed it
                }
            }
            for (int i = 0; i < 10 && !stop; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
    });

    // A normal client, while all of them are open.
    int rounds = 0;
    double slowest = 0;
    const auto normalUntil = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < normalUntil || rounds < 5) {
        const auto start = Clock::now();
        const std::string fresh = signIn(port(), account, password);
        EXPECT_FALSE(fresh.empty()) << "sign-in failed with slow clients open";
        const auto found = jsonOf(
            ask(port(), requestBytes("POST", "/search",
                                     {{"Cookie", fresh}, {"Content-Type", "application/json"}},
                                     R"({"query":"slow"})")));
        EXPECT_TRUE(found && textOf(*found, "state") == "成功");
        const auto index = testing_support::get(port(), "/");
        EXPECT_EQ(index.status, 200u);
        slowest = std::max(slowest, std::chrono::duration<double>(Clock::now() - start).count());
        ++rounds;
    }
    std::cout << "[ slow clients ] " << rounds
              << " rounds of sign-in, search and front page served meanwhile; slowest round "
              << slowest * 1000 << " ms\n";
    EXPECT_EQ(countEnded(idle_), 0u);
    EXPECT_EQ(countEnded(trickling_), 0u) << "trickling connections ended before their limit";

    // Past the limits both kinds are let go: the trickling ones a minute after
    // their first byte, the idle ones a minute after they opened.
    EXPECT_TRUE(waitUntil([&] { return countEnded(trickling_) == kTrickling; },
                          kLimit + std::chrono::seconds(30)))
        << countEnded(trickling_) << " of " << kTrickling << " trickling connections ended";
    const double heldFor = std::chrono::duration<double>(Clock::now() - firstByte).count();
    EXPECT_GE(heldFor, std::chrono::duration<double>(kLimit).count() - 1);
    EXPECT_TRUE(waitUntil([&] { return countEnded(idle_) == kIdle; }, std::chrono::seconds(30)))
        << countEnded(idle_) << " of " << kIdle << " idle connections ended";
    stop = true;
    trickler.join();
    std::cout << "[ slow clients ] trickling and idle connections ended by the service after "
              << heldFor << " s\n";

    for (const int fd : idle_) ::close(fd);
    for (const int fd : trickling_) ::close(fd);
    idle_.clear();
    trickling_.clear();
    // Every connection is let go once its client has gone.
    EXPECT_TRUE(waitUntil([&] { return held() == 0; })) << held() << " connections still held";
    EXPECT_FALSE(signIn(port(), account, password).empty());
}

}  // namespace
