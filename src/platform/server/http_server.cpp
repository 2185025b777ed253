/*
 * Accepts TCP connections on one event loop and serves their requests with blocking code on worker
 * threads. An accepted connection is parked with a one-byte peek; when a byte arrives, handOff()
 * releases its descriptor from the loop and a worker runs work(), which posts the connection back
 * to park() or hold(), or closes it. parked_ and held_ belong to the loop, so other threads reach
 * them through asio::post, while busy_ is shared with the workers under busyMutex_. listen() must
 * succeed before serve(), which runs until stop(), shutdown() or a fatal accept error ends the
 * loop.
 */
#include "platform/server/http_server.h"

#include "platform/server/socket_io.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <exception>

namespace platform {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// A connection is registered with the event loop only while it is parked:
// a worker serving it gives the descriptor back to the loop (or closes it)
// when done, so that the bytes of a busy connection never wake the loop.
struct HttpServer::Connection {
    // Members are initialised in declaration order: socket, then fd read from it, then http from
    // fd and peerHost. Reordering the fields would make one read another before it is set.
    Connection(tcp::socket s, std::string host, const std::atomic<bool>* draining,
               TransferCounters* transfer)
        : socket(std::move(s)),
          fd(socket.native_handle()),
          peerHost(std::move(host)),
          http(fd, peerHost, draining, transfer) {
        error_code ec;
        const auto local = socket.local_endpoint(ec);
        // park() needs the address family to put the bare descriptor back into a socket; IPv4 is
        // taken if the local endpoint cannot be read.
        protocol = !ec && local.address().is_v6() ? tcp::v6() : tcp::v4();
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    // While open, a descriptor that was released from socket has no other owner to close it; one
    // still in socket is closed by the socket's own destructor.
    ~Connection() {
        if (open && !socket.is_open()) ::close(fd);
    }

    tcp::socket socket;  // holds the descriptor while parked
    tcp protocol = tcp::v4();
    int fd;
    bool open = true;
    std::string peerHost;
    HttpConnection http;
    char peek = 0;  // the loop only peeks: the byte stays for the worker's read
    bool parked = false;
    // Place in parked_, valid only while parked is true; unpark() erases through it without a
    // search.
    std::list<Connection*>::iterator slot;
    SteadyClock::time_point parkedAt;
    // Waits out an answer held back (HttpConnection::Next::Hold); the loop's.
    std::unique_ptr<asio::steady_timer> holdTimer;
};

HttpServer::HttpServer(Dispatch dispatch, ServerOptions options)
    : dispatch_(std::move(dispatch)),
      options_(std::move(options)),
      tickTimer_(io_),
      retryTimer_(io_),
      drainTimer_(io_),
      workers_(options_.startThread) {}

HttpServer::~HttpServer() = default;

void HttpServer::report(const std::string& line) const {
    if (options_.report) {
        options_.report(line);
        return;
    }
    // One write per line, so lines of several threads never interleave.
    const std::string text = line + "\n";
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, text.data(), text.size());
}

bool HttpServer::listen(const std::string& address, std::string& error) {
    // The last colon splits off the port: "[::1]:8080" gives port "8080" and host "[::1]", which
    // loses its brackets below.
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) {
        error = "listen tcp " + address + ": missing port in address";
        return false;
    }
    std::string host = address.substr(0, colon);
    const std::string port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    error_code ec;
    tcp::resolver resolver(io_);
    // An empty host, as in ":8080", means all IPv4 addresses. Only the first result is used, even
    // if the name resolves to several.
    const auto results =
        resolver.resolve(host.empty() ? "0.0.0.0" : host, port, tcp::resolver::passive, ec);
    if (ec || results.empty()) {
        error = "listen tcp " + address + ": " + (ec ? ec.message() : "no address");
        return false;
    }
    const tcp::endpoint endpoint = results.begin()->endpoint();
    auto acceptor = std::make_unique<tcp::acceptor>(io_);
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error = "listen tcp " + address + ": " + ec.message();
        return false;
    }
    // Stored only once listening has worked, so a failed call leaves acceptor_ as it was.
    acceptor_ = std::move(acceptor);
    return true;
}

// Asks the socket itself, so after listening on port 0 this is the port the system chose; without
// a listener it is 0.
unsigned short HttpServer::port() const {
    error_code ec;
    return acceptor_ ? acceptor_->local_endpoint(ec).port() : 0;
}

