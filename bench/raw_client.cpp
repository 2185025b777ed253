// The reference side of the search and login benchmarks (and of a download's
// catalogue lookup): the same prepared
// CALLs the service makes, from N threads with one connection each, read the
// way the service reads them (every value bound as text, rows fetched one by
// one, truncated columns fetched again, every result set drained). What is
// left between this rate and the service's is the HTTP layer's cost.
//
//   raw_client search|login|link --port P --password-file F --conns N --seconds S
//              [--host H] [--user U] [--db D] [--account A]      (search)
//              [--queries FILE]                                  (search)
//              [--users N] [--password TEXT]                     (login)
//              [--link LINK]                                     (link)
//
// Prints one line: calls, errors, seconds, rate and latency percentiles.
// search cycles through FILE (tab-separated: query, page, page size), each
// connection from its own starting line; login cycles through the accounts
// bench0001..benchN with the hex MD5 of the one password they all share; link
// looks up one download link as every download does.

#include <openssl/evp.h>

#include <mysql.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// password belongs to the database user and comes from a file, whereas userPassword is the
// accounts' own and is sent only as its MD5. account is the first argument of the search call.
struct Options {
    std::string mode;
    std::string link;
    std::string host = "127.0.0.1";
    unsigned port = 0;
    std::string user = "varnelo";
    std::string password;
    std::string db = "varnelo";
    std::string account = "bench0002";
    std::string queries;
    int users = 1000;
    std::string userPassword = "bench-pass";
    int conns = 32;
    double seconds = 5;
};

struct Query {
    std::string text;
    long long page = 1;
    long long size = 15;
};

// Written by one thread alone and read by main after the join. latencyMs has one entry for each
// counted call; firstError keeps the message of a failed open or of the call that ended the loop.
struct Result {
    long long calls = 0;
    long long errors = 0;
    std::vector<float> latencyMs;
    std::string firstError;
};

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr, "raw_client: %s\n", why);
    std::exit(2);
}

// Writes each digest byte as two lower-case digits, high half first: 0x3f gives 3 and then f. The
// 16 bytes of an MD5 make 32 characters.
std::string md5Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4U];
        out += hex[digest[i] & 15U];
    }
    return out;
}

// Parses page and size to integers up front, because they are bound as integers and not as text.
// Blank lines and lines starting with # are skipped, and a file that leaves no query ends the
// program.
std::vector<Query> loadQueries(const std::string& path) {
    std::ifstream in(path);
    if (!in) usage("cannot read the query file");
    std::vector<Query> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const auto a = line.find('\t');
        // Keeps npos when the first tab is missing, as npos + 1 would wrap to 0 and search the
        // line from its start.
        const auto b = a == std::string::npos ? a : line.find('\t', a + 1);
        if (b == std::string::npos) usage("query lines are: text TAB page TAB size");
        out.push_back({line.substr(0, a), std::stoll(line.substr(a + 1, b - a - 1)),
                       std::stoll(line.substr(b + 1))});
    }
    if (out.empty()) usage("the query file is empty");
    return out;
}

// One connection and its prepared statement, set up like a pooled connection
// of the service.
class Session {
public:
    Session() : mysql_(mysql_init(nullptr)) {}
    // A copy would hold the same two handles, and both destructors would close them.
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() {
        // The statement belongs to the connection, so it is closed first. It is still null when
        // open failed before creating it.
        if (stmt_ != nullptr) mysql_stmt_close(stmt_);
        mysql_close(mysql_);
    }

