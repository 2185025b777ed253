#include "storage/upload_commit.h"

#include "platform/system/crash_point.h"
#include "storage/file_digest.h"
#include "storage/staging.h"
#include "storage/storage_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

StagedFile::~StagedFile() {
    // Removed before the descriptor, and with it the lock, goes.
    if (!bytes_.path.empty()) ::unlink(bytes_.path.c_str());
    fd_.close();
}

bool StagedFile::adopt(std::string path, platform::Descriptor locked, std::string& error) {
    bytes_.path = std::move(path);
    fd_ = std::move(locked);
    bytes_.fd = fd_.fd();
    if (fd_.fd() < 0) {
        error = fsError("open", bytes_.path, EBADF);
        return false;
    }
    return true;
}

bool StagedFile::create(std::string_view content, std::string& error) {
    std::string path = storagePath(stagingPrefix() + "XXXXXX");
    fd_ = platform::createLocked(path);
    bytes_.fd = fd_.fd();
    if (fd_.fd() < 0) {
        error = fsError("open", path, errno);
        return false;
    }
    bytes_.path = path;
    int err = 0;
    if (!platform::writeAll(fd_.fd(), content, &err)) {
        error = fsError("write", bytes_.path, err);
        return false;
    }
    return true;
}

bool failedInStorage(UploadCommit result) {
    return result == UploadCommit::SealFailed || result == UploadCommit::TargetUnusable ||
           result == UploadCommit::PlaceFailed;
}

UploadCommit commitUpload(db::Pool& pool, StagedBytes& staged, std::string_view fileName,
                          const platform::Sha256& hash, const AskCatalogue& ask,
                          std::string& message) {
    // seal: durable bytes, with the mode a file created in place would get.
    static const mode_t mode = 0666 & ~currentUmask();
    if (::fchmod(staged.fd, mode) != 0 || ::fsync(staged.fd) != 0) {
        message = fsError("sync", staged.path, errno);
        return UploadCommit::SealFailed;
    }
    platform::crashPoint("after-staging");

    // target: checked before the catalogue is asked, so no entry points at a
    // file that cannot be stored.
    auto [realPath, yearHash, nameHash] = getFileRealName(fileName);
    const UploadTarget target{std::move(realPath), downloadLink(yearHash, nameHash)};
    if (!storableTarget(target.path, message)) return UploadCommit::TargetUnusable;

    // ask
    const CatalogueAnswer answer = ask(target, message);
    switch (answer.verdict) {
        case CatalogueVerdict::Accepted:
            break;
        case CatalogueVerdict::Unreachable:
            return UploadCommit::CatalogueUnreachable;
        case CatalogueVerdict::RolledBack:
            return UploadCommit::CatalogueRolledBack;
        case CatalogueVerdict::Refused:
            return UploadCommit::CatalogueRefused;
    }
    platform::crashPoint("after-catalogue");

    // place: one rename, so a reader sees the old file or the new one.
    if (::rename(staged.path.c_str(), target.path.c_str()) != 0) {
        message = fsError("rename", target.path, errno);
        return UploadCommit::PlaceFailed;
    }
    staged.path.clear();
    const std::string dir = target.path.substr(0, target.path.rfind('/'));
    const platform::Descriptor dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.fd() >= 0) ::fsync(dirFd.fd());
    platform::crashPoint("after-rename");

    // digest: of the bytes as they arrived, never read again from the disk.
    recordFileDigest(pool, answer.fileId, target.path, hash.digest());
    return UploadCommit::Stored;
}
