#include "uploads/upload.h"

#include "api/signed_in.h"
#include "database/procedure_call.h"
#include "platform/http/form.h"
#include "platform/system/descriptor.h"
#include "platform/system/memory_budget.h"
#include "storage/file_digest.h"
#include "storage/staging.h"
#include "storage/storage_tree.h"
#include "uploads/upload_refusals.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace {

// One budget for all uploads in flight: what each may hold in memory alone is
// small, but hundreds at once must not take the machine.
platform::MemoryBudget& uploadMemory() {
    static platform::MemoryBudget budget;
    return budget;
}

// A file in the storage root that becomes the stored file only by a rename
// after the catalogue accepted it; removed on every other way out. Its lock
// is held from its creation until then, so no sweep takes it for a leftover
// (staging.h).
class StagedFile {
public:
    StagedFile() = default;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile() {
        // Removed before the descriptor, and with it the lock, goes.
        if (!path_.empty()) ::unlink(path_.c_str());
        fd_.close();
    }

    // Takes over a file the form reader already spilled into the storage
    // root, with the descriptor that holds its lock.
    bool adopt(std::string path, platform::Descriptor locked, std::string& error) {
        path_ = std::move(path);
        fd_ = std::move(locked);
        if (fd_.fd() < 0) {
            error = fsError("open", path_, EBADF);
            return false;
        }
        return true;
    }

    // Writes in-memory content to a new file in the storage root.
    bool create(std::string_view content, std::string& error) {
        std::string path = storageRoot() + "/" + stagingPrefix() + "XXXXXX";
        fd_ = platform::createLocked(path);
        if (fd_.fd() < 0) {
            error = fsError("open", path, errno);
            return false;
        }
        path_ = path;
        int err = 0;
        if (!platform::writeAll(fd_.fd(), content, &err)) {
            error = fsError("write", path_, err);
            return false;
        }
        return true;
    }

    // Makes the content durable and gives it the mode a new file would get.
    bool seal(std::string& error) {
        static const mode_t mode = 0666 & ~currentUmask();
        if (::fchmod(fd_.fd(), mode) != 0 || ::fsync(fd_.fd()) != 0) {
            error = fsError("sync", path_, errno);
            return false;
        }
        return true;
    }

    // Puts the content in place of `target` in one step, so a reader sees the
    // old or the new file, never a mix.
    bool commit(const std::string& target, std::string& error) {
        if (::rename(path_.c_str(), target.c_str()) != 0) {
            error = fsError("rename", target, errno);
            return false;
        }
        path_.clear();
        const std::string dir = target.substr(0, target.rfind('/'));
        const platform::Descriptor dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dirFd.fd() >= 0) ::fsync(dirFd.fd());
        return true;
    }

private:
    std::string path_;
    platform::Descriptor fd_;
};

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
    if (!stagedOk || !staged.seal(error)) {
        countRefusedUpload(UploadRefusal::Storage);
        resp.Message = error;
        return;
    }

    auto [realPath, yearHash, nameHash] = getFileRealName(req.FileName);
    req.RealPath = std::move(realPath);
    req.Link = downloadLink(yearHash, nameHash);
    if (!storableTarget(req.RealPath, error)) {
        countRefusedUpload(UploadRefusal::Storage);
        resp.Message = error;
        return;
    }

    const std::string account = sessionAccount(*ctx.session);
    static constexpr CallTexts kTexts{"数据库操作失败", false, "获取数据库结果失败",
                                      "权限不足，上传失败"};
    std::int64_t fileId = 0;
    auto cur =
        callForDone(pool, "call p_web_upload(?, ?,?,?,?,?,?, ?,?,?,?,?)",
                    {account, req.FileName, req.RealPath, req.Link, req.Title, req.Type,
                     req.Product, req.ProductType, req.Version, req.SvnPath, req.Tester, req.Text},
                    kTexts, resp.Message, fileId);
    if (!cur) {
        countRefusedUpload(UploadRefusal::Catalogue);
        return;
    }
    cur.reset();  // the connection goes back before the digest borrows one
    if (!staged.commit(req.RealPath, error)) {
        countRefusedUpload(UploadRefusal::Storage);
        resp.Message = error;
        return;
    }
    recordFileDigest(pool, fileId, req.RealPath, file->sha256.digest());
    resp.succeed("上传成功");
}

void testUpload(platform::Context& ctx) { answerText(ctx, 200, "success"); }
