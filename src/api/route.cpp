/*
 * Builds the handler that checks the sign-in on each request before the route's own handler runs;
 * open routes get theirs back unwrapped.
 */
#include "api/route.h"

#include "api/signed_in.h"

namespace api {

void refuseForbidden(platform::Context& ctx) { answerText(ctx, 403, "权限不足!"); }

platform::HandlerFunc guarded(Access access, platform::HandlerFunc handler) {
    if (!access.signedIn) return handler;
    return
        [refusal = std::move(access.refusal), serve = std::move(handler)](platform::Context& ctx) {
            if (!checkLogin(*ctx.session)) return refusal(ctx);
            serve(ctx);
        };
}

}  // namespace api
