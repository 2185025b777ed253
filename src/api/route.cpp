#include "api/route.h"

#include "api/signed_in.h"

namespace api {

void refuseForbidden(platform::Context& ctx) { answerText(ctx, 403, "权限不足!"); }

platform::HandlerFunc guarded(Route& route) {
    if (!route.access.signedIn) return std::move(route.handler);
    return [refusal = std::move(route.access.refusal),
            handler = std::move(route.handler)](platform::Context& ctx) {
        if (!checkLogin(*ctx.session)) return refusal(ctx);
        handler(ctx);
    };
}

}  // namespace api
