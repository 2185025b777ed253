// Calls whose connection is lost while they run: the server thread killed
// (KILL CONNECTION) while the call waits at a gate, or the connection closed
// during its handshake as a balancer does whose node has died. A call marked
// as a read is sent once more on a new connection when nothing of its answer
// has reached the caller yet; anything else fails, and a write runs at most
// once.
#include "database/pool.h"
#include "database/procedure_call.h"
#include "support/database.h"
#include "support/service.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using testing_support::DatabaseTest;
using testing_support::runSql;

bool waitUntil(const std::function<bool()>& condition) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::string uniqueGate() {
    static std::atomic<int> next{0};
    return "gate-" + std::to_string(::getpid()) + "-" + std::to_string(next++);
}

// The server's connections that wait at `gate`, except `known`; the first of
// them, or -1. (The statement a procedure runs shows its arguments' values.)
std::int64_t newGateWaiter(const std::string& dir, const std::string& gate,
                           const std::set<std::int64_t>& known) {
    return testing_support::newConnectionId(dir,
                                            "SELECT id FROM information_schema.processlist "
                                            "WHERE state = 'User lock' AND info LIKE '%GET_LOCK%" +
                                                gate + "%' ORDER BY id",
                                            known);
}

// Holds a named lock on a connection of its own, so that the gated test
// procedures wait until it is opened.
class Gate {
public:
    explicit Gate(const DbConfig& cfg) : name_(uniqueGate()) {
        std::string error;
        pool_ = db::initDb(cfg, error, {1, 1});
        EXPECT_NE(pool_, nullptr) << error;
        if (!pool_) return;
        db::Cursor cur = db::call(*pool_, "SELECT GET_LOCK(?, 0)", {name_});
        std::int64_t got = 0;
        held_ = cur.ok() && cur.firstRow() && cur.scan(got) && got == 1;
        EXPECT_TRUE(held_) << cur.error();
    }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;
    ~Gate() { open(); }

    const std::string& name() const { return name_; }
    bool held() const { return held_; }
    void open() {
        if (!held_) return;
        held_ = false;
        db::Cursor cur = db::call(*pool_, "SELECT RELEASE_LOCK(?)", {name_});
        EXPECT_TRUE(cur.ok()) << cur.error();
    }

private:
    std::string name_;
    std::unique_ptr<db::Pool> pool_;
    bool held_ = false;
};

// What a caller made of an answer shaped like the gated procedures': rows
// (a, b) with b the connection's id, then one row "tail".
struct Answer {
    bool whole = false;
    std::vector<std::string> rows;
    std::int64_t connection = -1;
    std::string error;
};

Answer readAnswer(db::Cursor& cur, bool onFirstRow) {
    Answer out;
    for (bool row = onFirstRow || cur.firstRow(); row; row = cur.nextRow()) {
        std::string a;
        cur.scan(a, out.connection);
        out.rows.push_back(a);
    }
    std::string tail;
    if (cur.nextResultSet() && cur.nextRow()) cur.scan(tail);
    out.whole = cur.ok() && tail == "tail";
    out.error = cur.error();
    return out;
}

// Stands between the pool and the server like a balancer whose node has
// died: the connections it accepts whose numbers (from 0) are in `drops` are
// closed at once, in their handshake; the others are passed through to the
// server.
class Doorman {
public:
    Doorman(unsigned short upstream, std::set<int> drops)
        : upstream_(upstream), drops_(std::move(drops)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), length) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
            ADD_FAILURE() << "the doorman cannot listen: errno " << errno;
            return;
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    Doorman(const Doorman&) = delete;
    Doorman& operator=(const Doorman&) = delete;
    ~Doorman() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (std::thread& pump : pumps_) pump.join();
        if (listener_ >= 0) ::close(listener_);
    }

    unsigned short port() const { return port_; }
    int accepted() const { return accepted_; }

