// The service side of the search-at-scale benchmark, measured the way
// raw_client measures the procedure calls: N threads with one kept-alive
// connection each, every thread sending its next request as soon as the
// answer before it is read, its own start in the mix, and the latency of
// every request kept and sorted. Only the transport differs from
// raw_client, so the two rates and percentiles compare like with like.
//
//   http_client search --port P --cookie C --queries FILE --conns N --seconds S [--host H]
//
// FILE is raw_client's (tab-separated: query, page, page size). Prints one
// line in the keys bench/run reads from wrk: requests, duration_us, bytes,
// the error counts, p50_us, p90_us, p99_us, max_us.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string host = "127.0.0.1";
    unsigned port = 0;
    std::string cookie;
    std::string queries;
    int conns = 32;
    double seconds = 5;
};

// Exit code 2 marks a bad command line or an unreadable queries file, while main returns 1 for a
// run that had errors.
[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "http_client: %s\nusage: http_client search --port P --cookie C --queries FILE "
                 "--conns N --seconds S [--host H]\n",
                 why);
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    if (argc < 2 || std::strcmp(argv[1], "search") != 0) usage("the mode is search");
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--host")
            o.host = value;
        else if (key == "--port")
            o.port = static_cast<unsigned>(std::stoul(value));
        else if (key == "--cookie")
            o.cookie = value;
        else if (key == "--queries")
            o.queries = value;
        else if (key == "--conns")
            o.conns = std::stoi(value);
        else if (key == "--seconds")
            o.seconds = std::stod(value);
        else
            usage(("unknown option " + key).c_str());
    }
    if (o.port == 0 || o.queries.empty() || o.conns < 1) usage("--port and --queries are needed");
    return o;
}

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (const unsigned char c : s) {
        if (c < 0x20 || c == '"' || c == '\\') {
            // An escape is six characters and its terminator, seven of these eight bytes.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Builds every request in full before the clock starts, so the timed loop only sends prepared
// bytes. Blank lines and lines starting with # are skipped.
std::vector<std::string> loadRequests(const Options& o) {
    std::ifstream in(o.queries);
    if (!in) usage("cannot read the queries file");
    std::vector<std::string> requests;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const auto a = line.find('\t');
        // A missing first tab is passed on as npos; searching from npos + 1 would wrap round to
        // the start of the line.
        const auto b = a == std::string::npos ? a : line.find('\t', a + 1);
        if (b == std::string::npos) usage("a line of the queries file has no three fields");
        // Page and page size go into the JSON unquoted and unchecked, so the file must hold plain
        // numbers there.
        const std::string body = "{\"query\":" + jsonString(line.substr(0, a)) +
                                 ",\"pageid\":" + line.substr(a + 1, b - a - 1) +
                                 ",\"pagesize\":" + line.substr(b + 1) + "}";
        requests.push_back(
            "POST /search HTTP/1.1\r\nHost: " + o.host + "\r\nCookie: mysession=" + o.cookie +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body);
    }
    if (requests.empty()) usage("the queries file has no lines");
    return requests;
}

int connectTo(const Options& o) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Without TCP_NODELAY the kernel could hold back a small segment until earlier data is
    // acknowledged, and that wait would show up as latency.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(o.port));
    // inet_pton takes only a dotted IPv4 address, so a host name ends here as a failed connection.
    if (::inet_pton(AF_INET, o.host.c_str(), &address.sin_addr) != 1 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// send may take only part of the data, so the loop goes on from the first unsent byte.
bool sendAll(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would end the whole process.
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads one answer with a Content-Length (the search's are); its status,
// or 0 when the connection failed or the answer could not be read.
unsigned readAnswer(int fd, std::string& buffer, std::size_t& bytes) {
    // npos means the end of the headers has not been seen yet. Afterwards total is the size of
    // head and body together.
    std::size_t total = std::string::npos;
    char chunk[65536];
    for (;;) {
        if (total == std::string::npos) {
            const auto end = buffer.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::string head = buffer.substr(0, end);
                // Header names are case-insensitive, so a lowered copy is searched and the buffer
                // itself stays unchanged.
                std::transform(head.begin(), head.end(), head.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                const auto length = head.find("\r\ncontent-length:");
                if (length == std::string::npos) return 0;
                // The 17 skips the searched text itself, and strtoull skips the blank after the
                // colon. With the blank line found at offset 100 and a length of 50, total is 100
                // + 4 + 50 = 154.
                total = end + 4 + std::strtoull(head.c_str() + length + 17, nullptr, 10);
            }
        }
        if (total != std::string::npos && buffer.size() >= total) {
            // In "HTTP/1.1 200" the status digits start at offset 9.
            const unsigned status =
                buffer.size() > 12 ? static_cast<unsigned>(std::atoi(buffer.c_str() + 9)) : 0;
            bytes += total;
            // Only this answer is removed; bytes received beyond it stay in the caller's buffer
            // for the next call.
            buffer.erase(0, total);
            return status;
        }
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return 0;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

// Each thread writes only its own Result, so the counters need no lock; main adds them up after
// the joins.
struct Result {
    long long requests = 0;
    long long readErrors = 0;
    long long statusErrors = 0;
    long long connectErrors = 0;
    std::size_t bytes = 0;
    std::vector<std::uint32_t> latencyUs;
};

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    const std::vector<std::string> requests = loadRequests(o);
    // Sized before the first thread starts, because the threads keep references to the elements
    // and a later resize would invalidate them.
    std::vector<Result> results(static_cast<std::size_t>(o.conns));
    std::atomic<bool> stop{false};
    // One place for each thread and one for main, so the window opens only when every thread has
    // finished its connection attempt.
    std::barrier ready(o.conns + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < o.conns; ++t) {
        threads.emplace_back([&, t] {
            Result& r = results[static_cast<std::size_t>(t)];
            const int fd = connectTo(o);
            // A thread that could not connect still goes to the barrier, since main would
            // otherwise wait there forever. It then skips the loop.
            if (fd < 0) ++r.connectErrors;
            ready.arrive_and_wait();
            // Spreads the starting lines: with 10 requests, thread 1 begins at index 7 and thread
            // 2 at 14 % 10 = 4.
            std::size_t next = static_cast<std::size_t>(t) * 7;
            std::string buffer;
            r.latencyUs.reserve(1U << 16U);
            while (fd >= 0 && !stop.load(std::memory_order_relaxed)) {
                const std::string& request = requests[next++ % requests.size()];
                const auto begin = Clock::now();
                const unsigned status = sendAll(fd, request) ? readAnswer(fd, buffer, r.bytes) : 0;
                const auto took =
                    std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begin);
                // Status 0 covers a failed send as well as a failed read. The position in the
                // stream is then unknown, so the connection is given up.
                if (status == 0) {
                    ++r.readErrors;
                    break;
                }
                // Only what completed inside the timed window counts.
                if (stop.load(std::memory_order_relaxed)) break;
                // An answer with another status was still read completely, so it counts as a
                // request, its latency is kept and the connection goes on.
                if (status != 200) ++r.statusErrors;
                ++r.requests;
                r.latencyUs.push_back(static_cast<std::uint32_t>(took.count()));
            }
            if (fd >= 0) ::close(fd);
        });
    }
    ready.arrive_and_wait();
    const auto begin = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
    stop = true;
    // Taken before the joins, so waiting for the last answers does not lengthen the measured
    // window.
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begin);
    // The results may be read only after the joins, which make the threads' plain writes visible
    // here.
    for (auto& t : threads) t.join();

    Result sum;
    std::vector<std::uint32_t> all;
    for (const Result& r : results) {
        sum.requests += r.requests;
        sum.readErrors += r.readErrors;
        sum.statusErrors += r.statusErrors;
        sum.connectErrors += r.connectErrors;
        sum.bytes += r.bytes;
        all.insert(all.end(), r.latencyUs.begin(), r.latencyUs.end());
    }
    std::sort(all.begin(), all.end());
    // Rounds the rank down and does not interpolate: for 200 samples p50 is index 99 (from 99.5)
    // and p99 is index 197 (from 197.01).
    const auto pct = [&](double p) -> unsigned long {
        if (all.empty()) return 0;
        return all[static_cast<std::size_t>(p / 100.0 * static_cast<double>(all.size() - 1))];
    };
    std::printf(
        "RESULT requests=%lld duration_us=%lld bytes=%zu connect_err=%lld read_err=%lld "
        "write_err=0 status_err=%lld timeouts=0 p50_us=%lu p90_us=%lu p99_us=%lu max_us=%lu\n",
        sum.requests, static_cast<long long>(elapsed.count()), sum.bytes, sum.connectErrors,
        sum.readErrors, sum.statusErrors, pct(50), pct(90), pct(99),
        all.empty() ? 0UL : static_cast<unsigned long>(all.back()));
    return sum.connectErrors + sum.readErrors + sum.statusErrors > 0 ? 1 : 0;
}
