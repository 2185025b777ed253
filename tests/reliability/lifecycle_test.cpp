// The service as an operator runs it: SIGTERM while large transfers are in
// flight, SIGHUP after the log file was renamed, and the health and metrics
// listener.
#include "platform/codec/crypto.h"
#include "platform/system/metrics.h"
#include "reliability/reliability_support.h"
#include "support/api.h"
#include "support/service.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace reliability;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A service over a catalogue of its own whose configuration gets `extra`
// members (each starting with a comma) and whose html/ holds `bigFile` bytes as
// /big.bin.
class Lifecycle {
public:
    // Brings the parts up in dependency order: catalogue, configuration, html/big.bin, process,
    // then pid and sign-in. On failure it returns false with the reason in `error`. Calling it
    // again replaces the previous service object, which the Operations fixture relies on when it
    // retries with another port.
    bool start(const std::string& extra, std::size_t bigFile, std::string& error) {
        if (!catalogue_.start(error)) return false;
        std::string config = catalogue_.serviceConfig();
        // Splices `extra` in just before the last character, so the configuration must end in its
        // closing brace with nothing after it. For example {"Port":"1"} with ,"StopTimeout":"1"
        // becomes {"Port":"1","StopTimeout":"1"}. An empty `extra` changes nothing.
        config.insert(config.size() - 1, extra);
        testing_support::ServiceProcess::Options options;
        options.config = config;
        service_ = std::make_unique<testing_support::ServiceProcess>(options);
        if (bigFile > 0) {
            big_ = patternBytes(7, bigFile);
            // The temporary stream is destroyed at the end of this statement, which flushes and
            // closes the file before the service starts. `big_` keeps the same bytes for
            // comparison with a download.
            std::ofstream(service_->dir() / "html" / "big.bin", std::ios::binary) << big_;
        }
        if (!service_->start()) {
            error = "the service did not start: " + service_->readStdout() + service_->readStderr();
            return false;
        }
        pid_ = servicePid(*service_);
        admin_ = signIn(port(), PrivateCatalogue::kAdmin, PrivateCatalogue::kAdminPassword);
        // The tests pass this pid to kill(), where 0 means the whole process group and -1 means
        // every process that may be signalled, so a pid that was not found has to stop the test
        // here.
        if (pid_ <= 0 || admin_.empty()) {
            error = "no process or no sign-in";
            return false;
        }
        return true;
    }
    // This and service() dereference `service_`, which is null until start() has created it.
    unsigned short port() const { return service_->port(); }
    testing_support::ServiceProcess& service() { return *service_; }
    pid_t pid() const { return pid_; }
    const std::string& admin() const { return admin_; }
    const std::string& big() const { return big_; }
    PrivateCatalogue& catalogue() { return catalogue_; }

private:
    // Declared before `service_` so that it is destroyed after it: the service object goes away
    // while its catalogue still exists.
    PrivateCatalogue catalogue_;
    std::unique_ptr<testing_support::ServiceProcess> service_;
    pid_t pid_ = -1;
    std::string admin_;
    std::string big_;
};

int blockingConnect(unsigned short port) { return testing_support::connectLoopback(port); }

// send() may take only part of the buffer, so the loop drops what was accepted and goes on with
// the rest. MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE
// would end the whole test program.
bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Everything the peer sends until it closes, read at most `perTick` bytes
// every `tick` so the transfer lasts; `started` is set after the first bytes.
std::string readToEnd(int fd, std::size_t perTick, milliseconds tick,
                      std::atomic<bool>* started = nullptr) {
    std::string out;
    std::string chunk(perTick, '\0');
    for (;;) {
        const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
        // Zero is an orderly close and a negative value an error. Both end the loop, so the caller
        // gets what arrived so far and has to judge from the content whether the answer is whole.
        if (n <= 0) break;
        out.append(chunk.data(), static_cast<std::size_t>(n));
        if (started != nullptr) *started = true;
        std::this_thread::sleep_for(tick);
    }
    return out;
}

// Cuts at the first blank line and skips its four characters. Text without one yields an empty
// body. It works on requests as well, which the byte counting test below uses.
std::string bodyOf(const std::string& response) {
    const auto end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
}

// Without a blank line find() gives npos and the whole text comes back, so markers such as "<no
// connection>" still show up in failure messages.
std::string headOf(const std::string& response) {
    return response.substr(0, response.find("\r\n\r\n"));
}