    // To be called once, before run. The options have to be set before mysql_real_connect, which
    // is what applies them; on failure error holds the library's message and the destructor still
    // frees the handles.
    bool open(const Options& o, const char* statement, std::string& error) {
        const unsigned protocol = MYSQL_PROTOCOL_TCP;
        const my_bool off = 0;
        const my_bool on = 1;
        mysql_optionsv(mysql_, MYSQL_OPT_PROTOCOL, &protocol);
        mysql_optionsv(mysql_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
        // A silent reconnect would lose the prepared statement and the SET NAMES below, so a
        // dropped connection has to surface as an error.
        mysql_optionsv(mysql_, MYSQL_OPT_RECONNECT, &off);
        mysql_optionsv(mysql_, MYSQL_REPORT_DATA_TRUNCATION, &on);
        // A CALL can return several result sets and ends with a status result; these flags tell
        // the server that the client can take them, for prepared statements too.
        if (mysql_real_connect(mysql_, o.host.c_str(), o.user.c_str(), o.password.c_str(),
                               o.db.c_str(), o.port, nullptr,
                               CLIENT_MULTI_RESULTS | CLIENT_PS_MULTI_RESULTS) == nullptr) {
            error = mysql_error(mysql_);
            return false;
        }
        const char* names = "SET NAMES utf8mb4 COLLATE utf8mb4_general_ci";
        if (mysql_real_query(mysql_, names, std::strlen(names)) != 0) {
            error = mysql_error(mysql_);
            return false;
        }
        stmt_ = mysql_stmt_init(mysql_);
        if (stmt_ == nullptr || mysql_stmt_prepare(stmt_, statement, std::strlen(statement)) != 0) {
            // Without a statement handle only the connection can hold the message; a failed
            // prepare leaves it on the statement.
            error = stmt_ == nullptr ? mysql_error(mysql_) : mysql_stmt_error(stmt_);
            return false;
        }
        return true;
    }

    // Binds, executes and reads every row of every result set. False on any
    // error, with the connection then of no further use.
    bool run(std::vector<MYSQL_BIND>& params, long long& rows, std::string& error) {
        // The binds hold addresses and not values, so the caller's strings and integers must stay
        // alive and in place until execute has returned.
        if (mysql_stmt_bind_param(stmt_, params.data()) != 0 || mysql_stmt_execute(stmt_) != 0) {
            error = mysql_stmt_error(stmt_);
            return false;
        }
        for (;;) {
            // A result without columns, such as the status that closes a CALL, has no rows to
            // fetch and is passed over.
            const unsigned count = mysql_stmt_field_count(stmt_);
            if (count > 0 && !readSet(count, rows)) {
                error = mysql_stmt_error(stmt_);
                return false;
            }
            // Returns 0 when another result follows, -1 when there is none and a positive value on
            // error. Going on to -1 matters: with results still pending, the next execute on this
            // connection would fail as out of sync.
            const int rc = mysql_stmt_next_result(stmt_);
            if (rc == -1) return true;
            if (rc != 0) {
                error = mysql_stmt_error(stmt_);
                return false;
            }
        }
    }

private:
    // Receives one result column. The library writes through pointers to these members, and length
    // reports the full size of the value even when the buffer was too small for it.
    struct Column {
        std::vector<char> buffer = std::vector<char>(256);
        unsigned long length = 0;
        my_bool isNull = 0;
        my_bool truncated = 0;
    };

    // Points the result binds at the column buffers. columns_ grows before an address is taken,
    // since a resize would move the elements, and it never shrinks, so a buffer enlarged once
    // serves later sets and calls as well.
    bool bindAll(unsigned count) {
        if (columns_.size() < count) columns_.resize(count);
        binds_.assign(count, MYSQL_BIND{});
        for (unsigned i = 0; i < count; ++i) {
            binds_[i].buffer_type = MYSQL_TYPE_STRING;
            binds_[i].buffer = columns_[i].buffer.data();
            binds_[i].buffer_length = columns_[i].buffer.size();
            binds_[i].length = &columns_[i].length;
            binds_[i].is_null = &columns_[i].isNull;
            binds_[i].error = &columns_[i].truncated;
        }
        return mysql_stmt_bind_result(stmt_, binds_.data()) == 0;
    }

    // Fetches one result set row by row straight from the connection, without storing it first. A
    // truncated row is no failure here: its long columns are fetched again below.
    bool readSet(unsigned count, long long& rows) {
        if (!bindAll(count)) return false;
        for (;;) {
            const int rc = mysql_stmt_fetch(stmt_);
            if (rc == MYSQL_NO_DATA) return true;
            if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) return false;
            bool grown = false;
            for (unsigned i = 0; i < count; ++i) {
                Column& c = columns_[i];
                // A value of 1000 bytes in a 256-byte buffer passes this test, so the buffer grows
                // to 1000 and the column is read again from offset 0. A NULL has no value to fetch
                // again.
                if (c.isNull || c.length <= c.buffer.size()) continue;
                c.buffer.resize(c.length);
                binds_[i].buffer = c.buffer.data();
                binds_[i].buffer_length = c.buffer.size();
                if (mysql_stmt_fetch_column(stmt_, &binds_[i], i, 0) != 0) return false;
                grown = true;
            }
            // The statement works on its own copy of the binds, which still has the addresses from
            // before the resize. Without binding again, the next fetch would write into freed
            // memory.
            if (grown && mysql_stmt_bind_result(stmt_, binds_.data()) != 0) return false;
            ++rows;
        }
    }

