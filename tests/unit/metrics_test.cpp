// The labelled latency histogram: its series stay bounded whatever labels
// come in, its buckets are cumulative, and observers on many threads lose
// no count.
#include "platform/system/metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::LabelledHistogram;
using std::chrono::microseconds;

std::map<std::string, double> samples(const std::string& text) {
    std::map<std::string, double> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        const auto space = line.rfind(' ');
        out[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return out;
}

TEST(LabelledHistogram, LabelsPastTheLimitShareOneSeries) {
    LabelledHistogram histogram;
    // One short of the limit get series of their own, and so does a label
    // seen again; the rest fall into "other".
    for (std::size_t i = 0; i < 10000; ++i) {
        histogram.observe(histogram.slot("p_" + std::to_string(i)), microseconds(100));
    }
    histogram.observe(histogram.slot("p_0"), microseconds(100));
    std::string text;
    histogram.render(text, "t_seconds", "help", "procedure");
    const auto all = samples(text);
    std::size_t series = 0;
    for (const auto& [name, value] : all) series += name.rfind("t_seconds_count{", 0) == 0;
    EXPECT_EQ(series, LabelledHistogram::kSlots);
    EXPECT_EQ(all.at(R"(t_seconds_count{procedure="p_0"})"), 2);
    EXPECT_EQ(all.at(R"(t_seconds_count{procedure="p_62"})"), 1);
    EXPECT_EQ(all.count(R"(t_seconds_count{procedure="p_63"})"), 0U);
    EXPECT_EQ(all.at(R"(t_seconds_count{procedure="other"})"), 10000 - 63);
}

TEST(LabelledHistogram, BucketsAreCumulativeAndEndInTheCount) {
    LabelledHistogram histogram;
    const std::size_t slot = histogram.slot("call");
    // On a bound, just past it, and past the last bound.
    const std::vector<microseconds> latencies = {microseconds(1000), microseconds(1001),
                                                 microseconds(20000), microseconds(20000000)};
    for (const auto latency : latencies) histogram.observe(slot, latency);
    std::string text;
    histogram.render(text, "t_seconds", "help", "procedure");
    const auto all = samples(text);
    // Bounds are written as the text format reads them back exactly.
    const auto bucket = [&](double bound) {
        char le[64];
        std::snprintf(le, sizeof le, "%.17g", bound);
        return all.at(std::string(R"(t_seconds_bucket{procedure="call",le=")") + le + "\"}");
    };
    EXPECT_EQ(bucket(0.001), 1);
    EXPECT_EQ(bucket(0.0025), 2);
    EXPECT_EQ(bucket(0.025), 3);
    EXPECT_EQ(bucket(10), 3);
    EXPECT_EQ(all.at(R"(t_seconds_bucket{procedure="call",le="+Inf"})"), 4);
    EXPECT_EQ(all.at(R"(t_seconds_count{procedure="call"})"), 4);
    EXPECT_NEAR(all.at(R"(t_seconds_sum{procedure="call"})"), 20.022001, 1e-9);
    // No "other" series while nothing overflowed.
    EXPECT_EQ(text.find("other"), std::string::npos);
}

TEST(LabelledHistogram, ConcurrentObserversLoseNoCount) {
    LabelledHistogram histogram;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&histogram, t] {
            for (int i = 0; i < 20000; ++i) {
                histogram.observe(histogram.slot("p_" + std::to_string((t + i) % 5)),
                                  microseconds(i % 3000));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    std::string text;
    histogram.render(text, "t_seconds", "help", "procedure");
    double total = 0;
    for (const auto& [name, value] : samples(text)) {
        if (name.rfind("t_seconds_count{", 0) == 0) total += value;
    }
    EXPECT_EQ(total, 8 * 20000);
}

}  // namespace
