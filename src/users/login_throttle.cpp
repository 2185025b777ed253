/*
 * Slows password guessing with a count of failures per address and per account, in two maps
 * guarded by one mutex. admit either turns an attempt away with the time left to wait, or marks it
 * pending in both maps and returns the delay that applies to it. An admitted attempt must then be
 * closed by one of failed, succeeded or released, which take the pending mark back. Counts whose
 * last failure is older than the window no longer delay anyone.
 */
#include "users/login_throttle.h"

#include "users/account_identity.h"

#include <algorithm>
#include <vector>

namespace {

// Callers pass the catalogue's key of an account (identifyAccount); folding
// it once more changes nothing, and keeps a caller that passes a typed name
// from splitting ASCII spellings at least.
std::string throttleAccountKey(std::string_view account) { return localAccountKey(account); }

// Attempts in flight count once the key has failed: before that they are
// most likely many people signing in, after it most likely one guessing.
int counted(int failures, int pending) { return failures + (failures > 0 ? pending : 0); }

}  // namespace

std::chrono::milliseconds LoginThrottle::delayOf(const Map& map, const std::string& key,
                                                 std::chrono::milliseconds cap,
                                                 Clock::time_point now) const {
    const auto it = map.find(key);
    if (it == map.end() || now - it->second.last > limits_.window) return {};
    // With free 3, base 1 s and cap 5 s, a count of 3 gives 1 s, 4 gives 2 s, 5 gives 4 s, and 6
    // doubles to 8 s and is cut to 5 s.
    const int over = counted(it->second.failures, it->second.pending) - limits_.free;
    if (over < 0) return {};
    // 2^over overflows long before any cap is reached; stop doubling there.
    std::chrono::milliseconds d = limits_.base;
    for (int i = 0; i < over && d < cap; ++i) d *= 2;
    return std::min(d, cap);
}

std::chrono::milliseconds LoginThrottle::delay(std::string_view address, std::string_view account,
                                               Clock::time_point now) {
    const std::lock_guard lock(mutex_);
    return std::max(delayOf(addresses_, std::string(address), limits_.addressCap, now),
                    delayOf(accounts_, throttleAccountKey(account), limits_.accountCap, now));
}

LoginThrottle::Count& LoginThrottle::countOf(Map& map, const std::string& key,
                                             Clock::time_point now) {
    auto it = map.find(key);
    if (it == map.end()) {
        // Room is made before the insertion, because forgetOld could otherwise erase the very
        // entry about to be returned.
        if (map.size() >= limits_.maxKeys) forgetOld(map, now);
        it = map.emplace(key, Count{}).first;
    }
    Count& count = it->second;
    // A quiet window forgives.
    if (count.failures > 0 && now - count.last > limits_.window) count = Count{};
    return count;
}

void LoginThrottle::forgetOld(Map& map, Clock::time_point now) {
    std::erase_if(map, [&](const auto& entry) { return now - entry.second.last > limits_.window; });
    if (map.size() < limits_.maxKeys) return;
    // Still full of live counts: forget the half quiet longest.
    std::vector<Clock::time_point> times;
    times.reserve(map.size());
    for (const auto& entry : map) times.push_back(entry.second.last);
    auto middle = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
    std::nth_element(times.begin(), middle, times.end());
    // Of 5 entries the middle is index 2, so at least the three quietest go, along with others
    // that share the cut time. maxKeys must be at least 1, as an empty map has no middle.
    const Clock::time_point cut = *middle;
    std::erase_if(map, [&](const auto& entry) { return entry.second.last <= cut; });
}

// Gives the time until the key's next attempt may be admitted, or zero when it is open. A key
// below the free count, or quiet for longer than the window, is open whatever its nextCheck says.
std::chrono::milliseconds LoginThrottle::closedFor(const Map& map, const std::string& key,
                                                   Clock::time_point now) const {
    const auto it = map.find(key);
    if (it == map.end() || now - it->second.last > limits_.window ||
        counted(it->second.failures, it->second.pending) < limits_.free ||
        now >= it->second.nextCheck) {
        return {};
    }
    // Rounded up, so a fraction of a millisecond still counts as 1 ms; rounded down it would be
    // zero, which callers read as open.
    return std::chrono::ceil<std::chrono::milliseconds>(it->second.nextCheck - now);
}

// Looks at the address alone and records nothing, so no closing call must follow it.
LoginThrottle::Admission LoginThrottle::peek(std::string_view address, Clock::time_point now) {
    const std::lock_guard lock(mutex_);
    Admission admission;
    admission.wait = closedFor(addresses_, std::string(address), now);
    admission.admitted = admission.wait.count() == 0;
    return admission;
}