// A paced upload: the request goes out in 1 MiB pieces every `tick`.
std::string pacedRequest(unsigned short port, const std::string& request, milliseconds tick,
                         std::atomic<bool>& started) {
    const int fd = blockingConnect(port);
    if (fd < 0) return "<no connection>";
    constexpr std::size_t kPiece = 1U << 20U;
    // substr() shortens the last piece to what is left, so the request length need not be a
    // multiple of kPiece.
    for (std::size_t at = 0; at < request.size(); at += kPiece) {
        if (!sendAll(fd, std::string_view(request).substr(at, kPiece))) {
            ::close(fd);
            // This runs on a worker thread, so the failure travels back as text. The marker
            // contains no " 200 ", so the caller's status check fails and prints it.
            return "<send failed at " + std::to_string(at) + ">";
        }
        started = true;
        std::this_thread::sleep_for(tick);
    }
    // With no pause between reads, only the sending is paced. The call returns once the service
    // closes the connection.
    std::string answer = readToEnd(fd, 65536, milliseconds(0));
    ::close(fd);
    return answer;
}

// Any failed connect counts as refused. A connect that succeeds is closed at once, so repeated
// probing leaves no connections behind.
bool connectionRefused(unsigned short port) {
    const int fd = blockingConnect(port);
    if (fd < 0) return true;
    ::close(fd);
    return false;
}

// Stops the service with one upload, one download and one silent connection open. The two
// transfers must complete byte for byte, while the listener and the silent connection must go away
// within two seconds each.
TEST(GracefulStop, TransfersInFlightFinishNewClientsAreRefusedAndTheExitIsClean) {
    Lifecycle life;
    std::string error;
    constexpr std::size_t kDownload = 96U << 20U;
    ASSERT_TRUE(life.start("", kDownload, error)) << error;

    // A connection that sends nothing: the stop closes it rather than waiting.
    const int idle = blockingConnect(life.port());
    ASSERT_GE(idle, 0);

    const std::string content = patternBytes(11, 80U << 20U);
    std::atomic<bool> uploadStarted{false};
    // The explicit launch policy forces a separate thread. A deferred task would not send anything
    // before get(), and the wait_for() check further down could not report a timeout.
    auto upload = std::async(std::launch::async, [&] {
        return pacedRequest(life.port(), uploadRequest(life.admin(), "in-flight.bin", content),
                            milliseconds(40), uploadStarted);
    });
    std::atomic<bool> downloadStarted{false};
    auto download = std::async(std::launch::async, [&] {
        const int fd = blockingConnect(life.port());
        if (fd < 0) return std::string("<no connection>");
        // A small receive buffer keeps the transfer paced by this reader.
        const int size = 64 << 10;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sendAll(fd, requestBytes("GET", "/big.bin", {}, "", true));
        // At most 256 KiB every 8 ms means that 96 MiB needs at least 384 reads, or about 3
        // seconds, so the download is still running when the signal arrives 300 ms after both
        // transfers began.
        std::string answer = readToEnd(fd, 256U << 10U, milliseconds(8), &downloadStarted);
        ::close(fd);
        return answer;
    });
    // Both flags must be set before the signal is sent; otherwise one transfer might count as a
    // new client instead of one in flight.
    ASSERT_TRUE(waitUntil([&] { return uploadStarted && downloadStarted; }));
    std::this_thread::sleep_for(milliseconds(300));

    const auto stopAt = Clock::now();
    ::kill(life.pid(), SIGTERM);
    // Signal delivery and the closing of the listener happen in another process at their own pace,
    // so the result is polled for rather than checked once.
    EXPECT_TRUE(waitUntil([&] { return connectionRefused(life.port()); }, milliseconds(2000)))
        << "the listener stayed open after SIGTERM";
    EXPECT_TRUE(waitUntil([&] { return endedByService(idle); }, milliseconds(2000)))
        << "an idle connection was kept open after SIGTERM";
    ::close(idle);
    // A wait of zero only asks for the state. The upload needs more than 80 pieces at 40 ms each,
    // at least 3.2 seconds, which normally outlasts the two checks above.
    EXPECT_EQ(upload.wait_for(milliseconds(0)), std::future_status::timeout)
        << "the upload was over before the stop; the test proves nothing";

    const std::string uploaded = upload.get();
    // The spaces around the number make this match a status code in the status line rather than
    // digits inside a longer number.
    EXPECT_NE(uploaded.find(" 200 "), std::string::npos) << headOf(uploaded);
    EXPECT_NE(bodyOf(uploaded).find("上传成功"), std::string::npos) << bodyOf(uploaded);
    // An answer sent during the stop has to announce the close, so that the client does not try to
    // reuse the connection.
    EXPECT_NE(headOf(uploaded).find("Connection: close"), std::string::npos) << headOf(uploaded);
    const std::string downloaded = download.get();
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 96 MiB strings on a mismatch.
    // The sizes are enough to tell a truncated download from a corrupted one.
    EXPECT_TRUE(bodyOf(downloaded) == life.big())
        << "download got " << bodyOf(downloaded).size() << " of " << life.big().size();

    // The exit status must be 0, so the process has to end through its own shutdown path and not
    // be killed by the signal.
    EXPECT_EQ(life.service().waitExit(std::chrono::seconds(30)), 0);
    EXPECT_LT(Clock::now() - stopAt, std::chrono::seconds(30));
    // Stored files lie under the storage root in a directory for the current year, named by the
    // MD5 of the upload's file name. Reading the file after the exit checks what really reached
    // the disk.
    EXPECT_EQ(testing_support::readFile(life.service().storageRoot() /
                                        testing_support::currentYearHash() /
                                        platform::md5Hex("in-flight.bin")) == content,
              true)
        << "the stored upload is not the bytes sent";
    EXPECT_EQ(faultReports(life.service().readStderr()), std::vector<std::string>{});
}

