/*
 * Asks the catalogue whether an upload may go ahead, words its answer as a refusal, and reads the
 * byte totals behind the storage metric. checkUpload makes the call that the upload paths share:
 * uploadRefusal asks about a name and a size, QuotaGate::admit about the size alone, keeping a
 * process-wide mutex when the account has a quota. Both let the upload pass when the catalogue
 * gives no answer. spaceTotals keeps its last reading in function statics shared by all threads,
 * and renderSpaceMetrics prints from that.
 */
#include "space/space.h"

#include "database/procedure_call.h"
#include "platform/codec/json_writer.h"
#include "platform/system/metrics.h"
#include "storage/storage_tree.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>

namespace {

// The check's own codes beyond kDone and kNotPermitted.
constexpr std::int64_t kBadValue = 4;

// Upload sizes past this are not sizes anybody has; the catalogue keeps them
// in a signed column.
constexpr std::uint64_t kMaxBytes = std::numeric_limits<std::int64_t>::max();

// Keeps the order of `names`, because the catalogue answers by position in this array. No names
// give "[]", which is what a check of the size alone sends.
std::string linksJson(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ',';
        const auto [path, yearHash, nameHash] = getFileRealName(names[i]);
        platform::appendJsonString(out, downloadLink(yearHash, nameHash));
    }
    out += ']';
    return out;
}

}  // namespace

OptionalFeature& spaceFeature() {
    static OptionalFeature feature(
        "space and quotas off: the catalogue database has no p_web_upload_check (load "
        "db/11_space.sql to turn them on)",
        "空间与配额不可用：目录数据库没有配额和空间的表和存储过程");
    return feature;
}

CheckOutcome checkUpload(db::Pool& pool, const std::string& account,
                         const std::vector<std::string>& names, std::uint64_t bytes,
                         std::vector<NameCheck>& rows, SpaceQuota& quota) {
    rows.clear();
    // Must come before the cast to a signed value below: 2^63 would turn negative there, while
    // 2^63 - 1 still passes.
    if (bytes > kMaxBytes) return CheckOutcome::BadRequest;
    db::Cursor cur = db::call(pool, db::Retry::OnLostConnection, "call p_web_upload_check(?,?,?)",
                              {account, linksJson(names), static_cast<std::int64_t>(bytes)});
    if (!cur.ok()) {
        // An absent procedure is told apart from other database errors here, so callers can answer
        // "not available" instead of "failed".
        if (spaceFeature().missing(cur.error())) return CheckOutcome::Unavailable;
        return CheckOutcome::Failed;
    }
    spaceFeature().returned();
    std::int64_t code = kUnreadable;
    std::int64_t fits = 0;
    if (!cur.firstRow() || !cur.resultCode(code, quota.used, quota.limit, fits)) {
        return CheckOutcome::Failed;
    }
    if (code == kNotPermitted) return CheckOutcome::Refused;
    if (code == kBadValue) return CheckOutcome::BadRequest;
    if (code != kDone) return CheckOutcome::Failed;
    quota.fits = fits != 0;
    // Each name gets its row before the catalogue's rows are read. A name it sends no row for
    // keeps the defaults: it does not exist and may be uploaded.
    rows.resize(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) rows[i].name = names[i];
    // Without names the quota in the first result set is the whole answer, so the second set is
    // not asked for.
    if (names.empty()) return CheckOutcome::Answered;
    if (!cur.nextResultSet()) return CheckOutcome::Failed;
    while (cur.nextRow()) {
        std::int64_t n = 0;
        std::int64_t id = 0;
        std::string owner;
        std::int64_t mayReplace = 0;
        if (!cur.scan(n, id, owner, mayReplace)) return CheckOutcome::Failed;
        // `n` is the 1-based place in `names`: with three names 1 to 3 are taken, and 0 or 4 fails
        // the whole check. Testing it here keeps the index below inside `rows`.
        if (n < 1 || static_cast<std::size_t>(n) > rows.size()) return CheckOutcome::Failed;
        NameCheck& row = rows[static_cast<std::size_t>(n - 1)];
        row.exists = id != 0;
        row.id = id;
        row.owner = std::move(owner);
        row.mayReplace = mayReplace != 0;
    }
    return CheckOutcome::Answered;
}

// Divides by 1024 until the value is below 1024 or the units run out: 1536 gives "1.5 KB", 1048576
// gives "1.0 MB". The unit is chosen before rounding, so 1048575 reads "1024.0 KB". The largest
// 64-bit value comes to "8.0 EB", so the text buffer is ample.
std::string readableBytes(std::int64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    value /= 1024;
    while (value >= 1024 && unit + 1 < std::size(kUnits)) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
    return text;
}

std::string quotaMessage(const SpaceQuota& quota, std::uint64_t bytes) {
    return "空间不足：配额 " + readableBytes(quota.limit) + "，已用 " + readableBytes(quota.used) +
           "，本次 " + readableBytes(static_cast<std::int64_t>(std::min(bytes, kMaxBytes)));
}

