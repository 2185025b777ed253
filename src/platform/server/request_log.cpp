/*
 * Builds one text line per request and writes it to a descriptor. requestLogger() lets the chain
 * run, fills a LogRecord from the finished request and response, and passes it to formatLogLine(),
 * which uses the time and duration formatters. Paths first go through loggablePath(), which reads
 * a process-wide prefix list. That list has no lock, so it must not change while requests are
 * being served.
 */
#include "platform/server/request_log.h"

#include "platform/codec/percent.h"
#include "platform/system/descriptor.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace platform {

void LogSink::write(const std::string& line) const { writeAll(fd_, line); }

namespace {

// Fraction digits of v / 10^prec without trailing zeros, with the dot.
std::string fraction(std::uint64_t v, int prec) {
    std::string digits;
    bool print = false;
    for (int i = 0; i < prec; ++i) {
        const auto digit = static_cast<char>('0' + v % 10);
        // Digits come out lowest first, so zeros are skipped until the first other digit and kept
        // from then on. With v = 50 and prec = 3 the digits are 0, 5, 0 and the result is ".05".
        print = print || digit != '0';
        if (print) digits.insert(digits.begin(), digit);
        v /= 10;
    }
    return print ? "." + digits : std::string();
}

std::uint64_t pow10(int n) {
    std::uint64_t v = 1;
    while (n-- > 0) v *= 10;
    return v;
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
    const std::int64_t signedNs = d.count();
    const bool negative = signedNs < 0;
    // The magnitude is taken in unsigned arithmetic because the lowest 64-bit value has no
    // positive signed counterpart, and negating it would overflow.
    const std::uint64_t u =
        negative ? 0 - static_cast<std::uint64_t>(signedNs) : static_cast<std::uint64_t>(signedNs);
    std::string out;
    if (u < 1000000000ULL) {
        if (u == 0) return "0s";
        int prec = 0;
        std::string unit;
        if (u < 1000ULL) {
            unit = "ns";
        } else if (u < 1000000ULL) {
            prec = 3;
            unit = "\xC2\xB5s";
        } else {
            prec = 6;
            unit = "ms";
        }
        // For 1500 ns prec is 3, so the quotient 1 and the remainder 500 give "1.5" before the
        // unit.
        out = std::to_string(u / pow10(prec)) + fraction(u % pow10(prec), prec) + unit;
    } else {
        std::uint64_t seconds = u / 1000000000ULL;
        out = fraction(u % 1000000000ULL, 9) + "s";
        // The text grows from right to left. 62.5 s starts as ".5s", becomes "2.5s" and then
        // "1m2.5s"; exactly one hour becomes "1h0m0s". Hours are the largest unit and are not
        // wrapped.
        out = std::to_string(seconds % 60) + out;
        const std::uint64_t minutes = seconds / 60;
        if (minutes > 0) {
            out = std::to_string(minutes % 60) + "m" + out;
            const std::uint64_t hours = minutes / 60;
            if (hours > 0) out = std::to_string(hours) + "h" + out;
        }
    }
    return negative ? "-" + out : out;
}

std::string formatLocalRfc1123(std::chrono::system_clock::time_point t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    // Time zone rules change the offset only on whole seconds, so one
    // formatting per second and thread serves every line of that second.
    thread_local std::time_t cachedSecond = -1;
    thread_local std::string cachedText;
    if (secs == cachedSecond) return cachedText;
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S ", &tm);
    std::string out = buf;
    if (tm.tm_zone != nullptr && tm.tm_zone[0] != '\0') {
        out += tm.tm_zone;
    } else {
        // Without a zone name the offset is printed as sign, hours and minutes. An offset of
        // -12600 seconds is -210 minutes, printed as "-0330"; the sign is split off first so that
        // the division works on a positive number.
        const long offset = tm.tm_gmtoff / 60;
        std::snprintf(buf, sizeof buf, "%c%02ld%02ld", offset < 0 ? '-' : '+',
                      (offset < 0 ? -offset : offset) / 60, (offset < 0 ? -offset : offset) % 60);
        out += buf;
    }
    // Both cached values belong to the calling thread, so no lock is needed; they must be updated
    // together.
    cachedSecond = secs;
    cachedText = out;
    return out;
}

namespace {

// The path is logged decoded, so a client could put line breaks in it and
// forge lines; control bytes are written as the %XX they were sent as.
void appendPrintable(std::string& out, std::string_view value) {
    appendControlsEscaped(out, value);
}

}  // namespace

std::string formatLogLine(const LogRecord& r) {
    std::string line;
    line.reserve(160 + r.path.size() + r.rawQuery.size() + r.userAgent.size());
    line += r.clientIp;
    line += " - [";
    line += formatLocalRfc1123(r.end);
    line += "] \"";
    line += r.method;
    line += ' ';
    appendPrintable(line, r.path);
    if (!r.rawQuery.empty()) {
        line += '?';
        line += r.rawQuery;
    }
    line += ' ';
    line += r.protocol;
    line += ' ';
    line += std::to_string(r.status);
    line += ' ';
    line += formatDuration(r.latency);
    line += " \"";
    appendPrintable(line, r.userAgent);
    line += "\" ";
    for (std::size_t i = 0; i < r.errors.size(); ++i) {
        char number[24];
        // Errors are numbered from 01. requestLogger() leaves the list empty, so its lines skip
        // this loop.
        std::snprintf(number, sizeof number, "%02zu", i + 1);
        line += "Error #";
        line += number;
        line += ": ";
        line += r.errors[i];
        line += '\n';
    }
    line += "\"\n";
    return line;
}

namespace {

std::vector<std::string>& secretPrefixes() {
    // Created on first use, so a prefix can be registered even while other static objects are
    // being initialised.
    static std::vector<std::string> prefixes;
    return prefixes;
}

}  // namespace

void addSecretPathPrefix(std::string prefix) {
    auto& prefixes = secretPrefixes();
    if (std::find(prefixes.begin(), prefixes.end(), prefix) == prefixes.end()) {
        prefixes.push_back(std::move(prefix));
    }
}

std::string loggablePath(std::string_view path, bool* masked) {
    for (const auto& prefix : secretPrefixes()) {
        if (path.size() > prefix.size() && path.substr(0, prefix.size()) == prefix) {
            if (masked != nullptr) *masked = true;
            return prefix + "***";
        }
    }
    if (masked != nullptr) *masked = false;
    return std::string(path);
}

HandlerFunc requestLogger(const LogSink& sink) {
    // The sink is captured by reference, so it must outlive the returned handler.
    return [&sink](Context& ctx) {
        // Latency uses the steady clock, which clock adjustments cannot move; the wall clock only
        // supplies the printed time.
        const auto start = std::chrono::steady_clock::now();
        ctx.next();
        LogRecord record;
        record.end = std::chrono::system_clock::now();
        record.latency = std::chrono::steady_clock::now() - start;
        record.clientIp = ctx.req.clientIp();
        record.status = ctx.res.status();
        record.method = ctx.req.method;
        bool masked = false;
        record.path = loggablePath(ctx.req.path, &masked);
        if (!masked) record.rawQuery = ctx.req.rawQuery;
        record.protocol = ctx.req.protocol;
        record.userAgent = std::string(ctx.req.header("User-Agent"));
        sink.write(formatLogLine(record));
    };
}

}  // namespace platform
