/*
 * Lets tests drive a real service process from outside: it finds the process and reads its state
 * from /proc, talks to it over raw non-blocking sockets, runs SQL against a private database and
 * lists leftover upload files. Request builders produce plain bytes, which ask sends on a fresh
 * connection and Connection::roundTrip on a kept one; both collect what arrives in a buffer and
 * let takeAnswer cut one response off its front. CatalogueService ties the parts together and must
 * be started in order, because the service configuration comes from the running database and the
 * administrator's sign-in needs both.
 */
#include "reliability/reliability_support.h"

#include "platform/codec/crypto.h"
#include "support/api.h"
#include "support/http_client.h"

#include <boost/json/parse.hpp>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace reliability {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    // The condition is tested before the clock, so it runs at least once even with a zero limit,
    // and once more after the last sleep. The wait can overrun the limit by one sleep plus the
    // time the condition takes.
    const auto giveUp = Clock::now() + limit;
    for (;;) {
        if (condition()) return true;
        if (Clock::now() > giveUp) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// ---- The service process ----

namespace {

// A process can vanish between listing and reading, so errors become an empty string, which equals
// no real path.
std::string readLink(const fs::path& link) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(link, ec);
    return ec ? std::string() : target.string();
}

// The links in /proc show paths with symbolic links already resolved, so paths must be made
// canonical before they are compared with them. A path that cannot be resolved is used as given.
std::string resolved(const fs::path& path) {
    std::error_code ec;
    const fs::path resolved = fs::canonical(path, ec);
    return ec ? path.string() : resolved.string();
}

// The value after `key` in /proc/<pid>/status, e.g. "VmRSS:".
std::string statusField(pid_t pid, std::string_view key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // Comparing at position 0 makes this a prefix test. The padding after the key stays in the
        // value: "VmRSS:\t  5120 kB" yields "\t  5120 kB", from which stoll skips the blanks,
        // reads 5120 and stops at the unit.
        if (line.rfind(key, 0) == 0) return line.substr(key.size());
    }
    return {};
}

}  // namespace

pid_t servicePid(const testing_support::ServiceProcess& service) {
    const std::string dir = resolved(service.dir());
    const std::string binary = resolved(VARNELO_BINARY);
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return -1;
    pid_t found = -1;
    while (const dirent* entry = ::readdir(proc)) {
        const std::string name = entry->d_name;
        // Only the all-digit entries of /proc are processes; the rest, such as "meminfo", would
        // make stol throw below.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const fs::path base = fs::path("/proc") / name;
        // Both links must match. The directory alone would also fit a helper started there, and
        // the binary alone would fit another instance of the service running at the same time.
        if (readLink(base / "cwd") == dir && readLink(base / "exe") == binary) {
            found = static_cast<pid_t>(std::stol(name));
            break;
        }
    }
    ::closedir(proc);
    return found;
}

bool alive(pid_t pid) {
    if (pid <= 0) return false;
    // A zombie keeps its /proc entry until its parent reaps it, so the state letter decides, as in
    // "Z (zombie)" or "X (dead)". Searching the whole value works because the state words
    // themselves are in lower case.
    const std::string state = statusField(pid, "State:");
    return !state.empty() && state.find('Z') == std::string::npos &&
           state.find('X') == std::string::npos;
}

std::size_t openDescriptors(pid_t pid) {
    std::size_t count = 0;
    std::error_code ec;
    // Incrementing with an error code ends the loop quietly when the process exits midway, where
    // ++ would throw. A process that is already gone counts as zero.
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
         !ec && it != end; it.increment(ec)) {
        ++count;
    }
    return count;
}

std::vector<std::string> descriptorTargets(pid_t pid) {
    std::vector<std::string> targets;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
         !ec && it != end; it.increment(ec)) {
        // A descriptor closed since the listing adds an empty string, so entries may be empty but
        // the list keeps one per descriptor seen.
        targets.push_back(readLink(it->path()));
    }
    return targets;
}