// The opposite case to the test above: a transfer that can never finish must not hold up the exit
// beyond the configured timeout, here one second.
TEST(GracefulStop, AStalledClientIsCutOffAtTheStopTimeout) {
    Lifecycle life;
    std::string error;
    const unsigned short ops = testing_support::freePort();
    ASSERT_TRUE(
        life.start(R"(,"StopTimeout":"1","OpsAddress":"127.0.0.1:)" + std::to_string(ops) + "\"",
                   64U << 20U, error))
        << error;
    // Readiness is checked before the signal, so that the 503 seen later is known to come from the
    // stop and not from a service that was never ready.
    EXPECT_EQ(ask(ops, requestBytes("GET", "/readyz", {}, "")).status, 200U);
    // Asks for the big file and never reads it: the answer stalls.
    const int fd = blockingConnect(life.port());
    ASSERT_GE(fd, 0);
    // With a 4 KiB receive buffer and a 64 MiB file, the socket buffers on both sides fill up long
    // before the file is sent, and the service is left with data it cannot deliver.
    const int size = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ASSERT_TRUE(sendAll(fd, requestBytes("GET", "/big.bin", {}, "", true)));
    // Gives the service time to fill those buffers, so the signal finds the transfer already
    // stalled.
    std::this_thread::sleep_for(milliseconds(500));

    const auto stopAt = Clock::now();
    ::kill(life.pid(), SIGTERM);
    // While it drains, it is alive but no longer ready.
    EXPECT_TRUE(
        waitUntil([&] { return ask(ops, requestBytes("GET", "/readyz", {}, "")).status == 503; },
                  milliseconds(800)));
    // Liveness stays 200 while readiness is 503. A supervisor that restarts on a failing health
    // check would otherwise kill a service that is still draining.
    EXPECT_EQ(ask(ops, requestBytes("GET", "/healthz", {}, "")).status, 200U);
    EXPECT_EQ(life.service().waitExit(std::chrono::seconds(20)), 0);
    const auto took = Clock::now() - stopAt;
    // The lower bound sits just under the one second timeout and shows that the client was given
    // its time. The upper bound shows that the exit did not wait for the client, which still holds
    // its socket open.
    EXPECT_GE(took, milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(10));
    ::close(fd);
    EXPECT_NE(life.service().readStderr().find("cut off"), std::string::npos)
        << life.service().readStderr();
}

