#pragma once
// Sign-in and sign-out as the service serves them: each recorded in the
// activity log, sign-ins throttled, and the device token that lets a browser
// that proved its account before past the address count.

#include "activity/activity_log.h"
#include "api/route.h"
#include "database/pool.h"
#include "users/device_token.h"
#include "users/login_throttle.h"

#include <vector>

struct SignInParts {
    ActivityLog& log;
    LoginThrottle& throttle;
    const DeviceTokens& devices;
};

// The sign-in and sign-out handlers with their records and the sign-in
// throttle; plain ones when `parts` is null.
platform::HandlerFunc loginHandler(db::Pool& pool, SignInParts* parts);
platform::HandlerFunc logoutHandler(SignInParts* parts);

//   POST /api/login, POST|GET /api/logout   (open) through the handlers above
std::vector<api::Route> signInRoutes(db::Pool& pool, SignInParts* parts);

//   POST /api/login/device    (signed in) sets the device token of the
//                             session's account (device_token.h)
std::vector<api::Route> deviceTokenRoutes(db::Pool& pool, SignInParts& parts);