std::size_t connectionsOnPort(pid_t pid, unsigned short port) {
    // Socket inodes of established connections whose local end is `port`.
    std::vector<std::string> inodes;
    // These tables cover the whole network namespace of the process, not just its own sockets,
    // which is why the inodes are matched against its descriptors afterwards. IPv4 clients of a
    // dual-stack listener appear in tcp6, so both tables are needed.
    for (const char* table : {"tcp", "tcp6"}) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
        std::string line;
        std::getline(in, line);  // the column titles
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            // Columns are split on blanks, and the paired queue and timer values each count as
            // one. A row "0: 0100007F:1F90 0100007F:C350 01 0:0 00:0 0 1000 0 12345" gives state
            // 01 and inode 12345.
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            // The port follows the last colon in hexadecimal, so 1F90 is 8080. State 01 is
            // ESTABLISHED, which leaves out the listening socket. On loopback the client's end has
            // a row of its own, but there the port is on the remote side.
            const auto colon = local.rfind(':');
            if (colon == std::string::npos || state != "01") continue;
            if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
            inodes.push_back("socket:[" + inode + "]");
        }
    }
    // binary_search below requires sorted input.
    std::sort(inodes.begin(), inodes.end());
    std::size_t count = 0;
    for (const std::string& target : descriptorTargets(pid)) {
        if (std::binary_search(inodes.begin(), inodes.end(), target)) ++count;
    }
    return count;
}

std::int64_t residentKiB(pid_t pid) {
    // A zombie has no memory and so no VmRSS line, which gives -1 just like a missing process.
    const std::string value = statusField(pid, "VmRSS:");
    return value.empty() ? -1 : std::stoll(value);
}

std::int64_t threadCount(pid_t pid) {
    const std::string value = statusField(pid, "Threads:");
    return value.empty() ? -1 : std::stoll(value);
}

