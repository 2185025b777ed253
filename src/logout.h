#pragma once

#include "platform/context.h"
#include "platform/json_writer.h"

#include <string>

struct LogoutResp {
    std::string State = "成功";
    std::string Code = "成功";
    std::string Message = "成功";
    static constexpr auto jsonFields =
        std::make_tuple(platform::jsonField("state", &LogoutResp::State),
                        platform::jsonField("code", &LogoutResp::Code),
                        platform::jsonField("message", &LogoutResp::Message));
};

void logout(platform::Context& ctx);
