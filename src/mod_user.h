/*
 * Declares the user change; ModUserReq is filled by position, so its member order matters.
 */
#pragma once

#include "platform/context.h"
#include "response_frame.h"
#include "varnelo_mysql.h"

#include <string>

struct ModUserReq {
    std::string Account;
    std::string Name;
    std::string Password;
    std::string Depart;
    std::string Status;
    std::string Role;
};

struct ModUserResp : Envelope {};

void modifyUserInfo(platform::Context& ctx, db::Pool& pool);
