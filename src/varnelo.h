#pragma once

#include "config_parser.h"
#include "platform/context.h"
#include "platform/http_connection.h"
#include "platform/json_writer.h"
#include "platform/request_log.h"
#include "platform/router.h"
#include "platform/session.h"
#include "varnelo_mysql.h"

#include <memory>
#include <optional>
#include <string>

// The service object: built once at start, read-only while serving.
struct Varnelo {
    Config Cfg;
    std::unique_ptr<platform::Router> Router;
    std::unique_ptr<db::Pool> Mysql;
    std::unique_ptr<platform::CookieStore> Store;
    std::unique_ptr<platform::LogSink> Log;

    // Registers the routes and serves until listening fails. False when it could
    // not listen (the reason went to standard error).
    bool Start();
    // Registers the routes (once) and gives the function that answers a
    // request with them; what Start() serves, for callers that bring their
    // own connections.
    platform::Dispatch Dispatcher();

    Varnelo() = default;
    Varnelo(const Varnelo&) = delete;
    Varnelo& operator=(const Varnelo&) = delete;
    ~Varnelo();

private:
    void loadRouts();
    void loadStaticFiles();
    void loadInterface();
    int logFd_ = -1;
    bool routesLoaded_ = false;
    friend std::unique_ptr<Varnelo> NewVarnelo();
};

// The one service object of the process, for handlers to reach the database.
extern Varnelo* varnelo;

// Builds the service object, or nothing when a start-up step failed (after
// printing why, where there is something to say).
std::unique_ptr<Varnelo> NewVarnelo();

// The entry point's work; the exit status of the process.
int runVarnelo();

// Sends `json` with status 200 (unless a status was already decided) and the
// JSON content type (unless one was set).
void renderJson(platform::Context& ctx, std::string json);

// Renders a handler's response record as JSON when the handler is left, by
// whatever way, so every path answers exactly once.
template <class Record>
class Frame {
public:
    Frame(platform::Context& ctx, Record& record) : ctx_(ctx), record_(record) {}
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;
    ~Frame() {
        try {
            renderJson(ctx_, platform::toJson(record_));
        } catch (...) {  // NOLINT(bugprone-empty-catch): nothing left to answer with
        }
    }

private:
    platform::Context& ctx_;
    Record& record_;
};

// The result envelope as it starts in most records.
inline constexpr const char* kFail = "失败";
inline constexpr const char* kSuccess = "成功";
