#include "database/pool.h"

#include "platform/codec/text.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace db {

namespace {

// Columns start with this much room; longer values are fetched again into a
// grown buffer, and buffers past kKeepBuffer shrink back when the connection
// returns to the pool so that one huge value does not stay pinned.
constexpr std::size_t kColumnBuffer = 256;
constexpr std::size_t kKeepBuffer = 64 * 1024;
// The service prepares about a dozen statements; this only guards against an
// unbounded set of statement texts filling the server's statement limit.
constexpr std::size_t kMaxCachedStatements = 64;
// How long a call waits for a busy connection to come back before it opens
// one that the idle limit would close again: twice the recent time a call
// holds its connection, within these bounds. Waiting that long means the
// calls are slow for a reason other than a busy server (a lock, a slow
// disk), and a connection beside them helps.
constexpr std::chrono::milliseconds kMinReuseWait{20};
constexpr std::chrono::milliseconds kMaxReuseWait{1000};

struct MysqlCloser {
    void operator()(MYSQL* mysql) const noexcept { mysql_close(mysql); }
};
struct StmtCloser {
    void operator()(MYSQL_STMT* stmt) const noexcept { mysql_stmt_close(stmt); }
};
using MysqlHandle = std::unique_ptr<MYSQL, MysqlCloser>;
using StmtHandle = std::unique_ptr<MYSQL_STMT, StmtCloser>;

bool isClientError(unsigned code) {
    return (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) ||
           (code >= CER_MIN_ERROR && code <= CER_MAX_ERROR);
}

// After these the connection cannot be trusted with another statement.
bool breaksConnection(unsigned code) {
    return isClientError(code) || code == ER_SERVER_SHUTDOWN || code == ER_CONNECTION_KILLED;
}

// The connection is gone: the server went away or closed it (a crash, a
// kill, a shutdown, a balancer that lost its node). A statement sent on it
// may or may not have run.
bool losesConnection(unsigned code) {
    return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST ||
           code == CR_SERVER_LOST_EXTENDED || code == ER_CONNECTION_KILLED ||
           code == ER_SERVER_SHUTDOWN;
}

// A new connection that could not be made for want of a server to answer
// it: refused, or closed during the handshake (a balancer whose node died).
// Another attempt may reach a server that is there.
bool connectMayRecover(unsigned code) {
    return code == CR_CONNECTION_ERROR || code == CR_CONN_HOST_ERROR || losesConnection(code);
}

std::string errorText(unsigned code, const char* message) {
    if (isClientError(code)) return message;
    std::string text = "Error ";
    text += std::to_string(code);
    text += ": ";
    text += message;
    return text;
}

bool libraryReady() {
    static const bool ready = mysql_library_init(0, nullptr, nullptr) == 0;
    return ready;
}

// Connector/C wants each thread that uses it announced and, at its end,
// released; the HTTP server runs one thread per connection.
struct ThreadScope {
    ThreadScope() { mysql_thread_init(); }
    ~ThreadScope() { mysql_thread_end(); }
    ThreadScope(const ThreadScope&) = delete;
    ThreadScope& operator=(const ThreadScope&) = delete;
};

void enterThread() { thread_local const ThreadScope scope; }

struct Column {
    std::vector<char> buffer = std::vector<char>(kColumnBuffer);
    unsigned long length = 0;
    my_bool isNull = 0;
    my_bool truncated = 0;
};

struct CachedStatement {
    std::string text;
    StmtHandle stmt;
};

struct Settings {
    std::string host;
    unsigned port = 0;
    std::string user;
    std::string password;
    std::string database;
};

}  // namespace

struct Connection {
    MysqlHandle mysql;
    // Declared after `mysql` so the statements are closed before it.
    std::vector<CachedStatement> statements;
    MYSQL_STMT* active = nullptr;  // executed, its answer not yet drained
    // Reading the first result set whole failed with an error that does not
    // end the connection; the cursor reports it at its first row, as an
    // answer read row by row would.
    bool storeFailed = false;
    bool broken = false;
    std::string actClient;  // the value of @act_client on the server; "" is NULL
    std::chrono::steady_clock::time_point leased;
    std::size_t latencySlot = 0;  // where the current call's time is counted
    std::vector<MYSQL_BIND> params;
    std::vector<MYSQL_BIND> results;
    std::vector<Column> columns;
};

