#pragma once

// Makes password guessing slow. Failed sign-ins are counted per client
// address and per account; past `free` failures within `window` of each
// other, every further attempt from that address or for that account is
// answered later: base, 2 x base, 4 x base... up to a cap that is low for an
// account (a guesser must not be able to lock its real owner out: they wait
// a few seconds at most) and higher for an address. The delay is the same
// whether the password is right or wrong, so it tells nothing. The counts
// live in this process: see the README on running several instances.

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

    // How long the answer to an attempt starting now must wait.
    std::chrono::milliseconds delay(std::string_view address, std::string_view account,
                                    Clock::time_point now = Clock::now());
    void failed(std::string_view address, std::string_view account,
                Clock::time_point now = Clock::now());
    // A right password: the account's count ends, and the address's too when
    // all its failures were for this account (a guesser signing in to an
    // account of its own between guesses keeps its address's count).
    void succeeded(std::string_view address, std::string_view account);

private:
    struct Count {
        int failures = 0;
        Clock::time_point last;
        std::string soleAccount;  // addresses: the account of every failure, if one
        bool mixed = false;
    };
    using Map = std::unordered_map<std::string, Count>;

    std::chrono::milliseconds delayOf(const Map& map, const std::string& key,
                                      std::chrono::milliseconds cap, Clock::time_point now) const;
    Count& countOf(Map& map, const std::string& key, Clock::time_point now);
    void forgetOld(Map& map, Clock::time_point now);

    const ThrottleLimits limits_;
    std::mutex mutex_;
    Map addresses_;
    Map accounts_;
};

// Accounts compare without regard to ASCII case, as the catalogue does.
std::string throttleAccountKey(std::string_view account);
