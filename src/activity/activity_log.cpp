/*
 * Moves activity records from callers to the catalogue database through an in-memory queue drained
 * by one thread. record() appends under the mutex, and run() takes batches off the front, releases
 * the mutex and hands them to writeBatch(), which sends each batch as one JSON array to a stored
 * procedure. Two running totals tie the sides together: flush() notes how many records were queued
 * and waits until as many are settled. Between writes the same thread deletes expired records
 * through trimSome(), so writing and trimming never overlap.
 */
#include "activity/activity_log.h"

#include "database/procedure_call.h"
#include "platform/codec/json_writer.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <iostream>

namespace {

// Told off once per lapse, and on again when the catalogue is given the log.
OptionalFeature activityStore(
    "activity log off: the catalogue database has no activity log (load db/05_activity.sql to "
    "turn it on)");
std::atomic<bool> toldFailing{false};
// With the default trimBatch of 1000, one round removes up to 20 × 1000 = 20000 records before the
// writer returns to the queue.
constexpr int kTrimBatchesAtOnce = 20;

// Starts with a comma, so the object must already hold a member. The key goes in unescaped and has
// to be a plain literal; only the value is escaped.
void appendMember(std::string& out, const char* key, const std::string& value) {
    out += ",\"";
    out += key;
    out += "\":";
    platform::appendJsonString(out, value);
}

}  // namespace

std::string activityTime(std::chrono::system_clock::time_point at) {
    // Whole seconds feed the calendar fields and the remainder the fraction: 1500000 microseconds
    // gives second 1 and ".500000".
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%06lld", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<long long>(micros % 1000000));
    return text;
}

// writer_ is the last member declared, so the mutex, queue and counters exist before run() first
// touches them.
ActivityLog::ActivityLog(db::Pool& pool, ActivityOptions options)
    : pool_(pool), options_(options), writer_([this] { run(); }) {}

