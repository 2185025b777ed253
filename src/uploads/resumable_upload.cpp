#include "uploads/resumable_upload.h"

#include "api/envelope.h"
#include "api/signed_in.h"
#include "database/procedure_call.h"
#include "platform/codec/http_date.h"
#include "platform/codec/percent.h"
#include "platform/system/crash_point.h"
#include "space/space.h"
#include "storage/commit_recovery.h"
#include "storage/staging.h"
#include "storage/upload_commit.h"
#include "uploads/upload.h"
#include "uploads/upload_refusals.h"
#include "users/account_identity.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <system_error>

namespace {

using platform::Context;
namespace tus = platform::tus;

// The catalogue's answer to the last byte, carried in this header (and, on
// a refusal, also as the body), percent-encoded JSON: the envelope of
// POST /api/upload.
constexpr const char* kResultHeader = "Varnelo-Result";

std::time_t now() { return std::time(nullptr); }

void protocolHeaders(Context& ctx) {
    ctx.res.headers.set("Tus-Resumable", std::string(tus::kVersion));
    ctx.res.headers.set(platform::http::field::cache_control, "no-store");
}

void answer(Context& ctx, unsigned status, std::string text = {}) {
    protocolHeaders(ctx);
    if (text.empty()) {
        ctx.res.setStatus(status);
        ctx.res.commit();
        return;
    }
    answerText(ctx, status, std::move(text));
}

// Every request but OPTIONS names the protocol version it speaks.
bool versionAccepted(Context& ctx) {
    if (ctx.req.header("Tus-Resumable") == tus::kVersion) return true;
    ctx.res.headers.set("Tus-Version", std::string(tus::kVersion));
    answer(ctx, 412, "unsupported Tus-Resumable version");
    return false;
}

void offsetHeaders(Context& ctx, const tus::Upload& up) {
    ctx.res.headers.set("Upload-Offset", std::to_string(up.offset));
    ctx.res.headers.set("Upload-Length", std::to_string(up.length));
    if (!up.finished) ctx.res.headers.set("Upload-Expires", platform::formatHttpDate(up.expires));
}

// Registers a complete upload in the catalogue and puts its bytes in place,
// then answers the request that got it there.
void finishUpload(Context& ctx, db::Pool& pool, tus::Lease& lease) {
    tus::Upload& up = lease.upload();
    UploadResp resp;
    const auto text = [&up](std::string_view key) {
        const std::string* v = up.meta(key);
        return v != nullptr ? *v : std::string();
    };
    UploadReq req;
    req.FileName = text("filename");
    req.Title = text("title");
    req.Type = text("type");
    req.Product = text("product");
    req.ProductType = text("product-type");
    req.Version = text("version");
    req.SvnPath = text("svnpath");
    req.Tester = text("tester");
    req.Text = text("text");

    const auto failWith = [&](unsigned status, bool keep) {
        countRefusedUpload(status == 500 ? UploadRefusal::Storage : UploadRefusal::Catalogue);
        if (!keep) lease.remove();
        const std::string json = platform::toJson(resp);
        ctx.res.headers.set(kResultHeader, platform::percentEncode(json));
        offsetHeaders(ctx, up);
        protocolHeaders(ctx);
        ctx.res.setStatus(status);
        renderJson(ctx, json);
    };

    // Asked again now the bytes are here: other uploads of the account may
    // have taken the room since this one was created. The gate is held to the
    // end of the commit.
    QuotaGate gate;
    if (const auto refusal = gate.admit(pool, up.owner, up.length)) {
        countRefusedUpload(UploadRefusal::Quota);
        lease.remove();
        resp.Message = refusal->message;
        const std::string refused = platform::toJson(resp);
        ctx.res.headers.set(kResultHeader, platform::percentEncode(refused));
        offsetHeaders(ctx, up);
        protocolHeaders(ctx);
        ctx.res.setStatus(413);
        return renderJson(ctx, refused);
    }

    // What the upload's state keeps once the bytes are in place, written into
    // the commit's intent too, so a recovery can finish the state as well.
    UploadResp stored;
    stored.succeed("上传成功");
    const std::string json = platform::toJson(stored);
    StagedBytes staged{lease.dataPath(), lease.fd(), up.id, json};
    switch (commitUpload(
        pool, staged, req.FileName, up.hash,
        [&](const UploadTarget& target, const CommitRecord& record, std::string& message) {
            return registerUpload(pool, up.owner, req, target, record, message);
        },
        resp.Message,
        [&] {
            platform::crashPoint("mid-resumable-finish");
            lease.finish(json);
        })) {
        case UploadCommit::Stored:
            break;
        // The bytes stay for another try: nothing was registered, or the
        // database could not be asked, or rolled back, and the next request
        // of the client (HEAD) tries again (finishing a commit the catalogue
        // did take).
        case UploadCommit::SealFailed:
        case UploadCommit::TargetUnusable:
            return failWith(500, true);
        case UploadCommit::RecoveryPending:
            resp.Message = kUploadDatabaseFailed;
            return failWith(503, true);
        case UploadCommit::CatalogueUnreachable:
        case UploadCommit::CatalogueRolledBack:
            return failWith(503, true);
        // A refusal is final.
        case UploadCommit::CatalogueRefused:
            return failWith(403, false);
        // The catalogue took the entry: the intent left for recovery puts
        // these bytes in place.
        case UploadCommit::PlaceFailed:
            return failWith(500, true);
    }

    ctx.res.headers.set(kResultHeader, platform::percentEncode(json));
    offsetHeaders(ctx, up);
    answer(ctx, 204);
}

// The upload `id` of the signed-in user, locked; answers and gives nothing
// when there is none to change.
std::unique_ptr<tus::Lease> lockOwn(Context& ctx, tus::Store& store) {
    tus::LockResult result{};
    auto lease = store.lock(ctx.param("id"), now(), result);
    if (result == tus::LockResult::Busy) {
        answer(ctx, 423, "upload busy");
        return nullptr;
    }
    if (result == tus::LockResult::Failed) {
        answer(ctx, 500, "upload unreadable");
        return nullptr;
    }
    if (!lease || !sameAccount(lease->upload().owner, sessionAccount(*ctx.session))) {
        answer(ctx, 404, "no such upload");
        return nullptr;
    }
    return lease;
}

// A request whose protocol headers cannot be used: 400, counted as a
// refused upload.
void malformed(Context& ctx, std::string text) {
    countRefusedUpload(UploadRefusal::Malformed);
    answer(ctx, 400, std::move(text));
}

void options(Context& ctx, const tus::Store& store) {
    ctx.res.headers.set("Tus-Version", std::string(tus::kVersion));
    ctx.res.headers.set("Tus-Extension", std::string(tus::kExtensions));
    ctx.res.headers.set("Tus-Checksum-Algorithm", std::string(tus::kChecksumAlgorithms));
    if (store.limits().maxSize > 0) {
        ctx.res.headers.set("Tus-Max-Size", std::to_string(store.limits().maxSize));
    }
    answer(ctx, 204);
}

void create(Context& ctx, db::Pool& pool, tus::Store& store) {
    if (!versionAccepted(ctx)) return;
    if (!ctx.req.header("Upload-Defer-Length").empty()) {
        return malformed(ctx, "Upload-Defer-Length is not supported");
    }
    const auto length = tus::parseNumber(ctx.req.header("Upload-Length"));
    if (!length) return malformed(ctx, "Upload-Length missing or not a number");
    if (store.limits().maxSize > 0 && *length > store.limits().maxSize) {
        countRefusedUpload(UploadRefusal::TooLarge);
        return answer(ctx, 413, "upload larger than Tus-Max-Size");
    }
    auto metadata = tus::parseMetadata(ctx.req.header("Upload-Metadata"));
    if (!metadata) return malformed(ctx, "Upload-Metadata malformed");
    const auto name = std::find_if(metadata->begin(), metadata->end(),
                                   [](const auto& kv) { return kv.first == "filename"; });
    if (name == metadata->end() || name->second.empty()) {
        return malformed(ctx, "Upload-Metadata needs a filename");
    }
    // Before any state or byte: a name the user may not replace, or bytes past
    // the quota, would only be refused at the last byte.
    if (const auto refusal =
            uploadRefusal(pool, sessionAccount(*ctx.session), name->second, *length)) {
        const bool quota = refusal->kind == SpaceRefusal::Kind::Quota;
        countRefusedUpload(quota ? UploadRefusal::Quota
                           : refusal->kind == SpaceRefusal::Kind::NotOwner
                               ? UploadRefusal::NotOwner
                               : UploadRefusal::Catalogue);
        return answer(ctx, quota ? 413 : 403, refusal->message);
    }
    bool tooMany = false;
    std::string error;
    const auto up = store.create(sessionAccount(*ctx.session), *length, std::move(*metadata), now(),
                                 tooMany, error);
    if (!up) {
        if (tooMany) {
            countRefusedUpload(UploadRefusal::TooMany);
            return answer(ctx, 429, "too many unfinished uploads");
        }
        std::cerr << "[varnelo] tus: " << error << std::endl;
        return answer(ctx, 500, "cannot stage the upload");
    }
    ctx.res.headers.set(platform::http::field::location, std::string(kTusPath) + up->id);
    ctx.res.headers.set("Upload-Expires", platform::formatHttpDate(up->expires));
    if (*length > 0) return answer(ctx, 201);
    // An empty file is complete as soon as it exists.
    ctx.params.emplace_back("id", up->id);
    auto lease = lockOwn(ctx, store);
    if (!lease) return;
    ctx.res.setStatus(201);
    finishUpload(ctx, pool, *lease);
    if (ctx.res.status() == 204) ctx.res.setStatus(201);
}

void head(Context& ctx, db::Pool& pool, tus::Store& store) {
    if (!versionAccepted(ctx)) return;
    const auto up = store.read(ctx.param("id"), now());
    if (!up || !sameAccount(up->owner, sessionAccount(*ctx.session))) return answer(ctx, 404);
    if (up->finished) {
        ctx.res.headers.set(kResultHeader, platform::percentEncode(up->result));
        offsetHeaders(ctx, *up);
        return answer(ctx, 200);
    }
    if (up->offset == up->length) {
        // All bytes are here but the catalogue could not be asked before.
        auto lease = lockOwn(ctx, store);
        if (!lease) return;
        finishUpload(ctx, pool, *lease);
        if (ctx.res.status() == 204) ctx.res.setStatus(200);
        ctx.res.body.clear();
        return;
    }
    offsetHeaders(ctx, *up);
    answer(ctx, 200);
}

void patch(Context& ctx, db::Pool& pool, tus::Store& store) {
    if (!versionAccepted(ctx)) return;
    const std::string_view type = ctx.req.header("Content-Type");
    if (type.substr(0, type.find(';')) != tus::kPatchContentType) {
        return answer(ctx, 415, "Content-Type must be application/offset+octet-stream");
    }
    const auto offset = tus::parseNumber(ctx.req.header("Upload-Offset"));
    if (!offset) return malformed(ctx, "Upload-Offset missing or not a number");
    std::optional<platform::Sha256::Digest> expect;
    if (const auto checksum = ctx.req.header("Upload-Checksum"); !checksum.empty()) {
        bool unsupported = false;
        expect = tus::parseChecksum(checksum, unsupported);
        if (!expect) return malformed(ctx, "Upload-Checksum: only sha256 <base64>");
    }
    auto lease = lockOwn(ctx, store);
    if (!lease) return;
    tus::Upload& up = lease->upload();
    if (*offset != up.offset) {
        offsetHeaders(ctx, up);
        return answer(ctx, 409, "Upload-Offset does not match the upload's offset");
    }
    if (const auto length = tus::parseNumber(ctx.req.header("Content-Length"));
        length && *length > up.length - up.offset) {
        return answer(ctx, 413, "the body runs past Upload-Length");
    }
    if (ctx.req.body == nullptr) return answer(ctx, 400, "no body");
    const auto result = lease->append(*ctx.req.body, now(), expect);
    if (!result.written) {
        std::cerr << "[varnelo] tus: writing " << lease->dataPath() << ": "
                  << std::generic_category().message(errno) << std::endl;
        return answer(ctx, 500, "cannot write the upload");
    }
    if (result.checksumMismatch) {
        countRefusedUpload(UploadRefusal::Checksum);
        return answer(ctx, 460, "checksum mismatch");
    }
    if (result.overflow) {
        countRefusedUpload(UploadRefusal::TooLarge);
        offsetHeaders(ctx, up);
        return answer(ctx, 413, "the body runs past Upload-Length");
    }
    if (result.bodyBroken) return answer(ctx, 400, "the body ended early");
    if (up.offset == up.length) return finishUpload(ctx, pool, *lease);
    offsetHeaders(ctx, up);
    answer(ctx, 204);
}

void terminate(Context& ctx, tus::Store& store) {
    if (!versionAccepted(ctx)) return;
    auto lease = lockOwn(ctx, store);
    if (!lease) return;
    lease->remove();
    answer(ctx, 204);
}

// Signed-in users only, as for POST /api/upload; refused with 403 (a status
// tus clients do not retry).
void refuseSignedOut(Context& ctx) {
    countRefusedUpload(UploadRefusal::SignedOut);
    answer(ctx, 403, "权限不足!");
}

}  // namespace

