#include "users/sign_in_routes.h"

#include "api/client_address.h"
#include "api/envelope.h"
#include "api/signed_in.h"
#include "users/account_identity.h"
#include "users/sign_in.h"
#include "users/sign_out.h"

#include <algorithm>
#include <string>

namespace {

using platform::Context;

// An attempt the throttle would not let be checked yet: refused at once, with
// when to try again, instead of being held on a connection.
void refuseThrottled(Context& ctx, const std::string& typed, std::chrono::milliseconds wait) {
    const auto seconds = std::max<std::int64_t>(1, (wait.count() + 999) / 1000);
    LoginResp resp;
    resp.Account = typed;
    resp.Message = "登录尝试过于频繁，请 " + std::to_string(seconds) + " 秒后再试";
    ctx.res.setStatus(429);
    ctx.res.headers.set(platform::http::field::retry_after, std::to_string(seconds));
    const Frame frame(ctx, resp);
}

// Sets the device token of the session's account.
void setDeviceToken(Context& ctx, db::Pool& pool, const DeviceTokens& devices) {
    Envelope resp;
    const Frame frame(ctx, resp);
    const AccountIdentity who = identifyAccount(pool, sessionAccount(*ctx.session));
    ctx.res.headers.insert(platform::http::field::set_cookie,
                           devices.setCookieHeader(who.key, nowSeconds()));
    resp.succeed(kSuccess);
}

}  // namespace

platform::HandlerFunc loginHandler(db::Pool& pool, SignInParts* parts) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): our handler, not utmp's login(3).
    if (parts == nullptr) return [&pool](Context& ctx) { login(ctx, pool); };
    return [&pool, parts](Context& ctx) {
        const auto started = LoginThrottle::Clock::now();
        const std::int64_t now = nowSeconds();
        const std::string client = clientAddress(ctx.req);
        const std::string typed = ctx.form().get("username");
        ActivityRecord record;
        record.Account = typed;
        record.Client = client;
        record.Action = "login";
        const auto refused = [&](std::chrono::milliseconds wait) {
            refuseThrottled(ctx, typed, wait);
            record.Outcome = "refused";
            record.Detail =
                "throttled: not checked, try again in " + std::to_string(wait.count()) + " ms";
            parts->log.record(std::move(record));
        };
        // A flood from one address is turned away before the database is
        // asked who the account is; a browser with a device token may be
        // exempt from the address's count, which only that question tells.
        if (!parts->devices.present(ctx.req, now)) {
            const auto busy = parts->throttle.peek(client, started);
            if (!busy.admitted) return refused(busy.wait);
        }
        const AccountIdentity who = identifyAccount(pool, typed);
        record.Account = who.account;
        // A browser that proved this account before has a lane of its own:
        // no address count, and an account count that guessers without the
        // token cannot use up.
        const bool trusted = parts->devices.proves(ctx.req, who.key, now);
        const std::string address = trusted ? std::string() : client;
        const std::string lane = trusted ? "device:" + who.key : who.key;
        const auto admission = parts->throttle.admit(address, lane, started);
        if (!admission.admitted) return refused(admission.wait);
        const SignInOutcome outcome = signIn(ctx, pool, who.account);
        switch (outcome) {
            case SignInOutcome::Done:
                parts->throttle.succeeded(address, lane);
                record.Outcome = "ok";
                break;
            case SignInOutcome::Refused:
                parts->throttle.failed(address, lane);
                record.Outcome = "refused";
                break;
            case SignInOutcome::Incomplete:
                parts->throttle.released(address, lane);
                record.Outcome = "refused";
                record.Detail = "account or password missing";
                break;
            case SignInOutcome::Failed:
                parts->throttle.released(address, lane);
                record.Outcome = "error";
                break;
        }
        if (admission.wait.count() > 0) {
            // The same answer, only later: whether the password was right
            // shows no sooner than a wrong one would.
            ctx.res.notBefore = started + admission.wait;
            if (!record.Detail.empty()) record.Detail += "; ";
            record.Detail +=
                "throttled: answered after " + std::to_string(admission.wait.count()) + " ms";
        }
        parts->log.record(std::move(record));
    };
}

platform::HandlerFunc logoutHandler(SignInParts* parts) {
    if (parts == nullptr) return logout;
    return [parts](Context& ctx) {
        const std::string account = checkLogin(*ctx.session) ? sessionAccount(*ctx.session) : "";
        // NOLINTNEXTLINE(concurrency-mt-unsafe): our handler, not utmp's logout(3).
        logout(ctx);
        if (account.empty()) return;
        ActivityRecord record;
        record.Account = account;
        record.Client = clientAddress(ctx.req);
        record.Action = "logout";
        record.Outcome = "ok";
        parts->log.record(std::move(record));
    };
}

std::vector<api::Route> signInRoutes(db::Pool& pool, SignInParts* parts) {
    return {
        {"POST", "/api/login", api::open(), loginHandler(pool, parts), "login"},
        {"POST", "/api/logout", api::open(), logoutHandler(parts), "logout"},
        {"GET", "/api/logout", api::open(), logoutHandler(parts), "logout"},
    };
}

std::vector<api::Route> deviceTokenRoutes(db::Pool& pool, SignInParts& parts) {
    // A route of its own rather than a cookie on the sign-in's answer, which
    // stays exactly as it always was; the front end asks right after signing in.
    return {
        {"POST", "/api/login/device", api::signedIn<Envelope>(),
         [&pool, &parts](Context& ctx) { setDeviceToken(ctx, pool, parts.devices); },
         "deviceToken"},
    };
}
