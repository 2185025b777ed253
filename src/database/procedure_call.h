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

#include "database/pool.h"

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

// A handler's texts for the ways a call falls short.
struct CallTexts {
    std::string_view failed;        // the call failed
    bool withError = false;         // the database's error text follows `failed`
    std::string_view noRow;         // the first result set has no row
    std::string_view refused = {};  // the result code is not kDone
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
    // `notice` names the feature and the file that turns it on.
    explicit OptionalFeature(const char* notice) : notice_(notice) {}
    // optionalObjectMissing(error), telling the notice the first time.
    bool missing(const std::string& error);

private:
    const char* notice_;
    std::atomic<bool> told_{false};
};

// Runs `statement` and moves to the first row of its first result set. On a
// failed call or a missing row sets `message` and gives nothing.
std::optional<db::Cursor> callFirstRow(db::Pool& pool, db::Retry retry, std::string_view statement,
                                       std::initializer_list<db::Arg> args, const CallTexts& texts,
                                       std::string& message);
inline std::optional<db::Cursor> callFirstRow(db::Pool& pool, std::string_view statement,
                                              std::initializer_list<db::Arg> args,
                                              const CallTexts& texts, std::string& message) {
    return callFirstRow(pool, db::Retry::Never, statement, args, texts, message);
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
                                       std::string& message, T&... values) {
    auto cursor = callFirstRow(pool, retry, statement, args, texts, message);
    if (!cursor) return std::nullopt;
    std::int64_t code = kUnreadable;
    if (!cursor->resultCode(code, values...)) code = kUnreadable;
    return CodedAnswer{std::move(*cursor), code};
}
template <class... T>
std::optional<CodedAnswer> callForCode(db::Pool& pool, std::string_view statement,
                                       std::initializer_list<db::Arg> args, const CallTexts& texts,
                                       std::string& message, T&... values) {
    return callForCode(pool, db::Retry::Never, statement, args, texts, message, values...);
}

// callForCode for the procedures whose every code but kDone is a refusal,
// answered with `texts.refused`.
template <class... T>
std::optional<db::Cursor> callForDone(db::Pool& pool, db::Retry retry, std::string_view statement,
                                      std::initializer_list<db::Arg> args, const CallTexts& texts,
                                      std::string& message, T&... values) {
    auto answer = callForCode(pool, retry, statement, args, texts, message, values...);
    if (!answer) return std::nullopt;
    if (answer->code != kDone) {
        message = texts.refused;
        return std::nullopt;
    }
    return std::move(answer->cursor);
}
template <class... T>
std::optional<db::Cursor> callForDone(db::Pool& pool, std::string_view statement,
                                      std::initializer_list<db::Arg> args, const CallTexts& texts,
                                      std::string& message, T&... values) {
    return callForDone(pool, db::Retry::Never, statement, args, texts, message, values...);
}
