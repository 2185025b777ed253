#pragma once

#include "activity/activity_log.h"
#include "api/route.h"
#include "catalogue/bulk_selection.h"
#include "database/pool.h"
#include "platform/server/router.h"
#include "uploads/resumable_upload.h"
#include "users/sign_in_routes.h"

#include <string>
#include <vector>

// What the routes beyond the contract's are bound to.
struct RouteParts {
    db::Pool& pool;
    SignInParts& signIn;
    TusUploads& tus;
    const std::string& sessionKey;
    BulkLimits bulk;
};

// The contract's routes in registration order, their handlers bound to
// `pool`; sign-ins, sign-outs and downloads recorded and sign-ins throttled
// through `signIn` when given.
std::vector<api::Route> contractRoutes(db::Pool& pool, SignInParts* signIn = nullptr);

// Every route the service serves, in registration order: the contract's,
// then those beyond it.
std::vector<api::Route> routeTable(const RouteParts& parts);

// Registers `routes` on `router` in their order, each handler behind its
// guard, so every chain keeps its length. A refused registration is reported
// as a diagnostic line.
void registerRoutes(platform::Router& router, std::vector<api::Route> routes);
