#pragma once

#include "config/config.h"
#include "support/service.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace testing_support {

// Connection settings for the service account of a database made by
// scripts/db: host 127.0.0.1, user and database "varnelo".
DbConfig dbConfig(const TestDb& db);
// The same for the database named by VARNELO_TEST_DB, if the run has one.
std::optional<DbConfig> testDbConfig();

// Runs scripts/db with `args`; true on exit status 0. Its standard output
// goes to `output` when given; its progress lines stay on standard error.
bool runDbScript(const std::vector<std::string>& args, std::string* output = nullptr);

// Runs SQL as root in the database "varnelo" of the server in `dir`; the
// output is tab-separated rows without a header line.
bool runSql(const std::string& dir, const std::string& sql, std::string* output = nullptr);

// The first server connection id that `query` (a SELECT of ids in order)
// lists and `known` does not hold, or -1: how a test finds the connection a
// call of the service waits on, to kill it there.
std::int64_t newConnectionId(const std::string& dir, const std::string& query,
                             const std::set<std::int64_t>& known);

// Runs a hand edit of the catalogue (files and what hangs on them) as
// runSql does, in one transaction that locks the catalogue's generation row
// first. Every catalogue change takes that row through its triggers, so the
// uploads of tests running beside this one queue behind the edit instead of
// deadlocking with it.
bool editCatalogue(const std::string& dir, const std::string& sql, std::string* output = nullptr);

// Loads tests/sql/*.sql into the server in `dir` unless the same files are
// loaded already. Safe to call from test processes running in parallel:
// procedures are never dropped under a test that is using them.
bool loadTestSql(const std::string& dir, std::string& error);

// Base fixture of the database tests: skips when VARNELO_TEST_DB is not set,
// otherwise makes sure tests/sql is loaded.
class DatabaseTest : public ::testing::Test {
protected:
    void SetUp() override;

    const TestDb& testDatabase() const { return *db_; }
    const DbConfig& config() const { return config_; }

private:
    std::optional<TestDb> db_;
    DbConfig config_;
};

// A MariaDB server of its own in a temporary directory, for tests that stop
// and start the server. Stopped and removed on destruction.
class PrivateDatabase {
public:
    PrivateDatabase();
    PrivateDatabase(const PrivateDatabase&) = delete;
    PrivateDatabase& operator=(const PrivateDatabase&) = delete;
    ~PrivateDatabase();

    // Starts the server (on the port of the last start when there was one)
    // and loads tests/sql on the first start.
    bool start();
    bool stop();

    const std::filesystem::path& dir() const { return dir_; }
    DbConfig config() const;

private:
    std::filesystem::path dir_;
    bool loaded_ = false;
};

}  // namespace testing_support
