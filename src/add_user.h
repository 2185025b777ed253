#pragma once

#include "platform/context.h"
#include "platform/json_writer.h"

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
struct AddUserResp {
    std::string Code;
    std::string State = "失败";
    std::string Message;
    static constexpr auto jsonFields =
        std::make_tuple(platform::jsonField("code", &AddUserResp::Code),
                        platform::jsonField("state", &AddUserResp::State),
                        platform::jsonField("message", &AddUserResp::Message));
};

void addUser(platform::Context& ctx);
