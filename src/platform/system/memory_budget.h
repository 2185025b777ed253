#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace platform {

// Bytes of request data that all requests of a process may hold in memory
// together. Holders that can put their bytes elsewhere (a file part can go to
// disk) take what is free or do without; holders that cannot wait for room.
// Thread-safe.
class MemoryBudget {
public:
    static constexpr std::size_t kDefaultCapacity = 64U << 20U;

    explicit MemoryBudget(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;
    MemoryBudget(MemoryBudget&&) = delete;
    MemoryBudget& operator=(MemoryBudget&&) = delete;
    ~MemoryBudget() = default;

    // Bytes already held stay held when the capacity shrinks below them.
    void setCapacity(std::size_t bytes);
    std::size_t capacity() const;
    // May exceed the capacity by what was forced.
    std::size_t used() const;

    // Takes `bytes` only if at least `keepFree` bytes stay free afterwards;
    // never waits.
    [[nodiscard]] bool tryTake(std::size_t bytes, std::size_t keepFree = 0);
    // Takes `bytes`, waiting until `deadline` for room; false, with nothing
    // taken, when the deadline passed first or the bytes can never fit.
    [[nodiscard]] bool takeBy(std::size_t bytes, std::chrono::steady_clock::time_point deadline);
    // Takes `bytes` whether they fit or not.
    void force(std::size_t bytes);
    void give(std::size_t bytes);

private:
    mutable std::mutex mutex_;
    std::condition_variable freed_;
    std::size_t capacity_;
    std::size_t used_ = 0;
};

// What one holder has taken of a budget, given back when the lease dies, so
// that no way out of a request can leak budget. Without a budget every take
// succeeds and nothing is counted.
class MemoryLease {
public:
    MemoryLease() = default;
    explicit MemoryLease(MemoryBudget* budget) : budget_(budget) {}
    MemoryLease(const MemoryLease&) = delete;
    MemoryLease& operator=(const MemoryLease&) = delete;
    MemoryLease(MemoryLease&& other) noexcept;
    MemoryLease& operator=(MemoryLease&& other) noexcept;
    ~MemoryLease() { reset(); }

    MemoryBudget* budget() const { return budget_; }
    std::size_t held() const { return held_; }

    [[nodiscard]] bool tryTake(std::size_t bytes, std::size_t keepFree = 0);
    [[nodiscard]] bool takeBy(std::size_t bytes, std::chrono::steady_clock::time_point deadline);
    void force(std::size_t bytes);
    // Gives back up to `bytes` of what this lease holds.
    void give(std::size_t bytes);
    // Gives back everything.
    void reset() { give(held_); }

private:
    MemoryBudget* budget_ = nullptr;
    std::size_t held_ = 0;
};

}  // namespace platform