std::string HttpServer::serve() {
    filesLimit_ = options_.openFilesLimit;
    // Zero selects the process's own soft limit; if that is unlimited or cannot be read, 1048576
    // is taken.
    if (filesLimit_ == 0) {
        rlimit files{};
        filesLimit_ = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                          ? static_cast<std::size_t>(files.rlim_cur)
                          : 1U << 20U;
    }
    // Descriptors besides connections: the log, database connections, files
    // being served or uploaded, the listener and the event loop.
    const std::size_t reserve = std::max<std::size_t>(64, filesLimit_ / 10);
    // With a limit of 1024 the reserve is max(64, 102) = 102, so sweeping starts above 922 open
    // connections and the batch is max(16, 14) = 16. A limit of 64 or less leaves a mark of 1.
    highWater_ = filesLimit_ > reserve ? filesLimit_ - reserve : 1;
    sweepBatch_ = std::max<std::size_t>(16, highWater_ / 64);

    accept();
    tick();
    for (;;) {
        // An exception from a handler leaves run() without stopping the loop, so run() is simply
        // entered again. A normal return ends serve().
        try {
            io_.run();
            break;
        } catch (const std::exception& e) {
            report(std::string("event loop: ") + e.what());
        } catch (...) {
            report("event loop: unknown exception");
        }
    }
    return failure_;
}

// Hard stop: parked connections are closed and the loop ends without waiting for the busy ones.
// The work is posted because the lists and timers may only be touched on the loop's thread.
void HttpServer::stop() {
    asio::post(io_, [this] {
        stopping_ = true;
        error_code ec;
        if (acceptor_) acceptor_->close(ec);
        tickTimer_.cancel();
        retryTimer_.cancel();
        // cancel() only queues the wait handlers, which erase from held_ later, so the set does
        // not change while it is walked.
        for (Connection* connection : held_) connection->holdTimer->cancel();
        while (!parked_.empty()) {
            Connection* connection = parked_.front();
            unpark(*connection);
            closeConnection(*connection);
        }
        io_.stop();
    });
}

// Graceful stop: stopping_ makes park() close whatever comes back, while draining_ makes workers
// end a connection after its current answer and lets held answers still go out. The deadline is
// fixed before posting, so time spent in the loop's queue counts against the grace.
void HttpServer::shutdown(std::chrono::milliseconds grace) {
    const auto deadline = SteadyClock::now() + grace;
    asio::post(io_, [this, deadline] {
        if (stopping_) return;
        stopping_ = true;
        draining_ = true;
        error_code ec;
        if (acceptor_) acceptor_->close(ec);
        tickTimer_.cancel();
        retryTimer_.cancel();
        // Held answers go out now, each saying "Connection: close".
        for (Connection* connection : held_) connection->holdTimer->cancel();
        while (!parked_.empty()) {
            Connection* connection = parked_.front();
            unpark(*connection);
            closeConnection(*connection);
        }
        awaitDrained(deadline);
    });
}

// Looks again every 20 ms through a timer rather than blocking, because the loop must stay free to
// run the posted park() and hold() calls that bring open_ down.
void HttpServer::awaitDrained(std::chrono::steady_clock::time_point deadline) {
    // Busy connections come back through park(), which closes them now; a
    // connection handed over but not yet taken by a worker counts as open.
    if (open_ == 0) {
        io_.stop();
        return;
    }
    if (SteadyClock::now() >= deadline) {
        // Their blocking reads and writes fail at once; the workers then end
        // them as after any lost client, and the pool's end waits for that.
        const std::lock_guard lock(busyMutex_);
        for (Connection* connection : busy_) ::shutdown(connection->fd, SHUT_RDWR);
        cutOff_ = busy_.size();
        io_.stop();
        return;
    }
    drainTimer_.expires_after(std::chrono::milliseconds(20));
    drainTimer_.async_wait([this, deadline](const error_code& ec) {
        if (!ec) awaitDrained(deadline);
    });
}

void HttpServer::accept() {
    acceptor_->async_accept(
        [this](const error_code& ec, tcp::socket socket) { onAccept(ec, std::move(socket)); });
}

