/*
 * Binds the catalogue's handlers to their paths, each behind a check for a signed-in user. The
 * handlers keep a reference to the pool, so it must outlive the routes.
 */
#include "catalogue/catalogue_routes.h"

#include "catalogue/download.h"
#include "catalogue/edit_file.h"
#include "catalogue/file_info.h"
#include "catalogue/remove_file.h"
#include "catalogue/search.h"
#include "storage/storage_tree.h"

#include <string>

using platform::Context;

std::vector<api::Route> catalogueRoutes(db::Pool& pool, ActivityLog* log) {
    // The names fpath and fname are the ones downloadFile asks the context for; renaming them here
    // alone would break downloads. This route refuses with signedInOrForbidden rather than a typed
    // response, because its answer is a file and not one of the response structs.
    const std::string download = "/" + std::string(DownloadPrefix) + "/:fpath/:fname";
    return {
        {"GET", download, api::signedInOrForbidden(), downloadHandler(pool, log), "downloadFile"},
        {"POST", "/api/get-file-info", api::signedIn<FileInfoResp>(),
         [&pool](Context& ctx) { getFileInfo(ctx, pool); }, "getFileInfo"},
        {"POST", "/api/mod-file-info", api::signedIn<ModFileResp>(),
         [&pool](Context& ctx) { modifyFileInfo(ctx, pool); }, "modifyFileInfo"},
        {"GET", "/search", api::signedIn<QueryResp>(),
         [&pool](Context& ctx) { searchFile(ctx, pool); }, "searchFile"},
        {"POST", "/search", api::signedIn<QueryResp>(),
         [&pool](Context& ctx) { searchFile(ctx, pool); }, "searchFile"},
        {"POST", "/api/delfile", api::signedIn<RemoveFileResp>(),
         [&pool](Context& ctx) { removeFile(ctx, pool); }, "removeFile"},
        {"POST", "/api/search-facets", api::signedIn<SearchFacetsResp>(),
         [&pool](Context& ctx) { searchFacets(ctx, pool); }, "searchFacets"},
    };
}
