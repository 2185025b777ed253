#pragma once

// What the reliability tests need beyond the shared fixtures: answers read off
// raw sockets (also when the service answers before it has read a request
// whole), facts about the service process from /proc, a catalogue database of
// a test's own, and listings of the places where uploads leave files.
#include "support/database.h"
#include "support/service.h"

#include <boost/beast/http/fields.hpp>
#include <boost/json/object.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace reliability {

// Under AddressSanitizer freed memory sits in a quarantine, so resident
// memory grows by design; only descriptor counts are compared there.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

using Headers = std::vector<std::pair<std::string, std::string>>;

// Polls `condition` until it holds or `limit` has passed.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::seconds(30));

// ---- The service process ----

// The pid of the binary running in `service`'s working directory, or -1.
pid_t servicePid(const testing_support::ServiceProcess& service);
// Alive and not a zombie.
bool alive(pid_t pid);
std::size_t openDescriptors(pid_t pid);
// Where the process's descriptors point ("socket:[..]", paths, "(deleted)").
std::vector<std::string> descriptorTargets(pid_t pid);
// Established TCP connections the process holds on its listening `port`.
std::size_t connectionsOnPort(pid_t pid, unsigned short port);
// VmRSS in KiB, or -1.
std::int64_t residentKiB(pid_t pid);
// Threads of the process, or -1.
std::int64_t threadCount(pid_t pid);

// Raises this process's open-files limit to `wanted` (at most the hard
// limit): the service inherits it, and the tests hold many connections.
void raiseOpenFileLimit(std::uint64_t wanted);
// Whether the service has ended the connection (or sent anything at all,
// which no idle or slow client here has earned).
bool endedByService(int fd);
// The soft limit on open files of the process, or -1.
std::int64_t openFileLimit(pid_t pid);
// Ends the service as an operator would (SIGTERM) and returns how it ended in
// ServiceProcess::waitExit's terms: 128 + the signal for a signal.
int terminate(testing_support::ServiceProcess& service, pid_t pid);
// Lines of standard error that report a fault: a recovered panic, or a
// finding of AddressSanitizer or UndefinedBehaviorSanitizer.
std::vector<std::string> faultReports(const std::string& standardError);

// ---- Raw HTTP ----

struct Answer {
    bool complete = false;  // a whole response arrived
    unsigned status = 0;
    boost::beast::http::fields headers;
    std::string head;  // status line and header lines as received
    std::string body;

    std::string header(std::string_view name) const;
    // Header lines, each as received ("Name: value").
    std::vector<std::string> headerLines() const;
};

std::string requestBytes(std::string_view method, std::string_view target, const Headers& headers,
                         std::string_view body, bool keepAlive = false);
std::string formBody(const Headers& fields);

struct AskOptions {
    // Shuts down the sending side once everything is written, as a client
    // that will send nothing more does.
    bool halfClose = false;
    bool headRequest = false;
    std::chrono::milliseconds timeout = std::chrono::seconds(60);
};
// Sends `bytes` on a fresh connection while reading, so that an answer the
// service gives before it has read the whole request is still seen even when
// it then closes the connection under the rest.
Answer ask(unsigned short port, std::string_view bytes, AskOptions options = {});

// One kept-alive connection, one request at a time; reconnects after the
// service has ended the connection.
class Connection {
public:
    explicit Connection(unsigned short port) : port_(port) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // False when no whole answer came; the connection is then closed.
    bool roundTrip(std::string_view request, Answer& answer,
                   std::chrono::milliseconds timeout = std::chrono::seconds(120));
    std::size_t connects() const { return connects_; }

private:
    bool open();
    void close();

    unsigned short port_;
    int fd_ = -1;
    std::string buffer_;
    std::size_t connects_ = 0;
};

// The body as a JSON object; nothing when it is not one (or not valid UTF-8).
std::optional<boost::json::object> jsonOf(const Answer& answer);
// A text member, or "<absent>" so a missing member never passes as empty.
std::string textOf(const boost::json::object& object, std::string_view key);

// Signs in over a fresh connection; the "mysession=..." pair, or empty.
std::string signIn(unsigned short port, const std::string& account, const std::string& password);

// A multipart/form-data upload request with one file part and text fields.
std::string uploadRequest(const std::string& cookie, const std::string& fileName,
                          std::string_view content, const Headers& fields = {},
                          bool keepAlive = false);

// ---- Catalogue ----

// A single number from SQL run as root in the database of `dir`.
std::optional<std::int64_t> sqlNumber(const std::string& dir, const std::string& sql);
// SQL text for a string, whatever bytes it holds.
std::string sqlText(std::string_view text);

// The server's account of its latest deadlock ("" when it saw none), to
// tell a catalogue fault from a service fault.
std::string latestDeadlock(const std::string& dir);

// A MariaDB of the test's own with the schema and an administrator, for
// tests that kill the server or count every catalogue entry.
class PrivateCatalogue {
public:
    static constexpr const char* kAdmin = "reladmin";
    static constexpr const char* kAdminPassword = "reladmin-password";

    bool start(std::string& error);
    testing_support::PrivateDatabase& database() { return db_; }
    std::string dir() const { return db_.dir().string(); }
    // A service configuration that uses this database ("{port}" left for
    // ServiceProcess to fill).
    std::string serviceConfig() const;
    std::optional<std::int64_t> files() const;
    // The pid of the running mariadbd, or -1.
    pid_t serverPid() const;

private:
    testing_support::PrivateDatabase db_;
};

// The real binary against a PrivateCatalogue, for tests whose load or
// faults must not reach the shared test database (or be reached by it).
class CatalogueService {
public:
    // Starts the database and the service and signs the administrator in.
    bool start(std::string& error);

    testing_support::ServiceProcess& service() { return *service_; }
    PrivateCatalogue& catalogue() { return catalogue_; }
    unsigned short port() const { return service_->port(); }
    pid_t pid() const { return pid_; }
    const std::string& adminCookie() const { return admin_; }
    // Adds a user through the API; the new account (password
    // userPassword(account)), or empty when that failed.
    std::string addUser(const std::string& prefix);

private:
    PrivateCatalogue catalogue_;  // outlives the service
    std::unique_ptr<testing_support::ServiceProcess> service_;
    pid_t pid_ = -1;
    std::string admin_;
};

// ---- The file system ----

// Every file and directory under `root`, relative to it, sorted.
std::vector<std::string> treeOf(const std::filesystem::path& root);
// Staging files (".upload-*") under `root`, at any depth.
std::vector<std::string> stagingFiles(const std::filesystem::path& root);
// Staging files of form parsing directly in /tmp.
std::vector<std::string> tmpStagingFiles();
// Descriptors of `pid` that point at staging files, open or already deleted.
std::vector<std::string> openStagingFiles(pid_t pid);
// Entries of `after` that are not in `before`.
std::vector<std::string> added(const std::vector<std::string>& before,
                               const std::vector<std::string>& after);

// Deterministic bytes: every seed gives different content at every offset.
std::string patternBytes(std::uint64_t seed, std::size_t size);

}  // namespace reliability
