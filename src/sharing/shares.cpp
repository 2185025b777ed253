#include "sharing/shares.h"

#include "api/client_address.h"
#include "api/signed_in.h"
#include "catalogue/download.h"
#include "database/procedure_call.h"
#include "platform/codec/crypto.h"
#include "platform/codec/text.h"
#include "platform/http/session.h"
#include "platform/server/request_log.h"
#include "sharing/share_link.h"
#include "storage/storage_tree.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

namespace {

using platform::Context;

// Result codes of the share procedures beyond the catalogue's.
constexpr std::int64_t kUnknown = 2;
constexpr std::int64_t kExpired = 6;
constexpr std::int64_t kRevoked = 7;
constexpr std::int64_t kUsedUp = 8;
constexpr std::int64_t kFileRemoved = 9;
constexpr std::int64_t kThrottled = 10;

constexpr std::int64_t kDefaultSeconds = 7 * 24 * 3600;
constexpr std::int64_t kMinSeconds = 3600;
constexpr std::int64_t kMaxSeconds = 30 * 24 * 3600;
constexpr std::int64_t kMaxLimit = 1000000;
constexpr std::size_t kMaxPasswordBytes = 1024;
// How long the right password opens its link in that browser.
constexpr std::int64_t kGrantSeconds = 3600;
constexpr const char* kGrantCookie = "varnelo_share";
// How long the browser that started a counted download may resume it: long
// enough for a large file over a poor line to be finished, short enough that
// a used-up link is soon closed for good. Never past the link's own expiry.
constexpr std::int64_t kResumeSeconds = 3600;
constexpr const char* kResumeCookie = "varnelo_share_resume";
constexpr const char* kNotAvailable = "分享功能不可用：目录数据库没有分享链接的表和存储过程";
constexpr const char* kSharePage = "./html/share.html";

std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

OptionalFeature shareLinks(
    "share links off: the catalogue database has no share procedures (load "
    "db/06_shares.sql to turn them on)",
    kNotAvailable);

// The texts of the share routes that answer in the envelope.
constexpr CallTexts kShareTexts{.failed = "数据库操作失败",
                                .noRow = "获取数据库结果失败",
                                .unreadable = "获取数据库结果失败",
                                .feature = &shareLinks};
// And of those that answer a link's visitor: a plain internal error.
constexpr CallTexts kLinkTexts{
    .failed = "内部错误", .noRow = "内部错误", .unreadable = "内部错误", .feature = &shareLinks};

// The plain-text answer of a link that does not serve.
void answerState(Context& ctx, std::int64_t code) {
    switch (code) {
        case kUnknown:
            return answerText(ctx, 404, "分享链接不存在");
        case kExpired:
            return answerText(ctx, 410, "分享链接已过期");
        case kRevoked:
            return answerText(ctx, 410, "分享链接已被撤销");
        case kUsedUp:
            return answerText(ctx, 410, "分享链接的下载次数已用完");
        case kFileRemoved:
            return answerText(ctx, 410, "分享的文件已被删除");
        default:
            return answerText(ctx, 410, "分享链接已失效");
    }
}

std::string stateMessage(std::int64_t code) {
    switch (code) {
        case kUnknown:
            return "分享链接不存在";
        case kExpired:
            return "分享链接已过期";
        case kRevoked:
            return "分享链接已被撤销";
        case kUsedUp:
            return "分享链接的下载次数已用完";
        case kFileRemoved:
            return "分享的文件已被删除";
        default:
            return "分享链接已失效";
    }
}

unsigned stateStatus(std::int64_t code) { return code == kUnknown ? 404 : 410; }

// Drops whatever the file server prepared, so another answer can be given.
void discardAnswer(Context& ctx) {
    ctx.res.headers.clear();
    ctx.res.pieces.clear();
    ctx.res.body.clear();
}

void commonHeaders(Context& ctx) {
    // The link is the secret: no page it leads to may hand it on.
    ctx.res.headers.set("Referrer-Policy", "no-referrer");
    // Every answer reflects the link's state at that moment (a count, a
    // grant): no cache may answer for the link later, when it may be used
    // up, revoked or expired.
    ctx.res.headers.set(platform::http::field::cache_control, "no-store");
}

// The page that asks for a link's password; the password goes back in a POST
// body, never in the address.
void answerPasswordPage(Context& ctx) {
    std::ifstream in(kSharePage, std::ios::binary);
    std::ostringstream page;
    if (in) page << in.rdbuf();
    if (!in || page.str().empty()) return answerText(ctx, 403, "此分享链接需要密码");
    ctx.res.text(403, "text/html; charset=utf-8", page.str());
    ctx.res.headers.set(platform::http::field::cache_control, "no-store");
    ctx.res.commit();
}

struct Opened {
    std::int64_t code = kUnreadable;
    std::int64_t shareId = 0;
    std::int64_t fileId = 0;
    std::string name;
    std::string link;
    std::string password;
    // Seconds until the link expires; 0 when not told.
    std::int64_t secondsLeft = 0;
};

class ShareApi {
public:
    ShareApi(db::Pool& pool, const std::string& sessionKey) : pool_(pool) {
        const auto key = platform::hmacSha256(sessionKey, "varnelo share grants");
        grantKey_.assign(reinterpret_cast<const char*>(key.data()), key.size());
    }

