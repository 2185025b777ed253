#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// The password the tests give a user they add: derived from the account, and
// within the length every password form takes (8 to 16 bytes), so it can be
// set again through the service.
std::string userPassword(const std::string& account);

inline constexpr const char* kStorageDir = "e83b0f5c2a7d19c4f6b0a2e5d8c37f91";
inline constexpr const char* kDownloadPrefix = "9c1f7a3e0b6d4825e7f0c3a9b1d56e42";
inline constexpr const char* kTestSessionKey = "0123456789abcdef0123456789abcdef";

// Settings of the test database from VARNELO_TEST_DB, if the test run has one.
struct TestDb {
    std::string dir;
    std::string port;
    std::string password;
};
std::optional<TestDb> testDb();

// A free TCP port on 127.0.0.1 (free when asked; good enough for tests).
unsigned short freePort();

// A blocking TCP connection to 127.0.0.1:port; its descriptor, or -1.
int connectLoopback(unsigned short port);

// The real binary in a temporary working directory of its own: conf/,
// logs/, html/ (a copy of the front end) and the storage root.
class ServiceProcess {
public:
    struct Options {
        // Config file text; empty: generated with a free port, the test key and
        // the test database. "{port}" in it is replaced by the chosen port.
        std::string config;
        bool writeConfig = true;
        bool html = true;
        bool logsDir = true;
        bool storageRoot = true;
        // Soft and hard limit on open files for the service; 0 leaves the
        // inherited one.
        unsigned long openFilesLimit = 0;
        // Variables the child gets on top of this process's environment (a
        // name given here replaces the inherited value).
        std::vector<std::pair<std::string, std::string>> env = {};
    };

    // How the process ended, as waitpid(2) told it.
    struct Ending {
        bool ended = false;      // false: still running when the wait gave up
        bool signalled = false;  // killed by a signal, not exited
        int code = -1;           // the exit status, or the signal
    };

    ServiceProcess();
    explicit ServiceProcess(Options options);
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;
    ~ServiceProcess();

    // Starts the binary; waits until it accepts connections. False when it
    // ended or did not listen in time.
    bool start();
    // Starts the binary without waiting for it to listen.
    bool launch();
    // Waits for the process to end by itself; its exit status, or -1 on timeout.
    int waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The same, telling a signal apart from an exit status of 128 + it.
    Ending waitEnding(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Sends `signal` to the running process; false when none runs.
    bool signal(int signal);
    void stop();

    // The environment of the next start. The working directory, and with it
    // the storage root, stays: a second start after a crash runs on what the
    // first one left.
    void setEnv(std::vector<std::pair<std::string, std::string>> env) {
        options_.env = std::move(env);
    }

    unsigned short port() const { return port_; }
    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path storageRoot() const { return dir_ / kStorageDir; }
    std::string readStdout() const;
    std::string readStderr() const;
    std::string readLog() const;
    bool running() const { return pid_ > 0; }
    int pid() const { return pid_; }

private:
    Options options_;
    std::filesystem::path dir_;
    unsigned short port_ = 0;
    int pid_ = -1;
    int exitStatus_ = -1;
    int waitStatus_ = -1;  // as waitpid(2) gave it for the last process that ended
};

std::string readFile(const std::filesystem::path& path);

}  // namespace testing_support
