/*
 * Fills the response with a JSON or plain text body and commits it.
 */
#include "api/envelope.h"

void renderJson(platform::Context& ctx, std::string json) {
    if (!ctx.res.statusSet()) ctx.res.setStatus(200);
    if (ctx.res.headers.find(platform::http::field::content_type) == ctx.res.headers.end()) {
        ctx.res.headers.set(platform::http::field::content_type, "application/json; charset=utf-8");
    }
    ctx.res.body = std::move(json);
    // Drops pieces or a stream set earlier, so that the JSON is the only body left.
    ctx.res.pieces.clear();
    ctx.res.stream = nullptr;
    ctx.res.commit();
}

void answerText(platform::Context& ctx, unsigned status, std::string text) {
    ctx.res.text(status, "text/plain; charset=utf-8", std::move(text));
    ctx.res.commit();
}
