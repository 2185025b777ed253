/*
 * Counts requests and latencies and renders them, together with figures read from /proc, as
 * Prometheus text appended to the caller's string. RequestMetrics counts into locked shards that
 * its render adds up; LabelledHistogram counts with atomics in fixed slots and locks only to
 * register a label, whose index from slot is then passed to observe. The two store buckets
 * differently: RequestMetrics raises every bucket whose bound covers the value, so its numbers are
 * already cumulative, while LabelledHistogram raises one bucket and accumulates when rendering.
 */
#include "platform/system/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace platform {

namespace {

// The catch-all must stay last, because methodIndex falls back to the final position. Series keys
// hold these positions and render turns them back into names.
constexpr std::array<std::string_view, 8> kMethods = {"GET",    "HEAD",  "POST",    "PUT",
                                                      "DELETE", "PATCH", "OPTIONS", "other"};
// The position is the status divided by 100: 404 gives 4, "4xx". Position 0 takes whatever lies
// outside 100 to 599.
constexpr std::array<std::string_view, 6> kStatusClasses = {"other", "1xx", "2xx",
                                                            "3xx",   "4xx", "5xx"};

// Stops short of the last entry, so an unknown method lands there and made-up method names cannot
// add series without limit.
std::uint8_t methodIndex(std::string_view method) {
    for (std::size_t i = 0; i + 1 < kMethods.size(); ++i) {
        if (method == kMethods[i]) return static_cast<std::uint8_t>(i);
    }
    return static_cast<std::uint8_t>(kMethods.size() - 1);
}

std::uint8_t statusClassIndex(unsigned status) {
    if (status < 100 || status > 599) return 0;
    return static_cast<std::uint8_t>(status / 100);
}

// The route's registered pattern lives as long as the server, so a view of
// it can key the counters; equal patterns (one per method) share a series.
std::string_view routeName(const std::string* route) {
    // The literal has static storage, so this view stays valid as a key just as a pattern's does.
    return route != nullptr ? std::string_view(*route) : std::string_view("unmatched");
}

std::string number(double value) {
    char buf[64];
    // 17 significant digits are enough to read back the same double, at the price of 0.1 printing
    // as 0.10000000000000001. The longest result is far below 64 characters.
    std::snprintf(buf, sizeof buf, "%.17g", value);
    return buf;
}

// The format wants these lines once per metric name, ahead of its samples, so callers write them
// before looping over series.
void header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

}  // namespace

