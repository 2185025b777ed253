#include "catalogue/bulk_routes.h"

#include "api/client_address.h"
#include "api/envelope.h"
#include "api/signed_in.h"
#include "catalogue/archive.h"
#include "catalogue/bulk_remove.h"

namespace {

// The archive, each file in it recorded in `activity` when given.
void archiveAndRecord(platform::Context& ctx, db::Pool& pool, const BulkLimits& limits,
                      ActivityLog* activity) {
    std::vector<std::pair<std::int64_t, std::string>> entries;
    downloadArchive(ctx, pool, limits, activity != nullptr ? &entries : nullptr);
    if (activity == nullptr || !ctx.res.stream) return;
    const std::string account = sessionAccount(*ctx.session);
    const std::string client = clientAddress(ctx.req);
    const std::string detail = "in an archive of " + std::to_string(entries.size()) + " files";
    for (auto& [id, name] : entries) {
        ActivityRecord record;
        record.Account = account;
        record.Client = client;
        record.Action = "download";
        record.FileId = id;
        record.FileName = std::move(name);
        record.Outcome = "ok";
        record.Detail = detail;
        activity->record(std::move(record));
    }
}

}  // namespace

std::vector<api::Route> bulkRoutes(db::Pool& pool, const BulkLimits& limits,
                                   ActivityLog* activity) {
    // Both are POST: a removal changes the catalogue, and the session cookie
    // (SameSite=Lax) is not sent with another site's POST, so another site
    // cannot make a signed-in browser do either. An archive is refused like a
    // single download: no session, no bytes.
    return {
        {"POST", "/api/archive", api::signedInOrForbidden(),
         [&pool, limits, activity](platform::Context& ctx) {
             archiveAndRecord(ctx, pool, limits, activity);
         },
         "downloadArchive"},
        {"POST", "/api/delfiles", api::signedIn<BulkRemoveResp>(),
         [&pool, limits](platform::Context& ctx) { removeFiles(ctx, pool, limits); },
         "removeFiles"},
    };
}