namespace {

// An idle connection has nothing to read; if the socket is readable the server
// has closed it (restart, timeout, kill) or sent something out of turn. Either
// way it must not carry a statement. This costs a poll(), not a round trip.
bool stillConnected(Connection& conn) {
    const my_socket fd = mysql_get_socket(conn.mysql.get());
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 0);
    return ready == 0 || (ready < 0 && errno == EINTR);
}

void shrinkBuffers(Connection& conn) {
    for (Column& column : conn.columns) {
        if (column.buffer.size() > kKeepBuffer) {
            std::vector<char>(kColumnBuffer).swap(column.buffer);
        }
    }
}

bool bindResults(Connection& conn, MYSQL_STMT* stmt) {
    const unsigned count = mysql_stmt_field_count(stmt);
    if (conn.columns.size() < count) conn.columns.resize(count);
    conn.results.resize(count);
    for (unsigned i = 0; i < count; ++i) {
        Column& column = conn.columns[i];
        MYSQL_BIND& bind = conn.results[i];
        bind = MYSQL_BIND{};
        // Every value arrives as text: integers as decimal digits, date-times
        // as the server's text; the reading rules work on that text.
        bind.buffer_type = MYSQL_TYPE_STRING;
        bind.buffer = column.buffer.data();
        bind.buffer_length = column.buffer.size();
        bind.length = &column.length;
        bind.is_null = &column.isNull;
        bind.error = &column.truncated;
    }
    return mysql_stmt_bind_result(stmt, conn.results.data()) == 0;
}

// Fetches again every column of the current row that did not fit its buffer.
bool completeRow(Connection& conn, MYSQL_STMT* stmt) {
    bool grown = false;
    const unsigned count = mysql_stmt_field_count(stmt);
    for (unsigned i = 0; i < count; ++i) {
        Column& column = conn.columns[i];
        if (column.isNull || column.length <= column.buffer.size()) continue;
        column.buffer.resize(column.length);
        MYSQL_BIND& bind = conn.results[i];
        bind.buffer = column.buffer.data();
        bind.buffer_length = column.buffer.size();
        if (mysql_stmt_fetch_column(stmt, &bind, i, 0) != 0) return false;
        grown = true;
    }
    return !grown || mysql_stmt_bind_result(stmt, conn.results.data()) == 0;
}

bool parseInteger(std::string_view text, std::int64_t& out) {
    const auto value = platform::text::wholeNumber(text, {.plus = true});
    if (!value) return false;
    out = *value;
    return true;
}

bool parseBool(std::string_view text, bool& out) {
    static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
    static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
    if (std::find(std::begin(kTrue), std::end(kTrue), text) != std::end(kTrue)) {
        out = true;
        return true;
    }
    if (std::find(std::begin(kFalse), std::end(kFalse), text) != std::end(kFalse)) {
        out = false;
        return true;
    }
    return false;
}

// The metrics label of a statement: the procedure's name for a CALL, else
// its first word in lower case ("select"). The statements are the program's
// own texts, so the names form a small fixed set.
std::string_view statementName(std::string_view statement) {
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    const auto isName = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    };
    std::size_t at = 0;
    while (at < statement.size() && isSpace(statement[at])) ++at;
    std::size_t end = at;
    while (end < statement.size() && isName(statement[end])) ++end;
    std::string_view word = statement.substr(at, end - at);
    const bool isCall = word.size() == 4 && (word[0] | 0x20) == 'c' && (word[1] | 0x20) == 'a' &&
                        (word[2] | 0x20) == 'l' && (word[3] | 0x20) == 'l';
    if (isCall) {
        at = end;
        while (at < statement.size() && isSpace(statement[at])) ++at;
        end = at;
        while (end < statement.size() && isName(statement[end])) ++end;
        return statement.substr(at, end - at);
    }
    static constexpr std::array<std::string_view, 6> kWords = {"select", "insert", "update",
                                                               "delete", "set",    "show"};
    for (const std::string_view known : kWords) {
        if (word.size() == known.size() &&
            std::equal(word.begin(), word.end(), known.begin(),
                       [](char a, char b) { return (a | 0x20) == b; })) {
            return known;
        }
    }
    return "statement";
}

}  // namespace

struct Pool::State {
public:
    State(Settings settings, PoolLimits limits) : settings_(std::move(settings)), limits_(limits) {}

