#pragma once

#include "platform/http/http.h"
#include "platform/server/http_connection.h"
#include "platform/server/worker_pool.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

namespace platform {

struct ServerOptions {
    ConnectionLimits limits;
    // How workers are started; empty: a detached std::thread each.
    WorkerPool::StartThread startThread;
    // Where faults and descriptor sweeps are reported, one line each;
    // empty: standard error.
    std::function<void(const std::string&)> report;
    // Open-files limit to plan with; 0: the process's own when serve() starts.
    std::size_t openFilesLimit = 0;
};

// Plain HTTP/1.0 and 1.1 with keep-alive. A connection waiting for a request
// costs no thread: it is parked in one event loop (epoll) until its client
// sends something; then a worker reads, dispatches and answers with plain
// blocking code (sendfile(2) for file slices) and hands it back. Whatever a
// connection's work throws closes that connection only. Near the open-files
// limit the longest-idle connections are closed so that new clients are
// served.
class HttpServer {
public:
    explicit HttpServer(Dispatch dispatch, ServerOptions options = {});
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;
    ~HttpServer();

    // Binds "host:port" (IPv6 literals in brackets). False with the reason.
    bool listen(const std::string& address, std::string& error);
    unsigned short port() const;
    // Serves on the calling thread until the listener fails (its reason) or
    // stop() is called (empty).
    std::string serve();
    // Ends serve(); safe from any thread.
    void stop();
    // Ends serve() gracefully; safe from any thread. The listener closes at
    // once (new clients are refused), parked connections are closed, and
    // requests in flight are answered (with "Connection: close") for up to
    // `grace`; connections still busy then are cut off.
    void shutdown(std::chrono::milliseconds grace);
    bool stopping() const { return draining_.load(); }
    // Body bytes received and sent by this server's connections.
    const TransferCounters& transferred() const { return transfer_; }
    // Connections cut off because they outlasted shutdown()'s grace.
    std::size_t cutOff() const { return cutOff_.load(); }

    // Connections open now, and of those the ones parked in the event loop.
    std::size_t openConnections() const { return open_.load(); }
    std::size_t parkedConnections() const { return parkedCount_.load(); }

private:
    struct Connection;
    using ConnectionPtr = std::shared_ptr<Connection>;

    void accept();
    void onAccept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);
    void park(const ConnectionPtr& connection);
    void unpark(Connection& connection);
    void hold(const ConnectionPtr& connection);
    void handOff(const ConnectionPtr& connection);
    void work(const ConnectionPtr& connection);
    void closeConnection(Connection& connection);
    void tick();
    void sweep(bool force);
    void awaitDrained(std::chrono::steady_clock::time_point deadline);
    void report(const std::string& line) const;

    Dispatch dispatch_;
    ServerOptions options_;
    boost::asio::io_context io_;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    boost::asio::steady_timer tickTimer_;
    boost::asio::steady_timer retryTimer_;
    boost::asio::steady_timer drainTimer_;
    // Connections a worker holds, so a shutdown past its grace can cut them
    // off; guarded by busyMutex_.
    std::mutex busyMutex_;
    std::unordered_set<Connection*> busy_;
    std::atomic<bool> draining_{false};
    TransferCounters transfer_;
    std::atomic<std::size_t> cutOff_{0};
    // Parked connections, longest-parked first; touched on the loop's thread only.
    std::list<Connection*> parked_;
    // Connections whose answer is held back until a time; the loop's only.
    std::unordered_set<Connection*> held_;
    std::atomic<std::size_t> open_{0};
    std::atomic<std::size_t> parkedCount_{0};
    std::size_t highWater_ = 0;
    std::size_t sweepBatch_ = 0;
    std::size_t filesLimit_ = 0;
    bool stopping_ = false;
    std::string failure_;
    // Last, so that it is gone (its running tasks finished) before the loop
    // and the sockets it may still touch.
    WorkerPool workers_;
};

}  // namespace platform
