/*
 * Controls test database servers by running the scripts/db script as a child process. SQL goes
 * through the same path: editCatalogue wraps runSql, which wraps runDbScript. loadTestSql brings
 * the fixture procedures into a server once per set of files, guarded within the process by a
 * mutex and between processes by a lock file in the server's directory. DatabaseTest uses the
 * shared server on that basis, while PrivateDatabase owns a server in a temporary directory and
 * must be started before its settings can be read.
 */
#include "support/database.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>

namespace testing_support {

namespace fs = std::filesystem;

namespace {

const char* const kDbScript = VARNELO_SOURCE_DIR "/scripts/db";

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

// Holds an exclusive flock() on a file for the life of the object.
class FileLock {
public:
    // Blocks until the current holder lets go. O_CLOEXEC matters because scripts are run while the
    // lock is held: a child that inherited the descriptor would keep the lock after this object
    // closed it. On failure fd_ is -1 and locked() is false.
    explicit FileLock(const fs::path& path)
        : fd_(::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600)) {
        if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    // A copy would close the same descriptor a second time.
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock() {
        // Closing releases the lock; the file stays, so that later processes lock the same one.
        if (fd_ >= 0) ::close(fd_);
    }
    bool locked() const { return fd_ >= 0; }

private:
    int fd_;
};

// Sorted because directory order is unspecified, and both the digest and the load order follow
// this list. A missing directory yields an empty list, which loadTestSql reports as an error.
std::vector<fs::path> testSqlFiles() {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry :
         fs::directory_iterator(fs::path(VARNELO_SOURCE_DIR) / "tests/sql", ec)) {
        if (entry.path().extension() == ".sql") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// FNV-1a over names and contents: tells whether the loaded fixtures are
// the ones in the tree.
std::string digestOf(const std::vector<fs::path>& files) {
    std::uint64_t hash = 1469598103934665603ULL;
    const auto add = [&hash](const std::string& bytes) {
        for (unsigned char c : bytes) {
            hash ^= c;
            hash *= 1099511628211ULL;
        }
        // Ends each name and each content with an extra byte, so that "ab" then "c" does not hash
        // like "a" then "bc".
        hash ^= 0xff;
        hash *= 1099511628211ULL;
    };
    for (const fs::path& file : files) {
        add(file.filename().string());
        add(readFile(file));
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

}  // namespace

DbConfig dbConfig(const TestDb& db) {
    DbConfig cfg;
    cfg.Host = "127.0.0.1";
    cfg.Port = db.port;
    cfg.User = "varnelo";
    cfg.Password = db.password;
    cfg.Db = "varnelo";
    return cfg;
}

std::optional<DbConfig> testDbConfig() {
    const std::optional<TestDb> db = testDb();
    if (!db) return std::nullopt;
    return dbConfig(*db);
}

bool runDbScript(const std::vector<std::string>& args, std::string* output) {
    int out[2];
    // With O_CLOEXEC, children forked by other threads drop the write end when they exec, which
    // would otherwise hold off the end of file below. The copy that dup2 makes lacks the flag, so
    // the script keeps its output.
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    // Built before the fork, because the child of a threaded process should not allocate memory
    // before it execs.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(kDbScript));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(out[0]);
        ::close(out[1]);
        return false;
    }
    if (pid == 0) {
        // An empty standard input keeps the script from waiting on a terminal.
        const int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::execv(kDbScript, argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // Read to the end before waiting: a child that filled the pipe would block and never exit. The
    // end comes once each process holding the write end has closed it.
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (output != nullptr) *output = std::move(text);
    // Death by a signal counts as failure, as does the 127 the child exits with when exec fails.
    // The output is handed over in either case.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool runSql(const std::string& dir, const std::string& sql, std::string* output) {
    return runDbScript({"sql", dir, "-N", "-B", "-e", sql}, output);
}

bool editCatalogue(const std::string& dir, const std::string& sql, std::string* output) {
    // Trailing semicolons and blanks go because "; COMMIT" is appended; "DELETE FROM t; " becomes
    // "DELETE FROM t". The edit may hold several statements, but none that commits implicitly,
    // such as DDL, since that would release the generation row early. Selecting into a variable
    // keeps that row out of the output.
    std::string body = sql;
    while (!body.empty() &&
           (body.back() == ';' || std::isspace(static_cast<unsigned char>(body.back()))))
        body.pop_back();
    // A failing statement ends the client, and with it the transaction.
    return runSql(dir,
                  "START TRANSACTION; "
                  "SELECT gen INTO @edit_gen FROM search_gen WHERE id = 1 FOR UPDATE; " +
                      body + "; COMMIT",
                  output);
}

bool loadTestSql(const std::string& dir, std::string& error) {
    static std::mutex mutex;
    static std::map<std::string, bool> loaded;
    std::lock_guard guard(mutex);
    // Set only after success, so a failed load is tried again on the next call.
    if (loaded[dir]) return true;

    const std::vector<fs::path> files = testSqlFiles();
    if (files.empty()) {
        error = "no SQL files in tests/sql";
        return false;
    }
    const std::string digest = digestOf(files);
    // Other test processes load into the same server at the same time; the
    // first one loads, the others find the digest and leave it alone.
    FileLock lock(fs::path(dir) / "test-sql.lock");
    if (!lock.locked()) {
        error = "cannot lock " + (fs::path(dir) / "test-sql.lock").string();
        return false;
    }
    std::string current;
    if (!runSql(dir,
                "SELECT COALESCE((SELECT table_comment FROM information_schema.tables "
                "WHERE table_schema = 'varnelo' AND table_name = 'test_sql_digest'), '')",
                &current)) {
        error = "cannot query the test database in " + dir;
        return false;
    }
    // A missing digest table reads as an empty string, which differs from any 16-digit digest and
    // so triggers a load. The digest is recorded after the load, so one cut short is repeated by
    // the next process.
    if (trimmed(current) != digest) {
        std::vector<std::string> args = {"load", dir};
        for (const fs::path& file : files) args.push_back(file.string());
        if (!runDbScript(args)) {
            error = "loading tests/sql into " + dir + " failed";
            return false;
        }
        if (!runSql(dir, "CREATE OR REPLACE TABLE test_sql_digest (id INT) COMMENT = '" + digest +
                             "'")) {
            error = "cannot record the tests/sql digest in " + dir;
            return false;
        }
    }
    loaded[dir] = true;
    return true;
}

void DatabaseTest::SetUp() {
    db_ = testDb();
    if (!db_) {
        GTEST_SKIP() << "VARNELO_TEST_DB is not set; run `scripts/db start DIR` and "
                        "export VARNELO_TEST_DB=DIR to run the database tests";
    }
    config_ = dbConfig(*db_);
    std::string error;
    ASSERT_TRUE(loadTestSql(db_->dir, error)) << error;
}

PrivateDatabase::PrivateDatabase() {
    // mkdtemp writes the chosen name over the X's in place. If it fails, dir_ stays empty, and
    // start and stop return false.
    std::string pattern = (fs::temp_directory_path() / "varnelo-db.XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
}

PrivateDatabase::~PrivateDatabase() {
    if (dir_.empty()) return;
    // The server must be down before its files are removed; the error code overload keeps the
    // destructor from throwing.
    stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

bool PrivateDatabase::start() {
    if (dir_.empty()) return false;
    std::vector<std::string> args = {"start", dir_.string()};
    // Reusing the recorded port lets settings handed out before a stop reach the restarted server.
    const std::string port = trimmed(readFile(dir_ / "port"));
    if (!port.empty()) args.push_back(port);
    if (!runDbScript(args)) return false;
    if (!loaded_) {
        std::string error;
        loaded_ = loadTestSql(dir_.string(), error);
        if (!loaded_) ADD_FAILURE() << error;
    }
    return loaded_;
}

bool PrivateDatabase::stop() { return !dir_.empty() && runDbScript({"stop", dir_.string()}); }

DbConfig PrivateDatabase::config() const {
    TestDb db;
    db.dir = dir_.string();
    db.port = trimmed(readFile(dir_ / "port"));
    db.password = trimmed(readFile(dir_ / "password"));
    return dbConfig(db);
}

// With 4 and 7 known and rows 4, 7, 9 the answer is 9. A failed query gives -1 just like no new
// connection.
std::int64_t newConnectionId(const std::string& dir, const std::string& query,
                             const std::set<std::int64_t>& known) {
    std::string out;
    if (!runSql(dir, query, &out)) return -1;
    std::istringstream lines(out);
    for (std::int64_t id = 0; lines >> id;) {
        if (known.count(id) == 0) return id;
    }
    return -1;
}

}  // namespace testing_support
