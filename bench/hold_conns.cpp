// Opens N keep-alive connections to a server, makes one request on each so
// that every connection is a kept-alive one waiting for its next request,
// lets them idle, reads the server process's memory while they do, and then
// proves that they stayed open: no connection may have been closed, and each
// must answer a second request.
//
//   hold_conns --port P --pid PID [--host H] [--conns N] [--idle SECONDS] [--path /]
//              [--silent 1] [--ready FILE]
//
// --silent 1 opens the connections without a first request: clients that
// connect and send nothing. --ready FILE creates FILE once every connection
// is open, so that another client can be timed while they are held.
//
// Prints one line: how many were opened, the server's VmRSS, VmHWM and thread
// count while idle (KiB), how many were still open and how many answered again.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    int pid = 0;
    int conns = 1000;
    double idle = 5;
    std::string path = "/";
    bool silent = false;
    std::string ready;
};

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr, "hold_conns: %s\n", why);
    std::exit(2);
}

long statusField(int pid, const char* name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string prefix = std::string(name) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0)
            return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    }
    return -1;
}

int connectTo(const Options& o) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(o.port));
    ::inet_pton(AF_INET, o.host.c_str(), &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Sends a GET and reads its whole answer (headers and Content-Length bytes);
// true for status 200 with the connection left open.
bool request(int fd, const Options& o) {
    const std::string req =
        "GET " + o.path + " HTTP/1.1\r\nHost: " + o.host + "\r\nUser-Agent: hold_conns\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
        return false;
    }
    std::string in;
    char buf[8192];
    std::size_t headerEnd = std::string::npos;
    long long need = -1;
    for (;;) {
        if (headerEnd != std::string::npos &&
            static_cast<long long>(in.size() - headerEnd - 4) >= need) {
            break;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return false;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        in.append(buf, static_cast<std::size_t>(n));
        if (headerEnd == std::string::npos) {
            headerEnd = in.find("\r\n\r\n");
            if (headerEnd == std::string::npos) continue;
            const auto cl = in.find("Content-Length: ");
            if (cl == std::string::npos || cl > headerEnd) return false;
            need = std::atoll(in.c_str() + cl + 16);
        }
    }
    return in.rfind("HTTP/1.1 200", 0) == 0 && in.find("Connection: close") == std::string::npos;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc) usage("an option lacks its value");
        const std::string key = argv[i];
        const char* value = argv[i + 1];
        if (key == "--host") {
            o.host = value;
        } else if (key == "--port") {
            o.port = std::atoi(value);
        } else if (key == "--pid") {
            o.pid = std::atoi(value);
        } else if (key == "--conns") {
            o.conns = std::atoi(value);
        } else if (key == "--idle") {
            o.idle = std::atof(value);
        } else if (key == "--path") {
            o.path = value;
        } else if (key == "--silent") {
            o.silent = std::atoi(value) != 0;
        } else if (key == "--ready") {
            o.ready = value;
        } else {
            usage(("unknown option " + key).c_str());
        }
    }
    if (o.port <= 0 || o.pid <= 0) usage("--port and --pid are required");
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    const long rssBefore = statusField(o.pid, "VmRSS");
    std::vector<int> fds;
    int answered = 0;
    for (int i = 0; i < o.conns; ++i) {
        const int fd = connectTo(o);
        if (fd < 0) break;
        fds.push_back(fd);
        if (!o.silent && request(fd, o)) ++answered;
    }
    if (!o.ready.empty()) std::ofstream(o.ready) << fds.size() << "\n";
    // Half the idle time to let the server settle, then read its memory.
    std::this_thread::sleep_for(std::chrono::duration<double>(o.idle / 2));
    const long rss = statusField(o.pid, "VmRSS");
    const long hwm = statusField(o.pid, "VmHWM");
    const long threads = statusField(o.pid, "Threads");
    std::this_thread::sleep_for(std::chrono::duration<double>(o.idle / 2));

    // A connection the server closed is readable (end of stream) or hung up.
    std::vector<pollfd> polls;
    for (const int fd : fds) polls.push_back({fd, POLLIN | POLLRDHUP, 0});
    ::poll(polls.data(), polls.size(), 0);
    int open = 0;
    for (const pollfd& p : polls) open += p.revents == 0 ? 1 : 0;
    int again = 0;
    for (const int fd : fds) again += request(fd, o) ? 1 : 0;
    for (const int fd : fds) ::close(fd);
    std::printf(
        "RESULT opened=%zu first_ok=%d rss_before_kib=%ld rss_kib=%ld hwm_kib=%ld threads=%ld "
        "still_open=%d second_ok=%d\n",
        fds.size(), answered, rssBefore, rss, hwm, threads, open, again);
    return open == o.conns && again == o.conns ? 0 : 1;
}
