/*
 * Collects the features' routes into one ordered table and registers them on a router. routeTable
 * starts with contractRoutes and appends the rest; registerRoutes then wraps each handler in its
 * guard. The order of the append calls is the order of registration.
 */
#include "app/route_table.h"

#include "activity/activity_routes.h"
#include "catalogue/bulk_routes.h"
#include "catalogue/catalogue_routes.h"
#include "catalogue/download_checks.h"
#include "sharing/shares.h"
#include "space/space_routes.h"
#include "trash/trash.h"
#include "uploads/upload_routes.h"
#include "users/user_routes.h"
#include "versions/versions.h"

namespace {

void append(std::vector<api::Route>& table, std::vector<api::Route> routes) {
    for (auto& route : routes) table.push_back(std::move(route));
}

}  // namespace

std::vector<api::Route> contractRoutes(db::Pool& pool, SignInParts* signIn) {
    std::vector<api::Route> table;
    append(table, signInRoutes(pool, signIn));
    append(table, userRoutes(pool));
    append(table, uploadRoutes(pool));
    // Without signIn there is no log to point to, so the catalogue gets a null pointer.
    append(table, catalogueRoutes(pool, signIn != nullptr ? &signIn->log : nullptr));
    return table;
}

std::vector<api::Route> routeTable(const RouteParts& parts) {
    std::vector<api::Route> table = contractRoutes(parts.pool, &parts.signIn);
    append(table, activityRoutes(parts.pool));
    append(table, deviceTokenRoutes(parts.pool, parts.signIn));
    append(table, resumableUploadRoutes(parts.pool, parts.tus));
    append(table, shareRoutes(parts.pool, parts.sessionKey));
    append(table, bulkRoutes(parts.pool, parts.bulk, &parts.signIn.log));
    append(table, downloadCheckRoutes(parts.pool));
    append(table, versionRoutes(parts.pool));
    append(table, trashRoutes(parts.pool));
    append(table, spaceRoutes(parts.pool));
    return table;
}

void registerRoutes(platform::Router& router, std::vector<api::Route> routes) {
    for (auto& route : routes) {
        // Only access and handler are moved out; method, path and name are still needed for the
        // registration and the diagnostic.
        auto handler = api::guarded(std::move(route.access), std::move(route.handler));
        // A refused route is reported and skipped, and the ones after it are still registered.
        if (!router.handle(route.method, route.path, std::move(handler), route.name)) {
            router.diagnostic("[varnelo-debug] route refused: " + route.method + " " + route.path);
        }
    }
}
