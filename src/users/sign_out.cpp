/*
 * Clears and saves the session before the fixed success is rendered.
 */
#include "users/sign_out.h"

void logout(platform::Context& ctx) {
    ctx.session->clear();
    ctx.session->save();
    renderJson(ctx, platform::toJson(LogoutResp{}));
}
