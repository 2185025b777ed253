// The edges of the connection core on the real binary: header fields past
// what Beast's container holds, thousands of connections that send nothing,
// and a process close to its open-files limit. Each case ends with the
// service alive, serving, and nothing on its standard error that reads as a
// fault.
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
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

namespace {

using namespace reliability;
using testing_support::ServiceProcess;

// Three tests open raw connections or send odd requests to a freshly started service process, then
// check from outside what it answers, how many threads it runs and which sockets it has closed.
// The fixture first raises the test process's own descriptor limit, since the test holds the
// client end of each connection. Sockets kept in `held_` stay open until teardown, so any that end
// earlier were ended by the service. Each test finishes in `expectHealthy`, which needs the pid
// that `start` returned.
std::size_t ownOpenFileLimit() {
    rlimit limit{};
    // A failed call yields 0, which makes the comparison in the idle test fail instead of letting
    // it run into connect errors.
    return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 0;
}

class ConnectionEdgesTest : public ::testing::Test {
protected:
    void SetUp() override { raiseOpenFileLimit(RLIM_INFINITY); }
    void TearDown() override {
        // Runs after a failed ASSERT too. The idle test may leave a -1 here, on which close only
        // fails with EBADF.
        for (const int fd : held_) ::close(fd);
    }

    // Starts the service; its pid, or -1.
    pid_t start(ServiceProcess& service) {
        if (!service.start()) return -1;
        return servicePid(service);
    }

    // The request comes before standard error is read, so a fault it provokes and has already
    // reported is seen as well.
    void expectHealthy(ServiceProcess& service, pid_t pid) {
        EXPECT_TRUE(alive(pid));
        EXPECT_EQ(testing_support::get(service.port(), "/").status, 200u);
        const std::string errors = service.readStderr();
        EXPECT_EQ(faultReports(errors), std::vector<std::string>{}) << errors;
        EXPECT_EQ(errors.find("terminate called"), std::string::npos) << errors;
    }

    // In order of connecting: the near-limit test takes the front as the oldest and the back as
    // the newest.
    std::vector<int> held_;
};

TEST_F(ConnectionEdgesTest, HeaderFieldsPastTheContainersLimitAreAnswered) {
    ServiceProcess service;
    const pid_t pid = start(service);
    ASSERT_GT(pid, 0);
    // `fields` must end in its own CRLF; the one added here is the blank line that closes the
    // header.
    const auto get = [](const std::string& fields) {
        return "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + fields + "\r\n";
    };
    std::string manyFields;
    // About 249 KB in all, yet no field exceeds 12 bytes with its CRLF: the 200 expected below
    // shows that the 431 cases turn on the size of one field, not on the sum.
    for (int i = 0; i < 20000; ++i) manyFields += "X-F" + std::to_string(i) + ": v\r\n";
    const std::string chunkedLogin =
        "POST /api/login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n"
        "9\r\naccount=x\r\n0\r\nX-T: " +
        std::string(70000, 't') + "\r\n\r\n";
    struct Case {
        std::string label;
        std::string request;
        unsigned status;
    };
    const std::vector<Case> cases = {
        {"one field of 64 KiB + 64", get("X-Big: " + std::string(65536 + 64, 'a') + "\r\n"), 431},
        {"a cookie of 70,000 bytes", get("Cookie: a=" + std::string(70000, 'c') + "\r\n"), 431},
        {"one field of 1 MiB - 1", get("X-Big: " + std::string((1U << 20U) - 1, 'a') + "\r\n"),
         431},
        {"20,000 small fields", get(manyFields), 200},
        // Trailer fields are dropped unread, so the login is answered as
        // any other (it fails on the account, with the usual envelope).
        {"a trailer field over 64 KiB", chunkedLogin, 200},
        // A redirect whose Location could not be carried in a header field.
        {"a redirect past the field limit",
         "GET /search/?" + std::string(70000, 'q') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
    };
    // One service takes all the cases in turn, so the liveness check inside the loop pins a death
    // on the case that caused it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Answer answer = ask(service.port(), c.request);
        EXPECT_TRUE(answer.complete);
        EXPECT_EQ(answer.status, c.status) << answer.head;
        EXPECT_TRUE(alive(pid));
    }
    expectHealthy(service, pid);
}

TEST_F(ConnectionEdgesTest, TwoThousandIdleConnectionsHoldNoThreads) {
    constexpr std::size_t kIdle = 2000;
    ASSERT_GE(ownOpenFileLimit(), kIdle + 100) << "this test cannot open enough connections";
    ServiceProcess service;
    const pid_t pid = start(service);
    ASSERT_GT(pid, 0);
    // The service needs room well beyond the 2000, as near its limit it closes idle connections,
    // which the count of ended ones below would catch.
    ASSERT_GE(openFileLimit(pid), static_cast<std::int64_t>(kIdle + 500));
    const std::int64_t threadsBefore = threadCount(pid);
    for (std::size_t i = 0; i < kIdle; ++i) {
        held_.push_back(testing_support::connectLoopback(service.port()));
        ASSERT_GE(held_.back(), 0);
    }
    // A connect can succeed in the kernel's backlog before the service accepts it, so the threads
    // are counted only once the process holds all 2000.
    ASSERT_TRUE(waitUntil([&] { return connectionsOnPort(pid, service.port()) >= kIdle; }));
    const std::int64_t threads = threadCount(pid);
    std::cout << "[ idle connections ] " << kIdle << " held: " << threads << " threads (before "
              << threadsBefore << "), " << residentKiB(pid) / 1024 << " MiB resident\n";
    // A fixed ceiling, not a difference from `threadsBefore`, which is only printed; a thread per
    // connection would give over 2000.
    EXPECT_LE(threads, 64);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(testing_support::get(service.port(), "/").status, 200u);
    }
    EXPECT_EQ(std::count_if(held_.begin(), held_.end(), endedByService), 0);
    expectHealthy(service, pid);
}

TEST_F(ConnectionEdgesTest, NearItsOpenFilesLimitTheServiceClosesTheLongestIdle) {
    constexpr unsigned long kLimit = 512;
    ServiceProcess::Options options;
    options.openFilesLimit = kLimit;
    ServiceProcess service(options);
    const pid_t pid = start(service);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(openFileLimit(pid), static_cast<std::int64_t>(kLimit));
    // 1024 attempts against 512 descriptors: the service cannot hold them all at once. Failed
    // connects are skipped, so `held_` has only real sockets.
    for (std::size_t i = 0; i < 2 * kLimit; ++i) {
        const int fd = testing_support::connectLoopback(service.port());
        if (fd >= 0) held_.push_back(fd);
    }
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(testing_support::get(service.port(), "/").status, 200u);
    }
    // The oldest went first.
    EXPECT_TRUE(waitUntil([&] { return endedByService(held_.front()); }));
    EXPECT_FALSE(endedByService(held_.back()));
    const std::string errors = service.readStderr();
    EXPECT_NE(errors.find("idle connections: open descriptors near the limit of 512"),
              std::string::npos)
        << errors;
    expectHealthy(service, pid);
}

}  // namespace