ActivityLog::~ActivityLog() {
    {
        // Set under the mutex, so the writer cannot miss the change between testing its condition
        // and going to sleep.
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    writer_.join();
}

void ActivityLog::record(ActivityRecord record) {
    bool full = false;
    {
        const std::lock_guard lock(mutex_);
        if (queue_.size() >= options_.maxQueued) {
            queue_.pop_front();
            // A dropped record counts as settled, otherwise flush() would wait for one that can no
            // longer be written. Queued minus settled stays equal to the records in the queue plus
            // the batch in flight.
            ++settledTotal_;
            static std::atomic<bool> told{false};
            if (!told.exchange(true)) {
                std::cerr << "[varnelo] activity log: the database takes no records; the oldest "
                             "queued ones are dropped"
                          << std::endl;
            }
        }
        queue_.push_back(std::move(record));
        ++queuedTotal_;
        full = queue_.size() >= options_.batch;
    }
    // The writer wakes on its own every flushEvery; a full batch need not wait.
    if (full) wake_.notify_one();
}

bool ActivityLog::flush() {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = queuedTotal_;
    flushWanted_ = true;
    wake_.notify_one();
    // Records settle in order, so reaching the count means every record
    // queued before the call is settled, whatever arrived since.
    written_.wait_for(lock, std::chrono::seconds(30), [&] { return settledTotal_ >= target; });
    return settledTotal_ >= target;
}

void ActivityLog::run() {
    // Not at the very start: a starting service has other things to do.
    auto nextTrim = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::unique_lock lock(mutex_);
    for (;;) {
        // Also returns when flushEvery runs out with nothing queued, which lets trimming run on a
        // quiet service.
        wake_.wait_for(lock, options_.flushEvery, [&] {
            return stopping_ || flushWanted_ || queue_.size() >= options_.batch;
        });
        flushWanted_ = false;
        bool failed = false;
        while (!queue_.empty() && !failed) {
            // The batch leaves the queue before the mutex is released, so record() can go on
            // appending during the database call. With 1200 queued and a batch of 500, the rounds
            // take 500, 500 and 200.
            std::deque<ActivityRecord> batch;
            while (!queue_.empty() && batch.size() < options_.batch) {
                batch.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
            lock.unlock();
            const bool ok = writeBatch(batch);
            lock.lock();
            if (ok) {
                settledTotal_ += batch.size();
            } else {
                // Kept for the next round, in order, unless stopping.
                if (stopping_) {
                    settledTotal_ += batch.size();
                } else {
                    // Pushed back last to first: a batch 1, 2, 3 returned ahead of 4 gives 1, 2,
                    // 3, 4 again. This relies on writeBatch() leaving the records intact.
                    for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
                        queue_.push_front(std::move(*it));
                    }
                }
                failed = true;
            }
        }
        written_.notify_all();
        // While stopping, one failure ends the thread instead of retrying, so the destructor's
        // join() is not held up by a database that stays down. What remains is counted as settled
        // to release waiting flush() calls.
        if (stopping_ && (queue_.empty() || failed)) {
            settledTotal_ += queue_.size();
            queue_.clear();
            written_.notify_all();
            return;
        }
        if (options_.retentionDays > 0 && std::chrono::steady_clock::now() >= nextTrim) {
            // A few batches at a time, so a long backlog of old records
            // never holds up the writing of new ones.
            lock.unlock();
            const bool more = trimSome(kTrimBatchesAtOnce);
            lock.lock();
            nextTrim = std::chrono::steady_clock::now() +
                       (more ? std::chrono::seconds(1) : options_.trimEvery);
        }
        if (failed) {
            // The database is down or refused: try again a little later.
            wake_.wait_for(lock, std::chrono::seconds(1), [&] { return stopping_; });
        }
    }
}

bool ActivityLog::writeBatch(std::deque<ActivityRecord>& batch) {
    std::string rows = "[";
    for (const ActivityRecord& r : batch) {
        if (rows.size() > 1) rows += ',';
        rows += "{\"t\":\"" + activityTime(r.At) + "\"";
        appendMember(rows, "a", r.Account);
        appendMember(rows, "c", r.Client);
        appendMember(rows, "x", r.Action);
        rows += ",\"f\":";
        // File id 0 means no file and is sent as null.
        rows += r.FileId > 0 ? std::to_string(r.FileId) : "null";
        appendMember(rows, "n", r.FileName);
        appendMember(rows, "o", r.Outcome);
        appendMember(rows, "d", r.Detail);
        rows += '}';
    }
    rows += ']';
    static constexpr CallTexts kTexts{.withError = true, .feature = &activityStore};
    std::string error;
    unsigned status = 0;
    auto cur = callProcedure(pool_, "call p_act_record_many(?)", {rows}, kTexts, {error, status});
    if (cur) {
        if (activityStore.returned()) {
            std::cerr << "[varnelo] activity log on: the catalogue database keeps it" << std::endl;
        }
        // exchange() returns the old value, so the line appears only on the first success after a
        // reported failure.
        if (toldFailing.exchange(false)) {
            std::cerr << "[varnelo] activity log: writing again" << std::endl;
        }
        return true;
    }
    // Nothing to keep them in: dropped, not retried.
    if (status == kFeatureMissingStatus) return true;
    // Once per outage: the writer retries every second meanwhile.
    if (!toldFailing.exchange(true)) {
        std::cerr << "[varnelo] activity log: writing records failed, kept and retried: " << error
                  << std::endl;
    }
    return false;
}

std::int64_t ActivityLog::trimBatch() {
    std::string failed;
    auto cur = callFirstRow(pool_, "call p_act_trim(?,?)",
                            {options_.retentionDays, options_.trimBatch}, CallTexts{}, failed);
    std::int64_t removed = 0;
    if (!cur || !cur->scan(removed)) return -1;
    return removed;
}

bool ActivityLog::trimSome(int batches) {
    for (int i = 0; i < batches; ++i) {
        const std::int64_t removed = trimBatch();
        // A short batch means the backlog is used up: 1000, 1000, 340 stops at the third. A failed
        // call's -1 also ends here, so the next try waits for trimEvery.
        if (removed < options_.trimBatch) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}