void raiseOpenFileLimit(std::uint64_t wanted) {
    rlimit limit{};
    // Only the soft limit moves, and never downwards. With 65536 wanted and a hard limit of 4096
    // the result is 4096, so a caller may get less than it asked for.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) return;
    limit.rlim_cur = std::min<rlim_t>(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

bool endedByService(int fd) {
    // A zero timeout makes this a look without waiting. POLLRDHUP reports that the peer has shut
    // down its sending side; hang-ups and errors are reported without being requested. Nothing is
    // read, so asking again gives the same answer.
    pollfd pfd{fd, POLLIN | POLLRDHUP, 0};
    return ::poll(&pfd, 1, 0) > 0 && pfd.revents != 0;
}

std::int64_t openFileLimit(pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(limits, line)) {
        if (line.rfind("Max open files", 0) != 0) continue;
        // The title itself contains blanks, so it is cut off before splitting; the first word left
        // is the soft limit and the second the hard one. "unlimited" becomes the largest value so
        // that comparisons still hold.
        std::istringstream fields(line.substr(std::strlen("Max open files")));
        std::string soft;
        fields >> soft;
        return soft == "unlimited" ? INT64_MAX : std::stoll(soft);
    }
    return -1;
}

int terminate(testing_support::ServiceProcess& service, pid_t pid) {
    // kill with 0 signals the caller's whole process group, and with -1 every process it may
    // signal. The -1 that servicePid returns on failure must therefore never reach it.
    if (pid <= 0) return -1;
    ::kill(pid, SIGTERM);
    return service.waitExit(std::chrono::seconds(30));
}

std::vector<std::string> faultReports(const std::string& standardError) {
    std::vector<std::string> reports;
    std::istringstream lines(standardError);
    std::string line;
    while (std::getline(lines, line)) {
        // The markers are matched case-sensitively, and a line with several of them is still
        // reported once. Only the matching lines are kept, not the stack frames around them.
        if (line.find("[Recovery]") != std::string::npos ||
            line.find("closed after a fault") != std::string::npos ||
            line.find("closed after an unknown fault") != std::string::npos ||
            line.find("terminate called") != std::string::npos ||
            line.find("event loop:") != std::string::npos ||
            line.find("Sanitizer") != std::string::npos ||
            line.find("runtime error:") != std::string::npos) {
            reports.push_back(line);
        }
    }
    return reports;
}

// ---- Raw HTTP ----

std::string Answer::header(std::string_view name) const {
    // Beast compares field names without regard to case, so "set-cookie" finds "Set-Cookie". Of
    // repeated fields only the first is returned; headerLines shows them all.
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : std::string(it->value());
}

std::vector<std::string> Answer::headerLines() const {
    std::vector<std::string> lines;
    // Starting at the first line break skips the status line. Each header needs its own closing
    // break: "HTTP/1.1 200 OK\r\nA: 1\r\n" yields "A: 1", then the search from the end finds
    // nothing and stops.
    std::size_t start = head.find("\r\n");
    while (start != std::string::npos) {
        start += 2;
        const std::size_t end = head.find("\r\n", start);
        if (end == std::string::npos || end == start) break;
        lines.push_back(head.substr(start, end - start));
        start = end;
    }
    return lines;
}

std::string requestBytes(std::string_view method, std::string_view target, const Headers& headers,
                         std::string_view body, bool keepAlive) {
    std::string out;
    out.reserve(body.size() + 512);
    out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    // HTTP/1.1 connections persist by default, so only closing has to be announced.
    if (!keepAlive) out += "Connection: close\r\n";
    for (const auto& [name, value] : headers) out.append(name).append(": ").append(value) += "\r\n";
    // A POST without a body still states a length of 0, so the receiver knows that nothing
    // follows. Headers are written as given, so a caller that passes its own Content-Length
    // together with a body sends two.
    if (!body.empty() || method == "POST") {
        out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    out += "\r\n";
    out.append(body);
    return out;
}

std::string formBody(const Headers& fields) {
    std::string body;
    for (const auto& [key, value] : fields) {
        // Fields keep their order and may repeat: a=1 and b=2 become "a=1&b=2".
        if (!body.empty()) body += '&';
        body += testing_support::urlEncode(key) + "=" + testing_support::urlEncode(value);
    }
    return body;
}

namespace {

int connectTo(unsigned short port) {
    const int fd = testing_support::connectLoopback(port);
    if (fd < 0) return -1;
    // Without TCP_NODELAY a small last piece of a request could be held back until earlier data is
    // acknowledged. Non-blocking mode keeps a send from stalling when the service stops reading,
    // so the callers can go on to receive its answer.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// Changes ASCII letters only and ignores the locale, which suits header names and tokens.
std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Takes one whole answer off the front of `buffer`; false while incomplete.
// The service always sends Content-Length, so an answer without one is
// whatever arrived before the connection ended (`ended`).
bool takeAnswer(std::string& buffer, bool headRequest, bool ended, Answer& answer) {
    const std::size_t headEnd = buffer.find("\r\n\r\n");
    if (headEnd == std::string::npos) return false;
    // Keeps the line break of the last header, which headerLines needs to find that line.
    const std::string head = buffer.substr(0, headEnd + 2);
    Answer parsed;
    parsed.head = head;
    // Twelve characters is the length of "HTTP/1.1 200"; the status number starts at offset 9,
    // after the version and a blank.
    if (head.size() < 12 || head.rfind("HTTP/1.", 0) != 0) return false;
    parsed.status = static_cast<unsigned>(std::strtoul(head.c_str() + 9, nullptr, 10));
    std::optional<std::size_t> length;
    for (const std::string& line : parsed.headerLines()) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        // A value of nothing but blanks is erased entirely, since the search then returns npos.
        value.erase(0, value.find_first_not_of(" \t"));
        const std::string name = line.substr(0, colon);
        parsed.headers.insert(name, value);
        if (lowered(name) == "content-length") length = std::stoull(value);
    }
    // These answers carry no body even when they state a Content-Length, as one to HEAD usually
    // does. Waiting for that many bytes would last until the timeout.
    const bool bodiless = headRequest || parsed.status == 204 || parsed.status == 304 ||
                          (parsed.status >= 100 && parsed.status < 200);
    const std::size_t bodyStart = headEnd + 4;
    std::size_t bodySize = 0;
    if (!bodiless) {
        if (length) {
            // The separator was found, so bodyStart is at most the buffer size and the subtraction
            // cannot wrap. Returning here leaves both buffer and answer untouched for another try
            // when more bytes arrive.
            if (buffer.size() - bodyStart < *length) return false;
            bodySize = *length;
        } else {
            if (!ended) return false;
            bodySize = buffer.size() - bodyStart;
        }
    }
    parsed.body = buffer.substr(bodyStart, bodySize);
    parsed.complete = true;
    // Bytes after this response stay in the buffer, as they may begin the next one.
    buffer.erase(0, bodyStart + bodySize);
    // An interim answer such as 100 Continue is already cut off the buffer and is now dropped. If
    // the final answer has not arrived yet, the call returns false and a later one starts right at
    // it.
    if (parsed.status >= 100 && parsed.status < 200)
        return takeAnswer(buffer, headRequest, ended, answer);
    answer = std::move(parsed);
    return true;
}

}  // namespace

Answer ask(unsigned short port, std::string_view bytes, AskOptions options) {
    Answer answer;
    const int fd = connectTo(port);
    if (fd < 0) return answer;
    // One deadline covers the whole exchange; the time left is worked out anew on each turn, so a
    // slow trickle of bytes cannot extend it.
    const auto deadline = Clock::now() + options.timeout;
    std::size_t sent = 0;
    bool writing = true;
    bool ended = false;
    std::string buffer;
    char chunk[65536];
    while (!answer.complete) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        // POLLOUT is requested only while something is left to send. An idle socket is nearly
        // always writable, so poll would otherwise return at once and the loop would spin.
        pollfd pfd{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
        if (::poll(&pfd, 1, static_cast<int>(left)) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (writing && (pfd.revents & POLLOUT) != 0) {
            // Sends at most 1 MiB per turn, so that reading gets its chance between the pieces of
            // a large request.
            const std::size_t size = std::min<std::size_t>(bytes.size() - sent, 1U << 20U);
            const ssize_t n = ::send(fd, bytes.data() + sent, size, MSG_NOSIGNAL);
            if (n > 0) sent += static_cast<std::size_t>(n);
            // The service may stop reading and close; its answer can still be read.
            if (n < 0 && errno != EAGAIN && errno != EINTR) writing = false;
            if (sent == bytes.size()) {
                writing = false;
                if (options.halfClose) ::shutdown(fd, SHUT_WR);
            }
        }
        // Hang-ups and errors also lead to recv, which first delivers any bytes still queued and
        // only then reports the end through 0 or an error.
        if ((pfd.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n > 0) {
                buffer.append(chunk, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                ended = true;
            }
            // Tried after each read, including the one that finds the end, because an answer
            // without a length is complete only then.
            takeAnswer(buffer, options.headRequest, ended, answer);
            if (ended) break;
        }
    }
    ::close(fd);
    return answer;
}

Connection::~Connection() { close(); }

bool Connection::open() {
    // Dropping the old connection first also clears its leftover bytes. Only successful connects
    // are counted, so connects() staying at 1 over several requests shows that the connection was
    // kept.
    close();
    fd_ = connectTo(port_);
    if (fd_ >= 0) ++connects_;
    return fd_ >= 0;
}

void Connection::close() {
    if (fd_ >= 0) ::close(fd_);
    // Resetting the descriptor makes a second close do nothing, so the destructor can follow an
    // explicit one.
    fd_ = -1;
    buffer_.clear();
}

bool Connection::roundTrip(std::string_view request, Answer& answer,
                           std::chrono::milliseconds timeout) {
    // The loop runs only while the answer is incomplete, so a reused answer object must be reset
    // or no request would be sent.
    answer = Answer{};
    if (fd_ < 0 && !open()) return false;
    const auto deadline = Clock::now() + timeout;
    // Whether a body is to be expected is read off the request itself, where ask has to be told
    // through its options.
    const bool head = request.rfind("HEAD ", 0) == 0;
    std::size_t sent = 0;
    bool ended = false;
    char chunk[65536];
    while (!answer.complete) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        const bool writing = sent < request.size();
        pollfd pfd{fd_, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
        if (::poll(&pfd, 1, static_cast<int>(left)) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (writing && (pfd.revents & POLLOUT) != 0) {
            const ssize_t n =
                ::send(fd_, request.data() + sent,
                       std::min<std::size_t>(request.size() - sent, 1U << 20U), MSG_NOSIGNAL);
            if (n > 0) sent += static_cast<std::size_t>(n);
            // Counting the request as sent stops further writing while reading goes on, so an
            // answer given before the failure is still received.
            if (n < 0 && errno != EAGAIN && errno != EINTR) sent = request.size();
        }
        if ((pfd.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n > 0) {
                buffer_.append(chunk, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                ended = true;
            }
            takeAnswer(buffer_, head, ended, answer);
            if (ended) break;
        }
    }
    // After a timeout the late bytes of this answer would be taken for the next one, so an
    // incomplete exchange gives up the connection. A service that announces "close" is believed at
    // once, and the next call reconnects.
    if (!answer.complete || ended || lowered(answer.header("Connection")) == "close") close();
    return answer.complete;
}

std::optional<boost::json::object> jsonOf(const Answer& answer) {
    boost::system::error_code ec;
    boost::json::value value = boost::json::parse(answer.body, ec);
    // Arrays, numbers and other valid JSON that is not an object also count as nothing.
    if (ec || !value.is_object()) return std::nullopt;
    return std::move(value.as_object());
}

std::string textOf(const boost::json::object& object, std::string_view key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->value().is_string()) return "<absent>";
    return std::string(it->value().as_string());
}

std::string signIn(unsigned short port, const std::string& account, const std::string& password) {
    const Answer answer =
        ask(port, requestBytes("POST", "/api/login",
                               {{"Content-Type", "application/x-www-form-urlencoded"}},
                               formBody({{"username", account}, {"password", password}})));
    const auto json = jsonOf(answer);
    if (!json || textOf(*json, "state") != "成功") return {};
    const std::string cookie = answer.header("Set-Cookie");
    // Keeps the pair and drops the attributes: "mysession=abc; Path=/" becomes "mysession=abc".
    // Without a semicolon the whole value is kept, and a missing header stays empty.
    return cookie.substr(0, cookie.find(';'));
}

std::string uploadRequest(const std::string& cookie, const std::string& fileName,
                          std::string_view content, const Headers& fields, bool keepAlive) {
    // The boundary is fixed, so the content must not contain it as a delimiter line, or the form
    // would be split there.
    static constexpr const char* kBoundary = "reliability-7c1e";
    std::vector<testing_support::Part> parts;
    // Text fields go before the file, so a receiver that parses in order knows them when the
    // content begins.
    for (const auto& [key, value] : fields) parts.push_back({key, value, "", false});
    parts.push_back({"file", std::string(content), fileName, true});
    return requestBytes(
        "POST", "/api/upload",
        {{"Cookie", cookie},
         {"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}},
        testing_support::multipartBody(parts, kBoundary), keepAlive);
}

// ---- Catalogue ----

std::optional<std::int64_t> sqlNumber(const std::string& dir, const std::string& sql) {
    std::string output;
    if (!testing_support::runSql(dir, sql, &output)) return std::nullopt;
    try {
        // Reads the leading number and ignores the line break after it. Empty output or text such
        // as NULL throws, and so ends up as no value.
        return std::stoll(output);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string sqlText(std::string_view text) {
    if (text.empty()) return "''";
    // Hex digits need no escaping, so quotes, backslashes and line breaks cannot end the literal:
    // "ab" becomes CONVERT(UNHEX('6162') USING utf8mb4).
    return "CONVERT(UNHEX('" + platform::toHex(text) + "') USING utf8mb4)";
}

std::string latestDeadlock(const std::string& dir) {
    std::string status;
    if (!testing_support::runSql(dir, "SHOW ENGINE INNODB STATUS", &status)) return {};
    const auto start = status.find("LATEST DETECTED DEADLOCK");
    if (start == std::string::npos) return {};
    std::string text = status.substr(start, 8000);
    // The client prints the status as one field with escaped line breaks.
    for (auto pos = text.find("\\n"); pos != std::string::npos; pos = text.find("\\n", pos)) {
        text.replace(pos, 2, "\n");
    }
    return text;
}

bool PrivateCatalogue::start(std::string& error) {
    if (!db_.start()) {
        error = "the private MariaDB in " + dir() + " did not start";
        return false;
    }
    std::string code;
    if (!testing_support::runSql(dir(),
                                 std::string("CALL p_sys_bootstrap_admin(") + sqlText(kAdmin) +
                                     ", " + sqlText(kAdminPassword) + ")",
                                 &code)) {
        error = "could not create the administrator";
        return false;
    }
    return true;
}

std::string PrivateCatalogue::serviceConfig() const {
    // The scrub is off: these tests count database calls and find the
    // connection a request waits on, which a background reader would blur.
    const DbConfig db = db_.config();
    // The values are pasted in without JSON escaping, so they must not contain quotes or
    // backslashes. Numbers are written as strings, and "{port}" goes out literally.
    return std::string(R"({"Host":"127.0.0.1","Port":"{port}","SessionKey":")") +
           testing_support::kTestSessionKey + R"(","Db":{"Host":"127.0.0.1","Port":")" + db.Port +
           R"(","User":")" + db.User + R"(","Password":")" + db.Password + R"(","Db":")" + db.Db +
           R"("},"OpsAddress":"","Storage":{"ScrubBytesPerSecond":"0"}})";
}

std::optional<std::int64_t> PrivateCatalogue::files() const {
    return sqlNumber(dir(), "SELECT COUNT(*) FROM files");
}

pid_t PrivateCatalogue::serverPid() const {
    std::ifstream in(db_.dir() / "mariadbd.pid");
    // A missing or empty file makes the extraction fail before it stores anything, so this start
    // value is what the caller then gets.
    long pid = -1;
    in >> pid;
    return static_cast<pid_t>(pid);
}

bool CatalogueService::start(std::string& error) {
    if (!catalogue_.start(error)) return false;
    testing_support::ServiceProcess::Options options;
    options.config = catalogue_.serviceConfig();
    // service() and port() dereference this pointer, so they may be used only once start has got
    // this far.
    service_ = std::make_unique<testing_support::ServiceProcess>(options);
    if (!service_->start()) {
        error = "the service did not start: " + service_->readStdout() + service_->readStderr();
        return false;
    }
    pid_ = servicePid(*service_);
    if (pid_ <= 0) {
        error = "cannot find the service process";
        return false;
    }
    admin_ = signIn(port(), PrivateCatalogue::kAdmin, PrivateCatalogue::kAdminPassword);
    if (admin_.empty()) {
        error = "the administrator cannot sign in";
        return false;
    }
    return true;
}

std::string CatalogueService::addUser(const std::string& prefix) {
    const std::string account = testing_support::uniqueName(prefix);
    const Answer answer = ask(
        port(),
        requestBytes("POST", "/api/add-user",
                     {{"Cookie", admin_}, {"Content-Type", "application/x-www-form-urlencoded"}},
                     formBody({{"account", account},
                               {"name", "Tester " + prefix},
                               {"password", testing_support::userPassword(account)},
                               {"role", "user"}})));
    const auto json = jsonOf(answer);
    // Success is read from the JSON state, not the HTTP status. An exchange that failed has an
    // empty body, which does not parse, and so also gives an empty name.
    return json && textOf(*json, "state") == "成功" ? account : std::string();
}

// ---- The file system ----

std::vector<std::string> treeOf(const fs::path& root) {
    std::vector<std::string> found;
    std::error_code ec;
    // A missing root gives an empty list, and an error midway ends the walk with what was found so
    // far. Directory order is unspecified, hence the sort, which makes two listings comparable.
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        found.push_back(fs::relative(it->path(), root).string());
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::vector<std::string> stagingFiles(const fs::path& root) {
    std::vector<std::string> found;
    for (const std::string& entry : treeOf(root)) {
        // Only the last path component is tested: "a/.upload-1" matches, while "x" inside a
        // directory named ".upload-1" does not.
        if (fs::path(entry).filename().string().rfind(".upload-", 0) == 0) found.push_back(entry);
    }
    return found;
}

std::vector<std::string> tmpStagingFiles() {
    std::vector<std::string> found;
    std::error_code ec;
    // Other processes use /tmp too, so a single listing may hold files that are not the service's;
    // comparing two with added shows what appeared in between.
    for (fs::directory_iterator it("/tmp", ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().rfind(".upload-", 0) == 0) {
            found.push_back(it->path().string());
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::vector<std::string> openStagingFiles(pid_t pid) {
    std::vector<std::string> found;
    for (const std::string& target : descriptorTargets(pid)) {
        // The link of a deleted but still open file reads like "/tmp/.upload-1 (deleted)", so the
        // name is searched for inside the text. The slash ties it to the start of a path
        // component.
        if (target.find("/.upload-") != std::string::npos) found.push_back(target);
    }
    return found;
}

std::vector<std::string> added(const std::vector<std::string>& before,
                               const std::vector<std::string>& after) {
    std::vector<std::string> out;
    for (const std::string& entry : after) {
        // Tests membership, not counts: an entry found once in before and twice in after is not
        // reported. Neither list has to be sorted.
        if (std::find(before.begin(), before.end(), entry) == before.end()) out.push_back(entry);
    }
    return out;
}

std::string patternBytes(std::uint64_t seed, std::size_t size) {
    std::string out(size, '\0');
    // An xorshift generator never leaves zero, so the added constant keeps seed 0 from producing
    // nothing but zero bytes. Multiplying by an odd number keeps different seeds in different
    // states.
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 0x2545F4914F6CDD1DULL;
    for (std::size_t i = 0; i < size; i += 8) {
        state ^= state << 13U;
        state ^= state >> 7U;
        state ^= state << 17U;
        // The last copy is cut to what remains: a size of 10 takes 8 bytes and then 2. For one
        // seed, a shorter result is therefore a prefix of a longer one.
        std::memcpy(&out[i], &state, std::min<std::size_t>(8, size - i));
    }
    return out;
}

}  // namespace reliability