private:
    void serve() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            if (drops_.count(accepted_++) > 0) {
                ::close(client);
                continue;
            }
            const int server = testing_support::connectLoopback(upstream_);
            if (server < 0) {
                ::close(client);
                continue;
            }
            pumps_.emplace_back([this, client, server] { pump(client, server); });
        }
    }

    void pump(int a, int b) const {
        std::vector<char> buffer(16384);
        pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        for (bool open = true; open && !stop_;) {
            if (::poll(p, 2, 20) <= 0) continue;
            for (int i = 0; i < 2 && open; ++i) {
                if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                const ssize_t n = ::read(p[i].fd, buffer.data(), buffer.size());
                open = n > 0 && writeAll(p[1 - i].fd, buffer.data(), static_cast<std::size_t>(n));
            }
        }
        ::close(a);
        ::close(b);
    }

    static bool writeAll(int fd, const char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t n = ::write(fd, data, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    unsigned short upstream_;
    std::set<int> drops_;
    int listener_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
    std::vector<std::thread> pumps_;
};

class LostConnectionTest : public DatabaseTest {
protected:
    std::unique_ptr<db::Pool> makePool(const DbConfig& cfg, db::PoolLimits limits = {4, 4}) {
        std::string error;
        std::unique_ptr<db::Pool> pool = db::initDb(cfg, error, limits);
        EXPECT_NE(pool, nullptr) << error;
        return pool;
    }
};

TEST_F(LostConnectionTest, KilledConnectionIsTriedOnceMoreOnlyForAReadWithNothingHandedOver) {
    struct Case {
        const char* what;
        const char* statement;
        db::Retry retry;
        bool throughHelper;   // callFirstRow rather than db::call
        int kills;            // connections killed while the call waits at the gate
        std::set<int> drops;  // connections dropped in their handshake (from 0)
        bool whole;           // the caller gets the whole answer
        std::uint64_t retries;
    };
    constexpr auto kRead = db::Retry::OnLostConnection;
    constexpr auto kWrite = db::Retry::Never;
    const Case cases[] = {
        {"a read lost before its answer", "call test_gated_read(?)", kRead, false, 1, {}, true, 1},
        {"the same through callFirstRow", "call test_gated_read(?)", kRead, true, 1, {}, true, 1},
        {"a read lost while its first set arrives",
         "call test_gated_rows(?)",
         kRead,
         false,
         1,
         {},
         true,
         1},
        // The node has died, and the balancer has not noticed yet.
        {"a read lost whose new connection is dropped at first",
         "call test_gated_read(?)",
         kRead,
         false,
         1,
         {1},
         true,
         2},
        {"a read lost on its second try too",
         "call test_gated_read(?)",
         kRead,
         false,
         2,
         {},
         false,
         1},
        {"a read lost after its first set was handed over",
         "call test_gated_second(?)",
         kRead,
         false,
         1,
         {},
         false,
         0},
        {"a call not marked as a read", "call test_gated_read(?)", kWrite, false, 1, {}, false, 0},
        {"a write lost after it committed",
         "call test_gated_write(?)",
         kWrite,
         false,
         1,
         {},
         false,
         0},
        {"the same through callFirstRow",
         "call test_gated_write(?)",
         kWrite,
         true,
         1,
         {},
         false,
         0},
    };
    const std::string& dir = testDatabase().dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Doorman doorman(static_cast<unsigned short>(std::stoi(config().Port)), c.drops);
        DbConfig cfg = config();
        cfg.Port = std::to_string(doorman.port());
        const std::unique_ptr<db::Pool> pool = makePool(cfg);
        ASSERT_NE(pool, nullptr);
        Gate gate(config());
        ASSERT_TRUE(gate.held());

        std::atomic<bool> done{false};
        Answer answer;
        std::thread caller([&] {
            if (c.throughHelper) {
                static constexpr CallTexts kTexts{"failed: ", true, "no row"};
                std::string message;
                auto cur =
                    callFirstRow(*pool, c.retry, c.statement, {gate.name()}, kTexts, message);
                if (cur) {
                    answer = readAnswer(*cur, true);
                } else {
                    answer.error = message;
                }
            } else {
                db::Cursor cur = db::call(*pool, c.retry, c.statement, {gate.name()});
                answer = readAnswer(cur, false);
            }
            done = true;
        });
        // Whatever happens below, the caller is not left waiting at the gate.
        struct Finish {
            Gate& gate;
            std::thread& caller;
            ~Finish() {
                gate.open();
                if (caller.joinable()) caller.join();
            }
        } finish{gate, caller};

        std::set<std::int64_t> killed;
        for (int k = 0; k < c.kills; ++k) {
            std::int64_t waiter = -1;
            ASSERT_TRUE(
                waitUntil([&] { return (waiter = newGateWaiter(dir, gate.name(), killed)) > 0; }));
            ASSERT_TRUE(runSql(dir, "KILL CONNECTION " + std::to_string(waiter)));
            killed.insert(waiter);
        }
        // Either the call has given up, or it waits at the gate once more on
        // a connection of its second try.
        bool triedAgain = false;
        ASSERT_TRUE(waitUntil([&] {
            triedAgain = newGateWaiter(dir, gate.name(), killed) > 0;
            return triedAgain || done;
        }));
        gate.open();
        caller.join();

        EXPECT_EQ(triedAgain, c.whole);
        EXPECT_EQ(answer.whole, c.whole) << answer.error;
        EXPECT_EQ(pool->stats().retries, c.retries);
        if (c.whole) {
            ASSERT_FALSE(answer.rows.empty());
            EXPECT_EQ(answer.rows.back(), gate.name());
            EXPECT_EQ(killed.count(answer.connection), 0u) << answer.connection;
            EXPECT_GT(answer.connection, 0);
            EXPECT_EQ(answer.error, "");
        } else {
            EXPECT_NE(answer.error, "");
        }
        if (std::string(c.statement).find("write") != std::string::npos) {
            std::string runs;
            ASSERT_TRUE(runSql(
                dir, "SELECT COUNT(*) FROM test_runs WHERE tag = '" + gate.name() + "'", &runs));
            EXPECT_EQ(runs, "1\n");
        }
    }
}

