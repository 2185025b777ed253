#pragma once

// The one way the service talks to the catalogue database: a pool of
// connections, one prepared CALL per request, and a cursor that walks the
// result sets and reads rows by fixed conversion rules.
//
//   db::Cursor cur = db::call(pool, "call p_sys_login(?,?)", {account, md5});
//   if (!cur.ok()) ... cur.error() ...
//   if (!cur.firstRow()) ... no row ...
//   std::int64_t code = 0; std::string name, role, icon;
//   if (!cur.resultCode(code, name, role, icon) || code != 0) ... refused ...
//   if (!cur.nextResultSet()) ... missing set ...
//   while (cur.nextRow()) cur.scan(menu.Name, menu.Title, menu.Url);

#include "config/config.h"
#include "platform/system/metrics.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace db {

// A statement argument: a UTF-8 text or a 64-bit integer. Texts are borrowed
// for the duration of call() only.
using Arg = std::variant<std::string_view, std::int64_t>;

struct PoolLimits {
    std::size_t maxOpen = 500;  // further calls wait for a connection
    std::size_t maxIdle = 10;   // connections kept for reuse, beyond that closed
};

struct PoolStats {
    std::size_t open = 0;       // connections in use, idle or being opened
    std::size_t idle = 0;       // connections waiting for reuse
    std::size_t waiting = 0;    // calls waiting for a connection
    std::size_t busy = 0;       // connections lent to a call
    std::uint64_t waits = 0;    // calls that had to wait for a connection, ever
    std::uint64_t opened = 0;   // connections opened successfully, ever
    std::uint64_t retries = 0;  // calls tried a second time on a new connection, ever
};

// Whether a call may be sent again after its connection was lost.
enum class Retry {
    // A call that writes: once sent, a lost connection may have committed
    // it, so it is never sent twice.
    Never,
    // A call that only reads: when its connection is lost (server gone, lost
    // during the query, killed, shut down) before any of its answer reached
    // the caller, it is sent once more on a new connection. Its first result
    // set is read whole before the cursor is handed over, so that a loss
    // while it arrives is still retried; a loss in a later set is the
    // caller's failure. A new connection that cannot be made (refused, or
    // dropped in its handshake) is tried once more, as nothing was sent.
    OnLostConnection,
};

struct Connection;
class Cursor;
class Pool;

// Checks the settings and makes a pool; does not connect, so a database that
// is down or a wrong password shows only at the first call. Fails, with a
// message that never quotes the password, only when the settings cannot be
// used at all (a port that is not a number from 1 to 65535, a NUL byte).
std::unique_ptr<Pool> initDb(const DbConfig& cfg, std::string& error, PoolLimits limits = {});

// Runs one statement with every "?" bound to `args` in order: texts as
// strings, integers as 64-bit integers. Waits while the pool is exhausted.
// On a server restart the idle connections are stale; they are noticed and
// replaced before the statement is sent. Beyond that a call is run twice
// only when `retry` says it only reads.
Cursor call(Pool& pool, Retry retry, std::string_view statement, std::initializer_list<Arg> args);
// A call that may write: call(pool, Retry::Never, ...).
Cursor call(Pool& pool, std::string_view statement, std::initializer_list<Arg> args);

// Names the client a request comes from for the calls this thread makes while
// the scope lives: the catalogue's procedures record their changes in the
// activity log under it (the session variable @act_client). A connection is
// told only when its value differs from the last call's, and a call outside
// any scope clears it, so no call ever runs with another request's address.
class ClientScope {
public:
    explicit ClientScope(std::string address);
    ClientScope(const ClientScope&) = delete;
    ClientScope& operator=(const ClientScope&) = delete;
    ~ClientScope();

private:
    std::string previous_;
};

// Connections to the catalogue database, shared by all threads. Opens them on
// demand, keeps a few idle ones for reuse, and never keeps one that broke.
class Pool {
public:
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    ~Pool();

