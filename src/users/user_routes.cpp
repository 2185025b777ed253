/*
 * Binds the account routes to their handlers. The lambdas hold the pool by reference, so it must
 * outlive the returned routes; only add-user gives the signed-in guard a text of its own.
 */
#include "users/user_routes.h"

#include "users/add_user.h"
#include "users/list_users.h"
#include "users/modify_user.h"

using platform::Context;

std::vector<api::Route> userRoutes(db::Pool& pool) {
    return {
        {"POST", "/api/add-user", api::signedIn<AddUserResp>("未登录或会话超时"),
         [&pool](Context& ctx) { addUser(ctx, pool); }, "addUser"},
        {"POST", "/api/mod-user-info", api::signedIn<ModUserResp>(),
         [&pool](Context& ctx) { modifyUserInfo(ctx, pool); }, "modifyUserInfo"},
        {"POST", "/api/get-user-info/:howmany", api::signedIn<GetUserResp>(),
         [&pool](Context& ctx) { getUserInfo(ctx, pool); }, "getUserInfo"},
    };
}
