#pragma once

#include "platform/codec/json_writer.h"
#include "platform/server/context.h"

#include <string>
#include <tuple>

inline constexpr const char* kSuccess = "成功";
inline constexpr const char* kFail = "失败";
// The message of every answer refused for a missing or lapsed sign-in.
inline constexpr const char* kSignInAgain = "请重新登录";

// The three texts every API answer begins with. Records derive from it and
// put `jsonFields` in front of their own keys, so each key is written once.
struct Envelope {
    std::string State = kFail;
    std::string Code = kFail;
    std::string Message;

    static constexpr auto kStateKey = platform::jsonField("state", &Envelope::State);
    static constexpr auto kCodeKey = platform::jsonField("code", &Envelope::Code);
    static constexpr auto kMessageKey = platform::jsonField("message", &Envelope::Message);
    static constexpr auto jsonFields = std::make_tuple(kStateKey, kCodeKey, kMessageKey);

    void succeed(std::string message) {
        State = kSuccess;
        Code = kSuccess;
        Message = std::move(message);
    }
};

// Sends `json` with status 200 (unless a status was already decided) and the
// JSON content type (unless one was set).
void renderJson(platform::Context& ctx, std::string json);

// Answers with a plain UTF-8 text, for the routes that do not speak JSON.
void answerText(platform::Context& ctx, unsigned status, std::string text);

// Renders a handler's response record as JSON when the handler is left, by
// whatever way, so every path answers exactly once.
template <class Record>
class Frame {
public:
    Frame(platform::Context& ctx, Record& record) : ctx_(ctx), record_(record) {}
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;
    ~Frame() {
        try {
            renderJson(ctx_, platform::toJson(record_));
        } catch (...) {  // NOLINT(bugprone-empty-catch): nothing left to answer with
        }
    }

private:
    platform::Context& ctx_;
    Record& record_;
};
