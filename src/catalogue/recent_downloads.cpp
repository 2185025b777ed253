#include "catalogue/recent_downloads.h"

#include <iterator>

bool RecentDownloads::record(std::string_view account, std::int64_t fileId, bool ranged,
                             Clock::time_point now) {
    // The id has no colon, so the first one ends it whatever the account holds.
    std::string key = std::to_string(fileId) + ":" + std::string(account);
    const std::lock_guard lock(mutex_);
    const auto found = recorded_.find(key);
    if (ranged && found != recorded_.end() && now - found->second < window_) return false;
    if (found != recorded_.end()) {
        found->second = now;
        return true;
    }
    if (recorded_.size() >= maxKept_) forgetOld(now);
    // Still full of fresh downloads: forgetting them costs at most a second
    // record for a piece of one, never a missing record.
    if (recorded_.size() >= maxKept_) recorded_.clear();
    recorded_.emplace(std::move(key), now);
    return true;
}

void RecentDownloads::forgetOld(Clock::time_point now) {
    for (auto it = recorded_.begin(); it != recorded_.end();) {
        it = now - it->second >= window_ ? recorded_.erase(it) : std::next(it);
    }
}
