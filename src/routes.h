#pragma once

#include "activity_api.h"
#include "platform/context.h"
#include "platform/router.h"
#include "varnelo_mysql.h"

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
std::vector<ApiRoute> apiRoutes(db::Pool& pool, ActivityParts* activity = nullptr);

// Registers the API on `router`: each route's guard and handler as one
// function, so every chain keeps its length. A refused registration is
// reported as a diagnostic line.
void registerApi(platform::Router& router, db::Pool& pool, ActivityParts* activity = nullptr);
