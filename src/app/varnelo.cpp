#include "app/varnelo.h"

#include "api/client_address.h"
#include "app/route_table.h"
#include "ops/ops_listener.h"
#include "platform/codec/text.h"
#include "platform/http/file_server.h"
#include "platform/server/http_server.h"
#include "platform/server/recovery.h"
#include "platform/system/crash_point.h"
#include "platform/system/directory.h"
#include "space/space.h"
#include "storage/kept_retention.h"
#include "storage/storage_scrub.h"
#include "storage/storage_tree.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using platform::Context;
using platform::HandlerFunc;

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

// Seconds as decimal text, at most a day; nothing when it is not that.
std::optional<std::chrono::milliseconds> stopTimeout(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const double seconds = std::strtod(text.c_str(), &end);
    if (text.empty() || errno != 0 || end != text.c_str() + text.size() ||
        !std::isfinite(seconds) || seconds < 0 || seconds > 86400) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
}

// Whole days, at most about 27 years; empty for the default.
std::optional<std::int64_t> retentionDays(const std::string& text) {
    if (text.empty()) return 365;
    return platform::text::wholeNumber<std::int64_t>(text, {}, 0, 10000);
}

// The scrub's settings; nothing when one is not a whole number in range.
std::optional<ScrubOptions> scrubOptions(const StorageConfig& cfg) {
    ScrubOptions options;
    if (!cfg.ScrubBytesPerSecond.empty()) {
        const auto rate =
            platform::text::wholeNumber<std::int64_t>(cfg.ScrubBytesPerSecond, {}, 0, 1LL << 40);
        if (!rate) return std::nullopt;
        options.bytesPerSecond = static_cast<std::uint64_t>(*rate);
    }
    if (!cfg.ScrubPauseSeconds.empty()) {
        const auto pause =
            platform::text::wholeNumber<std::int64_t>(cfg.ScrubPauseSeconds, {}, 0, 31536000);
        if (!pause) return std::nullopt;
        options.pause = std::chrono::seconds(*pause);
    }
    return options;
}

// How long versions and the trash are kept; nothing when a setting is not a
// whole number in range.
std::optional<KeepRetention> keepRetention(const StorageConfig& cfg) {
    KeepRetention out;
    const auto number = [](const std::string& text, std::int64_t& into) {
        if (text.empty()) return true;
        const auto n = platform::text::wholeNumber<std::int64_t>(text, {}, 0, 100000);
        if (n) into = *n;
        return n.has_value();
    };
    if (!number(cfg.VersionsKeepLast, out.versionsKeepLast) ||
        !number(cfg.VersionsKeepDays, out.versionsKeepDays) ||
        !number(cfg.TrashKeepDays, out.trashKeepDays)) {
        return std::nullopt;
    }
    return out;
}

void writeStdout(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Walks ./html depth-first in byte order of names, without following links.
void walkStatic(const std::string& dir, std::vector<std::string>& files) {
    for (const auto& name : platform::directoryNames(dir)) {
        const std::string path = dir + "/" + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            walkStatic(path, files);
        } else {
            files.push_back(path);
        }
    }
}

}  // namespace

