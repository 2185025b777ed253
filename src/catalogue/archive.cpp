/*
 * Builds the answer to an archive download in three steps: a selection becomes candidates, each
 * candidate is checked again by its link, and those that pass form a plan that is streamed as a
 * ZIP. Candidates come either from listed ids, looked up one by one, or from a search read page by
 * page; both kinds then take the same path. Refusals happen while the plan is being built, before
 * the response is touched, so they can still carry their own status and text. Entries left out for
 * a reason of their own become lines of a list instead of ending the request.
 */
#include "catalogue/archive.h"

#include "api/envelope.h"
#include "api/signed_in.h"
#include "catalogue/search.h"
#include "database/procedure_call.h"
#include "platform/http/zip_stream.h"
#include "storage/storage_tree.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <unordered_set>

namespace {

// The search's largest page.
constexpr std::int64_t kSearchPage = 500;
// Claimed from the same ZipNames as the entries, after all of them.
constexpr const char* kListName = "MISSING.txt";
constexpr const char* kInternal = "内部错误";
// A failed call ends the archive; a missing row leaves that entry out.
constexpr CallTexts kFailed{.failed = kInternal};

// The link decides which file is packed. The id and name used for the activity log come from the
// row that link finds, not from here.
struct Candidate {
    std::string id;
    std::string link;
    std::string name;  // as the selection named it, for the list of left-out entries
};

// Where a selection stands: its candidates, or the answer that ends the request.
struct Selection {
    std::vector<Candidate> candidates;
    // One line per entry left out: its label, a tab and the reason. Only byIds fills it; the
    // search path leaves it empty.
    std::vector<std::string> skipped;
    unsigned status = 0;  // non-zero: answer with this and `message`
    std::string message;
};

// Divides by 2^30 and keeps one decimal: the default limit of 20 << 30 bytes reads "20.0 GiB", and
// 1610612736 bytes read "1.5 GiB".
std::string gib(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / (1U << 30U));
    return text;
}

std::string tooMany(std::size_t count, std::size_t limit) {
    return "所选 " + std::to_string(count) + " 个文件，超过一次下载的上限 " +
           std::to_string(limit) + " 个 (too many files for one archive)";
}

// Checks the count before the first database call, then makes one call per id. A failed call gives
// up the whole selection with 500, while an id without a readable row only adds a line to
// `skipped`.
Selection byIds(db::Pool& pool, const std::string& account, const std::vector<std::string>& ids,
                const BulkLimits& limits) {
    Selection out;
    if (ids.size() > limits.maxFiles) {
        out.status = 413;
        out.message = tooMany(ids.size(), limits.maxFiles);
        return out;
    }
    for (const auto& id : ids) {
        auto cur = callProcedure(pool, db::Retry::OnLostConnection, "call p_web_get_finfo(?,?)",
                                 {account, id}, kFailed, out.message);
        if (!cur) {
            out.status = 500;
            return out;
        }
        // All twelve columns are scanned because scan takes them by position; only the path and
        // the name are used.
        std::string name, path, title, type, product, uploader, mtime, ptype, version, svnpath,
            tester, text;
        if (!cur->firstRow() || !cur->scan(name, path, title, type, product, uploader, mtime, ptype,
                                           version, svnpath, tester, text)) {
            out.skipped.push_back("#" + id + "\t没有这个文件");
            continue;
        }
        // The stored path is turned into a link so that these candidates meet the same checks as
        // search hits, which arrive with one.
        out.candidates.push_back({id, linkOfStoredPath(path), name});
    }
    return out;
}

// Collects the hits of a search, 500 a page. With a limit of 1500 and 1200 hits reported as 3
// pages, it reads 500, 500 and 200 rows and stops at page 3; with the default limit of 1000 the
// first page already answers 413.
Selection bySearch(db::Pool& pool, const std::string& account, const std::string& query,
                   const SearchFilter& filter, const BulkLimits& limits) {
    Selection out;
    std::unordered_set<std::string> seen;
    // The hits are read page by page as the catalogue stands at each call; an
    // entry that moves between pages meanwhile is taken once.
    for (std::int64_t page = 1;; ++page) {
        // A narrowed search's archive holds what that search lists.
        static constexpr CallTexts kPage{.failed = kInternal, .noRow = kInternal};
        static constexpr CallTexts kFilteredPage{
            .failed = kInternal, .noRow = kInternal, .feature = &searchFilters};
        // The unfiltered call is given only the message to fill, so its failure keeps this 500.
        unsigned status = 500;
        auto cur =
            filter.any()
                ? callFirstRow(pool, db::Retry::OnLostConnection,
                               "call p_web_page_filter(?, ?, ?, ?, ?, ?, ?, ?, ?)",
                               {account, query, page, kSearchPage, filter.Type, filter.Product,
                                filter.Uploader, filter.From, filter.To},
                               kFilteredPage, {out.message, status})
                : callFirstRow(pool, db::Retry::OnLostConnection, "call p_web_page(?, ?, ?, ?)",
                               {account, query, page, kSearchPage}, kPage, out.message);
        if (!cur) {
            out.status = status;
            return out;
        }
        // The first result set is one row of paging figures, the second holds the hits; both must
        // be there before rows are read.
        std::int64_t pageId = 0, pageSize = 0, totalPage = 0, totalRows = 0;
        if (!cur->scan(pageId, pageSize, totalPage, totalRows) || !cur->nextResultSet()) {
            out.status = 500;
            out.message = kInternal;
            return out;
        }
        // Tested on each page, so a result that grows past the limit during the reading is refused
        // too. Exactly maxFiles hits still pass.
        if (totalRows < 0 || static_cast<std::uint64_t>(totalRows) > limits.maxFiles) {
            out.status = 413;
            out.message = "搜索结果共 " + std::to_string(totalRows) +
                          " 个文件，超过一次下载的上限 " + std::to_string(limits.maxFiles) +
                          " 个 (too many files for one archive)";
            return out;
        }
        std::size_t rows = 0;
        while (cur->nextRow()) {
            ++rows;
            std::string id, name, fname, product, type, time, uploader, download;
            bool editable = false;
            cur->scan(id, name, fname, product, type, time, uploader, editable, download);
            // insert().second is false for an id met before, so a repeated row adds nothing; a row
            // without an id is dropped as well.
            if (id.empty() || !seen.insert(id).second) continue;
            out.candidates.push_back({id, download, fname});
        }
        // The empty-page test ends the loop even if totalPage promises more pages than there are
        // rows for.
        if (rows == 0 || page >= totalPage || out.candidates.size() >= limits.maxFiles) break;
    }
    return out;
}

