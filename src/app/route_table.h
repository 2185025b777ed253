#pragma once

#include "database/pool.h"
#include "platform/server/context.h"
#include "platform/server/router.h"
#include "users/sign_in_routes.h"

#include <functional>
#include <string>
#include <vector>

// Runs before a route's handler; false when it has answered the request
// itself and the handler must not run.
using Guard = std::function<bool(platform::Context&)>;

struct ApiRoute {
    const char* method;
    std::string path;
    Guard guard;  // empty: open to everyone
    platform::HandlerFunc handler;
    const char* name;
};

// The API in registration order, its handlers bound to `pool`; sign-ins,
// sign-outs and downloads recorded and sign-ins throttled through `activity`
// when given.
std::vector<ApiRoute> apiRoutes(db::Pool& pool, SignInParts* activity = nullptr);

// Registers the API on `router`: each route's guard and handler as one
// function, so every chain keeps its length. A refused registration is
// reported as a diagnostic line.
void registerApi(platform::Router& router, db::Pool& pool, SignInParts* activity = nullptr);