// What a caller reads of an answer: every row of every set as far as the
// reading rules fill `arities[set]` text fields, how each move went, and
// the error at the end. `rows` limits the rows read of each set.
std::string transcript(db::Cursor& cur, const std::vector<int>& arities, int rows) {
    std::string out;
    for (std::size_t set = 0;; ++set) {
        if (set > 0 && !cur.nextResultSet()) break;
        out += "[set]";
        const int arity = set < arities.size() ? arities[set] : 0;
        int read = 0;
        for (bool row = set == 0 ? cur.firstRow() : cur.nextRow(); row && read < rows;
             row = cur.nextRow(), ++read) {
            std::string f[5] = {"-", "-", "-", "-", "-"};
            bool filled = false;
            switch (arity) {
                case 1:
                    filled = cur.scan(f[0]);
                    break;
                case 2:
                    filled = cur.scan(f[0], f[1]);
                    break;
                case 3:
                    filled = cur.scan(f[0], f[1], f[2]);
                    break;
                case 4:
                    filled = cur.scan(f[0], f[1], f[2], f[3]);
                    break;
                default:
                    filled = cur.scan(f[0], f[1], f[2], f[3], f[4]);
                    break;
            }
            out += filled ? "[row]" : "[part]";
            for (const std::string& field : f) out += std::to_string(field.size()) + ":" + field;
        }
        if (read == rows) break;
    }
    return out + "[ok " + std::to_string(cur.ok()) + "]" + cur.error();
}

