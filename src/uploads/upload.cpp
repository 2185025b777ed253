#include "uploads/upload.h"

#include "api/signed_in.h"
#include "database/procedure_call.h"
#include "platform/http/form.h"
#include "platform/system/memory_budget.h"
#include "storage/staging.h"
#include "storage/storage_tree.h"
#include "storage/upload_commit.h"
#include "uploads/upload_refusals.h"

namespace {

// One budget for all uploads in flight: what each may hold in memory alone is
// small, but hundreds at once must not take the machine.
platform::MemoryBudget& uploadMemory() {
    static platform::MemoryBudget budget;
    return budget;
}

}  // namespace

void uploadFile(platform::Context& ctx, db::Pool& pool) {
    UploadResp resp;
    Frame frame(ctx, resp);
    platform::FormOptions options;
    // Large files are spilled straight into the storage root, so they are
    // written once and renamed into place.
    options.spillDir = storageRoot();
    options.spillName = stagingPrefix();
    options.memoryBudget = &uploadMemory();
    // The digest is taken while the bytes arrive, so it costs no second read.
    options.digestFiles = true;
    auto& form = ctx.form(options);
    UploadReq req;
    req.Title = form.get("title");
    req.Type = form.get("type");
    req.Product = form.get("product");
    req.ProductType = form.get("product-type");
    req.Version = form.get("version");
    req.SvnPath = form.get("svnpath");
    req.Tester = form.get("tester");
    req.Text = form.get("text");
    if (!form.error.empty()) {
        countRefusedUpload(UploadRefusal::Malformed);
        resp.Message = form.error;
        return;
    }
    platform::FormFile* file = form.file("file");
    if (file == nullptr) {
        countRefusedUpload(UploadRefusal::Malformed);
        resp.Message = std::string(platform::kNoSuchFile);
        return;
    }
    if (!file->error.empty()) {
        countRefusedUpload(UploadRefusal::Malformed);
        resp.Message = file->error;
        return;
    }
    req.FileName = file->fileName;

    // The content is on disk before the catalogue is asked, so a storage
    // failure never leaves an entry pointing at a missing or partial file.
    StagedFile staged;
    std::string error;
    const bool stagedOk =
        file->onDisk() ? staged.adopt(file->releaseTempPath(), std::move(file->tempFile), error)
                       : staged.create(file->content, error);
    if (!stagedOk) {
        countRefusedUpload(UploadRefusal::Storage);
        resp.Message = error;
        return;
    }
    const std::string account = sessionAccount(*ctx.session);
    const UploadCommit result = commitUpload(
        pool, staged.bytes(), req.FileName, file->sha256,
        [&](const UploadTarget& target, std::string& message) {
            return registerUpload(pool, account, req, target, message);
        },
        resp.Message);
    if (result != UploadCommit::Stored) {
        countRefusedUpload(failedInStorage(result) ? UploadRefusal::Storage
                                                   : UploadRefusal::Catalogue);
        return;
    }
    resp.succeed("上传成功");
}

CatalogueAnswer registerUpload(db::Pool& pool, const std::string& account, UploadReq& req,
                               const UploadTarget& target, std::string& message) {
    req.RealPath = target.path;
    req.Link = target.link;
    static constexpr CallTexts kTexts{"数据库操作失败", false, "获取数据库结果失败",
                                      "权限不足，上传失败"};
    CatalogueAnswer out;
    const auto answer =
        callForCode(pool, "call p_web_upload(?, ?,?,?,?,?,?, ?,?,?,?,?)",
                    {account, req.FileName, req.RealPath, req.Link, req.Title, req.Type,
                     req.Product, req.ProductType, req.Version, req.SvnPath, req.Tester, req.Text},
                    kTexts, message, out.fileId);
    if (!answer) return out;
    if (answer->code == kDone) {
        out.verdict = CatalogueVerdict::Accepted;
        return out;
    }
    message = kTexts.refused;
    out.verdict =
        answer->code == kRolledBack ? CatalogueVerdict::RolledBack : CatalogueVerdict::Refused;
    return out;
}

void testUpload(platform::Context& ctx) { answerText(ctx, 200, "success"); }
