/*
 * Builds the routes of the plain upload: a POST for signed-in callers and an open OPTIONS on one
 * path.
 */
#include "uploads/upload_routes.h"

#include "uploads/upload.h"
#include "uploads/upload_refusals.h"

using platform::Context;

// The POST handler keeps a reference to `pool`, so the pool must outlive the returned routes.
std::vector<api::Route> uploadRoutes(db::Pool& pool) {
    // A sign-in refusal of an upload counts as a refused upload.
    const auto refusal = [](Context& ctx) {
        api::refuseWithRecord<UploadResp>(ctx, kSignInAgain);
        countRefusedUpload(UploadRefusal::SignedOut);
    };
    return {
        {"POST", "/api/upload", api::signedInOr(refusal),
         [&pool](Context& ctx) { uploadFile(ctx, pool); }, "uploadFile"},
        {"OPTIONS", "/api/upload", api::open(), testUpload, "testUpload"},
    };
}
