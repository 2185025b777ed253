#pragma once

#include "api/envelope.h"
#include "database/pool.h"
#include "platform/server/context.h"

#include <string>

struct AddUserReq {
    std::string Account;
    std::string Name;
    std::string Password;
    std::string Depart;
    std::string Role;
};

// The one record whose envelope starts with "code", and whose code stays
// empty on failure.
struct AddUserResp : Envelope {
    AddUserResp() { Code.clear(); }
    static constexpr auto jsonFields = std::make_tuple(kCodeKey, kStateKey, kMessageKey);
};

void addUser(platform::Context& ctx, db::Pool& pool);