    // An idle connection when `fresh` is false and one is left, else a new one;
    // waits while the limit of open connections is reached. A connection that
    // cannot be made leaves its error in `error` and `errorCode`.
    std::unique_ptr<Connection> acquire(bool fresh, bool& reused, std::string& error,
                                        unsigned& errorCode) {
        bool waited = false;
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!fresh && !idle_.empty()) {
                std::unique_ptr<Connection> conn = std::move(idle_.back());
                idle_.pop_back();
                lock.unlock();
                if (stillConnected(*conn)) {
                    reused = true;
                    return conn;
                }
                conn.reset();
                lock.lock();
                --open_;
                continue;
            }
            const bool belowIdle = open_ < limits_.maxIdle;
            if (open_ < limits_.maxOpen && (fresh || belowIdle))
                return openNew(lock, reused, error, errorCode);
            if (fresh && !idle_.empty()) {
                // Make room for the new connection by closing an old idle one.
                std::unique_ptr<Connection> old = std::move(idle_.front());
                idle_.erase(idle_.begin());
                --open_;
                lock.unlock();
                old.reset();
                lock.lock();
                continue;
            }
            // Past the idle limit a new connection would be closed again right
            // after its call, so under steady load every call would pay the
            // server for a connect, a login and a prepare (several times the
            // call itself). A busy connection usually comes back within a
            // call's time, so wait for one first, in arrival order; only a wait
            // longer than kReuseWait, a sign of slow calls, opens another.
            Waiter waiter;
            waiters_.push_back(&waiter);
            if (!waited) {
                waited = true;
                waits_.fetch_add(1, std::memory_order_relaxed);
            }
            const bool mayOpen = open_ < limits_.maxOpen;
            if (mayOpen) {
                const auto wait = std::clamp(
                    std::chrono::duration_cast<std::chrono::milliseconds>(2 * typicalHold_),
                    kMinReuseWait, kMaxReuseWait);
                waiter.ready.wait_for(lock, wait, [&] { return waiter.woken; });
            } else {
                waiter.ready.wait(lock, [&] { return waiter.woken; });
            }
            if (!waiter.woken) {
                waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &waiter));
                if (open_ < limits_.maxOpen) return openNew(lock, reused, error, errorCode);
                continue;
            }
            if (waiter.conn) {
                // Handed over straight from a finished call: it was in use a
                // moment ago, so the liveness check is not needed.
                reused = true;
                return std::move(waiter.conn);
            }
            // Woken without a connection: one was closed, so there is room.
            if (open_ < limits_.maxOpen) return openNew(lock, reused, error, errorCode);
        }
    }

    void release(std::unique_ptr<Connection> conn) noexcept {
        if (!conn) return;
        const auto held = std::chrono::steady_clock::now() - conn->leased;
        latency_.observe(conn->latencySlot, held);
        busy_.fetch_sub(1, std::memory_order_relaxed);
        shrinkBuffers(*conn);
        std::unique_ptr<Connection> doomed;
        {
            std::lock_guard lock(mutex_);
            // A moving average over the last calls or so.
            typicalHold_ += (held - typicalHold_) / 8;
            const bool good = !conn->broken && conn->active == nullptr;
            if (!waiters_.empty()) {
                Waiter* next = waiters_.front();
                waiters_.pop_front();
                if (good) {
                    next->conn = std::move(conn);
                } else {
                    doomed = std::move(conn);
                    --open_;
                }
                next->woken = true;
                next->ready.notify_one();
            } else if (good && idle_.size() < limits_.maxIdle) {
                idle_.push_back(std::move(conn));
            } else {
                doomed = std::move(conn);
                --open_;
            }
        }
        // `doomed` closes here, outside the lock: closing talks to the server.
    }

    PoolStats stats() const {
        std::lock_guard lock(mutex_);
        return PoolStats{open_,
                         idle_.size(),
                         waiters_.size(),
                         busy_.load(std::memory_order_relaxed),
                         waits_.load(std::memory_order_relaxed),
                         opened_.load(std::memory_order_relaxed),
                         retries_.load(std::memory_order_relaxed)};
    }

    void countRetry() { retries_.fetch_add(1, std::memory_order_relaxed); }

    // Called with a connection just acquired for `statement`.
    void lend(Connection& conn, std::string_view statement) {
        busy_.fetch_add(1, std::memory_order_relaxed);
        conn.latencySlot = latency_.slot(statementName(statement));
        conn.leased = std::chrono::steady_clock::now();
    }

    const platform::LabelledHistogram& latency() const { return latency_; }

