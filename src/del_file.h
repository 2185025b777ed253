#pragma once

#include "platform/context.h"
#include "platform/json_writer.h"

#include <string>

struct RemoveFileReq {
    std::string FileId;
};

struct RemoveFileResp {
    std::string State = "失败";
    std::string Code = "失败";
    std::string Message;
    static constexpr auto jsonFields =
        std::make_tuple(platform::jsonField("state", &RemoveFileResp::State),
                        platform::jsonField("code", &RemoveFileResp::Code),
                        platform::jsonField("message", &RemoveFileResp::Message));
};

void removeFile(platform::Context& ctx);
