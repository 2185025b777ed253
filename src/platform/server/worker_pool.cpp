/*
 * Hands tasks to threads through one mutex-guarded State. run queues a task, then wakes an idle
 * worker or starts a thread; work takes tasks from the front until it has idled too long or the
 * pool stops. Each worker holds its own reference to the State, so the mutex and condition
 * variables stay valid until that worker has let go of them, even once the pool is gone.
 */
#include "platform/server/worker_pool.h"

#include <algorithm>
#include <exception>
#include <iostream>
#include <thread>

namespace platform {

WorkerPool::WorkerPool(StartThread startThread, std::chrono::milliseconds idleLife)
    : startThread_(std::move(startThread)), idleLife_(idleLife), state_(std::make_shared<State>()) {
    if (!startThread_) {
        startThread_ = [](std::function<void()> body) { std::thread(std::move(body)).detach(); };
    }
}

WorkerPool::~WorkerPool() {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    state_->tasks.clear();
    state_->wake.notify_all();
    state_->gone.wait(lock, [this] { return state_->threads == 0; });
}

std::size_t WorkerPool::threads() const {
    const std::lock_guard lock(state_->mutex);
    return state_->threads;
}

bool WorkerPool::run(std::function<void()> task) {
    std::unique_lock lock(state_->mutex);
    // The id lets the failure path find this very task again, since function objects cannot be
    // compared.
    const std::uint64_t id = ++state_->lastId;
    state_->tasks.push_back({id, std::move(task)});
    // Every queued task has an idle worker that will take it.
    if (state_->tasks.size() <= state_->idle) {
        state_->wake.notify_one();
        return true;
    }
    // Counted before the thread exists, so the destructor also waits for one still being started.
    ++state_->threads;
    lock.unlock();
    try {
        startThread_([state = state_, life = idleLife_] { work(state, life); });
        return true;
    } catch (...) {
        lock.lock();
        --state_->threads;
        state_->gone.notify_all();
        // A worker that came free meanwhile may have taken it after all.
        const auto queued =
            std::find_if(state_->tasks.begin(), state_->tasks.end(),
                         [id](const auto& queuedTask) { return queuedTask.first == id; });
        if (queued == state_->tasks.end()) return true;
        state_->tasks.erase(queued);
        return false;
    }
}

void WorkerPool::work(const std::shared_ptr<State>& state, std::chrono::milliseconds idleLife) {
    std::unique_lock lock(state->mutex);
    for (;;) {
        if (!state->tasks.empty() && !state->stopping) {
            auto task = std::move(state->tasks.front().second);
            state->tasks.pop_front();
            lock.unlock();
            try {
                task();
            } catch (const std::exception& e) {
                std::cerr << "worker task failed: " << e.what() << std::endl;
            } catch (...) {
                std::cerr << "worker task failed" << std::endl;
            }
            // Destroys the task's captures while the mutex is free, and before any idle wait.
            task = nullptr;
            lock.lock();
            continue;
        }
        if (state->stopping) break;
        ++state->idle;
        const bool woken = state->wake.wait_for(
            lock, idleLife, [&] { return !state->tasks.empty() || state->stopping; });
        --state->idle;
        // The timeout, the idle count and the thread count are settled under one hold of the lock,
        // so run never counts on a worker that is leaving.
        if (!woken) break;
    }
    --state->threads;
    state->gone.notify_all();
}

}  // namespace platform