private:
    struct Waiter {
        std::condition_variable ready;
        bool woken = false;
        std::unique_ptr<Connection> conn;  // set when handed over
    };

    // Counts the connection as open before connecting, outside the lock.
    std::unique_ptr<Connection> openNew(std::unique_lock<std::mutex>& lock, bool& reused,
                                        std::string& error, unsigned& errorCode) {
        ++open_;
        lock.unlock();
        std::unique_ptr<Connection> conn = connect(error, errorCode);
        if (conn) opened_.fetch_add(1, std::memory_order_relaxed);
        if (!conn) {
            lock.lock();
            --open_;
            wakeOne();
            lock.unlock();
        }
        reused = false;
        return conn;
    }

    // Tells the longest waiter there is room for a new connection.
    void wakeOne() {
        if (waiters_.empty()) return;
        Waiter* next = waiters_.front();
        waiters_.pop_front();
        next->woken = true;
        next->ready.notify_one();
    }

    std::unique_ptr<Connection> connect(std::string& error, unsigned& errorCode) const {
        MysqlHandle mysql(mysql_init(nullptr));
        if (!mysql) {
            error = "out of memory";
            errorCode = CR_OUT_OF_MEMORY;
            return nullptr;
        }
        // The settings name a TCP host and port; "localhost" must not quietly
        // switch to a Unix socket.
        const unsigned protocol = MYSQL_PROTOCOL_TCP;
        const my_bool off = 0;
        const my_bool on = 1;
        mysql_optionsv(mysql.get(), MYSQL_OPT_PROTOCOL, &protocol);
        mysql_optionsv(mysql.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
        // A silent reconnect would lose the prepared statements and could run
        // a statement twice; a broken connection is dropped instead.
        mysql_optionsv(mysql.get(), MYSQL_OPT_RECONNECT, &off);
        mysql_optionsv(mysql.get(), MYSQL_REPORT_DATA_TRUNCATION, &on);
        if (mysql_real_connect(mysql.get(), settings_.host.c_str(), settings_.user.c_str(),
                               settings_.password.c_str(), settings_.database.c_str(),
                               settings_.port, nullptr,
                               CLIENT_MULTI_RESULTS | CLIENT_PS_MULTI_RESULTS) == nullptr) {
            errorCode = mysql_errno(mysql.get());
            error = errorText(errorCode, mysql_error(mysql.get()));
            return nullptr;
        }
        // utf8mb4 rather than utf8 (three bytes at most), so that 4-byte
        // characters are stored instead of refused.
        static constexpr std::string_view kSetNames =
            "SET NAMES utf8mb4 COLLATE utf8mb4_general_ci";
        if (mysql_real_query(mysql.get(), kSetNames.data(), kSetNames.size()) != 0) {
            errorCode = mysql_errno(mysql.get());
            error = errorText(errorCode, mysql_error(mysql.get()));
            return nullptr;
        }
        auto conn = std::make_unique<Connection>();
        conn->mysql = std::move(mysql);
        return conn;
    }

    const Settings settings_;
    const PoolLimits limits_;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Connection>> idle_;
    std::deque<Waiter*> waiters_;  // oldest first
    std::size_t open_ = 0;
    std::chrono::steady_clock::duration typicalHold_{};
    // Counted outside the lock, read by the metrics.
    std::atomic<std::size_t> busy_{0};
    std::atomic<std::uint64_t> waits_{0};
    std::atomic<std::uint64_t> opened_{0};
    std::atomic<std::uint64_t> retries_{0};
    platform::LabelledHistogram latency_;
};

