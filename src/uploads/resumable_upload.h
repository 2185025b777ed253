#pragma once

// Resumable uploads (tus 1.0) into the catalogue: the routes under /api/tus/.
// An upload is created with its file name and catalogue fields in
// Upload-Metadata, its bytes arrive in one or more PATCH requests into a
// staging file in the storage root, and the request that brings the last
// byte registers the file through the same procedure, and with the same
// staged-then-renamed rule, as POST /api/upload.

#include "api/route.h"
#include "config/config.h"
#include "database/pool.h"
#include "platform/http/tus.h"
#include "storage/kept_retention.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

// The uploads in progress and the sweeper that removes expired ones, at
// start and then periodically; the same sweeper finishes or discards the
// commits dead processes left half done (storage/commit_recovery.h), first
// of all, before the constructor returns, and removes the staging files
// that killed plain uploads left in the storage root (staging.h), and
// applies the retention of versions and the trash (kept_retention.h).
class TusUploads {
public:
    TusUploads(const TusConfig& cfg, const std::string& dir, db::Pool& pool,
               const KeepRetention& retention = {});
    TusUploads(const TusUploads&) = delete;
    TusUploads& operator=(const TusUploads&) = delete;
    ~TusUploads();

    platform::tus::Store& store() { return store_; }

private:
    void sweepLoop();

    // Commits left half done, then what expired or was left behind.
    void sweepOnce();

    platform::tus::Store store_;
    std::string root_;
    db::Pool& pool_;
    KeepRetention retention_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread sweeper_;
};

// The limits of the configuration; values that are not numbers keep their
// defaults (said on standard error).
platform::tus::Limits tusLimits(const TusConfig& cfg);

// How often the sweeper runs: often enough that nothing outlives its expiry
// by more than a quarter of it, never more often than each second nor less
// than each 10 minutes.
std::chrono::seconds sweepInterval(const platform::tus::Limits& limits);

// The routes of resumable uploads: OPTIONS open, the rest for signed-in users.
std::vector<api::Route> resumableUploadRoutes(db::Pool& pool, TusUploads& uploads);

// The prefix of the routes, for the README and the front end.
inline constexpr std::string_view kTusPath = "/api/tus/";
