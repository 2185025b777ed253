// The connection core in-process, over loopback: oversized fields, faults
// thrown by a handler, a worker that cannot be started, the time limits and
// descriptor pressure. Limits are shortened so that each case takes well
// under a second; the service runs with the defaults.
#include "platform/server/http_server.h"

#include "support/service.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using platform::HttpServer;
using platform::Request;
using platform::Response;
using platform::ServerOptions;

// send may take only part of the data, so the rest is sent in a loop. MSG_NOSIGNAL turns a write
// to a connection the server has closed into a false result; without it SIGPIPE would end the test
// process.
bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Everything the server sends until it closes the connection or `wait` passes.
std::string readUntilClosed(int fd, std::chrono::milliseconds wait = 5s, bool* closed = nullptr) {
    if (closed != nullptr) *closed = false;
    std::string out;
    // One deadline for the whole read, not one per recv: a server that trickles bytes cannot
    // stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    char buf[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd pfd{fd, POLLIN, 0};
        // A timeout or a poll error ends the read with what has arrived so far, and closed stays
        // false.
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Zero is an orderly close and a negative result an error such as a reset; both count as
        // closed.
        if (n <= 0) {
            if (closed != nullptr) *closed = true;
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// One request on a connection of its own. The result of the send is not looked at: the server may
// answer and close before it has taken all of an oversized request, and what it did send is still
// read. An empty string means that no answer came.
std::string exchange(unsigned short port, std::string_view request) {
    const int fd = testing_support::connectLoopback(port);
    if (fd < 0) return "connect failed";
    sendAll(fd, request);
    std::string answer = readUntilClosed(fd);
    ::close(fd);
    return answer;
}

// True when the server closed the connection within `wait` without a byte.
bool closedSilently(int fd, std::chrono::milliseconds wait) {
    // Both parts are needed: an empty read alone could also mean that the wait ran out on a
    // connection still open.
    bool closed = false;
    return readUntilClosed(fd, wait, &closed).empty() && closed;
}

// Without a CRLF, find gives npos and the whole text is returned, so an empty answer stays empty
// and fails the comparison.
std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// Polls every 5 ms, for state that the server's threads change shortly after the client has seen
// the effect. The last check after the deadline catches a condition that came true during the
// final sleep.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

// A server on a free loopback port, serving on a thread of its own.
class Served {
public:
    // withReport stores a callback that holds this, so it must run on the object's own members;
    // mutex_ and reports_ are declared before server_ and already exist here.
    explicit Served(platform::Dispatch dispatch, ServerOptions options = shortLimits())
        : server_(std::move(dispatch), withReport(std::move(options))) {
        std::string error;
        // Listening comes before the thread starts, so port() is usable and clients can connect as
        // soon as the constructor returns. If it fails, the exception leaves before there is a
        // thread to join.
        if (!server_.listen("127.0.0.1:0", error)) throw std::runtime_error(error);
        thread_ = std::thread([this] { failure_ = server_.serve(); });
    }
    // The serving thread and the report callback both point at this object, so a copy would leave
    // them tied to the original.
    Served(const Served&) = delete;
    Served& operator=(const Served&) = delete;
    // stop makes serve return; the join then ensures that the thread is done with the members
    // before they are destroyed. Destroying a thread that is still joinable would terminate the
    // process.
    ~Served() {
        server_.stop();
        thread_.join();
    }

    // Tests that need one limit out of the way start from these options and raise it, as the
    // descriptor test does with idle.
    static ServerOptions shortLimits() {
        ServerOptions options;
        options.limits.idle = 300ms;
        options.limits.header = 300ms;
        options.limits.bodyStall = 300ms;
        options.limits.writeStall = 300ms;
        return options;
    }

    unsigned short port() const { return server_.port(); }
    HttpServer& server() { return server_; }
    // Returns a copy made under the lock, since the server may add a line from another thread
    // while the test looks at the result.
    std::vector<std::string> reports() {
        const std::lock_guard lock(mutex_);
        return reports_;
    }

private:
    // Replaces any report callback already set in the options; the other settings pass through
    // unchanged.
    ServerOptions withReport(ServerOptions options) {
        options.report = [this](const std::string& line) {
            const std::lock_guard lock(mutex_);
            reports_.push_back(line);
        };
        return options;
    }

    // Members are built in this order and destroyed in reverse, so the mutex and the list outlive
    // the server whose callback uses them.
    std::mutex mutex_;
    std::vector<std::string> reports_;
    HttpServer server_;
    std::thread thread_;
    std::string failure_;
};

// Answers 200 with the number of request header fields and the body it read.
void echo(Request& request, Response& response) {
    // A failed read does not stop the answer: the status stays 200 and the error text takes the
    // place of the body, which is how the tests recognise a broken body. Reads are capped at 8
    // MiB.
    std::string body;
    if (request.body != nullptr) {
        boost::system::error_code ec;
        body = platform::readBody(*request.body, 8U << 20U, ec);
        if (ec) body = "body error: " + ec.message();
    }
    const auto fields = std::distance(request.headers.begin(), request.headers.end());
    response.text(200, "text/plain", std::to_string(fields) + " fields\n" + body);
}

// Carries two fields, Host and Connection. The latter makes the server close after the answer, so
// readUntilClosed returns without waiting for the idle limit.
const std::string kGet = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

// One extra field makes three in all, the "3 fields" that the first oversized case expects.
std::string withField(const std::string& field) {
    return "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + field + "\r\n\r\n";
}

// An oversized field must cost only its own request: it gets a 431, and the server goes on.
TEST(HttpServerTest, OversizedFieldsAreAnsweredAndTheServerKeepsServing) {
    Served served(echo);
    std::string manyFields;
    for (int i = 0; i < 20000; ++i) manyFields += "X-F" + std::to_string(i) + ": v\r\n";
    manyFields.resize(manyFields.size() - 2);  // withField adds the last CRLF
    // Stops after the last chunk's size line, so each case can append a trailer field and the
    // blank line that ends the message.
    const std::string chunkedHead =
        "POST /login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
        "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n";
    struct Case {
        std::string label;
        std::string request;
        std::string status;
        std::string bodyHas;
    };
    // The limit applies to a single field, not to their sum: 20,000 small ones pass and are
    // counted as 20,000 + Host + Connection = 20002. The trailer cases keep status 200 even when
    // the body breaks, because echo reports the error in its text.
    const std::vector<Case> cases = {
        // The largest value Beast's container holds, and just past it.
        {"value at the container's limit", withField("X-Big: " + std::string(65533, 'a')),
         "HTTP/1.1 200 OK", "3 fields"},
        {"value one past the limit", withField("X-Big: " + std::string(65534, 'a')),
         "HTTP/1.1 431 Request Header Fields Too Large", ""},
        {"value of 64 KiB + 64", withField("X-Big: " + std::string(65536 + 64, 'a')),
         "HTTP/1.1 431 Request Header Fields Too Large", ""},
        {"cookie of 70,000 bytes", withField("Cookie: a=" + std::string(70000, 'c')),
         "HTTP/1.1 431 Request Header Fields Too Large", ""},
        {"name of 64 KiB + 1", withField(std::string(65537, 'N') + ": v"),
         "HTTP/1.1 431 Request Header Fields Too Large", ""},
        {"value of 1 MiB - 1", withField("X-Big: " + std::string((1U << 20U) - 1, 'a')),
         "HTTP/1.1 431 Request Header Fields Too Large", ""},
        {"20,000 small fields", withField(manyFields), "HTTP/1.1 200 OK", "20002 fields"},
        // Trailer fields are read and dropped: nothing looks at them.
        {"trailer field over 64 KiB", chunkedHead + "X-T: " + std::string(70000, 't') + "\r\n\r\n",
         "HTTP/1.1 200 OK", "hello"},
        // A trailer past the connection's buffer breaks the body instead.
        {"trailer of 2 MiB", chunkedHead + "X-T: " + std::string(2U << 20U, 't') + "\r\n\r\n",
         "HTTP/1.1 200 OK", "body error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string answer = exchange(served.port(), c.request);
        EXPECT_EQ(statusLine(answer), c.status);
        if (!c.bodyHas.empty()) {
            EXPECT_NE(answer.find(c.bodyHas), std::string::npos) << answer;
        }
        // A plain request after each case shows that the listener and the workers survived it.
        EXPECT_EQ(statusLine(exchange(served.port(), kGet)), "HTTP/1.1 200 OK");
    }
    // Refusing a field is normal service, so nothing may be reported for any of the cases.
    EXPECT_TRUE(served.reports().empty());
}

TEST(HttpServerTest, AFaultInAHandlerClosesOnlyItsConnection) {
    // The last entry throws an int, which a handler for std::exception does not catch; the server
    // needs a catch for everything to survive it.
    const std::vector<std::pair<std::string, std::function<void()>>> faults = {
        {"length_error", [] { throw std::length_error("field value too large"); }},
        {"bad_alloc", [] { throw std::bad_alloc(); }},
        {"system_error", [] { throw std::system_error(EIO, std::generic_category(), "io"); }},
        {"not an exception", [] { throw 42; }},
    };
    for (const auto& [label, fault] : faults) {
        SCOPED_TRACE(label);
        // A new server for each fault, so that its report list holds exactly the one line expected
        // below.
        Served served([&fault](Request& request, Response& response) {
            if (request.path == "/fault") fault();
            echo(request, response);
        });
        EXPECT_EQ(exchange(served.port(), "GET /fault HTTP/1.1\r\nHost: x\r\n\r\n"), "");
        EXPECT_EQ(statusLine(exchange(served.port(), kGet)), "HTTP/1.1 200 OK");
        ASSERT_EQ(served.reports().size(), 1U);
        EXPECT_NE(served.reports()[0].find("closed after"), std::string::npos);
        // Waited for rather than read once, since the client can see the close before the server
        // has updated its count.
        EXPECT_TRUE(waitFor([&] { return served.server().openConnections() == 0; }));
    }
}

TEST(HttpServerTest, AWorkerThatCannotStartClosesOneConnection) {
    std::atomic<int> starts{0};
    ServerOptions options = Served::shortLimits();
    // Only the first start fails. EAGAIN is what the system gives when no further thread can be
    // created; later calls run the body on a detached thread.
    options.startThread = [&starts](std::function<void()> body) {
        if (starts++ == 0) throw std::system_error(EAGAIN, std::generic_category(), "thread");
        std::thread(std::move(body)).detach();
    };
    Served served(echo, options);
    EXPECT_EQ(exchange(served.port(), kGet), "");
    EXPECT_EQ(statusLine(exchange(served.port(), kGet)), "HTTP/1.1 200 OK");
    ASSERT_EQ(served.reports().size(), 1U);
    EXPECT_NE(served.reports()[0].find("no worker thread"), std::string::npos);
}

TEST(HttpServerTest, IdleConnectionsAreParkedAndClosedAtTheIdleLimit) {
    Served served(echo);
    std::vector<int> idle;
    // These send nothing at all, so they are parked without ever having had a request.
    for (int i = 0; i < 50; ++i) idle.push_back(testing_support::connectLoopback(served.port()));
    // A keep-alive connection that was answered is parked again.
    const int used = testing_support::connectLoopback(served.port());
    sendAll(used, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    char buf[4096];
    // Blocks until the answer begins, so the connection has been through a worker before the
    // parked ones are counted.
    EXPECT_GT(::recv(used, buf, sizeof buf, 0), 0);
    // The 50 silent connections and the used one make 51. The wait of 250 ms is shorter than the
    // 300 ms idle limit, so the count has to be reached before the server begins to close them.
    EXPECT_TRUE(waitFor([&] { return served.server().parkedConnections() == 51; }, 250ms));
    // Each is closed by the server once the idle limit has passed.
    for (const int fd : idle) EXPECT_TRUE(closedSilently(fd, 2s));
    EXPECT_TRUE(closedSilently(used, 2s));
    EXPECT_TRUE(waitFor([&] { return served.server().openConnections() == 0; }));
    for (const int fd : idle) ::close(fd);
    ::close(used);
}

TEST(HttpServerTest, StalledBodiesAndUnreadAnswersAreAbandoned) {
    Served served([](Request& request, Response& response) {
        if (request.path == "/big") {
            // 64 MiB, far more than the socket buffers take in, so the server's write must stall
            // when the client does not read.
            response.text(200, "application/octet-stream", std::string(64U << 20U, 'x'));
            return;
        }
        echo(request, response);
    });
    // A body that stops moving: the handler's read fails, the connection ends.
    const int stalled = testing_support::connectLoopback(served.port());
    // Promises 100 bytes and sends 10. After 300 ms without another byte the read fails, and echo
    // puts the error in its answer.
    sendAll(stalled, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789");
    const std::string answer = readUntilClosed(stalled, 3s);
    EXPECT_NE(answer.find("body error"), std::string::npos) << answer;
    ::close(stalled);

    // A body that keeps moving, slower than the stall limit per byte in all.
    const int slow = testing_support::connectLoopback(served.port());
    sendAll(slow, "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 8\r\n\r\n");
    // Eight bytes at 100 ms each take 800 ms, well over the 300 ms limit, but no single gap
    // reaches it. The test passes only if the limit starts again with each byte received.
    for (int i = 0; i < 8; ++i) {
        std::this_thread::sleep_for(100ms);
        sendAll(slow, "s");
    }
    EXPECT_NE(readUntilClosed(slow).find("ssssssss"), std::string::npos);
    ::close(slow);

    // An answer nobody reads: the worker gives up and the connection closes.
    const int unread = testing_support::connectLoopback(served.port());
    // A small receive buffer makes the client's side fill up early, so the stall begins soon after
    // the first bytes.
    int small = 4096;
    ::setsockopt(unread, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sendAll(unread, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    // The client keeps its end open, so the count can reach zero only if the server gives up on
    // the write by itself.
    EXPECT_TRUE(waitFor([&] { return served.server().openConnections() == 0; }, 3s));
    ::close(unread);
}

TEST(HttpServerTest, NearTheDescriptorLimitTheLongestIdleAreClosedFirst) {
    ServerOptions options = Served::shortLimits();
    // Raised to 30 s so that the idle limit cannot be what closes the connections; only the
    // shortage of descriptors is left as the reason.
    options.limits.idle = 30s;
    options.openFilesLimit = 400;  // connections up to 336 before a sweep
    Served served(echo, options);
    std::vector<int> idle;
    for (int i = 0; i < 400; ++i) {
        idle.push_back(testing_support::connectLoopback(served.port()));
        // The first connection must be parked before the others arrive, or it would not be certain
        // to be the longest idle when the sweep picks its victims.
        if (i == 0) {
            ASSERT_TRUE(waitFor([&] { return served.server().parkedConnections() == 1; }));
        }
    }
    // All 400 connections are still held by the client, yet a new one must be accepted and
    // answered: the sweep makes room instead of refusing newcomers.
    EXPECT_EQ(statusLine(exchange(served.port(), kGet)), "HTTP/1.1 200 OK");
    EXPECT_LE(served.server().openConnections(), 336U);
    // The first connection was the longest idle: it is among the closed.
    EXPECT_TRUE(closedSilently(idle.front(), 1s));
    const auto reports = served.reports();
    // ASSERT rather than EXPECT, because the next check reads the first element.
    ASSERT_FALSE(reports.empty());
    EXPECT_NE(reports[0].find("idle connections: open descriptors near the limit of 400"),
              std::string::npos)
        << reports[0];
    for (const int fd : idle) ::close(fd);
}

}  // namespace

namespace {

// An answer held back until a time: it goes out then, whole, the connection
// stays usable for the next request, and many held answers wait together.
TEST(HttpServerTest, HeldAnswersGoOutAtTheirTimeAndTheConnectionGoesOn) {
    // The hold of 400 ms is longer than the 300 ms limits, so this also shows that a held answer
    // is not cut off as an idle or stalled connection.
    Served served([](Request& request, Response& response) {
        response.text(200, "text/plain", "held " + request.path);
        if (request.path == "/slow") response.notBefore = std::chrono::steady_clock::now() + 400ms;
    });
    const int fd = testing_support::connectLoopback(served.port());
    ASSERT_GE(fd, 0);
    const auto start = std::chrono::steady_clock::now();
    // Both requests go out in one write. The second is ready at once but must wait behind the
    // first, and its Connection: close ends the read below.
    ASSERT_TRUE(sendAll(fd,
                        "GET /slow HTTP/1.1\r\nHost: x\r\n\r\nGET /fast HTTP/1.1\r\nHost: x\r\n"
                        "Connection: close\r\n\r\n"));
    const std::string answers = readUntilClosed(fd);
    ::close(fd);
    // The clock was started before the request was sent, so the handler's 400 ms ends later than
    // 400 ms from start and the lower bound is exact.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
    const auto first = answers.find("held /slow");
    const auto second = answers.find("held /fast");
    EXPECT_NE(first, std::string::npos) << answers;
    EXPECT_NE(second, std::string::npos) << answers;
    EXPECT_LT(first, second);

    std::vector<int> fds;
    // Twenty holds of 400 ms would take 8 s one after another. The bound of 4 s below therefore
    // holds only if they run side by side. HTTP/1.0 closes after the answer, so each read ends by
    // itself.
    for (int i = 0; i < 20; ++i) {
        fds.push_back(testing_support::connectLoopback(served.port()));
        ASSERT_TRUE(sendAll(fds.back(), "GET /slow HTTP/1.0\r\n\r\n"));
    }
    const auto together = std::chrono::steady_clock::now();
    for (const int one : fds) {
        EXPECT_NE(readUntilClosed(one).find("held /slow"), std::string::npos);
        ::close(one);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - together, 4s);
}

// A graceful stop does not wait out a held answer: it goes out at once.
TEST(HttpServerTest, AStopAnswersHeldAnswersAtOnce) {
    Served served([](Request&, Response& response) {
        response.text(200, "text/plain", "late");
        response.notBefore = std::chrono::steady_clock::now() + 30s;
    });
    const int fd = testing_support::connectLoopback(served.port());
    ASSERT_TRUE(sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Gives the server time to run the handler, so that the stop meets an answer already being
    // held and not a request still unread.
    std::this_thread::sleep_for(200ms);
    const auto start = std::chrono::steady_clock::now();
    // The object's destructor calls stop again afterwards, so stop has to work on a server that
    // was already shut down.
    served.server().shutdown(5s);
    const std::string answer = readUntilClosed(fd);
    ::close(fd);
    EXPECT_NE(answer.find("late"), std::string::npos);
    // The request did not ask for a close; the header comes from the shutdown and tells the client
    // not to reuse the connection.
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    // Below both the 5 s given to shutdown and the 30 s hold, so neither of them can have run out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

}  // namespace