std::unique_ptr<Pool> initDb(const DbConfig& cfg, std::string& error, PoolLimits limits) {
    const auto hasNul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
    if (hasNul(cfg.Host)) {
        error = "database host contains a NUL byte";
        return nullptr;
    }
    if (hasNul(cfg.User)) {
        error = "database user contains a NUL byte";
        return nullptr;
    }
    if (hasNul(cfg.Password)) {
        error = "database password contains a NUL byte";
        return nullptr;
    }
    if (hasNul(cfg.Db)) {
        error = "database name contains a NUL byte";
        return nullptr;
    }
    const auto port = platform::text::wholeNumber<unsigned>(cfg.Port, {}, 1, 65535);
    if (!port) {
        error = "database port \"" + cfg.Port + "\" is not a number from 1 to 65535";
        return nullptr;
    }
    if (limits.maxOpen == 0) {
        error = "the pool must allow at least one open connection";
        return nullptr;
    }
    if (!libraryReady()) {
        error = "the MySQL client library could not be initialised";
        return nullptr;
    }
    return std::unique_ptr<Pool>(new Pool(std::make_unique<Pool::State>(
        Settings{cfg.Host, *port, cfg.User, cfg.Password, cfg.Db}, limits)));
}

Pool::Pool(std::unique_ptr<State> state) : state_(std::move(state)) {}

Pool::~Pool() = default;

PoolStats Pool::stats() const { return state_->stats(); }

const platform::LabelledHistogram& Pool::callLatency() const { return state_->latency(); }

namespace {

// FailedUnsent: the connection turned out dead before the server could have
// run anything. Lost: the connection was lost after the statement may have
// reached the server, before any of its answer was handed over.
enum class Start { Running, Failed, FailedUnsent, Lost };

thread_local std::string currentClient;

// Brings @act_client on the connection to this thread's client. A plain
// assignment, harmless to repeat, so a connection found dead here is retried
// like one that failed before its statement.
Start syncClient(Connection& conn, std::string& error) {
    if (conn.actClient == currentClient) return Start::Running;
    std::string query = "SET @act_client = ";
    if (currentClient.empty()) {
        query += "NULL";
    } else {
        std::string escaped(currentClient.size() * 2 + 1, '\0');
        const unsigned long n = mysql_real_escape_string(
            conn.mysql.get(), escaped.data(), currentClient.data(), currentClient.size());
        escaped.resize(n);
        query += "'" + escaped + "'";
    }
    if (mysql_real_query(conn.mysql.get(), query.data(), query.size()) != 0) {
        const unsigned code = mysql_errno(conn.mysql.get());
        error = errorText(code, mysql_error(conn.mysql.get()));
        conn.broken = true;
        return losesConnection(code) ? Start::FailedUnsent : Start::Failed;
    }
    conn.actClient = currentClient;
    return Start::Running;
}

// Prepares (or takes from the cache), binds and executes; for a call that
// may be retried, also reads the first result set whole.
Start start(Connection& conn, std::string_view statement, std::initializer_list<Arg> args,
            Retry retry, std::string& error) {
    conn.storeFailed = false;
    if (const Start synced = syncClient(conn, error); synced != Start::Running) return synced;
    MYSQL_STMT* stmt = nullptr;
    for (const CachedStatement& cached : conn.statements) {
        if (cached.text == statement) {
            stmt = cached.stmt.get();
            break;
        }
    }
    if (stmt == nullptr) {
        StmtHandle fresh(mysql_stmt_init(conn.mysql.get()));
        if (!fresh) {
            const unsigned code = mysql_errno(conn.mysql.get());
            error = errorText(code, mysql_error(conn.mysql.get()));
            conn.broken = breaksConnection(code);
            return Start::Failed;
        }
        if (mysql_stmt_prepare(fresh.get(), statement.data(), statement.size()) != 0) {
            const unsigned code = mysql_stmt_errno(fresh.get());
            error = errorText(code, mysql_stmt_error(fresh.get()));
            conn.broken = breaksConnection(code);
            // Preparing runs nothing, whatever became of the connection.
            return losesConnection(code) ? Start::FailedUnsent : Start::Failed;
        }
        if (conn.statements.size() >= kMaxCachedStatements) {
            conn.statements.erase(conn.statements.begin());
        }
        stmt = fresh.get();
        conn.statements.push_back(CachedStatement{std::string(statement), std::move(fresh)});
    }

    const unsigned long expected = mysql_stmt_param_count(stmt);
    if (expected != args.size()) {
        error = "the statement takes " + std::to_string(expected) + " arguments, " +
                std::to_string(args.size()) + " were given";
        return Start::Failed;
    }
    if (expected > 0) {
        conn.params.resize(expected);
        std::size_t i = 0;
        for (const Arg& arg : args) {
            MYSQL_BIND& bind = conn.params[i++];
            bind = MYSQL_BIND{};
            if (const auto* text = std::get_if<std::string_view>(&arg)) {
                bind.buffer_type = MYSQL_TYPE_STRING;
                // A null buffer would be sent as SQL NULL; an empty text is not NULL.
                static char empty[] = "";
                bind.buffer = text->empty() ? empty : const_cast<char*>(text->data());
                bind.buffer_length = text->size();
            } else {
                bind.buffer_type = MYSQL_TYPE_LONGLONG;
                bind.buffer = const_cast<std::int64_t*>(&std::get<std::int64_t>(arg));
            }
        }
        if (mysql_stmt_bind_param(stmt, conn.params.data()) != 0) {
            error = errorText(mysql_stmt_errno(stmt), mysql_stmt_error(stmt));
            return Start::Failed;
        }
    }

    if (mysql_stmt_execute(stmt) != 0) {
        const unsigned code = mysql_stmt_errno(stmt);
        error = errorText(code, mysql_stmt_error(stmt));
        conn.broken = breaksConnection(code);
        // CR_SERVER_GONE_ERROR is reported when the request could not be
        // written at all; a lost connection after that may have run it.
        if (code == CR_SERVER_GONE_ERROR) return Start::FailedUnsent;
        return losesConnection(code) ? Start::Lost : Start::Failed;
    }
    conn.active = stmt;
    if (mysql_stmt_field_count(stmt) == 0) return Start::Running;
    if (!bindResults(conn, stmt)) {
        error = errorText(mysql_stmt_errno(stmt), mysql_stmt_error(stmt));
        return Start::Failed;
    }
    // Read row by row, a lost connection would show only after the cursor
    // was handed over, too late to try again. The first set is where the
    // catalogue's reads put their code or totals: a row or a few.
    if (retry == Retry::OnLostConnection && mysql_stmt_store_result(stmt) != 0) {
        const unsigned code = mysql_stmt_errno(stmt);
        if (losesConnection(code)) {
            error = errorText(code, mysql_stmt_error(stmt));
            conn.broken = true;
            return Start::Lost;
        }
        conn.storeFailed = true;
    }
    return Start::Running;
}

}  // namespace

