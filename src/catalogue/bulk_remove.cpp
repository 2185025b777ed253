/*
 * Removes the selected entries one by one through the single removal, so a refused id does not
 * stop those after it or undo those before. Success is reported only if none was refused: of 5 ids
 * with 1 refused, 4 stay removed, and the message gives both counts without calling succeed.
 */
#include "catalogue/bulk_remove.h"

#include "api/signed_in.h"
#include "catalogue/remove_file.h"

void removeFiles(platform::Context& ctx, db::Pool& pool, const BulkLimits& limits) {
    // Declared before the frame that refers to it, so it is destroyed after it.
    BulkRemoveResp resp;
    Frame frame(ctx, resp);
    const std::vector<std::string> ids = selectedIds(ctx.form());
    if (ids.empty()) {
        resp.Message = "请选择文件";
        return;
    }
    if (ids.size() > limits.maxFiles) {
        resp.Message = "一次最多删除 " + std::to_string(limits.maxFiles) + " 个文件，所选 " +
                       std::to_string(ids.size()) + " 个";
        return;
    }
    const std::string account = sessionAccount(*ctx.session);
    for (const auto& id : ids) {
        RemovalOutcome outcome = removeEntry(pool, account, id);
        auto& list = outcome.removed ? resp.Removed : resp.Refused;
        list.push_back({id, std::move(outcome.message)});
    }
    const std::string counts = "删除 " + std::to_string(resp.Removed.size()) + " 个文件";
    if (resp.Refused.empty()) {
        resp.succeed(counts);
    } else {
        resp.Message = counts + "，" + std::to_string(resp.Refused.size()) + " 个未删除";
    }
}
