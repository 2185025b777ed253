/*
 * Keeps a mutex-guarded count of bytes taken against a capacity, and leases that remember their
 * share of it. A lease raises held_ only after the budget has accepted the take, and gives back no
 * more than held_, so its end returns just what it took. held_ itself has no lock, so one lease
 * must not be used by two threads at once.
 */
#include "platform/system/memory_budget.h"

#include <algorithm>
#include <utility>

namespace platform {

void MemoryBudget::setCapacity(std::size_t bytes) {
    {
        const std::lock_guard lock(mutex_);
        capacity_ = bytes;
    }
    freed_.notify_all();
}

std::size_t MemoryBudget::capacity() const {
    const std::lock_guard lock(mutex_);
    return capacity_;
}

std::size_t MemoryBudget::used() const {
    const std::lock_guard lock(mutex_);
    return used_;
}

bool MemoryBudget::tryTake(std::size_t bytes, std::size_t keepFree) {
    const std::lock_guard lock(mutex_);
    // force or a smaller capacity can leave used_ above capacity_, where the unsigned subtraction
    // would wrap.
    const std::size_t free = used_ < capacity_ ? capacity_ - used_ : 0;
    // The first test keeps free - bytes from wrapping. With 100 free and keepFree 30, 70 bytes fit
    // and 71 do not.
    if (bytes > free || free - bytes < keepFree) return false;
    used_ += bytes;
    return true;
}

bool MemoryBudget::takeBy(std::size_t bytes, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    const auto fits = [&] { return used_ <= capacity_ && bytes <= capacity_ - used_; };
    // Only a capacity change could make these fit; not worth holding a
    // request for.
    if (bytes > capacity_) return false;
    // The predicate is tested before sleeping, so room at hand is taken even when the deadline has
    // passed.
    if (!freed_.wait_until(lock, deadline, fits)) return false;
    used_ += bytes;
    return true;
}

void MemoryBudget::force(std::size_t bytes) {
    const std::lock_guard lock(mutex_);
    used_ += bytes;
}

void MemoryBudget::give(std::size_t bytes) {
    if (bytes == 0) return;
    {
        const std::lock_guard lock(mutex_);
        used_ -= std::min(bytes, used_);
    }
    // Wakes all waiters, as they want different amounts and a single wake could reach one that
    // still does not fit.
    freed_.notify_all();
}

MemoryLease::MemoryLease(MemoryLease&& other) noexcept
    : budget_(other.budget_), held_(std::exchange(other.held_, 0)) {}

MemoryLease& MemoryLease::operator=(MemoryLease&& other) noexcept {
    if (this != &other) {
        reset();
        budget_ = other.budget_;
        held_ = std::exchange(other.held_, 0);
    }
    return *this;
}

bool MemoryLease::tryTake(std::size_t bytes, std::size_t keepFree) {
    if (budget_ == nullptr) return true;
    if (!budget_->tryTake(bytes, keepFree)) return false;
    held_ += bytes;
    return true;
}

bool MemoryLease::takeBy(std::size_t bytes, std::chrono::steady_clock::time_point deadline) {
    if (budget_ == nullptr) return true;
    if (!budget_->takeBy(bytes, deadline)) return false;
    held_ += bytes;
    return true;
}

void MemoryLease::force(std::size_t bytes) {
    if (budget_ == nullptr) return;
    budget_->force(bytes);
    held_ += bytes;
}

void MemoryLease::give(std::size_t bytes) {
    bytes = std::min(bytes, held_);
    if (budget_ == nullptr || bytes == 0) return;
    held_ -= bytes;
    budget_->give(bytes);
}

}  // namespace platform