// Each value must be rejected at startup with exit status 1 and a message on standard output:
// empty, not a number, negative, with a unit, and in exponent form. The configuration is written
// out here because no running service or catalogue is needed.
TEST(GracefulStop, AnUnusableStopTimeoutStopsTheStart) {
    for (const std::string value : {"", "abc", "-1", "5s", "1e9"}) {
        testing_support::ServiceProcess::Options options;
        options.config = std::string(R"({"Port":"{port}","StopTimeout":")") + value +
                         R"(","OpsAddress":"","SessionKey":")" + testing_support::kTestSessionKey +
                         R"("})";
        testing_support::ServiceProcess service(options);
        EXPECT_FALSE(service.start()) << value;
        EXPECT_EQ(service.waitExit(), 1) << value;
        EXPECT_NE(service.readStdout().find("StopTimeout must be a number of seconds"),
                  std::string::npos)
            << value;
    }
}

// Counts matching lines, not occurrences: a line that holds the text twice adds one. A file that
// cannot be opened gives 0, which lets callers poll for a line in a log that does not exist yet.
std::size_t linesWith(const fs::path& file, const std::string& text) {
    std::ifstream in(file);
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);) count += line.find(text) != std::string::npos;
    return count;
}

// Checks the usual rotation sequence, rename first and signal second, under constant traffic. Each
// answered request must leave exactly one line in either the old or the new file.
TEST(LogReopen, SighupAfterARenameSendsLaterLinesToANewFileAndLosesNone) {
    Lifecycle life;
    std::string error;
    ASSERT_TRUE(life.start("", 0, error)) << error;
    const fs::path log = life.service().dir() / "logs" / "varnelo.log";
    const fs::path rotated = life.service().dir() / "logs" / "varnelo.log.1";

    // Requests keep coming on two connections while the log is rotated.
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> answered{0};
    auto client = [&] {
        Connection connection(life.port());
        // `stop` is looked at only between requests, so a request already sent is answered and
        // counted before the thread ends. The sum at the end depends on that.
        while (!stop) {
            Answer answer;
            if (connection.roundTrip(requestBytes("GET", "/rotation-probe", {}, "", true), answer))
                ++answered;
        }
    };
    std::thread first(client);
    std::thread second(client);
    ASSERT_TRUE(waitUntil([&] { return answered > 200; }));
    // A rename does not affect a descriptor that is already open, so the service goes on writing
    // to the renamed file until it is told to reopen.
    fs::rename(log, rotated);
    // Waiting for 400 answers before the signal puts requests between the rename and the reopen.
    // This is also why the old file must later hold at least 400 lines.
    ASSERT_TRUE(waitUntil([&] { return answered > 400; }));
    ::kill(life.pid(), SIGHUP);
    EXPECT_TRUE(waitUntil([&] { return fs::exists(log); }, milliseconds(5000)));
    // Counted from the moment the new file exists, so the next 200 answers give the new file its
    // required minimum of lines.
    const std::size_t before = answered;
    ASSERT_TRUE(waitUntil([&] { return answered > before + 200; }));
    stop = true;
    first.join();
    second.join();

    const std::size_t old = linesWith(rotated, "/rotation-probe");
    const std::size_t fresh = linesWith(log, "/rotation-probe");
    EXPECT_GE(old, 400U);
    EXPECT_GE(fresh, 200U);
    // Equality catches both kinds of error: a smaller sum means lines were lost in the switch, a
    // larger one that lines were written twice.
    EXPECT_EQ(old + fresh, answered.load());

    // The service goes on writing after a second rotation too.
    fs::rename(log, life.service().dir() / "logs" / "varnelo.log.2");
    ::kill(life.pid(), SIGHUP);
    ASSERT_TRUE(waitUntil([&] { return fs::exists(log); }, milliseconds(5000)));
    EXPECT_EQ(ask(life.port(), requestBytes("GET", "/after-second", {}, "")).status, 404U);
    EXPECT_TRUE(waitUntil([&] { return linesWith(log, "/after-second") == 1; }));
    EXPECT_EQ(terminate(life.service(), life.pid()), 0);
}