tus::Limits tusLimits(const TusConfig& cfg) {
    tus::Limits limits;
    const auto number = [](const std::string& text, const char* name, auto& into) {
        if (text.empty()) return;
        if (const auto n = tus::parseNumber(text)) {
            into = static_cast<std::remove_reference_t<decltype(into)>>(*n);
        } else {
            std::cerr << "[varnelo] Tus." << name << " is not a number; the default applies"
                      << std::endl;
        }
    };
    number(cfg.MaxSize, "MaxSize", limits.maxSize);
    number(cfg.ExpireSeconds, "ExpireSeconds", limits.expireSeconds);
    number(cfg.PerUser, "PerUser", limits.perOwner);
    if (limits.expireSeconds <= 0) limits.expireSeconds = tus::Limits{}.expireSeconds;
    return limits;
}

TusUploads::TusUploads(const TusConfig& cfg, const std::string& dir, db::Pool& pool,
                       const KeepRetention& retention)
    : store_(dir, tusLimits(cfg)), root_(dir), pool_(pool), retention_(retention) {
    // Before anything is served, so a restarted service answers with every
    // commit the catalogue took already in place.
    sweepOnce();
    sweeper_ = std::thread([this] { sweepLoop(); });
}

TusUploads::~TusUploads() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    sweeper_.join();
}

