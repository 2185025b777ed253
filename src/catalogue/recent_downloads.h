#pragma once

// Which signed-in downloads the activity log records. Every answer that hands
// out bytes of a file is a download, whatever its range, except one that
// continues a download already recorded: a range of the same file for the
// same account within `window` of the recorded one (a browser resuming, a
// download manager fetching in parts). So fetching a file while skipping
// byte 0 leaves a record, and a download in many pieces leaves one. The
// memory is this process's: a piece that another instance serves is recorded
// there too, counted twice rather than not at all.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

class RecentDownloads {
public:
    using Clock = std::chrono::steady_clock;

    explicit RecentDownloads(Clock::duration window = std::chrono::hours(1),
                             std::size_t maxKept = 100000)
        : window_(window), maxKept_(maxKept) {}

    // Whether an answer of `account` for entry `fileId` is to be recorded;
    // `ranged` when it holds ranges rather than the whole file. A recorded
    // answer starts a new window, a continuation does not extend one. One
    // decision at a time, so of many pieces asked at once one is recorded.
    bool record(std::string_view account, std::int64_t fileId, bool ranged,
                Clock::time_point now = Clock::now());

private:
    void forgetOld(Clock::time_point now);

    const Clock::duration window_;
    const std::size_t maxKept_;
    std::mutex mutex_;
    std::unordered_map<std::string, Clock::time_point> recorded_;
};