ClientScope::ClientScope(std::string address) : previous_(std::move(currentClient)) {
    // The log's column holds 64 characters; longer is no address anyway.
    if (address.size() > 64) address.resize(64);
    currentClient = std::move(address);
}

ClientScope::~ClientScope() { currentClient = std::move(previous_); }

Cursor call(Pool& pool, Retry retry, std::string_view statement, std::initializer_list<Arg> args) {
    enterThread();
    const bool reads = retry == Retry::OnLostConnection;
    std::string error;
    // The statement is sent a second time, always on a new connection, only
    // when the first connection came from the idle list and proved dead
    // before the statement could reach the server (after a server restart
    // every idle connection is stale), or, for a call that only reads, when
    // the first connection was lost before any of the answer was handed over
    // (a database node that died, a killed connection).
    for (bool resent = false;; resent = true) {
        bool reused = false;
        std::unique_ptr<Connection> conn;
        // For a read, a new connection that cannot be made (refused, or
        // dropped in its handshake by a balancer that still sends it to the
        // node that just died) is tried once more: nothing was sent on it.
        for (bool reconnected = false;; reconnected = true) {
            unsigned errorCode = 0;
            conn = pool.state_->acquire(resent, reused, error, errorCode);
            if (conn || !reads || reconnected || !connectMayRecover(errorCode)) break;
            pool.state_->countRetry();
        }
        if (!conn) return Cursor(&pool, nullptr, std::move(error));
        pool.state_->lend(*conn, statement);
        const Start outcome = start(*conn, statement, args, retry, error);
        if (outcome == Start::Running) return Cursor(&pool, std::move(conn), std::string());
        if (conn->active != nullptr) {
            // Executed, but its first result could not be bound or was lost:
            // the answer cannot be read or drained reliably.
            conn->broken = true;
            conn->active = nullptr;
        }
        pool.state_->release(std::move(conn));
        const bool again = (outcome == Start::FailedUnsent && (reused || reads)) ||
                           (outcome == Start::Lost && reads);
        if (!again || resent) {
            Cursor failed(&pool, nullptr, std::move(error));
            failed.outcomeUnknown_ = outcome == Start::Lost;
            return failed;
        }
        pool.state_->countRetry();
    }
}

Cursor call(Pool& pool, std::string_view statement, std::initializer_list<Arg> args) {
    return call(pool, Retry::Never, statement, args);
}