namespace {
constexpr std::chrono::seconds kRecoveryRetry{5};
}  // namespace

std::chrono::seconds sweepInterval(const tus::Limits& limits) {
    return std::chrono::seconds(std::clamp<std::time_t>(limits.expireSeconds / 4, 1, 600));
}

void TusUploads::sweepOnce() {
    RecoveryReport recovered;
    try {
        recovered = recoverCommits(pool_, root_, std::time(nullptr));
        if (recovered.finished + recovered.discarded + recovered.unresolved > 0) {
            std::cerr << "[varnelo] commit recovery: " << recovered.finished << " finished, "
                      << recovered.discarded << " discarded, " << recovered.unresolved
                      << " waiting for the catalogue" << std::endl;
        }
    } catch (const std::exception& e) {
        std::cerr << "[varnelo] commit recovery: " << e.what() << std::endl;
        // Without knowing which staged files intents still name, none goes.
        return;
    }
    try {
        applyRetention(pool_, retention_, sweepInterval(store_.limits()), std::time(nullptr));
    } catch (const std::exception& e) {
        std::cerr << "[varnelo] retention: " << e.what() << std::endl;
    }
    try {
        store_.sweep(std::time(nullptr));
    } catch (const std::exception& e) {
        std::cerr << "[varnelo] tus sweep: " << e.what() << std::endl;
    }
    try {
        if (const std::size_t removed =
                sweepStaging(root_, std::time(nullptr), recovered.stagedInUse)) {
            std::cerr << "[varnelo] staging sweep: removed " << removed
                      << " file(s) of uploads whose writer is gone" << std::endl;
        }
    } catch (const std::exception& e) {
        std::cerr << "[varnelo] staging sweep: " << e.what() << std::endl;
    }
}

