#pragma once

#include "api/envelope.h"
#include "database/pool.h"
#include "platform/server/context.h"
#include "storage/upload_commit.h"

#include <string>
#include <string_view>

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

// What an upload answers when the catalogue cannot be asked.
inline constexpr std::string_view kUploadDatabaseFailed = "数据库操作失败";

// Asks the catalogue to register `req`, uploaded by `account`, under
// `target` (which fills its RealPath and Link), with the digest, size and
// commit of `record` where the catalogue keeps them: the catalogue's part of
// every upload's commit (storage/upload_commit.h), plain or resumable, with
// the same procedure and the same texts.
CatalogueAnswer registerUpload(db::Pool& pool, const std::string& account, UploadReq& req,
                               const UploadTarget& target, const CommitRecord& record,
                               std::string& message);
void testUpload(platform::Context& ctx);