std::optional<SpaceRefusal> uploadRefusal(db::Pool& pool, const std::string& account,
                                          std::string_view fileName, std::uint64_t bytes) {
    std::vector<NameCheck> rows;
    SpaceQuota quota;
    const std::vector<std::string> names{std::string(fileName)};
    switch (checkUpload(pool, account, names, bytes, rows, quota)) {
        case CheckOutcome::Answered:
            break;
        case CheckOutcome::Refused:
            return SpaceRefusal{SpaceRefusal::Kind::Account, "权限不足，上传失败"};
        case CheckOutcome::BadRequest:
            return SpaceRefusal{SpaceRefusal::Kind::Quota, quotaMessage(quota, bytes)};
        case CheckOutcome::Unavailable:
        case CheckOutcome::Failed:
            return std::nullopt;
    }
    // Ownership is looked at before the quota: when both stand in the way, the client is told
    // about the name.
    if (!rows.empty() && !rows.front().mayReplace) {
        return SpaceRefusal{SpaceRefusal::Kind::NotOwner, "“" + std::string(fileName) + "” 属于 " +
                                                              rows.front().owner +
                                                              "，不能覆盖：请改名后再上传"};
    }
    if (!quota.fits) return SpaceRefusal{SpaceRefusal::Kind::Quota, quotaMessage(quota, bytes)};
    return std::nullopt;
}

namespace {

// One gate for every account with a quota: their commits are few beside the
// rest, and one lock cannot be split by spellings of one account.
std::mutex& quotaCommits() {
    // A function static, so the first caller creates it and all gates of this process share it;
    // another process has its own.
    static std::mutex mutex;
    return mutex;
}

// `answered` separates the two meanings of an empty result: the bytes fit, or the check gave no
// usable answer. Passing no names leaves ownership out of it.
std::optional<SpaceRefusal> quotaOnly(db::Pool& pool, const std::string& account,
                                      std::uint64_t bytes, SpaceQuota& quota, bool& answered) {
    std::vector<NameCheck> rows;
    const CheckOutcome outcome = checkUpload(pool, account, {}, bytes, rows, quota);
    answered = outcome == CheckOutcome::Answered;
    if (outcome == CheckOutcome::BadRequest || (answered && !quota.fits)) {
        return SpaceRefusal{SpaceRefusal::Kind::Quota, quotaMessage(quota, bytes)};
    }
    return std::nullopt;
}

}  // namespace

// Call it once per gate: a second call on a gate that already holds the mutex would wait for
// itself, since the new lock is taken before the old one is let go.
std::optional<SpaceRefusal> QuotaGate::admit(db::Pool& pool, const std::string& account,
                                             std::uint64_t bytes) {
    SpaceQuota quota;
    bool answered = false;
    if (auto refusal = quotaOnly(pool, account, bytes, quota, answered)) return refusal;
    // With no answer or no quota there is nothing to guard, so the gate is not taken.
    if (!answered || quota.limit == 0) return std::nullopt;
    // Asked again behind the gate: a commit that held it may have taken the
    // room the first answer saw.
    lock_ = std::unique_lock(quotaCommits());
    // Say the quota is 100 with 90 used, and two uploads of 8 both pass the first check. One
    // commits behind the gate, making 98; the other asks again here and is refused. The lock is a
    // member, so it stays held after the return until the gate object goes, even on a refusal.
    return quotaOnly(pool, account, bytes, quota, answered);
}

SpaceTotals spaceTotals(db::Pool& pool) {
    using Clock = std::chrono::steady_clock;
    static std::mutex mutex;
    static SpaceTotals last;
    static Clock::time_point readAt;
    static std::atomic<bool> reading{false};
    // The sums read every entry: a scrape every few seconds must not.
    constexpr auto kFresh = std::chrono::minutes(1);
    {
        const std::lock_guard lock(mutex);
        // A default time point means nothing has been read yet, so the empty `last` is not taken
        // for a fresh reading.
        if (readAt != Clock::time_point{} && Clock::now() - readAt < kFresh) return last;
    }
    // One thread reads at a time. The others return the previous totals at once instead of waiting
    // for the database; before the first reading ends those have `known` false.
    if (reading.exchange(true)) {
        const std::lock_guard lock(mutex);
        return last;
    }
    SpaceTotals now;
    {
        auto cur = db::call(pool, db::Retry::OnLostConnection, "call p_sys_space_totals()", {});
        if (cur.ok()) {
            spaceFeature().returned();
        } else {
            spaceFeature().missing(cur.error());
        }
        std::int64_t total = 0;
        // `total` is scanned only to match the columns of the row. If any step fails, `known`
        // stays false.
        now.known =
            cur.ok() && cur.firstRow() && cur.scan(now.current, now.versions, now.trash, total);
    }
    {
        // The mutex covers just the copy, not the database call above. A failed reading is stored
        // too, so the next try also waits a minute.
        const std::lock_guard lock(mutex);
        last = now;
        readAt = Clock::now();
    }
    reading = false;
    return now;
}

void renderSpaceMetrics(db::Pool& pool, std::string& out) {
    const SpaceTotals totals = spaceTotals(pool);
    // Unknown totals print no samples at all, since zeros would look like empty storage.
    if (!totals.known) return;
    out +=
        "# HELP varnelo_storage_bytes Bytes of stored files the catalogue records, by kind: "
        "current files, kept earlier versions, the trash (read at most once a minute).\n"
        "# TYPE varnelo_storage_bytes gauge\n";
    const auto sample = [&out](std::string_view kind, std::int64_t value) {
        out.append("varnelo_storage_bytes{kind=\"").append(kind).append("\"} ");
        out.append(std::to_string(value)).append("\n");
    };
    sample("current", totals.current);
    sample("versions", totals.versions);
    sample("trash", totals.trash);
}