// Uses localtime_r with its own buffer because localtime shares one between threads. The result
// has the form varnelo-20250102-030405.zip, 27 characters, well within the 64.
std::string archiveFileName() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char name[64];
    std::strftime(name, sizeof name, "varnelo-%Y%m%d-%H%M%S.zip", &local);
    return name;
}

}  // namespace

// Resolves the selection, checks each candidate and only then prepares the response, so an early
// return leaves no half-made archive answer behind.
void downloadArchive(platform::Context& ctx, db::Pool& pool, const BulkLimits& limits,
                     std::vector<std::pair<std::int64_t, std::string>>* entries) {
    platform::Form& form = ctx.form();
    const std::vector<std::string> ids = selectedIds(form);
    const std::string* query = form.find("query");
    // Ids win when both are sent. A "query" field that is present but empty still counts as a
    // search; only its absence is refused.
    if (ids.empty() && query == nullptr) return answerText(ctx, 400, "请选择文件");
    // The narrowing of the search, as the search body takes it.
    SearchFilter filter;
    // With ids given, the narrowing fields are neither read nor checked.
    if (ids.empty()) {
        const auto field = [&form](const char* key) {
            const std::string* value = form.find(key);
            return value == nullptr ? std::string() : *value;
        };
        filter = {field("type"), field("product"), field("uploader"), field("from"), field("to")};
        std::string error;
        if (filter.any() && !checkSearchFilter(filter, error)) {
            return answerText(ctx, 400, "bad filter: " + error);
        }
    }
    const std::string account = sessionAccount(*ctx.session);
    Selection selection = ids.empty() ? bySearch(pool, account, *query, filter, limits)
                                      : byIds(pool, account, ids, limits);
    if (selection.status != 0) return answerText(ctx, selection.status, selection.message);

    // Shared because the stream function set below holds a copy of the pointer and needs the plan
    // after this function has returned.
    auto plan = std::make_shared<ZipPlan>();
    plan->skipped = std::move(selection.skipped);
    plan->level = limits.level;
    ZipNames names;
    std::uint64_t total = 0;
    for (const Candidate& candidate : selection.candidates) {
        // Each entry as its single download decides: a link that names a
        // stored file, a row of the same procedure, a file on disk.
        const auto stored = storedPathOfLink(candidate.link);
        if (!stored) {
            plan->skipped.push_back(candidate.name + "\t非法请求");
            continue;
        }
        std::string name;
        std::int64_t fileId = 0;
        {
            // The inner scope destroys the cursor before the disk is looked at and before the next
            // entry makes its own call.
            std::string failed;
            auto cur =
                callProcedure(pool, db::Retry::OnLostConnection, "call p_web_get_link_file(?)",
                              {candidate.link}, kFailed, failed);
            // Unlike a missing row, a failed call drops everything gathered so far, since the
            // entry's state is unknown.
            if (!cur) return answerText(ctx, 500, failed);
            if (!cur->firstRow()) {
                plan->skipped.push_back(candidate.name + "\t没有这个文件");
                continue;
            }
            cur->scan(fileId, name);
        }
        struct stat st {};
        // stat reads the path only up to the first NUL, so a path containing one would be checked
        // as a different, shorter path. Directories and other non-regular files are left out too.
        if (stored->find('\0') != std::string::npos || ::stat(stored->c_str(), &st) != 0 ||
            !S_ISREG(st.st_mode)) {
            plan->skipped.push_back(name + "\t文件不存在");
            continue;
        }
        // Adds the sizes on disk, before any compression, and only for files that will be packed.
        // With the 20 GiB default, three files of 8 GiB reach 24 GiB and are refused at the third.
        total += static_cast<std::uint64_t>(st.st_size);
        if (total > limits.maxBytes) {
            return answerText(ctx, 413,
                              "所选文件超过一次下载的上限 " + gib(limits.maxBytes) +
                                  " (too many bytes for one archive)");
        }
        plan->files.push_back({names.claim(zipEntryName(name)), *stored});
        // Filled while a later candidate can still end the request, so the caller may use it only
        // once res.stream is set.
        if (entries != nullptr) entries->emplace_back(fileId, name);
    }
    // The list takes its name after every entry has claimed one.
    plan->listName = names.claim(kListName);

    auto& res = ctx.res;
    res.setStatus(200);
    res.headers.set(platform::http::field::content_type, "application/zip");
    res.headers.set(platform::http::field::content_disposition,
                    "attachment; filename=\"" + archiveFileName() + "\"");
    res.headers.set(platform::http::field::cache_control, "no-store");
    res.headers.set("X-Content-Type-Options", "nosniff");
    // Empties the other two forms of content, leaving the stream as the source of the answer.
    res.body.clear();
    res.pieces.clear();
    res.stream = [plan](platform::BodyWriter& out) { return streamZip(*plan, out); };
    res.commit();
}