// Sample lines of a /metrics answer: "name{labels}" to value.
std::map<std::string, double> samples(const std::string& text) {
    // Comment lines and empty lines are skipped. The last space separates the key from the value,
    // since label values may themselves contain spaces: `varnelo_connections_open 3` gives that
    // name and 3. A line with a trailing timestamp would have the timestamp read as its value.
    std::map<std::string, double> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        const auto space = line.rfind(' ');
        out[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return out;
}

// Gives each test its own service with an operations listener on a loopback port and a 4096 byte
// big.bin, so counters are not shared between tests.
class Operations : public ::testing::Test {
protected:
    void SetUp() override {
        // A free port can be taken by another test's server between the ask
        // and the bind; the service then says its operations listener is off
        // (known by the time it has answered the sign-in), and the metrics
        // asked there would be someone else's. Another port, then.
        for (int attempt = 0; attempt < 5; ++attempt) {
            ops_ = testing_support::freePort();
            std::string error;
            ASSERT_TRUE(life_.start(R"(,"OpsAddress":"127.0.0.1:)" + std::to_string(ops_) + "\"",
                                    4096, error))
                << error;
            if (life_.service().readStderr().find("operations listener off") == std::string::npos) {
                return;
            }
            // The service from this attempt is running but has no operations listener. It is
            // stopped before start() puts a new one in its place.
            life_.service().stop();
        }
        // A fatal failure in SetUp() makes GoogleTest skip the test body, so no test runs against
        // a port that belongs to someone else.
        FAIL() << "no free port for the operations listener in five tries";
    }
    // Takes one scrape from the operations port. It uses EXPECT because the ASSERT macros return
    // without a value and cannot be used in a function that returns one.
    std::map<std::string, double> metrics() {
        const Answer answer = ask(ops_, requestBytes("GET", "/metrics", {}, ""));
        EXPECT_EQ(answer.status, 200U);
        EXPECT_EQ(answer.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
        return samples(answer.body);
    }
    Lifecycle life_;
    unsigned short ops_ = 0;
};

// Compares two scrapes around a known set of requests. Differences are used because the sign-in
// during setup has already been served by the time of the first scrape.
TEST_F(Operations, CountersMoveByExactlyTheRequestsMade) {
    struct Case {
        std::string method, target, body;
        int times;
        std::string series;  // the labels of the counter that must move
    };
    // Unknown paths share the route label "unmatched" and an unknown method becomes "other", which
    // keeps clients from creating series. The failed login is expected under 2xx.
    const std::vector<Case> cases = {
        {"GET", "/", "", 2, R"(route="/",method="GET",status="2xx")"},
        {"HEAD", "/", "", 1, R"(route="/",method="HEAD",status="2xx")"},
        {"GET", "/no/such/place", "", 3, R"(route="unmatched",method="GET",status="4xx")"},
        {"BREW", "/pot", "", 2, R"(route="unmatched",method="other",status="4xx")"},
        {"POST", "/api/login", "account=nobody&password=x", 2,
         R"(route="/api/login",method="POST",status="2xx")"},
    };
    const auto before = metrics();
    std::map<std::string, double> expected;
    std::map<std::string, double> perRoute;
    double total = 0;
    for (const Case& c : cases) {
        for (int i = 0; i < c.times; ++i) {
            const Headers headers =
                c.body.empty() ? Headers{}
                               : Headers{{"Content-Type", "application/x-www-form-urlencoded"}};
            AskOptions options;
            // An answer to HEAD may announce a length but carries no body, so the reader has to be
            // told not to wait for one.
            options.headRequest = c.method == "HEAD";
            EXPECT_TRUE(
                ask(life_.port(), requestBytes(c.method, c.target, headers, c.body), options)
                    .complete)
                << c.method << " " << c.target;
        }
        expected["varnelo_http_requests_total{" + c.series + "}"] += c.times;
        // Keeps only the first label: route="/",method="GET",status="2xx" becomes route="/". The
        // GET and HEAD cases therefore add up to 3 for that route, as the duration histogram has
        // no method label.
        const std::string route = c.series.substr(0, c.series.find(','));
        perRoute[route] += c.times;
        total += c.times;
    }
    const auto after = metrics();
    double moved = 0;
    for (const auto& [name, value] : after) {
        // rfind() with position 0 can match only at the start, so this is a prefix test.
        if (name.rfind("varnelo_http_requests_total{", 0) != 0) continue;
        const double delta = value - (before.count(name) ? before.at(name) : 0.0);
        moved += delta;
        // Series that are not expected must not move at all. This also shows that the scrapes
        // themselves are not counted as requests.
        EXPECT_EQ(delta, expected.count(name) ? expected[name] : 0.0) << name;
    }
    EXPECT_EQ(moved, total);
    // The loop above sees only series present in the second scrape, so an expected one that is
    // missing altogether is caught here.
    for (const auto& [series, want] : expected) EXPECT_TRUE(after.count(series)) << series;

    // Each route's histogram: cumulative buckets ending in _count, which moved
    // by that route's requests.
    for (const auto& [route, count] : perRoute) {
        const std::string countName = "varnelo_http_request_duration_seconds_count{" + route + "}";
        EXPECT_EQ(after.at(countName) - (before.count(countName) ? before.at(countName) : 0.0),
                  count)
            << route;
        double previous = 0;
        std::size_t buckets = 0;
        for (const auto& [name, value] : after) {
            if (name.rfind("varnelo_http_request_duration_seconds_bucket{" + route + ",", 0) != 0)
                continue;
            ++buckets;
            // Buckets are cumulative, so the one without an upper bound must hold as many
            // observations as _count.
            if (name.find("le=\"+Inf\"") != std::string::npos) {
                EXPECT_EQ(value, after.at(countName)) << name;
            }
        }
        // One bucket for each configured bound, plus the +Inf bucket.
        EXPECT_EQ(buckets, platform::RequestMetrics::kBuckets.size() + 1) << route;
        // In the order of their bounds, not of their names.
        for (const double bound : platform::RequestMetrics::kBuckets) {
            char le[64];
            // The label has to match the service's own text digit for digit, because at() throws
            // on an unknown key. With this format a bound of 0.1 is written as
            // 0.10000000000000001.
            std::snprintf(le, sizeof le, "%.17g", bound);
            const double value = after.at("varnelo_http_request_duration_seconds_bucket{" + route +
                                          ",le=\"" + le + "\"}");
            EXPECT_GE(value, previous) << route << " le=" << le;
            previous = value;
        }
    }
    EXPECT_EQ(after.at("varnelo_http_requests_in_flight"), 0);
    EXPECT_GT(after.at("process_resident_memory_bytes"), 1e6);
    EXPECT_GT(after.at("process_open_fds"), 3);
    EXPECT_GT(after.at("process_threads"), 1);
    EXPECT_NEAR(after.at("process_start_time_seconds"), static_cast<double>(std::time(nullptr)),
                600);
    EXPECT_GE(after.at("varnelo_connections_open"), 0);
    EXPECT_GE(after.at("varnelo_db_connections_open"), 1);
}

// The delta of one sample between two scrapes (absent before counts as 0).
double moved(const std::map<std::string, double>& before,
             const std::map<std::string, double>& after, const std::string& name) {
    const double was = before.count(name) ? before.at(name) : 0.0;
    return (after.count(name) ? after.at(name) : 0.0) - was;
}

// Runs the same two-scrape comparison for bytes, upload refusals and stored procedure calls, with
// totals worked out from the requests and answers themselves.
TEST_F(Operations, BytesRefusalsAndDatabaseCallsMoveByExactlyTheRequestsMade) {
    const std::string content = patternBytes(3, 300000);
    const std::string stranger = testing_support::uniqueName("ops-stranger");
    struct Case {
        std::string what;
        std::string request;
        bool head = false;
        std::string refusal;    // the reason counted, if any
        std::string procedure;  // a procedure called once, if any
    };
    // A well-formed multipart body with only a text field and no file part, so the refusal is
    // caused by the missing file and not by broken framing.
    const std::string noFile = requestBytes(
        "POST", "/api/upload",
        {{"Cookie", life_.admin()}, {"Content-Type", "multipart/form-data; boundary=b0"}},
        "--b0\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nx\r\n--b0--\r\n");
    // The range 10-1009 includes both ends, so that answer adds 1000 bytes to the sent total and
    // not the whole 4096. The HEAD case adds none.
    const std::vector<Case> cases = {
        {"upload", uploadRequest(life_.admin(), stranger + ".bin", content), false, "",
         "p_web_upload_keep"},
        {"upload without a file", noFile, false, "malformed", ""},
        {"static file", requestBytes("GET", "/big.bin", {}, ""), false, "", ""},
        {"static file, HEAD", requestBytes("HEAD", "/big.bin", {}, ""), true, "", ""},
        {"a range", requestBytes("GET", "/big.bin", {{"Range", "bytes=10-1009"}}, ""), false, "",
         ""},
        {"login",
         requestBytes("POST", "/api/login", {{"Content-Type", "application/x-www-form-urlencoded"}},
                      "username=nobody&password=x"),
         false, "", "p_sys_login"},
        {"not found", requestBytes("GET", "/nowhere", {}, ""), false, "", ""},
    };
    const auto before = metrics();
    double received = 0;
    double sent = 0;
    std::map<std::string, double> refusals;
    std::map<std::string, double> calls;
    for (const Case& c : cases) {
        AskOptions options;
        options.headRequest = c.head;
        const Answer answer = ask(life_.port(), c.request, options);
        ASSERT_TRUE(answer.complete) << c.what;
        // Only body bytes are counted, not the request line or headers. For an upload that
        // includes the multipart framing around the file.
        received += static_cast<double>(bodyOf(c.request).size());
        sent += static_cast<double>(answer.body.size());
        if (!c.refusal.empty()) ++refusals[c.refusal];
        if (!c.procedure.empty()) ++calls[c.procedure];
    }
    const auto after = metrics();
    EXPECT_EQ(moved(before, after, "varnelo_http_received_bytes_total"), received);
    EXPECT_EQ(moved(before, after, "varnelo_http_sent_bytes_total"), sent);
    for (const char* reason :
         {"signed_out", "malformed", "too_large", "too_many", "checksum", "storage", "catalogue"}) {
        const std::string name =
            std::string("varnelo_uploads_refused_total{reason=\"") + reason + "\"}";
        // Each reason must be exported even while it stands at zero, so that the first refusal
        // shows up as a change rather than as a new series.
        ASSERT_TRUE(after.count(name)) << name;
        // Looking up a reason that no case caused inserts 0, so those counters are checked for
        // standing still. Only "malformed" is expected to move, by one.
        EXPECT_EQ(moved(before, after, name), refusals[reason]) << name;
    }
    for (const auto& [procedure, count] : calls) {
        const std::string label = "{procedure=\"" + procedure + "\"}";
        const std::string countName = "varnelo_db_call_duration_seconds_count" + label;
        EXPECT_EQ(moved(before, after, countName), count) << procedure;
        EXPECT_EQ(after.at("varnelo_db_call_duration_seconds_bucket{procedure=\"" + procedure +
                           "\",le=\"+Inf\"}"),
                  after.at(countName));
        double previous = 0;
        for (const double bound : platform::LabelledHistogram::kBuckets) {
            char le[64];
            std::snprintf(le, sizeof le, "%.17g", bound);
            const double value = after.at("varnelo_db_call_duration_seconds_bucket{procedure=\"" +
                                          procedure + "\",le=\"" + le + "\"}");
            EXPECT_GE(value, previous) << procedure << " le=" << le;
            previous = value;
        }
        EXPECT_GT(after.at("varnelo_db_call_duration_seconds_sum" + label), 0);
    }
    // At rest no connection is lent; some were opened; nothing ever waited
    // for one in this quiet run, so the counter stands still.
    EXPECT_EQ(after.at("varnelo_db_connections_busy"), 0);
    EXPECT_GE(after.at("varnelo_db_connections_opened_total"), 1);
    EXPECT_EQ(moved(before, after, "varnelo_db_waits_total"), 0);

    // A signed-out upload is refused before its body is read: the service
    // answers and closes instead of receiving what it will not use, so only
    // the refusal is counted exactly (the unread bytes make the close a
    // reset, which may cut the answer's accounting short).
    ASSERT_TRUE(ask(life_.port(), uploadRequest("", stranger + "-2.bin", content)).complete);
    const auto last = metrics();
    // Measured from `after` and not from `before`, because the upload without a file has already
    // moved the malformed counter, which must not move again here.
    EXPECT_EQ(moved(after, last, R"(varnelo_uploads_refused_total{reason="signed_out"})"), 1);
    EXPECT_EQ(moved(after, last, R"(varnelo_uploads_refused_total{reason="malformed"})"), 0);
}

// Prometheus's own checker reads the whole answer, after traffic has made
// every family show samples.
TEST_F(Operations, PromtoolAcceptsTheMetrics) {
    if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "promtool is not installed (Debian package prometheus; scripts/deps test)";
    }
    ASSERT_EQ(ask(life_.port(), uploadRequest(life_.admin(), "promtool.bin", "bytes")).status,
              200U);
    ASSERT_EQ(ask(life_.port(), requestBytes("GET", "/missing", {}, "")).status, 404U);
    const Answer answer = ask(ops_, requestBytes("GET", "/metrics", {}, ""));
    ASSERT_EQ(answer.status, 200U);
    const fs::path file = life_.service().dir() / "metrics.txt";
    std::ofstream(file, std::ios::binary) << answer.body;
    // The redirection joins standard error to standard output, since popen() reads only the latter
    // and findings on standard error would go unnoticed.
    const std::string command = "promtool check metrics < '" + file.string() + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buf[4096];
    // The output is read to its end before pclose(). Closing the pipe early could make the child
    // fail while it is still writing and distort its status.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, n);
    const int status = ::pclose(pipe);
    EXPECT_EQ(status, 0) << output;
    // Lint findings (a bad name or unit) print lines even with status 0.
    EXPECT_EQ(output, "") << output;
}

