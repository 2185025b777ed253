#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace platform {

// A record field bound to its JSON key. Records list theirs once, in
// declaration order, as `static constexpr auto jsonFields = std::make_tuple(...)`.
template <class Record, class Member>
struct JsonField {
    std::string_view key;
    Member Record::*member;
};

template <class Record, class Member>
constexpr JsonField<Record, Member> jsonField(std::string_view key, Member Record::*member) {
    return {key, member};
}

// Appends `text` as a JSON string: UTF-8 kept raw, control characters, quote,
// backslash, "<", ">", "&", U+2028 and U+2029 escaped, invalid bytes as \ufffd.
void appendJsonString(std::string& out, std::string_view text);

template <class T>
concept JsonRecord = requires {
    T::jsonFields;
};

inline void appendJson(std::string& out, const std::string& value) { appendJsonString(out, value); }
inline void appendJson(std::string& out, bool value) { out += value ? "true" : "false"; }
inline void appendJson(std::string& out, std::int64_t value) { out += std::to_string(value); }

template <JsonRecord T>
void appendJson(std::string& out, const T& record);

template <class T>
void appendJson(std::string& out, const std::vector<T>& list) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : list) {
        if (!first) out.push_back(',');
        first = false;
        appendJson(out, item);
    }
    out.push_back(']');
}

template <JsonRecord T>
void appendJson(std::string& out, const T& record) {
    out.push_back('{');
    bool first = true;
    std::apply(
        [&](const auto&... field) {
            (
                [&] {
                    if (!first) out.push_back(',');
                    first = false;
                    out.push_back('"');
                    out.append(field.key);
                    out += "\":";
                    appendJson(out, record.*(field.member));
                }(),
                ...);
        },
        T::jsonFields);
    out.push_back('}');
}

template <class T>
std::string toJson(const T& value) {
    std::string out;
    appendJson(out, value);
    return out;
}

}  // namespace platform
