#pragma once
// A route of the service as the features declare it, and the one guard that
// stands in front of every handler.

#include "api/envelope.h"
#include "platform/server/context.h"

#include <functional>
#include <string>

namespace api {

// Answers a request that the route's access turned away.
using Refusal = std::function<void(platform::Context&)>;

// Who may reach a route's handler. A signed-in route checks the sign-in
// first, before its handler reads any parameter or body: an upload refused
// here spills nothing, a search is refused with 200 before its body could
// earn a 400, and a download is refused before its path is judged. Each
// route keeps the refusal its clients know.
struct Access {
    bool signedIn = false;
    Refusal refusal;  // what a request without a valid sign-in gets
};

struct Route {
    std::string method;
    std::string path;
    Access access;
    platform::HandlerFunc handler;
    std::string name;  // the handler's name in the router's diagnostics
};

// The handler's own record with `message`, every list present and empty, as
// if the handler had armed its frame and refused.
template <class Record>
void refuseWithRecord(platform::Context& ctx, const char* message) {
    Record resp;
    resp.Message = message;
    const Frame frame(ctx, resp);
}

// The plain-text 403 of the routes that hand over bytes rather than JSON.
void refuseForbidden(platform::Context& ctx);

inline Access open() { return {}; }

inline Access signedInOr(Refusal refusal) { return {true, std::move(refusal)}; }

template <class Record>
Access signedIn(const char* message = kSignInAgain) {
    return signedInOr(
        [message](platform::Context& ctx) { refuseWithRecord<Record>(ctx, message); });
}

inline Access signedInOrForbidden() { return signedInOr(refuseForbidden); }

// The guard: `handler` behind `access`.
platform::HandlerFunc guarded(Access access, platform::HandlerFunc handler);

}  // namespace api