// Label values stand between double quotes on one line, so a raw quote, backslash or newline would
// break the sample. Working through the input once keeps the added backslashes from being escaped
// again.
std::string escapeLabel(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

void appendMetric(std::string& out, std::string_view name, std::string_view type,
                  std::string_view help, double value) {
    header(out, name, type, help);
    out.append(name).append(" ").append(number(value)).append("\n");
}

// Records one answered request and takes it off the in-flight gauge, so it must run exactly once
// for each request that was added there.
void RequestMetrics::finished(const std::string* route, std::string_view method, unsigned status,
                              std::chrono::nanoseconds latency) {
    // Keyed by views and small indexes, so counting a request allocates
    // nothing once its series exists.
    // Each thread counts into its own shard, so busy workers do not queue
    // on one lock; a scrape adds the shards up.
    thread_local const std::size_t shardIndex =
        nextShard_.fetch_add(1, std::memory_order_relaxed) % kShards;
    const double seconds = std::chrono::duration<double>(latency).count();
    const std::string_view name = routeName(route);
    // Threads beyond kShards wrap round and share a shard, and render reads it too, so the lock is
    // still needed.
    Shard& shard = shards_[shardIndex];
    {
        const std::lock_guard lock(shard.mutex);
        ++shard.requests[{name, methodIndex(method), statusClassIndex(status)}];
        Histogram& histogram = shard.latency[name];
        // Raises every bucket the value fits under: with bounds of 0.1, 0.5 and 1, a request of
        // 0.3 s would raise the last two. One slower than all bounds shows only in count, which
        // render writes as +Inf.
        for (std::size_t i = 0; i < kBuckets.size(); ++i) {
            if (seconds <= kBuckets[i]) ++histogram.buckets[i];
        }
        ++histogram.count;
        histogram.sum += seconds;
    }
    --inFlight_;
}

void RequestMetrics::render(std::string& out) const {
    // Sums go into local maps first, so each shard is locked only while it is added and no text is
    // built under a lock. Shards are read one after another, so the result is not a snapshot of a
    // single moment. Adding cumulative buckets position by position leaves them cumulative.
    std::map<RequestKey, std::uint64_t> requests;
    std::map<std::string_view, Histogram> latency;
    for (const Shard& shard : shards_) {
        const std::lock_guard lock(shard.mutex);
        for (const auto& [key, count] : shard.requests) requests[key] += count;
        for (const auto& [route, histogram] : shard.latency) {
            Histogram& sum = latency[route];
            for (std::size_t i = 0; i < kBuckets.size(); ++i)
                sum.buckets[i] += histogram.buckets[i];
            sum.count += histogram.count;
            sum.sum += histogram.sum;
        }
    }
    header(out, "varnelo_http_requests_total", "counter",
           "Requests answered, by route pattern, method and status class.");
    for (const auto& [key, count] : requests) {
        const auto& [route, method, status] = key;
        out += "varnelo_http_requests_total{route=\"" + escapeLabel(route) + "\",method=\"" +
               std::string(kMethods[method]) + "\",status=\"" +
               std::string(kStatusClasses[status]) + "\"} " + std::to_string(count) + "\n";
    }
    header(out, "varnelo_http_request_duration_seconds", "histogram",
           "Time from a request's header to its answer being ready, by route pattern.");
    for (const auto& [route, histogram] : latency) {
        const std::string label = "route=\"" + escapeLabel(route) + "\"";
        for (std::size_t i = 0; i < kBuckets.size(); ++i) {
            out += "varnelo_http_request_duration_seconds_bucket{" + label + ",le=\"" +
                   number(kBuckets[i]) + "\"} " + std::to_string(histogram.buckets[i]) + "\n";
        }
        out += "varnelo_http_request_duration_seconds_bucket{" + label + ",le=\"+Inf\"} " +
               std::to_string(histogram.count) + "\n";
        out += "varnelo_http_request_duration_seconds_sum{" + label + "} " + number(histogram.sum) +
               "\n";
        out += "varnelo_http_request_duration_seconds_count{" + label + "} " +
               std::to_string(histogram.count) + "\n";
    }
    appendMetric(out, "varnelo_http_requests_in_flight", "gauge",
                 "Requests being read, handled or answered.",
                 static_cast<double>(inFlight_.load()));
}

// Finds the index for a label, registering it on first sight. The usual case is a scan without the
// lock; a miss scans again under it, because another thread may have registered the same label in
// between. kSlots stands for "not found".
std::size_t LabelledHistogram::slot(std::string_view label) {
    const auto find = [&](std::size_t used) -> std::size_t {
        for (std::size_t i = 0; i < used; ++i) {
            if (slots_[i].label == label) return i;
        }
        return kSlots;
    };
    // Labels are written before used_ is raised (release), so every slot
    // below an acquired used_ has its final label.
    if (const std::size_t found = find(used_.load(std::memory_order_acquire)); found < kSlots) {
        return found;
    }
    const std::lock_guard lock(registering_);
    // Relaxed is enough here, since used_ is raised only under this mutex.
    const std::size_t used = used_.load(std::memory_order_relaxed);
    if (const std::size_t found = find(used); found < kSlots) return found;
    // The last slot is never given a label, so at most kSlots - 1 labels get their own and later
    // ones share it as overflow.
    if (used == kSlots - 1) return kSlots - 1;
    slots_[used].label = std::string(label);
    used_.store(used + 1, std::memory_order_release);
    return used;
}

void LabelledHistogram::observe(std::size_t slot, std::chrono::nanoseconds latency) {
    Slot& target = slots_[std::min(slot, kSlots - 1)];
    const double seconds = std::chrono::duration<double>(latency).count();
    // Finds the first bound not below the value, so one equal to a bound counts under it, as "le"
    // demands. Past all bounds the index is kBuckets.size(), the extra bucket that only +Inf
    // covers.
    std::size_t bucket = 0;
    while (bucket < kBuckets.size() && seconds > kBuckets[bucket]) ++bucket;
    target.buckets[bucket].fetch_add(1, std::memory_order_relaxed);
    // A negative duration counts as 0; cast to unsigned it would add a huge number to the sum.
    target.nanos.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(latency.count(), 0)),
                           std::memory_order_relaxed);
}

