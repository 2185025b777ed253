/*
 * Reads the list of kept blobs through one stored procedure and words a blob for messages. An
 * error that optionalObjectMissing accepts gives an empty listing with `available` false; a failed
 * call, row or read gives nothing, so a part of the list is not taken for the whole.
 */
#include "ops/kept_list.h"

#include "database/procedure_call.h"

namespace ops {

std::optional<KeptListing> listKept(db::Pool& pool, std::string& error) {
    KeptListing out;
    // Read once: the whole list is one result set, which a retried call
    // would hold in memory at once.
    db::Cursor cur = db::call(pool, "call p_sys_kept_list()", {});
    if (!cur.ok()) {
        if (optionalObjectMissing(cur.error())) return out;
        error = cur.error();
        return std::nullopt;
    }
    out.available = true;
    while (cur.nextRow()) {
        KeptBlob b;
        std::string kind;
        if (!cur.scan(b.blob, kind, b.fileId, b.versionId, b.sha256, b.size)) {
            error = "p_sys_kept_list: a row that cannot be read";
            return std::nullopt;
        }
        b.trash = kind == "trash";
        out.blobs.push_back(std::move(b));
    }
    // The loop ending does not tell a finished list from one broken off, so the cursor is asked
    // once more.
    if (!cur.ok()) {
        error = cur.error();
        return std::nullopt;
    }
    return out;
}

std::string describeKept(const KeptBlob& b) {
    if (b.trash) return "trashed entry " + std::to_string(b.fileId);
    return "version " + std::to_string(b.versionId) + " of entry " + std::to_string(b.fileId);
}

}  // namespace ops