    PoolStats stats() const;
    // How long calls held their connection (from the statement's start to
    // its answer drained), by procedure name; a statement that is not a
    // CALL counts under its first word.
    const platform::LabelledHistogram& callLatency() const;

private:
    friend std::unique_ptr<Pool> initDb(const DbConfig& cfg, std::string& error, PoolLimits limits);
    friend Cursor call(Pool& pool, Retry retry, std::string_view statement,
                       std::initializer_list<Arg> args);
    friend class Cursor;
    struct State;
    explicit Pool(std::unique_ptr<State> state);

    std::unique_ptr<State> state_;
};

// The answer of one call. It holds the pooled connection until it is
// destroyed and then drains whatever is left of the answer, so the connection
// goes back clean on every path. The pool must outlive its cursors.
class Cursor {
public:
    Cursor(Cursor&& other) noexcept;
    Cursor& operator=(Cursor&&) = delete;
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;
    ~Cursor();

    // False when the call failed or a later move met an error; error() then
    // reads "Error <number>: <message>" for an error of the server and is the
    // client's own text for a client-side one (refused or lost connection).
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    // The call failed because its connection was lost after the statement
    // was sent: it may have run, and committed, without its answer arriving.
    bool outcomeUnknown() const { return outcomeUnknown_; }

    // Moves to the first row of result set 1; false when set 1 has no row, the
    // procedure returned no result set at all, or the cursor has moved before.
    bool firstRow();
    // Moves to the next result set that has columns, discarding unread rows;
    // false when there is none.
    bool nextResultSet();
    // Moves to the next row of the current result set; false at its end.
    bool nextRow();

    // Reads the current row into `out...`, left to right. A row whose column
    // count differs fills nothing; otherwise filling stops at the first column
    // that cannot be converted, leaving that field and the later ones as they
    // were. True when every field was filled.
    //   std::string:  any value but NULL; numbers as decimal text, date-times
    //                 as the server's text
    //   std::int64_t: a whole decimal number
    //   bool:         1, 0, or one of 1 t T TRUE true True 0 f F FALSE false False
    template <class... T>
    bool scan(T&... out) {
        return scanRow(out...) == sizeof...(T);
    }

    // Like scan() with the result code in front; true when the code itself
    // could be read. A code that cannot be read is a refusal.
    template <class... T>
    bool resultCode(std::int64_t& code, T&... rest) {
        return scanRow(code, rest...) >= 1;
    }

private:
    friend Cursor call(Pool& pool, Retry retry, std::string_view statement,
                       std::initializer_list<Arg> args);
    Cursor(Pool* pool, std::unique_ptr<Connection> conn, std::string error);

    template <class... T>
    std::size_t scanRow(T&... out) {
        static_assert(((std::is_same_v<T, std::string> || std::is_same_v<T, std::int64_t> ||
                        std::is_same_v<T, bool>)&&...),
                      "fields are std::string, std::int64_t or bool");
        if (!hasRow_ || columnCount() != sizeof...(T)) return 0;
        std::size_t filled = 0;
        unsigned column = 0;
        // && stops the fold at the first column that does not convert.
        (void)((read(column++, out) && ++filled > 0) && ...);
        return filled;
    }

    std::size_t columnCount() const;
    bool read(unsigned column, std::string& out) const;
    bool read(unsigned column, std::int64_t& out) const;
    bool read(unsigned column, bool& out) const;

    bool fetch();
    void fail();
    void finish() noexcept;

    Pool* pool_ = nullptr;
    std::unique_ptr<Connection> conn_;  // null when the call failed
    std::string error_;
    bool outcomeUnknown_ = false;
    bool hasRow_ = false;
    bool inSet_ = false;     // the current result has columns and rows may follow
    bool moreSets_ = false;  // the server may still send further results
    bool moved_ = false;     // some row or set has been asked for
};

}  // namespace db
