#pragma once

#include "platform/server/context.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Where the request log and the router's diagnostic lines go: a file or
// standard output. Each line is handed over in a single write, so lines of
// parallel requests never interleave; nothing is buffered.
class LogSink {
public:
    explicit LogSink(int fd) : fd_(fd) {}
    void write(const std::string& line) const;

private:
    int fd_;
};

struct LogRecord {
    std::string clientIp;
    std::chrono::system_clock::time_point end;
    unsigned status = 200;
    std::chrono::nanoseconds latency{0};
    std::string method;
    std::string path;
    std::string rawQuery;
    std::string protocol;
    std::string userAgent;
    std::vector<std::string> errors;
};

// One request line, ending in a line feed.
std::string formatLogLine(const LogRecord& record);

// "1.5µs", "12.3ms", "1m2.5s", "0s".
std::string formatDuration(std::chrono::nanoseconds d);

// "Tue, 10 Mar 2020 14:03:22 CST" in the process's local time zone.
std::string formatLocalRfc1123(std::chrono::system_clock::time_point t);

// Path prefixes whose rest is a bearer secret (the token of a link that
// opens something without a sign-in): request lines, redirect lines and fault
// reports show the prefix and "***" instead of the rest and drop the query.
// Registered at start-up, before serving; registering one twice is harmless.
void addSecretPathPrefix(std::string prefix);

// `path` as the logs may show it; `masked` tells whether anything was hidden.
std::string loggablePath(std::string_view path, bool* masked = nullptr);

// The first middleware: times the request and writes its line when the rest
// of the chain has finished.
HandlerFunc requestLogger(const LogSink& sink);

}  // namespace platform