void HttpServer::onAccept(const error_code& ec, tcp::socket socket) {
    if (stopping_) return;
    if (ec) {
        if (ec == asio::error::no_descriptors || ec.value() == ENFILE ||
            ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
            // Out of descriptors: free some if any connection is idle, and
            // back off instead of spinning.
            sweep(true);
            retryTimer_.expires_after(std::chrono::milliseconds(10));
            retryTimer_.async_wait([this](const error_code& waitError) {
                if (!waitError && !stopping_) accept();
            });
            return;
        }
        // These errors concern a single attempt, not the listener, so accepting goes on at once.
        if (ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
            ec == asio::error::try_again) {
            accept();
            return;
        }
        // Any other error is fatal: the loop stops and serve() returns this text.
        failure_ = "accept: " + ec.message();
        io_.stop();
        return;
    }
    ++open_;
    error_code ignored;
    // HttpConnection requires a non-blocking descriptor, since its time limits depend on reads and
    // writes that do not block in the kernel.
    socket.non_blocking(true, ignored);
    socket.set_option(tcp::no_delay(true), ignored);
    std::string peerHost;
    const auto remote = socket.remote_endpoint(ignored);
    if (!ignored) peerHost = remote.address().to_string();
    auto connection = std::make_shared<Connection>(std::move(socket), std::move(peerHost),
                                                   &draining_, &transfer_);
    // Runs before park(), so the new connection is not yet in parked_ and cannot be swept itself.
    if (open_ > highWater_) sweep(false);
    park(connection);
    accept();
}

void HttpServer::park(const ConnectionPtr& connection) {
    if (stopping_ || !connection->open) {
        closeConnection(*connection);
        return;
    }
    // A new connection still has its descriptor in socket; one back from a worker was released and
    // must be assigned again before the loop can watch it.
    if (!connection->socket.is_open()) {
        error_code ec;
        connection->socket.assign(connection->protocol, connection->fd, ec);
        if (ec) {
            report("connection from " + connection->peerHost + ": cannot park: " + ec.message());
            closeConnection(*connection);
            return;
        }
    }
    connection->parked = true;
    connection->parkedAt = SteadyClock::now();
    // Appending keeps parked_ ordered by parkedAt, oldest first, which tick() and sweep() rely on.
    // The list holds raw pointers; the receive handler's shared pointer keeps the connection
    // alive.
    connection->slot = parked_.insert(parked_.end(), connection.get());
    ++parkedCount_;
    // A peek, not a wait: Asio tries it at once and again on every readiness
    // event, so bytes that arrived before it was started are never missed.
    connection->socket.async_receive(asio::buffer(&connection->peek, 1), tcp::socket::message_peek,
                                     [this, connection](const error_code& ec, std::size_t n) {
                                         unpark(*connection);
                                         if (ec || n == 0 || stopping_) {
                                             closeConnection(*connection);
                                             return;
                                         }
                                         handOff(connection);
                                     });
}

// The early return matters because closing a parked connection aborts its peek, and that handler
// calls unpark() again after the slot has been erased.
void HttpServer::unpark(Connection& connection) {
    if (!connection.parked) return;
    connection.parked = false;
    parked_.erase(connection.slot);
    --parkedCount_;
}

// Waits on a loop timer, so a delayed answer occupies no worker. The descriptor stays released
// meanwhile, and bytes the client sends wait in the kernel.
void HttpServer::hold(const ConnectionPtr& connection) {
    if (stopping_) {
        if (draining_) {
            handOff(connection);
        } else {
            closeConnection(*connection);
        }
        return;
    }
    if (!connection->holdTimer) connection->holdTimer = std::make_unique<asio::steady_timer>(io_);
    connection->holdTimer->expires_at(connection->http.heldUntil());
    held_.insert(connection.get());
    // The error code is ignored because a cancelled wait means the same as an expired one: settle
    // the connection now.
    connection->holdTimer->async_wait([this, connection](const error_code&) {
        held_.erase(connection.get());
        // A hard stop ends it unanswered; a graceful one answers it at once.
        if (stopping_ && !draining_) {
            closeConnection(*connection);
            return;
        }
        handOff(connection);
    });
}

