#include "catalogue/remove_file.h"

#include "api/signed_in.h"
#include "database/procedure_call.h"
#include "platform/system/crash_point.h"
#include "storage/commit_recovery.h"
#include "storage/kept_bytes.h"
#include "storage/storage_tree.h"
#include "storage/stored_removal.h"

#include <cstdio>
#include <iostream>
#include <optional>

namespace {

// The stored path of entry `id` as `account` may read it, before it is
// removed, so the removal can be ordered with every other commit of that
// path; nothing when the entry cannot be read.
std::optional<std::string> storedPathOfEntry(db::Pool& pool, const std::string& account,
                                             const std::string& id) {
    static constexpr CallTexts kTexts{.withError = true};
    std::string error;
    auto cur = callFirstRow(pool, db::Retry::OnLostConnection, "call p_web_get_finfo(?, ?)",
                            {account, id}, kTexts, error);
    // The details' first set: name, path, then ten more fields.
    std::string name;
    std::string path;
    std::string rest[10];
    if (!cur ||
        !cur->scan(name, path, rest[0], rest[1], rest[2], rest[3], rest[4], rest[5], rest[6],
                   rest[7], rest[8], rest[9]) ||
        !insideStorageRoot(path)) {
        return std::nullopt;
    }
    return path;
}

OptionalFeature trash(
    "removals are final: the catalogue database has no p_web_trash_file (load "
    "db/10_versions_trash.sql)");

// The contract removal's texts.
constexpr CallTexts kTrashTexts{.failed = "数据库失败: ",
                                .withError = true,
                                .noRow = "获取数据库操作结果失败",
                                .feature = &trash};

}  // namespace

RemovalOutcome removeEntry(db::Pool& pool, const std::string& account, const std::string& id) {
    RemovalOutcome out;
    static constexpr CallTexts kTexts{"数据库失败: ", true, "获取数据库操作结果失败"};
    const auto target = storedPathOfEntry(pool, account, id);
    bool pending = false;
    std::string error;
    // The blob the file goes to if the catalogue keeps a trash.
    const std::string blob = trashKept() ? newBlobName() : std::string();
    std::optional<TargetLock> lock =
        target ? beginRemoval(pool, *target, blob, pending, error) : std::nullopt;
    if (pending) {
        out.message = std::string(kTexts.failed) + error;
        return out;
    }
    // A storage root that takes no intent: the catalogue still decides, and
    // the file goes as it would without one.
    if (target && !lock) {
        std::cerr << "[varnelo] removal of " << *target << ": " << error << std::endl;
    }
    std::int64_t code = kUnreadable;
    std::string path;
    bool trashed = false;
    if (!blob.empty()) {
        // The connection goes back to the pool before the file is touched.
        std::string message;
        unsigned status = 0;
        const auto answer = callForCode(pool, "call p_web_trash_file(?,?,?)", {account, id, blob},
                                        kTrashTexts, {message, status}, path);
        if (answer) {
            code = answer->code;
            trashed = true;
        } else if (status != kFeatureMissingStatus) {
            // Whether the catalogue removed the entry is unknown: the intent
            // stays, and recovery asks again soon.
            out.message = std::move(message);
            if (lock) wantRecovery();
            return out;
        } else {
            setTrashKept(false);
        }
    }
    if (!trashed) {
        const auto answer =
            callForCode(pool, "call p_web_delfile(?,?)", {account, id}, kTexts, out.message, path);
        if (!answer) {
            if (lock) wantRecovery();
            return out;
        }
        code = answer->code;
    }
    if (code != kDone) {
        if (lock) lock->settle();
        out.message = code == kNotPermitted ? "权限不足"
                      : code == kRolledBack ? "数据库操作异常，事物回滚"
                                            : "文件可能不存在";
        return out;
    }
    platform::crashPoint("mid-removal");
    if (path.empty()) {
        if (lock) lock->settle();
        out.message = "文件id非法";
        return out;
    }
    if (lock && path == *target) {
        if (finishRemoval(*lock, path, trashed ? blob : std::string()) != 0) {
            out.message = "删除文件失败：" + path;
            return out;
        }
    } else {
        if (lock) lock->settle();
        // Only stored files are ever removed: a path from the catalogue that
        // points anywhere else is answered as a failed deletion and left
        // alone.
        if (!insideStorageRoot(path) || std::remove(path.c_str()) != 0) {
            out.message = "删除文件失败：" + path;
            return out;
        }
    }
    out.removed = true;
    out.message = "删除文件成功";
    return out;
}

void removeFile(platform::Context& ctx, db::Pool& pool) {
    RemoveFileResp resp;
    Frame frame(ctx, resp);
    const RemoveFileReq req{ctx.form().get("id")};
    if (req.FileId.empty()) {
        resp.Message = "请选择文件";
        return;
    }
    RemovalOutcome outcome = removeEntry(pool, sessionAccount(*ctx.session), req.FileId);
    if (outcome.removed) {
        resp.succeed(std::move(outcome.message));
    } else {
        resp.Message = std::move(outcome.message);
    }
}