std::unique_ptr<Varnelo> NewVarnelo() {
    auto service = std::make_unique<Varnelo>();
    Config& cfg = service->Cfg;
    cfg.LoadConfig();

    // The log is opened, and emptied, before the key and the database
    // settings are judged, so a start that fails on them still leaves an
    // empty log; that order is the service's documented behaviour.
    int logFd = STDOUT_FILENO;
    if (!cfg.LogFile.empty()) {
        service->logFile_.reset(
            ::open(cfg.LogFile.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        logFd = service->logFile_.fd();
        if (logFd < 0) {
            writeStdout("can not open file: " + cfg.LogFile + "\n");
            return nullptr;
        }
    }
    service->Log = std::make_unique<platform::LogSink>(logFd);
    const platform::LogSink* sink = service->Log.get();

    service->Router = std::make_unique<platform::Router>(
        [sink](const std::string& line) { sink->write(line + "\n"); });
    service->Router->diagnostic(
        "[varnelo-debug] router ready: trailing-slash redirects on, case redirects off");
    service->Router->use(platform::requestLogger(*sink));

    if (cfg.SessionKey.size() != 32) {
        writeStdout("SessionKey must be exactly 32 bytes\n");
        return nullptr;
    }
    if (!stopTimeout(cfg.StopTimeout)) {
        writeStdout("StopTimeout must be a number of seconds (at most 86400)\n");
        return nullptr;
    }
    if (!retentionDays(cfg.Activity.RetentionDays)) {
        writeStdout("Activity.RetentionDays must be a whole number of days (0 keeps everything)\n");
        return nullptr;
    }
    if (!scrubOptions(cfg.Storage)) {
        writeStdout(
            "Storage.ScrubBytesPerSecond and Storage.ScrubPauseSeconds must be whole numbers "
            "(0 turns the scrub off; a pause of at most a year)\n");
        return nullptr;
    }
    if (!keepRetention(cfg.Storage)) {
        writeStdout(
            "Storage.VersionsKeepLast, Storage.VersionsKeepDays and Storage.TrashKeepDays must be "
            "whole numbers (at most 100000)\n");
        return nullptr;
    }
    TrustedProxies proxies;
    std::string badProxy;
    if (!proxies.parse(cfg.TrustedProxies, badProxy)) {
        writeStdout("TrustedProxies: not an address or network: " + badProxy + "\n");
        return nullptr;
    }
    setTrustedProxies(std::move(proxies));
    service->Store = std::make_unique<platform::CookieStore>("mysession", cfg.SessionKey);
    const platform::CookieStore* store = service->Store.get();
    service->Router->use([store](Context& ctx) {
        ctx.session.emplace(*store, ctx.req, ctx.res);
        ctx.next();
    });
    // The catalogue's procedures record changes under the request's client.
    service->Router->use([](Context& ctx) {
        const db::ClientScope client(clientAddress(ctx.req));
        ctx.next();
    });
    service->Router->use(platform::recovery());

    std::string error;
    service->Mysql = db::initDb(cfg.Db, error);
    if (!service->Mysql) {
        writeStdout("open db failed: " + error + "\n");
        return nullptr;
    }

    return service;
}

void Varnelo::loadStaticFiles(const std::vector<api::Route>& routes) {
    std::vector<std::string> files;
    walkStatic("html", files);
    // The routes of the table, to leave out files that would shadow one of them.
    platform::Router table(nullptr);
    for (const auto& route : routes) table.handle(route.method, route.path, nullptr, "");
    for (const auto& file : files) {
        const std::string route = file.substr(4);
        const bool clashes = table.matches("GET", route) || table.matches("HEAD", route);
        const std::string path = "./" + file;
        const HandlerFunc serve = [path](Context& ctx) {
            platform::serveFile(ctx.req, ctx.res, path);
            ctx.res.commit();
        };
        bool ok = !clashes;
        if (ok && file == "html/index.html") {
            ok = Router->handle("GET", "/", serve, "staticFile") &&
                 Router->handle("HEAD", "/", serve, "staticFile");
        }
        ok = ok && Router->handle("GET", route, serve, "staticFile") &&
             Router->handle("HEAD", route, serve, "staticFile");
        if (!ok) Router->diagnostic("[varnelo-debug] static file left out: " + file);
    }
}

std::vector<api::Route> Varnelo::loadInterface() {
    ActivityOptions activity;
    activity.retentionDays = retentionDays(Cfg.Activity.RetentionDays).value_or(365);
    Activity = std::make_unique<ActivityLog>(*Mysql, activity);
    Throttle = std::make_unique<LoginThrottle>();
    Devices = std::make_unique<DeviceTokens>(Cfg.SessionKey);
    SignInHooks = std::make_unique<SignInParts>(SignInParts{*Activity, *Throttle, *Devices});
    Tus = std::make_unique<TusUploads>(Cfg.Tus, storageRoot(), *Mysql,
                                       keepRetention(Cfg.Storage).value_or(KeepRetention{}));
    return routeTable({*Mysql, *SignInHooks, *Tus, Cfg.SessionKey, bulkLimits(Cfg.Archive)});
}

void Varnelo::loadRouts() {
    // The table is made first so that no static file shadows a route of it;
    // the files are still registered before the routes.
    std::vector<api::Route> routes = loadInterface();
    loadStaticFiles(routes);
    registerRoutes(*Router, std::move(routes));
}

platform::Dispatch Varnelo::Dispatcher() {
    if (!routesLoaded_) {
        loadRouts();
        routesLoaded_ = true;
    }
    const platform::Router* router = Router.get();
    return [router](platform::Request& request, platform::Response& response) {
        router->serve(request, response);
    };
}

bool Varnelo::reopenLog(std::string& error) {
    if (Cfg.LogFile.empty() || logFile_.fd() < 0) return true;
    const int fresh = ::open(Cfg.LogFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fresh < 0) {
        error = std::generic_category().message(errno);
        return false;
    }
    // dup3 swaps the file behind the log's descriptor number in one step, so
    // writers never see a closed or reused descriptor.
    const bool swapped = ::dup3(fresh, logFile_.fd(), O_CLOEXEC) >= 0;
    if (!swapped) error = std::generic_category().message(errno);
    ::close(fresh);
    return swapped;
}

void Varnelo::Start() {
    platform::Dispatch dispatch = Dispatcher();
    const std::string address = Cfg.Address();
    Router->diagnostic("[varnelo-debug] Listening and serving HTTP on " + address);
    Operations operations(*Mysql);
    platform::HttpServer server(operations.counted(std::move(dispatch)));
    operations.watch(server);
    operations.addMetrics(
        [pool = Mysql.get()](std::string& out) { renderSpaceMetrics(*pool, out); });
    std::string error;
    if (!server.listen(address, error)) {
        std::cerr << error << std::endl;
        return;
    }
    // Health and metrics are an operator's matter: a busy or unusable
    // address is reported and the public service runs on without them.
    std::optional<platform::HttpServer> opsServer;
    std::thread opsThread;
    if (!Cfg.OpsAddress.empty()) {
        opsServer.emplace(operations.dispatch());
        if (opsServer->listen(Cfg.OpsAddress, error)) {
            opsThread = std::thread([&opsServer] { opsServer->serve(); });
        } else {
            std::cerr << "operations listener off: " << error << std::endl;
            opsServer.reset();
        }
    }
    const auto grace = stopTimeout(Cfg.StopTimeout).value_or(std::chrono::seconds(30));
    // Re-reads the stored files in the background until the stop; gone
    // before the pool it uses.
    const StorageScrub scrub(*Mysql, scrubOptions(Cfg.Storage).value_or(ScrubOptions{}));

    std::atomic<bool> served{false};
    std::thread signals([&] {
        const sigset_t set = stopSignals();
        for (;;) {
            int signal = 0;
            if (::sigwait(&set, &signal) != 0) continue;
            if (served) return;
            if (signal == SIGHUP) {
                std::string reason;
                if (!reopenLog(reason)) {
                    std::cerr << "cannot reopen the log " << Cfg.LogFile << ": " << reason
                              << std::endl;
                }
                continue;
            }
            stoppedOnRequest_ = true;
            server.shutdown(grace);
        }
    });
    const std::string failure = server.serve();
    served = true;
    // Every answer is out: what they recorded goes to the catalogue now.
    if (Activity && !Activity->flush()) {
        std::cerr << "activity log: records still queued at the stop could not be written"
                  << std::endl;
    }
    ::pthread_kill(signals.native_handle(), SIGHUP);
    signals.join();
    if (opsServer) {
        opsServer->stop();
        opsThread.join();
    }
    if (!failure.empty() || !stoppedOnRequest_) std::cerr << failure << std::endl;
    if (server.cutOff() > 0) {
        std::cerr << "stopped: " << server.cutOff()
                  << " connections still busy after the stop timeout were cut off" << std::endl;
    }
}

void blockStopSignals() {
    const sigset_t set = stopSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int runVarnelo() {
    // A client that goes away mid-answer must not take the process with it.
    std::signal(SIGPIPE, SIG_IGN);
    blockStopSignals();
    platform::announceCrashPoint();
    auto service = NewVarnelo();
    if (!service) {
        writeStdout("start failed.\n");
        return 1;
    }
    service->Start();
    // A server that stops serving on its own has failed; a supervisor must
    // see that. A stop that was asked for is a clean end.
    return service->stoppedOnRequest() ? 0 : 1;
}
