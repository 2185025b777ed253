#pragma once

#include "api/envelope.h"
#include "database/pool.h"
#include "platform/server/context.h"

#include <string>

struct UploadReq {
    std::string FileName;
    std::string Title;
    std::string Type;
    std::string Product;
    std::string ProductType;
    std::string Version;
    std::string SvnPath;
    std::string Tester;
    std::string Text;
    std::string RealPath;
    std::string Link;
};

// The one record whose message also starts as "失败".
struct UploadResp : Envelope {
    UploadResp() { Message = kFail; }
};

void uploadFile(platform::Context& ctx, db::Pool& pool);
void testUpload(platform::Context& ctx);