LoginThrottle::Admission LoginThrottle::admit(std::string_view address, std::string_view account,
                                              Clock::time_point now) {
    const std::string addressKey(address);
    const std::string accountKey = throttleAccountKey(account);
    const std::lock_guard lock(mutex_);
    struct Lane {
        Map* map;
        const std::string* key;
        std::chrono::milliseconds cap;
        std::chrono::milliseconds wait{};
    };
    Lane lanes[] = {{&addresses_, &addressKey, limits_.addressCap},
                    {&accounts_, &accountKey, limits_.accountCap}};
    Admission admission;
    // Both lanes are checked before either is changed, so an attempt refused by one leaves no
    // pending mark in the other. An empty address skips its lane; the account key is never empty,
    // since the fold adds a prefix.
    for (Lane& lane : lanes) {
        if (lane.key->empty()) continue;
        const auto closed = closedFor(*lane.map, *lane.key, now);
        if (closed.count() > 0) {
            admission.admitted = false;
            admission.wait = std::max(admission.wait, closed);
        }
        // Taken before this attempt is marked pending, so the attempt does not lengthen its own
        // delay.
        lane.wait = delayOf(*lane.map, *lane.key, lane.cap, now);
    }
    if (!admission.admitted) return admission;
    for (Lane& lane : lanes) {
        if (lane.key->empty()) continue;
        Count& count = countOf(*lane.map, *lane.key, now);
        ++count.pending;
        if (lane.wait.count() == 0) continue;
        // Closes the lane to later attempts until the delay has passed: after a delay of 2 s, an
        // attempt 0.5 s later is refused with 1.5 s to wait.
        count.nextCheck = now + lane.wait;
        admission.wait = std::max(admission.wait, lane.wait);
    }
    return admission;
}

void LoginThrottle::settle(const std::string& address, const std::string& accountKey) {
    for (auto [map, key] : {std::pair{&addresses_, &address}, std::pair{&accounts_, &accountKey}}) {
        const auto it = map->find(*key);
        // The entry may be gone by now: forgetOld or another attempt's success can erase it while
        // this one is in flight. If it was made anew or reset since, pending may already be 0,
        // hence the check below.
        if (it == map->end()) continue;
        if (it->second.pending > 0) --it->second.pending;
        // Nothing left to remember: a sign-in that never failed leaves no trace.
        if (it->second.pending == 0 && it->second.failures == 0) map->erase(it);
    }
}

void LoginThrottle::released(std::string_view address, std::string_view account) {
    const std::string accountKey = throttleAccountKey(account);
    const std::lock_guard lock(mutex_);
    settle(std::string(address), accountKey);
}

void LoginThrottle::failed(std::string_view address, std::string_view account,
                           Clock::time_point now) {
    const std::string addressKey(address);
    const std::string accountKey = throttleAccountKey(account);
    const std::lock_guard lock(mutex_);
    // Both steps run under one lock, so no other thread sees the attempt as neither pending nor
    // failed.
    settle(addressKey, accountKey);
    countFailure(addressKey, accountKey, now);
}

void LoginThrottle::countFailure(const std::string& address, const std::string& accountKey,
                                 Clock::time_point now) {
    if (!address.empty()) {
        Count& byAddress = countOf(addresses_, address, now);
        // The address remembers the account of its first failure and turns mixed once a different
        // account fails from it; succeeded relies on this to decide whether the address may be
        // cleared.
        if (byAddress.failures == 0) {
            byAddress.soleAccount = accountKey;
        } else if (byAddress.soleAccount != accountKey) {
            byAddress.mixed = true;
        }
        ++byAddress.failures;
        byAddress.last = now;
    }
    // countOf resets a count that outlived its window, so a failure after a quiet spell starts
    // again at 1.
    Count& byAccount = countOf(accounts_, accountKey, now);
    ++byAccount.failures;
    byAccount.last = now;
}

void LoginThrottle::succeeded(std::string_view address, std::string_view account) {
    const std::string accountKey = throttleAccountKey(account);
    const std::lock_guard lock(mutex_);
    settle(std::string(address), accountKey);
    // Drops the account's failures together with the pending marks of its other attempts in
    // flight.
    accounts_.erase(accountKey);
    const auto it = addresses_.find(std::string(address));
    // The address is cleared only if its failures were all for this account. Otherwise a sign-in
    // to one account would wipe the failures made from the same address against others.
    if (it != addresses_.end() && !it->second.mixed && it->second.soleAccount == accountKey) {
        addresses_.erase(it);
    }
}
