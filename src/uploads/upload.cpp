#include "uploads/upload.h"

#include "api/signed_in.h"
#include "database/procedure_call.h"
#include "platform/http/form.h"
#include "platform/system/memory_budget.h"
#include "space/space.h"
#include "storage/kept_bytes.h"
#include "storage/staging.h"
#include "storage/storage_tree.h"
#include "storage/upload_commit.h"
#include "uploads/upload_refusals.h"

namespace {

OptionalFeature keptVersions(
    "re-uploads replace without keeping a version: the catalogue database has no "
    "p_web_upload_keep (load db/10_versions_trash.sql)");

OptionalFeature uploadCommits(
    "uploads commit without a record of their commit: the catalogue database has no "
    "p_web_upload_commit (load db/09_upload_commits.sql); after a crash a re-upload keeps its "
    "old bytes");

// The catalogue's answer to an upload, read by the rules every procedure's
// answer is read by (database/procedure_call.h), with the texts of uploads.
CatalogueAnswer catalogueAnswer(db::Cursor& cur, bool committed, bool keeping,
                                std::string& message) {
    CatalogueAnswer out;
    out.committed = committed;
    // A call whose connection was lost after it was sent may have committed:
    // only then is the commit's intent kept for recovery to ask again.
    const auto failed = [&](std::string_view text) {
        message = text;
        out.verdict =
            cur.outcomeUnknown() ? CatalogueVerdict::Unknown : CatalogueVerdict::Unreachable;
        return out;
    };
    if (!cur.ok()) return failed(kUploadDatabaseFailed);
    if (!cur.firstRow()) return failed("获取数据库结果失败");
    std::int64_t code = kUnreadable;
    std::int64_t kept = 0;
    // A refusal answers without the kept column.
    if (!(keeping && cur.resultCode(code, out.fileId, kept)) && !cur.resultCode(code, out.fileId)) {
        code = kUnreadable;
    }
    if (code == kDone) {
        out.verdict = CatalogueVerdict::Accepted;
        out.kept = kept != 0;
        return out;
    }
    message = "权限不足，上传失败";
    out.verdict = code == kRolledBack ? CatalogueVerdict::RolledBack : CatalogueVerdict::Refused;
    return out;
}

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
    const std::string account = sessionAccount(*ctx.session);
    // Held to the end of the commit, so concurrent uploads of an account with
    // a quota cannot all pass one reading of its space.
    QuotaGate gate;
    if (const auto refusal = gate.admit(pool, account, file->size)) {
        countRefusedUpload(UploadRefusal::Quota);
        resp.Message = refusal->message;
        return;
    }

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
    const UploadCommit result = commitUpload(
        pool, staged.bytes(), req.FileName, file->sha256,
        [&](const UploadTarget& target, const CommitRecord& record, std::string& message) {
            return registerUpload(pool, account, req, target, record, message);
        },
        resp.Message);
    if (result == UploadCommit::RecoveryPending) resp.Message = kUploadDatabaseFailed;
    if (result != UploadCommit::Stored) {
        countRefusedUpload(failedInStorage(result) ? UploadRefusal::Storage
                                                   : UploadRefusal::Catalogue);
        return;
    }
    resp.succeed("上传成功");
}

CatalogueAnswer registerUpload(db::Pool& pool, const std::string& account, UploadReq& req,
                               const UploadTarget& target, const CommitRecord& record,
                               std::string& message) {
    req.RealPath = target.path;
    req.Link = target.link;
    if (!record.keep.empty()) {
        db::Cursor cur = db::call(
            pool, "call p_web_upload_keep(?, ?,?,?,?,?,?, ?,?,?,?,?, ?,?,?,?)",
            {account, req.FileName, req.RealPath, req.Link, req.Title, req.Type, req.Product,
             req.ProductType, req.Version, req.SvnPath, req.Tester, req.Text, record.sha256,
             static_cast<std::int64_t>(record.size), record.id, record.keep});
        if (cur.ok()) keptVersions.returned();
        if (cur.ok() || !keptVersions.missing(cur.error())) {
            return catalogueAnswer(cur, true, true, message);
        }
        // Asked again without: nothing was committed by a call whose
        // procedure does not exist.
        setVersionsKept(false);
    }
    {
        db::Cursor cur =
            db::call(pool, "call p_web_upload_commit(?, ?,?,?,?,?,?, ?,?,?,?,?, ?,?,?)",
                     {account, req.FileName, req.RealPath, req.Link, req.Title, req.Type,
                      req.Product, req.ProductType, req.Version, req.SvnPath, req.Tester, req.Text,
                      record.sha256, static_cast<std::int64_t>(record.size), record.id});
        if (cur.ok()) uploadCommits.returned();
        if (cur.ok() || !uploadCommits.missing(cur.error())) {
            return catalogueAnswer(cur, true, false, message);
        }
    }
    // A catalogue without recorded commits: the contract's procedure.
    db::Cursor cur =
        db::call(pool, "call p_web_upload(?, ?,?,?,?,?,?, ?,?,?,?,?)",
                 {account, req.FileName, req.RealPath, req.Link, req.Title, req.Type, req.Product,
                  req.ProductType, req.Version, req.SvnPath, req.Tester, req.Text});
    return catalogueAnswer(cur, false, false, message);
}

void testUpload(platform::Context& ctx) { answerText(ctx, 200, "success"); }