void HttpServer::handOff(const ConnectionPtr& connection) {
    if (connection->socket.is_open()) {
        error_code released;
        // Takes the descriptor off the loop without closing it. A connection coming from hold()
        // was released earlier and skips this.
        connection->socket.release(released);
        if (released) {
            closeConnection(*connection);
            return;
        }
    }
    bool started = false;
    try {
        {
            const std::lock_guard lock(busyMutex_);
            // Registered before run(), as a fast worker could finish and erase the entry before
            // run() returns; inserting afterwards would leave a stale pointer.
            busy_.insert(connection.get());
        }
        started = workers_.run([this, connection] { work(connection); });
    } catch (const std::exception& e) {
        report(std::string("connection: no worker: ") + e.what());
    }
    if (!started) {
        {
            const std::lock_guard lock(busyMutex_);
            busy_.erase(connection.get());
        }
        report("connection from " + connection->peerHost +
               " closed: no worker thread could be started");
        closeConnection(*connection);
    }
}

void HttpServer::work(const ConnectionPtr& connection) {
    // Starting from Close means that a fault thrown out of serve() ends the connection.
    auto next = HttpConnection::Next::Close;
    try {
        next = connection->http.serve(dispatch_, options_.limits);
    } catch (const std::exception& e) {
        report("connection from " + connection->peerHost + " closed after a fault: " + e.what());
    } catch (...) {
        report("connection from " + connection->peerHost + " closed after an unknown fault");
    }
    {
        // Leaves busy_ before the descriptor can be closed, because awaitDrained() shuts down the
        // descriptors it finds there and a closed number may already belong to another socket.
        const std::lock_guard lock(busyMutex_);
        busy_.erase(connection.get());
    }
    if (next == HttpConnection::Next::Park || next == HttpConnection::Next::Hold) {
        // If posting throws, control falls through to the close below, so the connection is not
        // left without an owner.
        try {
            if (next == HttpConnection::Next::Hold) {
                asio::post(io_, [this, connection] { hold(connection); });
            } else {
                asio::post(io_, [this, connection] { park(connection); });
            }
            return;
        } catch (const std::exception& e) {
            report(std::string("connection: could not park: ") + e.what());
        }
    }
    closeConnection(*connection);
}

// Closes through socket or through the bare descriptor, whichever holds it now. The open flag
// makes repeated calls harmless to the count: open_ drops once for each connection.
void HttpServer::closeConnection(Connection& connection) {
    if (!connection.open) return;
    connection.open = false;
    if (connection.socket.is_open()) {
        error_code ec;
        connection.socket.shutdown(tcp::socket::shutdown_both, ec);
        connection.socket.close(ec);
    } else {
        ::shutdown(connection.fd, SHUT_RDWR);
        ::close(connection.fd);
    }
    --open_;
}

void HttpServer::tick() {
    const auto now = SteadyClock::now();
    // The front is the oldest, so the loop can end at the first connection still within the idle
    // limit.
    while (!parked_.empty() && now - parked_.front()->parkedAt >= options_.limits.idle) {
        Connection* connection = parked_.front();
        unpark(*connection);
        closeConnection(*connection);
    }
    // An idle limit of 60 s gives 15 s, cut to 1 s; one of 20 ms gives 5 ms, raised to 10 ms. A
    // connection may thus outstay its limit by about one interval.
    const auto interval = std::clamp<std::chrono::milliseconds>(
        options_.limits.idle / 4, std::chrono::milliseconds(10), std::chrono::seconds(1));
    tickTimer_.expires_after(interval);
    tickTimer_.async_wait([this](const error_code& ec) {
        if (!ec && !stopping_) tick();
    });
}

// Closes the longest-parked connections until open_ is a batch below the mark, so that the next
// accept does not sweep again. With a mark of 922 and a batch of 16 the target is 906: at 923
// open, up to 17 are closed. With force, up to a batch goes even below the target, since
// descriptors have run out regardless of the count.
void HttpServer::sweep(bool force) {
    const std::size_t target = highWater_ > sweepBatch_ ? highWater_ - sweepBatch_ : 0;
    std::size_t closed = 0;
    while (!parked_.empty() && (open_ > target || (force && closed < sweepBatch_))) {
        Connection* connection = parked_.front();
        unpark(*connection);
        closeConnection(*connection);
        ++closed;
    }
    if (closed > 0) {
        report("closed " + std::to_string(closed) +
               " idle connections: open descriptors near the limit of " +
               std::to_string(filesLimit_));
    }
}

}  // namespace platform
