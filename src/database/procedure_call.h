#pragma once

// The steps every handler takes with a catalogue procedure's answer: call,
// move to the first row, read the result code (and the values behind it) and
// name the way it fell short in the handler's own words.
//
//   auto cur = callForDone(pool, "call p_web_change_file(...)", {...}, kTexts, resp.Message);
//   if (!cur) return;  // resp.Message says why
//   resp.succeed("修改文件信息成功");
//
// A procedure that only reads says so with db::Retry::OnLostConnection after
// the pool, as db::call does; it is then sent once more on a fresh
// connection when its connection is lost before its answer arrived:
//
//   auto cur = callFirstRow(pool, db::Retry::OnLostConnection, "call p_web_get_finfo(?, ?)", ...);
//
// A procedure of an optional feature names the feature in its texts. A
// catalogue without it is told once on standard error, and the call is
// answered with the feature's own words and status 501 on the answer (or on
// a status the caller keeps) instead of `failed`:
//
//   static constexpr CallTexts kTexts{.failed = "数据库操作失败", ..., .feature = &shareLinks};
//   auto cur = callForCode(pool, "call p_share_revoke(?,?,?)", {...}, kTexts,
//                          {resp.Message, ctx.res}, ...);

#include "database/pool.h"
#include "platform/http/http.h"

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// Result codes of the catalogue procedures.
inline constexpr std::int64_t kDone = 0;
// The signed-in user may not do this to that entry.
inline constexpr std::int64_t kNotPermitted = 1;
// An SQL error rolled the procedure's transaction back.
inline constexpr std::int64_t kRolledBack = 5;
// The code could not be read; it counts as a refusal.
inline constexpr std::int64_t kUnreadable = -1;

// The status of a user who may sign in and upload.
inline constexpr std::string_view kActiveUserStatus = "100";

class OptionalFeature;

// A handler's texts for the ways a call falls short.
struct CallTexts {
    std::string_view failed = {};   // the call failed
    bool withError = false;         // the database's error text follows `failed`
    std::string_view noRow = {};    // the first result set has no row
    std::string_view refused = {};  // the result code is not kDone
    // The result code cannot be read. Unset, such a code is kUnreadable and
    // counts as a refusal.
    std::string_view unreadable = {};
    // The optional feature the procedure belongs to: a catalogue without it
    // is answered with the feature's own words and status 501, not `failed`.
    OptionalFeature* feature = nullptr;
};

// True when a call failed because a procedure or table it needs does not
// exist: an optional part of the catalogue (db/04 onwards) that this
// database was not given.
bool optionalObjectMissing(const std::string& error);

// A feature that lives on optional catalogue objects. The database may gain
// them while the service runs (db/ loaded again), so every request asks; the
// notice that the feature is off goes to standard error once.
class OptionalFeature {
public:
    // `notice` names the feature and the file that turns it on. `unavailable`
    // answers the feature's routes while it is off; empty for a feature whose
    // callers do without it.
    constexpr explicit OptionalFeature(const char* notice, std::string_view unavailable = {})
        : notice_(notice), unavailable_(unavailable) {}
    // optionalObjectMissing(error), telling the notice the first time.
    bool missing(const std::string& error);
    // The feature's objects answered: true when their lack had been told, so
    // the caller may say the feature is back; a later lack is told again.
    bool returned() { return told_.exchange(false); }
    std::string_view unavailable() const { return unavailable_; }

private:
    const char* notice_;
    std::string_view unavailable_;
    std::atomic<bool> told_{false};
};

// The status of an answer whose feature the catalogue lacks.
inline constexpr unsigned kFeatureMissingStatus = 501;

// Where a helper leaves why a call fell short: the handler's message, and
// for a catalogue without the call's feature kFeatureMissingStatus, set on
// the answer or on a status the caller keeps. Any other shortfall leaves the
// status as it was.
class Shortfall {
public:
    Shortfall(std::string& message) : message_(&message) {}
    Shortfall(std::string& message, platform::Response& response)
        : message_(&message), response_(&response) {}
    Shortfall(std::string& message, unsigned& status) : message_(&message), status_(&status) {}