void TusUploads::sweepLoop() {
    const auto every = sweepInterval(store_.limits());
    // A commit that could not learn the catalogue's answer is retried this
    // soon, not at the next interval: its client was told the database
    // failed, and the entry may be waiting for its bytes.
    const auto soon = std::min<std::chrono::steady_clock::duration>(every, kRecoveryRetry);
    auto next = std::chrono::steady_clock::now() + every;
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        wake_.wait_for(lock, soon, [this] { return stopping_; });
        if (stopping_) break;
        if (std::chrono::steady_clock::now() < next && !recoveryWanted()) continue;
        lock.unlock();
        sweepOnce();
        lock.lock();
        next = std::chrono::steady_clock::now() + every;
    }
}

std::vector<api::Route> resumableUploadRoutes(db::Pool& pool, TusUploads& uploads) {
    tus::Store& store = uploads.store();
    const std::string base(kTusPath);
    const std::string one = base + ":id";
    const api::Access signedIn = api::signedInOr(refuseSignedOut);
    return {
        {"OPTIONS", base, api::open(), [&store](Context& ctx) { options(ctx, store); },
         "tusOptions"},
        {"POST", base, signedIn, [&pool, &store](Context& ctx) { create(ctx, pool, store); },
         "tusCreate"},
        {"HEAD", one, signedIn, [&pool, &store](Context& ctx) { head(ctx, pool, store); },
         "tusHead"},
        {"PATCH", one, signedIn, [&pool, &store](Context& ctx) { patch(ctx, pool, store); },
         "tusPatch"},
        {"DELETE", one, signedIn, [&store](Context& ctx) { terminate(ctx, store); },
         "tusTerminate"},
    };
}
