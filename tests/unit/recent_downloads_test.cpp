// Which signed-in downloads the activity log records: whole files always,
// ranges unless they continue a recorded download of the same file by the
// same account within the window, and one of many pieces asked at once.
#include "catalogue/recent_downloads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = RecentDownloads::Clock;

TEST(RecentDownloads, RangesRecordUnlessTheyContinueARecordedDownload) {
    const Clock::time_point t0{};
    struct Step {
        const char* what;
        const char* account;
        std::int64_t file;
        bool ranged;
        Clock::duration at;
        bool recorded;
    };
    // One memory through the whole table: each step sees the ones before.
    const std::vector<Step> steps = {
        {"a range that skips byte 0, first of its kind", "alice", 1, true, 0s, true},
        {"another piece of it", "alice", 1, true, 10s, false},
        {"the same file by another account", "bob", 1, true, 10s, true},
        {"another file by the same account", "alice", 2, true, 10s, true},
        {"the whole file again: a new download", "alice", 1, false, 20s, true},
        {"a resume within the hour after it", "alice", 1, true, 20s + 59min, false},
        {"a piece an hour after the last record", "alice", 1, true, 20s + 60min, true},
        {"a piece right after that one", "alice", 1, true, 21s + 60min, false},
        {"accounts differ in case: kept apart", "ALICE", 1, true, 21s + 60min, true},
    };
    RecentDownloads recent;
    for (const auto& s : steps) {
        EXPECT_EQ(recent.record(s.account, s.file, s.ranged, t0 + s.at), s.recorded) << s.what;
    }
}

// A continuation does not stretch the window: pieces every 50 minutes still
// leave a record once an hour has passed since the recorded one.
TEST(RecentDownloads, ContinuationsDoNotExtendTheWindow) {
    RecentDownloads recent;
    const Clock::time_point t0{};
    EXPECT_TRUE(recent.record("alice", 7, true, t0));
    EXPECT_FALSE(recent.record("alice", 7, true, t0 + 50min));
    EXPECT_TRUE(recent.record("alice", 7, true, t0 + 100min));
}

// Full of fresh downloads, the memory starts over rather than grow: a piece
// may then be recorded twice, never not at all.
TEST(RecentDownloads, BoundedMemoryErrsTowardsRecording) {
    RecentDownloads recent(1h, 3);
    const Clock::time_point t0{};
    for (std::int64_t file = 1; file <= 3; ++file) EXPECT_TRUE(recent.record("a", file, true, t0));
    EXPECT_FALSE(recent.record("a", 1, true, t0 + 1s));
    EXPECT_TRUE(recent.record("a", 4, true, t0 + 2s));
    // Forgotten with the rest: recorded again.
    EXPECT_TRUE(recent.record("a", 1, true, t0 + 3s));
    // Old ones make room first, fresh ones stay.
    RecentDownloads aging(1h, 2);
    EXPECT_TRUE(aging.record("a", 1, true, t0));
    EXPECT_TRUE(aging.record("a", 2, true, t0 + 61min));
    EXPECT_TRUE(aging.record("a", 3, true, t0 + 62min));
    EXPECT_FALSE(aging.record("a", 2, true, t0 + 63min));
}

// A download manager asking for many pieces at once: one record.
TEST(RecentDownloads, ManyPiecesAtOnceRecordOne) {
    RecentDownloads recent;
    std::atomic<int> recorded{0};
    std::vector<std::thread> pieces;
    for (int i = 0; i < 16; ++i) {
        pieces.emplace_back([&] {
            if (recent.record("alice", 9, true)) ++recorded;
        });
    }
    for (auto& t : pieces) t.join();
    EXPECT_EQ(recorded.load(), 1);
}

}  // namespace