Cursor::Cursor(Pool* pool, std::unique_ptr<Connection> conn, std::string error)
    : pool_(pool), conn_(std::move(conn)), error_(std::move(error)) {
    inSet_ = conn_ && mysql_stmt_field_count(conn_->active) > 0;
    moreSets_ = conn_ != nullptr;
}

Cursor::Cursor(Cursor&& other) noexcept = default;

Cursor::~Cursor() { finish(); }

void Cursor::finish() noexcept {
    if (!conn_) return;
    if (MYSQL_STMT* stmt = conn_->active) {
        if (!ok() || conn_->storeFailed) {
            // An error in the middle of an answer leaves no reliable way to
            // find its end; the connection is not reused.
            conn_->broken = true;
        } else if (moreSets_) {
            // Every row, every result set and the closing status must be read
            // before the connection can run another statement. The rows of
            // the set being read go first: the client skips them for a later
            // set of a CALL, but a plain SELECT has no later set, and unread
            // rows would put the connection out of step with the server.
            int rc = 0;
            while (inSet_ && ((rc = mysql_stmt_fetch(stmt)) == 0 || rc == MYSQL_DATA_TRUNCATED)) {
            }
            if (rc == 1) conn_->broken = true;
            while (!conn_->broken && (rc = mysql_stmt_next_result(stmt)) == 0) {
            }
            if (rc > 0) conn_->broken = true;
        }
        conn_->active = nullptr;
    }
    pool_->state_->release(std::move(conn_));
}

void Cursor::fail() {
    MYSQL_STMT* stmt = conn_->active;
    const unsigned code = mysql_stmt_errno(stmt);
    error_ = code != 0 ? errorText(code, mysql_stmt_error(stmt)) : "reading the answer failed";
    outcomeUnknown_ = code == 0 || losesConnection(code);
    conn_->broken = true;
    hasRow_ = false;
    inSet_ = false;
    moreSets_ = false;
}

bool Cursor::fetch() {
    hasRow_ = false;
    if (!conn_ || !ok() || !inSet_) return false;
    if (conn_->storeFailed) {
        fail();
        return false;
    }
    MYSQL_STMT* stmt = conn_->active;
    const int rc = mysql_stmt_fetch(stmt);
    if (rc == MYSQL_NO_DATA) {
        inSet_ = false;
        return false;
    }
    if ((rc != 0 && rc != MYSQL_DATA_TRUNCATED) || !completeRow(*conn_, stmt)) {
        fail();
        return false;
    }
    hasRow_ = true;
    return true;
}

bool Cursor::firstRow() {
    if (moved_) return false;
    moved_ = true;
    return fetch();
}

bool Cursor::nextRow() {
    moved_ = true;
    return fetch();
}

bool Cursor::nextResultSet() {
    moved_ = true;
    hasRow_ = false;
    inSet_ = false;
    if (!conn_ || !ok() || !moreSets_) return false;
    if (conn_->storeFailed) {
        fail();
        return false;
    }
    MYSQL_STMT* stmt = conn_->active;
    for (;;) {
        const int rc = mysql_stmt_next_result(stmt);
        if (rc == -1) {
            moreSets_ = false;
            return false;
        }
        if (rc != 0) {
            fail();
            return false;
        }
        // Sets without columns are statuses, such as the one a CALL ends with.
        if (mysql_stmt_field_count(stmt) == 0) continue;
        if (!bindResults(*conn_, stmt)) {
            fail();
            return false;
        }
        inSet_ = true;
        return true;
    }
}

std::size_t Cursor::columnCount() const {
    return conn_ ? mysql_stmt_field_count(conn_->active) : 0;
}

bool Cursor::read(unsigned column, std::string& out) const {
    const Column& c = conn_->columns[column];
    if (c.isNull) return false;
    out.assign(c.buffer.data(), c.length);
    return true;
}

bool Cursor::read(unsigned column, std::int64_t& out) const {
    const Column& c = conn_->columns[column];
    if (c.isNull) return false;
    return parseInteger(std::string_view(c.buffer.data(), c.length), out);
}

bool Cursor::read(unsigned column, bool& out) const {
    const Column& c = conn_->columns[column];
    if (c.isNull) return false;
    return parseBool(std::string_view(c.buffer.data(), c.length), out);
}

}  // namespace db
