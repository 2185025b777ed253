#pragma once

// The activity log's writer for what the service itself sees: sign-ins,
// sign-outs and downloads (catalogue changes are recorded by the catalogue's
// procedures in their own transaction). A request only queues its record;
// one background thread writes the queue in batches, one transaction each,
// so recording adds no database round trip to the answer. A clean stop
// writes everything queued. It also trims records older than the retention
// in small batches. Against a catalogue without the log (db/05_activity.sql
// not loaded) records are dropped, with one line on standard error, until
// the objects appear.

#include "database/pool.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

struct ActivityRecord {
    std::chrono::system_clock::time_point At = std::chrono::system_clock::now();
    std::string Account;
    std::string Client;
    std::string Action;
    std::int64_t FileId = 0;  // 0: none
    std::string FileName;
    std::string Outcome;
    std::string Detail;
};

struct ActivityOptions {
    std::int64_t retentionDays = 365;  // 0 keeps everything
    std::chrono::milliseconds flushEvery{200};
    std::size_t batch = 500;
    std::chrono::seconds trimEvery{3600};
    std::int64_t trimBatch = 1000;
    // Records kept while the database cannot take them; past that the
    // oldest are dropped (and counted on standard error).
    std::size_t maxQueued = 200000;
};

class ActivityLog {
public:
    ActivityLog(db::Pool& pool, ActivityOptions options);
    ActivityLog(const ActivityLog&) = delete;
    ActivityLog& operator=(const ActivityLog&) = delete;
    // Writes what is queued, then stops the writer.
    ~ActivityLog();

    void record(ActivityRecord record);
    // Writes everything queued so far before it returns (false when the
    // database would not take it); for a stop and for tests.
    bool flush();

private:
    void run();
    bool writeBatch(std::deque<ActivityRecord>& batch);
    std::int64_t trimBatch();
    // Up to `batches` batches; whether more may be waiting.
    bool trimSome(int batches);

    db::Pool& pool_;
    const ActivityOptions options_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable written_;
    std::deque<ActivityRecord> queue_;
    std::uint64_t queuedTotal_ = 0;   // records ever queued
    std::uint64_t settledTotal_ = 0;  // of those, written or given up on
    bool stopping_ = false;
    bool flushWanted_ = false;
    std::thread writer_;
};

// "YYYY-MM-DD HH:MM:SS.ffffff" in UTC.
std::string activityTime(std::chrono::system_clock::time_point at);
