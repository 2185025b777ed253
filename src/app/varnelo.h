#pragma once

#include "activity/activity_log.h"
#include "api/route.h"
#include "config/config.h"
#include "database/pool.h"
#include "platform/http/session.h"
#include "platform/server/http_connection.h"
#include "platform/server/request_log.h"
#include "platform/server/router.h"
#include "platform/system/descriptor.h"
#include "uploads/resumable_upload.h"
#include "users/sign_in_routes.h"

#include <memory>
#include <string>
#include <vector>

// The service object: built once at start, read-only while serving.
struct Varnelo {
    Config Cfg;
    std::unique_ptr<platform::Router> Router;
    std::unique_ptr<db::Pool> Mysql;
    std::unique_ptr<platform::CookieStore> Store;
    std::unique_ptr<platform::LogSink> Log;
    // Resumable uploads in progress; made with the routes.
    std::unique_ptr<TusUploads> Tus;
    // The activity log's writer and the sign-in throttle; made with the
    // routes, after the pool, so they are gone (the queue written) before it.
    std::unique_ptr<ActivityLog> Activity;
    std::unique_ptr<LoginThrottle> Throttle;
    std::unique_ptr<DeviceTokens> Devices;
    std::unique_ptr<SignInParts> SignInHooks;

    // Registers the routes and serves until listening or serving fails (the
    // reason goes to standard error) or SIGTERM/SIGINT stops it gracefully;
    // SIGHUP reopens the request log. The caller blocks those signals first
    // (blockStopSignals) so that no other thread takes them.
    void Start();
    // Whether Start() ended because it was asked to stop.
    bool stoppedOnRequest() const { return stoppedOnRequest_; }
    // Points the request log at a fresh file of the configured name (after
    // logrotate renamed the old one); lines written meanwhile go to one file
    // or the other, never nowhere. False with the reason.
    bool reopenLog(std::string& error);
    // Registers the routes (once) and gives the function that answers a
    // request with them; what Start() serves, for callers that bring their
    // own connections.
    platform::Dispatch Dispatcher();

    Varnelo() = default;
    Varnelo(const Varnelo&) = delete;
    Varnelo& operator=(const Varnelo&) = delete;
    ~Varnelo() = default;

private:
    void loadRouts();
    // Registers the files of ./html, except those a route of `routes` would shadow.
    void loadStaticFiles(const std::vector<api::Route>& routes);
    // Makes what the routes are bound to and gives the route table.
    std::vector<api::Route> loadInterface();
    platform::Descriptor logFile_;
    bool routesLoaded_ = false;
    bool stoppedOnRequest_ = false;
    friend std::unique_ptr<Varnelo> NewVarnelo();
};

// Builds the service object, or nothing when a start-up step failed (after
// printing why, where there is something to say).
std::unique_ptr<Varnelo> NewVarnelo();

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread and so in every
// thread it starts afterwards; Start() takes them with sigwait.
void blockStopSignals();

// The entry point's work; the exit status of the process.
int runVarnelo();