// Guards against metrics that grow with the paths clients choose: 10000 different unknown paths
// must all end up in series that already exist.
TEST_F(Operations, ManyDistinctPathsAddNoSeries) {
    const auto seriesCount = [this] {
        std::size_t n = 0;
        for (const auto& [name, value] : metrics()) n += name.rfind("varnelo_http_", 0) == 0;
        return n;
    };
    // Creates the series for unmatched GET requests before the baseline is taken; otherwise its
    // first appearance would count as growth.
    ASSERT_EQ(ask(life_.port(), requestBytes("GET", "/warm-up", {}, "")).status, 404U);
    const std::size_t before = seriesCount();
    Connection connection(life_.port());
    for (int i = 0; i < 10000; ++i) {
        Answer answer;
        // The running number at the end makes each path distinct. The largest product, 9999 * 7919
        // = 79182081, fits easily in an int.
        const std::string path = "/random/" + std::to_string(i * 7919) + "/x" + std::to_string(i);
        ASSERT_TRUE(connection.roundTrip(requestBytes("GET", path, {}, "", true), answer));
    }
    EXPECT_EQ(seriesCount(), before);
    // The warm-up request plus the 10000 in the loop. The absolute value can be used because the
    // service is new and the sign-in goes to a route of its own.
    EXPECT_EQ(
        metrics().at(R"(varnelo_http_requests_total{route="unmatched",method="GET",status="4xx"})"),
        10001);
}

