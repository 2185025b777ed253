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

// Latency histograms under one label whose values come from a fixed set known
// to the program (statement names, say). At most kSlots - 1 distinct values
// get a series of their own; any further value shares the last one, labelled
// "other", so the series stay bounded whatever is passed in. Observing takes
// no lock: a value is looked up among the registered ones and counted with
// atomic additions; only the first sight of a value takes a lock.
class LabelledHistogram {
public:
    static constexpr std::size_t kSlots = 64;
    static constexpr std::array<double, 12> kBuckets = RequestMetrics::kBuckets;

    // The slot of `label`, registering it on first sight.
    std::size_t slot(std::string_view label);
    void observe(std::size_t slot, std::chrono::nanoseconds latency);
    // Appends the histogram under `name` with its label named `labelName`.
    void render(std::string& out, std::string_view name, std::string_view help,
                std::string_view labelName) const;

private:
    struct Slot {
        std::string label;
        // Per bucket, not cumulative, plus one past the last bound; the
        // rendering adds them up, so a scrape that races an observation
        // still shows cumulative buckets whose last one equals _count.
        std::array<std::atomic<std::uint64_t>, kBuckets.size() + 1> buckets{};
        std::atomic<std::uint64_t> nanos{0};
    };
    std::array<Slot, kSlots> slots_;
    std::atomic<std::size_t> used_{0};
    std::mutex registering_;
};

// The body bytes one listener moved: request bodies received (uploads) and
// answer bodies sent (downloads); headers and chunk framing are not counted.
struct TransferCounters {
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> sent{0};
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