    void create(Context& ctx) {
        ShareCreateResp resp;
        const Frame frame(ctx, resp);
        auto& form = ctx.form();
        const std::string fileId = form.get("id");
        const std::string expiresText = form.get("expires");
        const std::string password = form.get("password");
        const std::string limitText = form.get("limit");
        const auto seconds = expiresText.empty() ? std::optional(kDefaultSeconds)
                                                 : platform::text::wholeNumber(expiresText);
        const auto limit = limitText.empty() ? std::optional<std::int64_t>(0)
                                             : platform::text::wholeNumber(limitText);
        if (fileId.empty()) {
            resp.Message = "请选择文件";
            return;
        }
        if (!seconds || *seconds < kMinSeconds || *seconds > kMaxSeconds) {
            resp.Message = "有效期须在 1 小时到 30 天之间";
            return;
        }
        if (!limit || *limit < 0 || *limit > kMaxLimit) {
            resp.Message = "下载次数上限须为 0（不限）到 1000000";
            return;
        }
        if (password.size() > kMaxPasswordBytes) {
            resp.Message = "密码过长";
            return;
        }
        std::string passwordHash;
        if (!password.empty()) {
            passwordHash = hashSharePassword(password);
            if (passwordHash.empty()) {
                resp.Message = "内部错误";
                return;
            }
        }
        const std::string token = newShareToken();
        const std::string hash = shareTokenHash(token);
        const std::string account = sessionAccount(*ctx.session);
        const std::string client = clientAddress(ctx.req);
        std::int64_t code = kUnreadable;
        std::int64_t id = 0;
        std::string expires;
        {
            const auto answer =
                callForCode(pool_, "call p_share_create(?,?,?,?,?,?,?)",
                            {account, client, fileId, hash, *seconds, passwordHash, *limit},
                            kShareTexts, {resp.Message, ctx.res}, id, expires);
            if (!answer) return;
            code = answer->code;
        }
        if (code != kDone) {
            resp.Message = code == kNotPermitted ? "权限不足"
                           : code == kUnknown    ? "文件不存在"
                                                 : "参数错误";
            return;
        }
        resp.Id = id;
        resp.Link = kSharedPath + token;
        resp.Expires = expires;
        resp.succeed("分享链接已创建");
    }

    void list(Context& ctx) {
        ShareListResp resp;
        const Frame frame(ctx, resp);
        auto& form = ctx.form();
        const std::int64_t all = form.get("all") == "1" ? 1 : 0;
        const std::int64_t page = platform::text::wholeNumber(form.get("pageid")).value_or(1);
        const std::int64_t size = platform::text::wholeNumber(form.get("pagesize")).value_or(50);
        const std::string account = sessionAccount(*ctx.session);
        static constexpr CallTexts kTexts{.failed = kShareTexts.failed,
                                          .noRow = kShareTexts.noRow,
                                          .refused = "权限不足",
                                          .unreadable = kShareTexts.unreadable,
                                          .feature = &shareLinks};
        auto cur = callForDone(pool_, db::Retry::OnLostConnection, "call p_share_list(?,?,?,?)",
                               {account, all, page, size}, kTexts, {resp.Message, ctx.res},
                               resp.Total, resp.PageId, resp.PageSize);
        if (!cur) return;
        if (cur->nextResultSet()) {
            while (cur->nextRow()) {
                ShareItem item;
                std::int64_t password = 0;
                cur->scan(item.Id, item.FileId, item.Name, item.Owner, item.Created, item.Expires,
                          password, item.Limit, item.Downloads, item.State, item.RevokedBy);
                item.Password = password != 0;
                resp.Rows.push_back(std::move(item));
            }
        }
        resp.succeed("查询成功");
    }

