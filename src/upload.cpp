#include "upload.h"

#include "login.h"
#include "platform/crypto.h"
#include "platform/memory_budget.h"
#include "varnelo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>

namespace {

std::string storageRoot() { return "./" + std::string(StorageDir); }

// One budget for all uploads in flight: what each may hold in memory alone is
// small, but hundreds at once must not take the machine.
platform::MemoryBudget& uploadMemory() {
    static platform::MemoryBudget budget;
    return budget;
}

std::string fsError(std::string_view op, const std::string& path, int err) {
    return std::string(op) + " " + path + ": " + std::strerror(err);
}

// The process's file-creation mask, read without changing it (umask(2) would
// race with other threads creating files).
mode_t currentUmask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) {
            return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
        }
    }
    return 022;
}

// A file in the storage root that becomes the stored file only by a rename
// after the catalogue accepted it; removed on every other way out.
class StagedFile {
public:
    StagedFile() = default;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    // Takes over a file the form reader already spilled into the storage root.
    bool adopt(std::string path, std::string& error) {
        path_ = std::move(path);
        fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
        if (fd_ < 0) {
            error = fsError("open", path_, errno);
            return false;
        }
        return true;
    }

    // Writes in-memory content to a new file in the storage root.
    bool create(std::string_view content, std::string& error) {
        const std::string path = storageRoot() + "/.upload-" + platform::randomHex(12);
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            error = fsError("open", path, errno);
            return false;
        }
        path_ = path;
        while (!content.empty()) {
            const ssize_t n = ::write(fd_, content.data(), content.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                error = fsError("write", path_, errno);
                return false;
            }
            content.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Makes the content durable and gives it the mode a new file would get.
    bool seal(std::string& error) {
        static const mode_t mode = 0666 & ~currentUmask();
        if (::fchmod(fd_, mode) != 0 || ::fsync(fd_) != 0) {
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
        const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd >= 0) {
            ::fsync(dirFd);
            ::close(dirFd);
        }
        return true;
    }

private:
    std::string path_;
    int fd_ = -1;
};

// Whether the stored file can be put in place at `target` once the catalogue
// accepts it: its year directory must be a directory we may write, and no
// directory may sit where the file goes. Checked before the catalogue is
// asked, so a storage failure leaves no entry behind.
bool storable(const std::string& target, std::string& error) {
    const std::string dir = target.substr(0, target.rfind('/'));
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        error = fsError("mkdir", dir, errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = fsError("mkdir", dir, ENOTDIR);
        return false;
    }
    if (::access(dir.c_str(), W_OK | X_OK) != 0) {
        error = fsError("open", target, errno);
        return false;
    }
    if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        error = fsError("open", target, EISDIR);
        return false;
    }
    return true;
}

}  // namespace

bool pathExists(const std::string& path) {
    // The system would read the name only up to a NUL, which is another path.
    if (path.find('\0') != std::string::npos) return false;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::tuple<std::string, std::string, std::string> getFileRealName(std::string_view name) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char year[16];
    std::snprintf(year, sizeof year, "%04d", local.tm_year + 1900);
    const std::string yearHash = Md5(year);
    const std::string nameHash = Md5(name);
    const std::string yearDir = storageRoot() + "/" + yearHash;
    if (!pathExists(yearDir)) ::mkdir(yearDir.c_str(), 0777);
    return {yearDir + "/" + nameHash, yearHash, nameHash};
}

bool insideStorageRoot(std::string_view path) {
    const std::string prefix = storageRoot() + "/";
    if (path.substr(0, prefix.size()) != prefix) return false;
    std::string_view rest = path.substr(prefix.size());
    if (rest.empty()) return false;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
        if (rest.empty()) return false;
    }
    return true;
}

void uploadFile(platform::Context& ctx) {
    UploadResp resp;
    Frame frame(ctx, resp);
    if (!checkLogin(*ctx.session)) {
        resp.Message = "请重新登录";
        return;
    }
    platform::FormOptions options;
    // Large files are spilled straight into the storage root, so they are
    // written once and renamed into place.
    options.spillDir = storageRoot();
    options.memoryBudget = &uploadMemory();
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
        resp.Message = form.error;
        return;
    }
    platform::FormFile* file = form.file("file");
    if (file == nullptr) {
        resp.Message = std::string(platform::kNoSuchFile);
        return;
    }
    if (!file->error.empty()) {
        resp.Message = file->error;
        return;
    }
    req.FileName = file->fileName;

    // The content is on disk before the catalogue is asked, so a storage
    // failure never leaves an entry pointing at a missing or partial file.
    StagedFile staged;
    std::string error;
    const bool stagedOk = file->onDisk() ? staged.adopt(file->releaseTempPath(), error)
                                         : staged.create(file->content, error);
    if (!stagedOk || !staged.seal(error)) {
        resp.Message = error;
        return;
    }

    auto [realPath, yearHash, nameHash] = getFileRealName(req.FileName);
    req.RealPath = std::move(realPath);
    req.Link = "/" + std::string(DownloadPrefix) + "/" + yearHash + "/" + nameHash;
    if (!storable(req.RealPath, error)) {
        resp.Message = error;
        return;
    }

    const std::string account = sessionAccount(*ctx.session);
    auto cur =
        db::call(*varnelo->Mysql, "call p_web_upload(?, ?,?,?,?,?,?, ?,?,?,?,?)",
                 {account, req.FileName, req.RealPath, req.Link, req.Title, req.Type, req.Product,
                  req.ProductType, req.Version, req.SvnPath, req.Tester, req.Text});
    if (!cur.ok()) {
        resp.Message = "数据库操作失败";
        return;
    }
    if (!cur.firstRow()) {
        resp.Message = "获取数据库结果失败";
        return;
    }
    std::int64_t code = -1;
    std::int64_t fileId = 0;
    if (!cur.resultCode(code, fileId) || code != 0) {
        resp.Message = "权限不足，上传失败";
        return;
    }
    if (!staged.commit(req.RealPath, error)) {
        resp.Message = error;
        return;
    }
    resp.State = kSuccess;
    resp.Code = kSuccess;
    resp.Message = "上传成功";
}

void testUpload(platform::Context& ctx) {
    ctx.res.text(200, "text/plain; charset=utf-8", "success");
    ctx.res.commit();
}
