#pragma once

// Makes password guessing slow. Failed sign-ins are counted per client
// address and per account; past `free` failures within `window` of each
// other, every further attempt from that address or for that account is
// answered later: base, 2 x base, 4 x base... up to a cap that is low for an
// account (a guesser must not be able to lock its real owner out: they wait
// a few seconds at most) and higher for an address. The delay is the same
// whether the password is right or wrong, so it tells nothing. The counts
// live in this process: see the README on running several instances.
//
// Holding answers back alone does not slow a guesser who sends many attempts
// at once: each would be checked at once and only answered late. So admit()
// lets past the free attempts at most one attempt per address and per account
// in each delay period (its answer is held to the period's end, so a client
// that waits for its answer never meets a refusal); the others are refused at
// once, to be tried again after the period. Refusing costs nothing, where
// holding every extra attempt in a queue would hold its connection too.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

struct ThrottleLimits {
    int free = 5;
    std::chrono::milliseconds window = std::chrono::minutes(15);
    std::chrono::milliseconds base = std::chrono::milliseconds(250);
    std::chrono::milliseconds accountCap = std::chrono::seconds(4);
    std::chrono::milliseconds addressCap = std::chrono::seconds(30);
    // Addresses and accounts followed at once, each; past that the ones
    // quiet longest are forgotten.
    std::size_t maxKeys = 100000;
};

class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;

    explicit LoginThrottle(ThrottleLimits limits = {}) : limits_(limits) {}

    struct Admission {
        bool admitted = true;
        // Admitted: how long its answer waits. Refused: when to try again.
        std::chrono::milliseconds wait{};
    };
    // An attempt for `account` from `address` (empty: no address count, as
    // for a browser that proved the account before), to be settled by
    // failed(), succeeded() or released(). Once a key has a failure, attempts
    // still in flight count as failures too, so a burst cannot share out the
    // free attempts; a key without failures lets parallel sign-ins through
    // (many colleagues behind one address, a script signing in many times).
    Admission admit(std::string_view address, std::string_view account,
                    Clock::time_point now = Clock::now());
    // Whether an attempt from `address` would be refused on the address's
    // count alone, counting nothing.
    Admission peek(std::string_view address, Clock::time_point now = Clock::now());
    // An admitted attempt that checked no password (a field missing, the
    // database out of reach): it counts no more.
    void released(std::string_view address, std::string_view account);

    // How long the answer to an attempt starting now must wait.
    std::chrono::milliseconds delay(std::string_view address, std::string_view account,
                                    Clock::time_point now = Clock::now());
    // A wrong password, admitted or not.
    void failed(std::string_view address, std::string_view account,
                Clock::time_point now = Clock::now());
    // A right password: the account's count ends, and the address's too when
    // all its failures were for this account (a guesser signing in to an
    // account of its own between guesses keeps its address's count).
    void succeeded(std::string_view address, std::string_view account);

private:
    struct Count {
        int failures = 0;
        int pending = 0;  // admitted attempts not settled yet
        Clock::time_point last;
        std::string soleAccount;  // addresses: the account of every failure, if one
        bool mixed = false;
        Clock::time_point nextCheck;  // past the free failures, no check before this
    };
    using Map = std::unordered_map<std::string, Count>;

    // Until when `key` admits no check; nothing when it admits one now.
    std::chrono::milliseconds closedFor(const Map& map, const std::string& key,
                                        Clock::time_point now) const;
    std::chrono::milliseconds delayOf(const Map& map, const std::string& key,
                                      std::chrono::milliseconds cap, Clock::time_point now) const;
    Count& countOf(Map& map, const std::string& key, Clock::time_point now);
    void forgetOld(Map& map, Clock::time_point now);
    void countFailure(const std::string& address, const std::string& accountKey,
                      Clock::time_point now);
    void settle(const std::string& address, const std::string& accountKey);

    const ThrottleLimits limits_;
    std::mutex mutex_;
    Map addresses_;
    Map accounts_;
};
