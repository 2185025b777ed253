#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>

namespace platform {

// What the server has answered, for the Prometheus text format. Labels are
// kept bounded: routes are the patterns they were registered with (one label,
// "unmatched", for every request that matched none) and methods outside the
// usual ones share "other", so no client can grow the series without limit.
class RequestMetrics {
public:
    // Upper bounds of the latency histogram, in seconds.
    static constexpr std::array<double, 12> kBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                        0.1,   0.25,   0.5,   1,    2.5,   10};

    void started() { ++inFlight_; }
    // `route` is nullptr for a request no route took.
    void finished(const std::string* route, std::string_view method, unsigned status,
                  std::chrono::nanoseconds latency);
    std::int64_t inFlight() const { return inFlight_.load(); }

    // Appends the request counters, the latency histogram and the requests in
    // flight.
    void render(std::string& out) const;

private:
    struct Histogram {
        std::array<std::uint64_t, kBuckets.size()> buckets{};
        std::uint64_t count = 0;
        double sum = 0;
    };

    // Route pattern ("unmatched" for none), method index, status class index.
    using RequestKey = std::tuple<std::string_view, std::uint8_t, std::uint8_t>;
    struct Shard {
        mutable std::mutex mutex;
        std::map<RequestKey, std::uint64_t> requests;
        std::map<std::string_view, Histogram> latency;
    };
    static constexpr std::size_t kShards = 16;
    std::array<Shard, kShards> shards_;
    std::atomic<std::size_t> nextShard_{0};
    std::atomic<std::int64_t> inFlight_{0};
};

// One unlabelled sample with its HELP and TYPE lines.
void appendMetric(std::string& out, std::string_view name, std::string_view type,
                  std::string_view help, double value);

// A label value as the text format wants it: backslash, double quote and
// line feed escaped.
std::string escapeLabel(std::string_view value);

// Resident memory, open and allowed descriptors, threads, CPU time and start
// time of this process, under the names Prometheus's client libraries use.
void renderProcessMetrics(std::string& out);

}  // namespace platform