    void say(std::string_view text) const { message_->assign(text); }
    void sayFailed(const CallTexts& texts, const std::string& error) const;
    void featureMissing(std::string_view text) const;

private:
    std::string* message_;
    platform::Response* response_ = nullptr;
    unsigned* status_ = nullptr;
};

// Runs `statement`. On a failed call says why in `out` and gives nothing.
std::optional<db::Cursor> callProcedure(db::Pool& pool, db::Retry retry, std::string_view statement,
                                        std::initializer_list<db::Arg> args, const CallTexts& texts,
                                        Shortfall out);
inline std::optional<db::Cursor> callProcedure(db::Pool& pool, std::string_view statement,
                                               std::initializer_list<db::Arg> args,
                                               const CallTexts& texts, Shortfall out) {
    return callProcedure(pool, db::Retry::Never, statement, args, texts, out);
}

// Runs `statement` and moves to the first row of its first result set. On a
// failed call or a missing row says why in `out` and gives nothing.
std::optional<db::Cursor> callFirstRow(db::Pool& pool, db::Retry retry, std::string_view statement,
                                       std::initializer_list<db::Arg> args, const CallTexts& texts,
                                       Shortfall out);
inline std::optional<db::Cursor> callFirstRow(db::Pool& pool, std::string_view statement,
                                              std::initializer_list<db::Arg> args,
                                              const CallTexts& texts, Shortfall out) {
    return callFirstRow(pool, db::Retry::Never, statement, args, texts, out);
}

// A procedure's answer whose first row begins with a result code.
struct CodedAnswer {
    db::Cursor cursor;  // on the first row; later result sets are read from here
    std::int64_t code = kUnreadable;
};

// callFirstRow, then reads the result code and `values` from the first row.
template <class... T>
std::optional<CodedAnswer> callForCode(db::Pool& pool, db::Retry retry, std::string_view statement,
                                       std::initializer_list<db::Arg> args, const CallTexts& texts,
                                       Shortfall out, T&... values) {
    auto cursor = callFirstRow(pool, retry, statement, args, texts, out);
    if (!cursor) return std::nullopt;
    std::int64_t code = kUnreadable;
    if (!cursor->resultCode(code, values...)) {
        if (!texts.unreadable.empty()) {
            out.say(texts.unreadable);
            return std::nullopt;
        }
        code = kUnreadable;
    }
    return CodedAnswer{std::move(*cursor), code};
}
template <class... T>
std::optional<CodedAnswer> callForCode(db::Pool& pool, std::string_view statement,
                                       std::initializer_list<db::Arg> args, const CallTexts& texts,
                                       Shortfall out, T&... values) {
    return callForCode(pool, db::Retry::Never, statement, args, texts, out, values...);
}

// callForCode for the procedures whose every code but kDone is a refusal,
// answered with `texts.refused`.
template <class... T>
std::optional<db::Cursor> callForDone(db::Pool& pool, db::Retry retry, std::string_view statement,
                                      std::initializer_list<db::Arg> args, const CallTexts& texts,
                                      Shortfall out, T&... values) {
    auto answer = callForCode(pool, retry, statement, args, texts, out, values...);
    if (!answer) return std::nullopt;
    if (answer->code != kDone) {
        out.say(texts.refused);
        return std::nullopt;
    }
    return std::move(answer->cursor);
}
template <class... T>
std::optional<db::Cursor> callForDone(db::Pool& pool, std::string_view statement,
                                      std::initializer_list<db::Arg> args, const CallTexts& texts,
                                      Shortfall out, T&... values) {
    return callForDone(pool, db::Retry::Never, statement, args, texts, out, values...);
}
