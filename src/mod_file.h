/*
 * Holds the request and reply of modifyFileInfo, the handler that changes a file's details.
 */
#pragma once

#include "platform/context.h"
#include "platform/json_writer.h"

#include <string>

/* Filled by position from the form, so a member moved here must move in modifyFileInfo too. */
struct ModFileReq {
    std::string FileId;
    std::string Name;
    std::string Title;
    std::string Type;
    std::string Product;
    std::string ProdType;
    std::string Version;
    std::string Svnpath;
    std::string Text;
};

struct ModFileResp {
    /* Starts as failure, so an early return needs to set only Message. */
    std::string State = "失败";
    std::string Code = "失败";
    std::string Message;
    static constexpr auto jsonFields =
        std::make_tuple(platform::jsonField("state", &ModFileResp::State),
                        platform::jsonField("code", &ModFileResp::Code),
                        platform::jsonField("message", &ModFileResp::Message));
};

void modifyFileInfo(platform::Context& ctx);
