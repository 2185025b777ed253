/*
 * Builds the service, registers its routes and serves them. NewVarnelo() goes through
 * configuration, log, router, session store and database in that order, and gives null when the
 * log file, the session key or the database is unusable. Routes wait for the first Dispatcher()
 * call, which Start() makes before it listens. The middleware and the dispatch function hold plain
 * pointers into the service object, so it must outlive them.
 */
#include "varnelo.h"

#include "platform/file_server.h"
#include "platform/http_server.h"
#include "platform/recovery.h"
#include "routes.h"
#include "storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string_view>
#include <vector>

namespace {

using platform::Context;
using platform::HandlerFunc;

// Flushed at once, since stdout is buffered when it goes to a file or pipe and the text would
// otherwise show late.
void writeStdout(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Walks ./html depth-first in byte order of names, without following links.
void walkStatic(const std::string& dir, std::vector<std::string>& files) {
    DIR* handle = ::opendir(dir.c_str());
    // A missing or unreadable directory simply adds no files; the start goes on.
    if (handle == nullptr) return;
    // Names are gathered and the handle closed before descending, so one directory is open at a
    // time however deep the tree is.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(handle)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(handle);
    // readdir() promises no order; sorting makes the registration order the same on every machine.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        const std::string path = dir + "/" + name;
        struct stat st {};
        // lstat() describes a link itself, so a link to a directory is listed as a file and not
        // descended into, which also rules out endless loops. An entry that vanished since the
        // listing is skipped.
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
    // Without a log file name the log goes to standard output.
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
    service->Store = std::make_unique<platform::CookieStore>("mysession", cfg.SessionKey);
    const platform::CookieStore* store = service->Store.get();
    // The session is put in place before next(), because handlers dereference ctx.session without
    // a check.
    service->Router->use([store](Context& ctx) {
        ctx.session.emplace(*store, ctx.req, ctx.res);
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

void Varnelo::loadStaticFiles() {
    std::vector<std::string> files;
    // A relative path: the html directory is looked up in the process's working directory.
    walkStatic("html", files);
    // The API routes, to leave out files that would shadow one of them.
    platform::Router api(nullptr);
    // The handlers are null because this router only answers matches() and serves no request.
    for (const auto& route : apiRoutes(*Mysql)) api.handle(route.method, route.path, nullptr, "");
    for (const auto& file : files) {
        // Drops "html" and keeps the slash: "html/css/a.css" becomes "/css/a.css".
        const std::string route = file.substr(4);
        // Only GET and HEAD matter, as files are served for no other method; a POST route on the
        // same path is no clash.
        const bool clashes = api.matches("GET", route) || api.matches("HEAD", route);
        const std::string path = "./" + file;
        // Captures path by value, since the handler outlives this turn of the loop.
        const HandlerFunc serve = [path](Context& ctx) {
            platform::serveFile(ctx.req, ctx.res, path);
            ctx.res.commit();
        };
        bool ok = !clashes;
        // The index page gets two addresses, "/" here and "/index.html" below.
        if (ok && file == "html/index.html") {
            ok = Router->handle("GET", "/", serve, "staticFile") &&
                 Router->handle("HEAD", "/", serve, "staticFile");
        }
        ok = ok && Router->handle("GET", route, serve, "staticFile") &&
             Router->handle("HEAD", route, serve, "staticFile");
        if (!ok) Router->diagnostic("[varnelo-debug] static file left out: " + file);
    }
}

void Varnelo::loadInterface() {
    registerApi(*Router, *Mysql);
    // Built before its routes are registered, which take it by reference.
    Tus = std::make_unique<TusUploads>(Cfg.Tus, storageRoot());
    registerTusApi(*Router, *Mysql, *Tus);
}

void Varnelo::loadRouts() {
    // The API routes are not in Router yet at this point, which is why loadStaticFiles() looks for
    // clashes in a router of its own.
    loadStaticFiles();
    loadInterface();
}

platform::Dispatch Varnelo::Dispatcher() {
    // A later call skips the registration and returns another function over the same router.
    if (!routesLoaded_) {
        loadRouts();
        routesLoaded_ = true;
    }
    const platform::Router* router = Router.get();
    return [router](platform::Request& request, platform::Response& response) {
        router->serve(request, response);
    };
}

void Varnelo::Start() {
    platform::Dispatch dispatch = Dispatcher();
    const std::string address = Cfg.Address();
    Router->diagnostic("[varnelo-debug] Listening and serving HTTP on " + address);
    platform::HttpServer server(std::move(dispatch));
    std::string error;
    if (!server.listen(address, error)) {
        std::cerr << error << std::endl;
        return;
    }
    // Blocks while serving; what serve() returns is printed as the reason it ended.
    std::cerr << server.serve() << std::endl;
}

int runVarnelo() {
    // A client that goes away mid-answer must not take the process with it.
    std::signal(SIGPIPE, SIG_IGN);
    auto service = NewVarnelo();
    if (!service) {
        writeStdout("start failed.\n");
        return 1;
    }
    service->Start();
    // A server that stops serving has failed; a supervisor must see that.
    return 1;
}
