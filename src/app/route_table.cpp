#include "app/route_table.h"

#include "api/envelope.h"
#include "api/signed_in.h"
#include "catalogue/download.h"
#include "catalogue/edit_file.h"
#include "catalogue/file_info.h"
#include "catalogue/remove_file.h"
#include "catalogue/search.h"
#include "storage/storage_tree.h"
#include "uploads/upload.h"
#include "uploads/upload_refusals.h"
#include "users/add_user.h"
#include "users/list_users.h"
#include "users/modify_user.h"
#include "users/sign_in.h"
#include "users/sign_out.h"

namespace {

using platform::Context;

// The sign-in check comes first, before a handler reads any parameter or
// body: an upload that is refused here spills nothing, a search is refused
// with 200 before its body could earn a 400, and a download is refused before
// its path is judged. A refusal carries the handler's own record, every list
// present and empty, as if the handler had armed its frame and refused.
template <class Record>
Guard signedInOr(const char* message) {
    return [message](Context& ctx) {
        if (checkLogin(*ctx.session)) return true;
        Record resp;
        resp.Message = message;
        const Frame frame(ctx, resp);
        return false;
    };
}

Guard signedInOrForbidden() {
    return [](Context& ctx) {
        if (checkLogin(*ctx.session)) return true;
        answerText(ctx, 403, "权限不足!");
        return false;
    };
}

platform::HandlerFunc withPool(void (*handler)(Context&, db::Pool&), db::Pool& pool) {
    return [handler, &pool](Context& ctx) { handler(ctx, pool); };
}

platform::HandlerFunc guarded(Guard guard, platform::HandlerFunc handler) {
    if (!guard) return handler;
    return [guard = std::move(guard), handler = std::move(handler)](Context& ctx) {
        if (guard(ctx)) handler(ctx);
    };
}

// A sign-in refusal of an upload counts as a refused upload.
Guard countedRefusal(Guard guard) {
    return [guard = std::move(guard)](Context& ctx) {
        if (guard(ctx)) return true;
        countRefusedUpload(UploadRefusal::SignedOut);
        return false;
    };
}

}  // namespace

std::vector<ApiRoute> apiRoutes(db::Pool& pool, SignInParts* activity) {
    const std::string download = "/" + std::string(DownloadPrefix) + "/:fpath/:fname";
    return {
        {"POST", "/api/login", nullptr, loginHandler(pool, activity), "login"},
        {"POST", "/api/logout", nullptr, logoutHandler(activity), "logout"},
        {"GET", "/api/logout", nullptr, logoutHandler(activity), "logout"},
        {"POST", "/api/add-user", signedInOr<AddUserResp>("未登录或会话超时"),
         withPool(addUser, pool), "addUser"},
        {"POST", "/api/mod-user-info", signedInOr<ModUserResp>(kSignInAgain),
         withPool(modifyUserInfo, pool), "modifyUserInfo"},
        {"POST", "/api/get-user-info/:howmany", signedInOr<GetUserResp>(kSignInAgain),
         withPool(getUserInfo, pool), "getUserInfo"},
        {"POST", "/api/upload", countedRefusal(signedInOr<UploadResp>(kSignInAgain)),
         withPool(uploadFile, pool), "uploadFile"},
        {"OPTIONS", "/api/upload", nullptr, testUpload, "testUpload"},
        {"GET", download, signedInOrForbidden(),
         downloadHandler(pool, activity != nullptr ? &activity->log : nullptr), "downloadFile"},
        {"POST", "/api/get-file-info", signedInOr<FileInfoResp>(kSignInAgain),
         withPool(getFileInfo, pool), "getFileInfo"},
        {"POST", "/api/mod-file-info", signedInOr<ModFileResp>(kSignInAgain),
         withPool(modifyFileInfo, pool), "modifyFileInfo"},
        {"GET", "/search", signedInOr<QueryResp>(kSignInAgain), withPool(searchFile, pool),
         "searchFile"},
        {"POST", "/search", signedInOr<QueryResp>(kSignInAgain), withPool(searchFile, pool),
         "searchFile"},
        {"POST", "/api/delfile", signedInOr<RemoveFileResp>(kSignInAgain),
         withPool(removeFile, pool), "removeFile"},
        {"POST", "/api/search-facets", signedInOr<SearchFacetsResp>(kSignInAgain),
         withPool(searchFacets, pool), "searchFacets"},
    };
}

void registerApi(platform::Router& router, db::Pool& pool, SignInParts* activity) {
    for (auto& api : apiRoutes(pool, activity)) {
        if (!router.handle(api.method, api.path,
                           guarded(std::move(api.guard), std::move(api.handler)), api.name)) {
            router.diagnostic("[varnelo-debug] route refused: " + std::string(api.method) + " " +
                              api.path);
        }
    }
}
