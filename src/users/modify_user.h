/*
 * Declares the account-change handler, the form fields it takes, and a response that adds nothing
 * to Envelope.
 */
#pragma once

#include "api/envelope.h"
#include "database/pool.h"
#include "platform/server/context.h"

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