    void revoke(Context& ctx) {
        Envelope resp;
        const Frame frame(ctx, resp);
        const std::string id = ctx.form().get("id");
        if (id.empty()) {
            resp.Message = "请选择分享链接";
            return;
        }
        const std::string account = sessionAccount(*ctx.session);
        const auto answer =
            callForCode(pool_, "call p_share_revoke(?,?,?)", {account, clientAddress(ctx.req), id},
                        kShareTexts, {resp.Message, ctx.res});
        if (!answer) return;
        if (answer->code != kDone) {
            resp.Message = answer->code == kUnknown ? "分享链接不存在" : "权限不足";
            return;
        }
        resp.succeed("分享链接已撤销");
    }

    // GET and HEAD of a link.
    void download(Context& ctx) {
        commonHeaders(ctx);
        const std::string token = ctx.param("token");
        if (!wellFormedShareToken(token)) return answerState(ctx, kUnknown);
        const std::string hash = shareTokenHash(token);
        Opened link;
        if (!open(ctx, hash, link)) return;
        // Only the browser that started a counted download holds this, and
        // only for its own link: once the downloads are used up it alone may
        // go on fetching pieces of the file, and nothing else.
        const bool resuming = granted(ctx, hash, GrantPurpose::Resume);
        if (link.code != kDone && !(link.code == kUsedUp && resuming)) {
            return answerState(ctx, link.code);
        }
        // The resume grant was given after the password was, so it stands
        // for it when the password grant has lapsed first.
        if (!link.password.empty() && !resuming && !granted(ctx, hash, GrantPurpose::Password)) {
            return answerPasswordPage(ctx);
        }
        const auto stored = storedPathOfLink(link.link);
        if (!stored) return answerText(ctx, 500, "内部错误");
        if (!pathExists(*stored)) return answerText(ctx, 404, "文件不存在");

        prepareStoredFile(ctx, pool_, link.fileId, *stored, link.name);
        // Any bytes of the file are a download, whatever their range, unless
        // they continue one already counted for this browser.
        if (sendsFileBytes(ctx.req, ctx.res) && !(resuming && canContinueDownload(ctx.res))) {
            // Counted only now, when the answer is known to hand out the
            // file; the procedure holds the limit against concurrent ones.
            // The link was open a moment ago: any failure here is the
            // catalogue's, not a missing feature.
            static constexpr CallTexts kTexts{.failed = kLinkTexts.failed,
                                              .noRow = kLinkTexts.noRow,
                                              .unreadable = kLinkTexts.unreadable};
            std::string failed;
            const auto answer = callForCode(pool_, "call p_share_count(?,?)",
                                            {hash, clientAddress(ctx.req)}, kTexts, failed);
            if (!answer) {
                discardAnswer(ctx);
                commonHeaders(ctx);
                return answerText(ctx, 500, failed);
            }
            if (answer->code != kDone) {
                discardAnswer(ctx);
                commonHeaders(ctx);
                return answerState(ctx, answer->code);
            }
            grantResume(ctx, token, hash, link.secondsLeft);
        }
        ctx.res.commit();
    }

