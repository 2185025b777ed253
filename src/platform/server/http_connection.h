#pragma once

#include "platform/http/http.h"
#include "platform/system/metrics.h"

#include <boost/beast/core/flat_buffer.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

namespace platform {

using Dispatch = std::function<void(Request&, Response&)>;

// How long a connection may keep the server waiting. Every limit a client
// can run into lives here.
struct ConnectionLimits {
    // The first byte of a request, after the connection opened or the
    // previous answer went out.
    std::chrono::milliseconds idle = std::chrono::seconds(60);
    // The whole request header, from its first byte.
    std::chrono::milliseconds header = std::chrono::seconds(60);
    // A request body that brings no new byte for this long is abandoned;
    // one that keeps moving, however slowly, never is.
    std::chrono::milliseconds bodyStall = std::chrono::seconds(60);
    // An answer the client takes no byte of for this long is abandoned.
    std::chrono::milliseconds writeStall = std::chrono::seconds(60);
    // After an answer the worker watches the connection this long for the
    // next request before handing it back to the event loop: a busy
    // keep-alive client is served without a round trip through the loop.
    std::chrono::milliseconds linger = std::chrono::milliseconds(5);
};

// The requests of one connection, read, dispatched and answered in order on
// the calling thread with blocking code. The descriptor must be a
// non-blocking stream socket; it stays owned by the caller.
class HttpConnection {
public:
    enum class Next {
        Park,   // the client has nothing more to send for now: wait for it elsewhere
        Close,  // the connection is over
        Hold,   // an answer is ready but must wait until heldUntil(); then call serve() again
    };

    // While `*draining` holds, every answer says "Connection: close" and no
    // further request is read: the server is stopping.
    // Body bytes moved are added to `*transfer` when it is given.
    explicit HttpConnection(int fd, std::string peerHost,
                            const std::atomic<bool>* draining = nullptr,
                            TransferCounters* transfer = nullptr);

    // Answers requests until the client has sent no new one within the
    // linger time (Park) or the connection must end (Close). Data should be
    // ready when it is called; otherwise it waits up to the idle limit.
    // An answer held back (Next::Hold) is sent first, at once, by the next
    // serve().
    Next serve(const Dispatch& dispatch, const ConnectionLimits& limits);
    std::chrono::steady_clock::time_point heldUntil() const { return held_.response.notBefore; }

private:
    struct Held {
        bool pending = false;
        Response response;
        std::string protocol;
        bool head = false;
        bool keepAlive = false;
    };

    // One request and its answer; false when the connection must end.
    bool serveOne(const Dispatch& dispatch, const ConnectionLimits& limits);

    bool draining() const { return draining_ != nullptr && draining_->load(); }

    int fd_;
    std::string peerHost_;
    const std::atomic<bool>* draining_;
    TransferCounters* transfer_;
    boost::beast::flat_buffer buffer_;
    Held held_;
};

// Writes a complete response (status line, headers, body) to a socket.
// HEAD and bodiless statuses send no body. False when the peer went away or
// took nothing for `stall`. The body bytes sent are added to `*transfer`.
bool writeResponse(int fd, const std::string& protocol, bool head, bool keepAlive,
                   Response& response,
                   std::chrono::milliseconds stall = ConnectionLimits{}.writeStall,
                   TransferCounters* transfer = nullptr);

}  // namespace platform
