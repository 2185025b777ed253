/*
 * Holds the request, the record of one user and the response of the user listing. The jsonFields
 * tuples pair each JSON key with the member it is written from.
 */
#pragma once

#include "api/envelope.h"
#include "database/pool.h"
#include "platform/codec/json_writer.h"
#include "platform/server/context.h"

#include <cstdint>
#include <string>
#include <vector>

/* Page number and size stay text: getUserInfo turns an empty one into "0" and passes both to the
   procedure unparsed. */
struct GetUserReq {
    std::string Howmany;
    std::string Pageid;
    std::string PageSize;
};

struct UserInfo {
    std::string Account;
    std::string Name;
    std::string Role;
    std::string Depart;
    std::string Status;
    std::string Time;
    /* Must come after the members, since at this point in the class only names already declared
       can be used. */
    static constexpr auto jsonFields = std::make_tuple(
        platform::jsonField("account", &UserInfo::Account),
        platform::jsonField("name", &UserInfo::Name), platform::jsonField("role", &UserInfo::Role),
        platform::jsonField("depart", &UserInfo::Depart),
        platform::jsonField("status", &UserInfo::Status),
        platform::jsonField("time", &UserInfo::Time));
};

struct GetUserResp : Envelope {
    std::int64_t Pageid = 0;
    std::int64_t PageSize = 0;
    std::int64_t TotalPage = 0;
    std::int64_t TotalRows = 0;
    std::vector<UserInfo> Users;
    /* This name hides Envelope::jsonFields, so the base's fields belong to the response only
       because they are joined in here. */
    static constexpr auto jsonFields =
        std::tuple_cat(Envelope::jsonFields,
                       std::make_tuple(platform::jsonField("pageid", &GetUserResp::Pageid),
                                       platform::jsonField("pagesize", &GetUserResp::PageSize),
                                       platform::jsonField("totalPage", &GetUserResp::TotalPage),
                                       platform::jsonField("totalRows", &GetUserResp::TotalRows),
                                       platform::jsonField("users", &GetUserResp::Users)));
};

void getUserInfo(platform::Context& ctx, db::Pool& pool);
