// Raw bytes through the whole connection: Beast's parser and our header
// handling, bodies (chunked, with trailers, Expect: 100-continue), the
// router, the static front end and every handler up to its database call.
// The bytes arrive on one end of a socket pair that the real request loop
// serves; the database is unreachable, so the handlers that need it fail at
// once. An exception escaping the loop is a finding like a crash: the
// server's barrier would hide it from clients, but it is always a fault.
#include "app/varnelo.h"
#include "fuzz_input.h"
#include "platform/server/http_connection.h"
#include "storage/storage_tree.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A working directory like the service's: config, front end, storage root.
platform::Dispatch& service() {
    static platform::Dispatch dispatch = [] {
        ::signal(SIGPIPE, SIG_IGN);
        char dir[] = "/tmp/varnelo-connection-fuzz.XXXXXX";
        if (::mkdtemp(dir) == nullptr) std::abort();
        fs::current_path(dir);
        fs::create_directories("conf");
        fs::create_directories("logs");
        fs::create_directories("html/css");
        fs::create_directories(std::string(StorageDir));
        std::ofstream("html/index.html") << "<!doctype html><title>x</title><p>front page\n";
        std::ofstream("html/css/app.css") << "body { margin: 0 }\n";
        // Port 1 on loopback refuses at once; the log goes nowhere.
        std::ofstream("conf/config.json")
            << R"({"Host":"127.0.0.1","Port":"9800","LogFile":"/dev/null",)"
            << R"("SessionKey":"0123456789abcdef0123456789abcdef",)"
            << R"("Db":{"Host":"127.0.0.1","Port":"1","User":"fuzz","Db":"fuzz"}})";
        static std::unique_ptr<Varnelo> instance = NewVarnelo();
        if (!instance) std::abort();
        return instance->Dispatcher();
    }();
    return dispatch;
}

bool startsWith(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const platform::Dispatch& dispatch = service();
    int fds[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    // Room for the whole input one way and for every answer the other way,
    // so that one thread can write, serve and then read: a second thread
    // would cost more than the input itself. (Forcing the size needs root;
    // otherwise the system's maximum of a few hundred KiB holds.)
    int room = 8 << 20;
    for (const int fd : fds) {
        if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room) != 0) {
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
        }
    }
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);

    std::size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::write(fds[1], data + sent, size - sent);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);

    platform::ConnectionLimits limits;
    limits.idle = 1s;
    limits.header = 1s;
    limits.bodyStall = 1s;
    // An answer that finds the buffer full is cut short, a path worth
    // taking too.
    limits.writeStall = 0ms;
    limits.linger = 0ms;
    platform::HttpConnection connection(fds[0], "192.0.2.7");
    // The client sends nothing more, so every wait ends at once with the end
    // of the stream; a parked connection would only find that too.
    for (int round = 0; round < 4; ++round) {
        if (connection.serve(dispatch, limits) == platform::HttpConnection::Next::Close) break;
    }
    ::close(fds[0]);
    std::string answers;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fds[1], buf, sizeof buf);
        if (n <= 0) break;
        answers.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[1]);

    // Whatever came back is a sequence of HTTP answers.
    FUZZ_CHECK(answers.empty() || startsWith(answers, "HTTP/1.1 ") ||
               startsWith(answers, "HTTP/1.0 "));
    FUZZ_CHECK(answers.empty() || answers.find("\r\n\r\n") != std::string::npos);
    return 0;
}