// A read's first set arrives whole before the caller sees it; what the
// caller reads, and how the connection goes back, must not show it.
TEST_F(LostConnectionTest, AReadsAnswerReadsAsAnyOther) {
    struct Case {
        const char* statement;
        std::vector<int> arities;
    };
    const Case cases[] = {
        {"call test_login_shape()", {4, 3, 1}},
        {"call test_long_values()", {3, 1}},
        {"call test_many_rows(3000)", {1, 1}},
        {"call test_booleans()", {2, 2}},
        {"call test_datetimes()", {4}},
        {"call test_missing_second()", {4}},
        {"call test_empty_second()", {4, 5}},
        {"call test_code('null')", {1}},
        {"call test_code('no-row')", {1}},
        {"call test_code('wide')", {1}},
        {"call test_status_only('x')", {}},
        {"call test_signal()", {1}},
        {"call test_signal_after_row()", {1}},
        {"SELECT REPEAT('x', 100000)", {1}},
        {"SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3", {1}},
    };
    // The server-side id of the one connection of `pool`.
    const auto connectionId = [](db::Pool& pool) {
        db::Cursor cur = db::call(pool, "call test_connection_id()", {});
        std::int64_t id = -1;
        std::string a, b, c, d;
        if (cur.firstRow()) cur.scan(id, a, b, c, d);
        return id;
    };
    for (const Case& c : cases) {
        // Whole, and abandoned after the first row.
        for (const int rows : {1 << 20, 1}) {
            SCOPED_TRACE(std::string(c.statement) + (rows == 1 ? ", first row only" : ""));
            const db::Retry modes[2] = {db::Retry::Never, db::Retry::OnLostConnection};
            std::string seen[2];
            bool kept[2] = {false, false};
            for (int m = 0; m < 2; ++m) {
                const std::unique_ptr<db::Pool> pool = makePool(config(), {1, 1});
                ASSERT_NE(pool, nullptr);
                const std::int64_t before = connectionId(*pool);
                {
                    db::Cursor cur = db::call(*pool, modes[m], c.statement, {});
                    seen[m] = transcript(cur, c.arities, rows);
                }
                // The connection goes back usable, or is dropped, alike.
                kept[m] = before > 0 && connectionId(*pool) == before;
            }
            EXPECT_EQ(seen[1], seen[0]);
            EXPECT_EQ(kept[1], kept[0]);
        }
    }
}

TEST_F(LostConnectionTest, ConnectionDroppedInItsHandshakeIsTriedOnceMoreOnlyForARead) {
    struct Case {
        const char* what;
        db::Retry retry;
        std::set<int> drops;
        bool answers;
        std::uint64_t retries;
    };
    const Case cases[] = {
        {"a read", db::Retry::OnLostConnection, {0}, true, 1},
        {"a read whose second connection is dropped too",
         db::Retry::OnLostConnection,
         {0, 1},
         false,
         1},
        {"a call not marked as a read", db::Retry::Never, {0}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Doorman doorman(static_cast<unsigned short>(std::stoi(config().Port)), c.drops);
        DbConfig cfg = config();
        cfg.Port = std::to_string(doorman.port());
        const std::unique_ptr<db::Pool> pool = makePool(cfg);
        ASSERT_NE(pool, nullptr);
        {
            db::Cursor cur = db::call(*pool, c.retry, "call test_echo(?, ?)",
                                      {"past the doorman", std::int64_t{7}});
            std::string echoed, hex;
            std::int64_t number = -1, isNull = -1, length = -1;
            const bool answered = cur.ok() && cur.firstRow() &&
                                  cur.scan(echoed, number, isNull, length, hex) &&
                                  echoed == "past the doorman" && number == 7;
            EXPECT_EQ(answered, c.answers) << cur.error();
            if (!c.answers) {
                EXPECT_NE(cur.error(), "");
            }
        }
        EXPECT_EQ(pool->stats().retries, c.retries);
        EXPECT_EQ(doorman.accepted(), static_cast<int>(c.drops.size()) + (c.answers ? 1 : 0));
    }
}

}  // namespace
