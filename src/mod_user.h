#pragma once

#include "platform/context.h"
#include "platform/json_writer.h"

#include <string>

struct ModUserReq {
    std::string Account;
    std::string Name;
    std::string Password;
    std::string Depart;
    std::string Status;
    std::string Role;
};

struct ModUserResp {
    std::string State = "失败";
    std::string Code = "失败";
    std::string Message;
    static constexpr auto jsonFields =
        std::make_tuple(platform::jsonField("state", &ModUserResp::State),
                        platform::jsonField("code", &ModUserResp::Code),
                        platform::jsonField("message", &ModUserResp::Message));
};

void modifyUserInfo(platform::Context& ctx);
