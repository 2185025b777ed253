#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace platform {

// Threads for blocking work, started on demand and never refused for lack of
// a free one: a task that finds no idle worker gets a new thread. Workers
// with nothing to do wait a while for the next task, then end, so that a
// burst leaves no crowd of threads behind.
class WorkerPool {
public:
    // Starts a thread running `body`; throws (std::system_error,
    // std::bad_alloc) when it cannot. Replaceable so tests can make it fail.
    using StartThread = std::function<void(std::function<void()> body)>;

    explicit WorkerPool(StartThread startThread = {},
                        std::chrono::milliseconds idleLife = std::chrono::seconds(30));
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    // Waits for running tasks to finish; queued ones are dropped.
    ~WorkerPool();

    // Runs `task` on a worker; false (and the task dropped) when no worker
    // was idle and no thread could be started.
    bool run(std::function<void()> task);

    std::size_t threads() const;

private:
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::condition_variable gone;
        std::deque<std::pair<std::uint64_t, std::function<void()>>> tasks;
        std::uint64_t lastId = 0;
        std::size_t idle = 0;
        std::size_t threads = 0;
        bool stopping = false;
    };
    static void work(const std::shared_ptr<State>& state, std::chrono::milliseconds idleLife);

    StartThread startThread_;
    std::chrono::milliseconds idleLife_;
    std::shared_ptr<State> state_;
};

}  // namespace platform