    // POST of a link: the password, answered with a grant for that link.
    void unlock(Context& ctx) {
        Envelope resp;
        const Frame frame(ctx, resp);
        commonHeaders(ctx);
        const std::string token = ctx.param("token");
        if (!wellFormedShareToken(token)) {
            ctx.res.setStatus(404);
            resp.Message = stateMessage(kUnknown);
            return;
        }
        const std::string hash = shareTokenHash(token);
        const std::string password = ctx.form().get("password");
        const std::string client = clientAddress(ctx.req);
        std::int64_t code = kUnreadable;
        std::int64_t retryAfter = 0;
        std::string stored;
        {
            unsigned status = 500;
            const auto answer = callForCode(pool_, "call p_share_attempt(?,?)", {hash, client},
                                            kLinkTexts, {resp.Message, status}, retryAfter, stored);
            if (!answer) {
                ctx.res.setStatus(status);
                return;
            }
            code = answer->code;
        }
        if (code == kThrottled) {
            ctx.res.setStatus(429);
            ctx.res.headers.set(platform::http::field::retry_after, std::to_string(retryAfter));
            resp.Message = "密码尝试次数过多，请 " + std::to_string(retryAfter) + " 秒后再试";
            return;
        }
        if (code != kDone) {
            ctx.res.setStatus(stateStatus(code));
            resp.Message = stateMessage(code);
            return;
        }
        if (!stored.empty()) {
            if (password.size() > kMaxPasswordBytes || !verifySharePassword(password, stored)) {
                // Counts against the link's attempts; the answer is the same
                // whatever the count says.
                std::string unused;
                const auto counted =
                    callProcedure(pool_, "call p_share_refused(?,?)", {hash, client}, {}, unused);
                ctx.res.setStatus(403);
                resp.Message = "密码错误";
                return;
            }
            const std::int64_t expires = nowSeconds() + kGrantSeconds;
            std::string cookie = std::string(kGrantCookie) + "=" +
                                 makeShareGrant(grantKey_, hash, expires, GrantPurpose::Password) +
                                 "; Path=" + kSharedPath + token +
                                 "; Max-Age=" + std::to_string(kGrantSeconds) +
                                 "; HttpOnly; SameSite=Strict";
            ctx.res.headers.insert(platform::http::field::set_cookie, cookie);
        }
        resp.succeed("密码正确");
    }

private:
    // Reads the link; false when it has answered the request itself.
    bool open(Context& ctx, const std::string& hash, Opened& link) {
        std::string message;
        unsigned status = 500;
        const auto answer =
            callForCode(pool_, db::Retry::OnLostConnection, "call p_share_open(?)", {hash},
                        kLinkTexts, {message, status}, link.shareId, link.fileId, link.name,
                        link.link, link.password, link.secondsLeft);
        if (!answer) {
            answerText(ctx, status, message);
            return false;
        }
        link.code = answer->code;
        return true;
    }

    bool granted(Context& ctx, const std::string& hash, GrantPurpose purpose) const {
        const auto grant = platform::findCookie(
            ctx.req.headers, purpose == GrantPurpose::Resume ? kResumeCookie : kGrantCookie);
        return grant && checkShareGrant(grantKey_, hash, *grant, nowSeconds(), purpose);
    }

    // Lets this browser resume the download just counted. A catalogue that
    // does not tell the link's remaining time (one loaded before it did)
    // still bounds the grant: a link that expired is refused before any
    // grant is looked at.
    void grantResume(Context& ctx, const std::string& token, const std::string& hash,
                     std::int64_t secondsLeft) const {
        const std::int64_t seconds =
            secondsLeft > 0 ? std::min(kResumeSeconds, secondsLeft) : kResumeSeconds;
        const std::int64_t expires = nowSeconds() + seconds;
        const std::string cookie = std::string(kResumeCookie) + "=" +
                                   makeShareGrant(grantKey_, hash, expires, GrantPurpose::Resume) +
                                   "; Path=" + kSharedPath + token +
                                   "; Max-Age=" + std::to_string(seconds) +
                                   "; HttpOnly; SameSite=Lax";
        ctx.res.headers.insert(platform::http::field::set_cookie, cookie);
    }

    db::Pool& pool_;
    std::string grantKey_;
};

}  // namespace

std::vector<api::Route> shareRoutes(db::Pool& pool, const std::string& sessionKey) {
    const auto shares = std::make_shared<ShareApi>(pool, sessionKey);
    platform::addSecretPathPrefix(kSharedPath);
    const std::string link = std::string(kSharedPath) + ":token";
    return {
        {"POST", "/api/share/create", api::signedIn<ShareCreateResp>(),
         [shares](Context& ctx) { shares->create(ctx); }, "shareCreate"},
        {"POST", "/api/share/list", api::signedIn<ShareListResp>(),
         [shares](Context& ctx) { shares->list(ctx); }, "shareList"},
        {"POST", "/api/share/revoke", api::signedIn<Envelope>(),
         [shares](Context& ctx) { shares->revoke(ctx); }, "shareRevoke"},
        {"GET", link, api::open(), [shares](Context& ctx) { shares->download(ctx); }, "sharedFile"},
        {"HEAD", link, api::open(), [shares](Context& ctx) { shares->download(ctx); },
         "sharedFile"},
        {"POST", link, api::open(), [shares](Context& ctx) { shares->unlock(ctx); },
         "sharedUnlock"},
    };
}