    // binds_ points into columns_, so after columns_ is resized the binds must be filled again, as
    // bindAll does.
    MYSQL* mysql_;
    MYSQL_STMT* stmt_ = nullptr;
    std::vector<Column> columns_;
    std::vector<MYSQL_BIND> binds_;
};

// Binds without copying: text must outlive the execute, so a temporary must not be passed. The
// const_cast is needed because MYSQL_BIND uses one non-const pointer for input and output; a
// parameter is only read.
MYSQL_BIND textBind(const std::string& text) {
    MYSQL_BIND bind{};
    static char empty[] = "";
    bind.buffer_type = MYSQL_TYPE_STRING;
    bind.buffer = text.empty() ? empty : const_cast<char*>(text.data());
    bind.buffer_length = text.size();
    return bind;
}

// Takes a non-const reference, which keeps temporaries out, because the bind stores the address
// and the value is read at execute.
MYSQL_BIND intBind(long long& value) {
    MYSQL_BIND bind{};
    bind.buffer_type = MYSQL_TYPE_LONGLONG;
    bind.buffer = &value;
    return bind;
}

Options parse(int argc, char** argv) {
    if (argc < 2) usage("usage: raw_client search|login --port P --password-file F ...");
    Options o;
    o.mode = argv[1];
    if (o.mode != "search" && o.mode != "login" && o.mode != "link") {
        usage("mode is search, login or link");
    }
    for (int i = 2; i < argc; i += 2) {
        if (i + 1 >= argc) usage("an option lacks its value");
        const std::string key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--host") {
            o.host = value;
        } else if (key == "--port") {
            o.port = static_cast<unsigned>(std::stoul(value));
        } else if (key == "--user") {
            o.user = value;
        } else if (key == "--password-file") {
            std::ifstream in(value);
            // Only the first line is used, and getline drops its newline, which would otherwise
            // become part of the password.
            if (!std::getline(in, o.password)) usage("cannot read the password file");
        } else if (key == "--db") {
            o.db = value;
        } else if (key == "--account") {
            o.account = value;
        } else if (key == "--queries") {
            o.queries = value;
        } else if (key == "--users") {
            o.users = std::stoi(value);
        } else if (key == "--password") {
            o.userPassword = value;
        } else if (key == "--link") {
            o.link = value;
        } else if (key == "--conns") {
            o.conns = std::stoi(value);
        } else if (key == "--seconds") {
            o.seconds = std::stod(value);
        } else {
            usage(("unknown option " + key).c_str());
        }
    }
    if (o.port == 0) usage("--port is required");
    if (o.mode == "search" && o.queries.empty()) usage("search needs --queries");
    if (o.mode == "link" && o.link.empty()) usage("link needs --link");
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    // Must run before the threads start, as the library's global setup is not thread-safe.
    if (mysql_library_init(0, nullptr, nullptr) != 0) usage("mysql_library_init failed");
    const std::vector<Query> queries =
        o.mode == "search" ? loadQueries(o.queries) : std::vector<Query>{};
    // Hashed once here, so that the cost of MD5 stays out of the timed calls.
    const std::string md5 = md5Hex(o.userPassword);
    // The number of placeholders has to match the binds made for the mode in the loop: four for
    // search, two for login, one for link. The library reads one bind for each placeholder.
    const char* statement = o.mode == "search"  ? "call p_web_page(?, ?, ?, ?)"
                            : o.mode == "login" ? "call p_sys_login(?,?)"
                                                : "call p_web_get_link_file(?)";

    std::vector<Result> results(static_cast<std::size_t>(o.conns));
    std::atomic<int> failedOpen{0};
    std::atomic<bool> stop{false};
    // The extra place is main's. Threads connect and prepare before arriving, so none of that
    // setup falls inside the timed window.
    std::barrier ready(o.conns + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < o.conns; ++t) {
        threads.emplace_back([&, t] {
            mysql_thread_init();
            Result& r = results[static_cast<std::size_t>(t)];
            Session session;
            std::string error;
            const bool opened = session.open(o, statement, error);
            if (!opened) {
                r.firstError = error;
                // Shared by the threads, hence atomic. The thread still goes on to the barrier,
                // which would never open without it, and then skips the loop.
                ++failedOpen;
            }
            ready.arrive_and_wait();
            std::size_t next = static_cast<std::size_t>(t) * 7;
            // Keeps the threads on different accounts: with 1000 users, thread 0 starts at
            // bench0001 and thread 1 at 31 % 1000 + 1 = 32, bench0032. After number 1000 the
            // modulo returns to 1.
            int user = t * 31;
            std::vector<MYSQL_BIND> params;
            r.latencyMs.reserve(1U << 16U);
            while (opened && !stop.load(std::memory_order_relaxed)) {
                long long rows = 0;
                const auto begin = Clock::now();
                bool ok = false;
                if (o.mode == "search") {
                    const Query& q = queries[next++ % queries.size()];
                    // Local copies, because the queries are const and shared while intBind needs a
                    // modifiable variable that lives until run returns.
                    long long page = q.page;
                    long long size = q.size;
                    params = {textBind(o.account), textBind(q.text), intBind(page), intBind(size)};
                    ok = session.run(params, rows, error);
                } else if (o.mode == "link") {
                    params = {textBind(o.link)};
                    ok = session.run(params, rows, error);
                } else {
                    char account[32];
                    std::snprintf(account, sizeof account, "bench%04d", user++ % o.users + 1);
                    // A named string and not a temporary, since the bind points into it during
                    // run.
                    const std::string name = account;
                    params = {textBind(name), textBind(md5)};
                    ok = session.run(params, rows, error);
                }
                const std::chrono::duration<float, std::milli> took = Clock::now() - begin;
                // After a failed run the connection is of no further use, so the thread stops and
                // adds at most one error.
                if (!ok) {
                    ++r.errors;
                    if (r.firstError.empty()) r.firstError = error;
                    break;
                }
                // Like wrk, count only what completed inside the timed window.
                if (stop.load(std::memory_order_relaxed)) break;
                ++r.calls;
                r.latencyMs.push_back(took.count());
            }
            mysql_thread_end();
        });
    }
    // The last arrival releases everybody, and the clock starts right after it.
    ready.arrive_and_wait();
    const auto begin = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
    stop = true;
    // Measured before the joins, so calls still finishing do not stretch the time by which the
    // rate is divided.
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    for (auto& t : threads) t.join();

    long long calls = 0;
    // Starts with the failed opens, which the threads did not add to their own errors, so nothing
    // is counted twice.
    long long errors = failedOpen.load();
    std::vector<float> all;
    std::string firstError;
    for (const Result& r : results) {
        calls += r.calls;
        errors += r.errors;
        all.insert(all.end(), r.latencyMs.begin(), r.latencyMs.end());
        // First in thread order, not in time.
        if (firstError.empty()) firstError = r.firstError;
    }
    std::sort(all.begin(), all.end());
    // Takes the sample at the rank rounded down, without interpolation: for 200 samples p99 is
    // 0.99 * 199 = 197.01, index 197. With no samples it gives 0, as a float so that both returns
    // have the same type.
    const auto pct = [&](double p) {
        if (all.empty()) return 0.0F;
        const auto i = static_cast<std::size_t>(p / 100.0 * static_cast<double>(all.size() - 1));
        return all[i];
    };
    std::printf("RESULT calls=%lld errors=%lld seconds=%.3f rate=%.1f p50_ms=%.2f p99_ms=%.2f\n",
                calls, errors, elapsed, static_cast<double>(calls) / elapsed, pct(50), pct(99));
    // Goes to standard error, so standard output keeps just the RESULT line.
    if (!firstError.empty())
        std::fprintf(stderr, "raw_client: first error: %s\n", firstError.c_str());
    // Comes after the joins, when no thread uses the library any more.
    mysql_library_end();
    return errors > 0 ? 1 : 0;
}
