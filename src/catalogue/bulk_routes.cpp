#include "catalogue/bulk_routes.h"

#include "api/client_address.h"
#include "api/envelope.h"
#include "api/signed_in.h"
#include "catalogue/archive.h"
#include "catalogue/bulk_remove.h"

void registerBulkApi(platform::Router& router, db::Pool& pool, const BulkLimits& limits,
                     ActivityLog* activity) {
    // Both are POST: a removal changes the catalogue, and the session cookie
    // (SameSite=Lax) is not sent with another site's POST, so another site
    // cannot make a signed-in browser do either.
    const bool archive = router.handle(
        "POST", "/api/archive",
        [&pool, limits, activity](platform::Context& ctx) {
            // Like a single download: no session, no bytes.
            if (!checkLogin(*ctx.session)) return answerText(ctx, 403, "权限不足!");
            std::vector<std::pair<std::int64_t, std::string>> entries;
            downloadArchive(ctx, pool, limits, activity != nullptr ? &entries : nullptr);
            if (activity == nullptr || !ctx.res.stream) return;
            const std::string account = sessionAccount(*ctx.session);
            const std::string client = clientAddress(ctx.req);
            const std::string detail =
                "in an archive of " + std::to_string(entries.size()) + " files";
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
        },
        "downloadArchive");
    const bool remove = router.handle(
        "POST", "/api/delfiles", signedIn<BulkRemoveResp>([&pool, limits](platform::Context& ctx) {
            removeFiles(ctx, pool, limits);
        }),
        "removeFiles");
    if (!archive || !remove) router.diagnostic("[varnelo-debug] route refused: bulk routes");
}