void LabelledHistogram::render(std::string& out, std::string_view name, std::string_view help,
                               std::string_view labelName) const {
    header(out, name, "histogram", help);
    const std::size_t used = used_.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < kSlots; ++i) {
        // Slots from used up to the last have no label yet; the last is looked at regardless, for
        // its overflow.
        if (i >= used && i != kSlots - 1) continue;
        const Slot& slot = slots_[i];
        // Buckets are copied once and the total is taken from the copy, so +Inf and _count agree
        // with the buckets even while observe runs. The time sum is loaded apart and may differ by
        // a few observations.
        std::array<std::uint64_t, kBuckets.size() + 1> counts{};
        for (std::size_t b = 0; b < counts.size(); ++b) {
            counts[b] = slot.buckets[b].load(std::memory_order_relaxed);
        }
        std::uint64_t total = 0;
        for (const std::uint64_t c : counts) total += c;
        // The overflow series shows only once something fell into it.
        if (i == kSlots - 1 && total == 0) continue;
        const std::string label = std::string(labelName) + "=\"" +
                                  escapeLabel(i < used ? std::string_view(slot.label) : "other") +
                                  "\"";
        // Turns separate counts into running ones: 3, 0, 2 are written as 3, 3, 5.
        std::uint64_t cumulative = 0;
        for (std::size_t b = 0; b < kBuckets.size(); ++b) {
            cumulative += counts[b];
            out.append(name).append("_bucket{").append(label).append(",le=\"");
            out.append(number(kBuckets[b])).append("\"} ").append(std::to_string(cumulative));
            out += '\n';
        }
        out.append(name).append("_bucket{").append(label).append(",le=\"+Inf\"} ");
        out.append(std::to_string(total)).append("\n");
        out.append(name).append("_sum{").append(label).append("} ");
        out.append(number(static_cast<double>(slot.nanos.load(std::memory_order_relaxed)) / 1e9));
        out += '\n';
        out.append(name).append("_count{").append(label).append("} ");
        out.append(std::to_string(total)).append("\n");
    }
}

// Reads Linux's /proc afresh on each call. If the stat file cannot be read, the list of fields
// stays empty and the values drawn from it come out as 0.
void renderProcessMetrics(std::string& out) {
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    const long ticks = ::sysconf(_SC_CLK_TCK);

    // /proc/self/stat: the fields after the command name's closing
    // parenthesis, which may itself hold spaces.
    std::ifstream statFile("/proc/self/stat");
    const std::string stat((std::istreambuf_iterator<char>(statFile)),
                           std::istreambuf_iterator<char>());
    std::vector<std::string> fields;
    // Searches from the end, because a command name such as "a) b" holds a parenthesis of its own.
    const auto close = stat.rfind(')');
    if (close != std::string::npos) {
        std::istringstream rest(stat.substr(close + 1));
        for (std::string field; rest >> field;) fields.push_back(field);
    }
    // Counted from field 3 (state) as index 0.
    auto field = [&](std::size_t number) {
        return number - 3 < fields.size() ? std::stod(fields[number - 3]) : 0.0;
    };

    double bootTime = 0;
    std::ifstream procStat("/proc/stat");
    for (std::string line; std::getline(procStat, line);) {
        // Boot time in seconds since the epoch, needed because the process start time is given
        // only relative to boot.
        if (line.rfind("btime ", 0) == 0) bootTime = std::stod(line.substr(6));
    }

    std::size_t descriptors = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(dir)) descriptors += entry->d_name[0] != '.';
        ::closedir(dir);
        // The directory's own descriptor.
        if (descriptors > 0) --descriptors;
    }
    rlimit files{};
    const double maxFiles =
        ::getrlimit(RLIMIT_NOFILE, &files) == 0 ? static_cast<double>(files.rlim_cur) : 0.0;

    // Fields 14 and 15 are user and system time in clock ticks: 250 and 50 at 100 ticks a second
    // make 3 seconds.
    appendMetric(out, "process_cpu_seconds_total", "counter",
                 "User and system CPU time spent in seconds.",
                 (field(14) + field(15)) / static_cast<double>(ticks));
    // Field 24 counts pages and needs the page size; field 23, used next, is already in bytes.
    appendMetric(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
                 field(24) * static_cast<double>(pageSize));
    appendMetric(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
                 field(23));
    appendMetric(out, "process_open_fds", "gauge", "Number of open file descriptors.",
                 static_cast<double>(descriptors));
    appendMetric(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.",
                 maxFiles);
    appendMetric(out, "process_threads", "gauge", "Number of OS threads in the process.",
                 field(20));
    // Field 22 is in ticks since boot: 5000 at 100 ticks a second means 50 seconds after bootTime.
    appendMetric(out, "process_start_time_seconds", "gauge",
                 "Start time of the process since unix epoch in seconds.",
                 bootTime + field(22) / static_cast<double>(ticks));
}

}  // namespace platform