// Separates the two probes: losing the database makes the service not ready, but it stays healthy,
// and readiness must return without a restart of the service.
TEST_F(Operations, ReadinessFollowsTheDatabase) {
    const auto status = [this](const char* path) {
        return ask(ops_, requestBytes("GET", path, {}, "")).status;
    };
    EXPECT_EQ(status("/healthz"), 200U);
    EXPECT_EQ(status("/readyz"), 200U);
    EXPECT_EQ(status("/nothing"), 404U);
    EXPECT_EQ(ask(ops_, requestBytes("POST", "/readyz", {}, "")).status, 405U);
    // The operations routes are not on the public port.
    EXPECT_EQ(ask(life_.port(), requestBytes("GET", "/healthz", {}, "")).status, 404U);

    ASSERT_TRUE(life_.catalogue().database().stop());
    EXPECT_EQ(status("/readyz"), 503U);
    EXPECT_EQ(status("/healthz"), 200U);
    ASSERT_TRUE(life_.catalogue().database().start());
    // Polled for up to ten seconds, because the service may need some time to reach the restarted
    // database again.
    EXPECT_TRUE(waitUntil([&] { return status("/readyz") == 200U; }, milliseconds(10000)));
}

// Occupies a port first and then gives the service that same address for its operations listener.
// The service must report the listener as off and still serve its public port.
TEST(OperationsListener, ABusyAddressLeavesThePublicServiceRunning) {
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port lets the kernel choose a free one. getsockname() then reads back which it
    // was, in network byte order, hence the ntohs() below.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    Lifecycle life;
    std::string error;
    ASSERT_TRUE(life.start(
        R"(,"OpsAddress":"127.0.0.1:)" + std::to_string(ntohs(address.sin_port)) + "\"", 0, error))
        << error;
    EXPECT_EQ(ask(life.port(), requestBytes("GET", "/", {}, "")).status, 200U);
    EXPECT_NE(life.service().readStderr().find("operations listener off"), std::string::npos);
    ::close(holder);
}

}  // namespace
