#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// One member a JSON object may carry, bound to where its value goes.
struct JsonMember {
    enum class Kind { Text, Int64, Object };
    std::string_view name;  // matched without regard to letter case
    Kind kind;
    std::string* text = nullptr;
    std::int64_t* integer = nullptr;
    const std::vector<JsonMember>* members = nullptr;  // for Kind::Object
};

enum class JsonTypeMismatch {
    Skip,  // a member of the wrong type keeps its value; the others still apply
    Fail,  // a member of the wrong type fails the whole reading
};

// Reads the first JSON value of `text` into the bound members: an object (or
// null, which changes nothing). Members are applied in document order, so the
// last occurrence wins; null leaves a member unchanged; unknown members are
// ignored. Text after the first value is not looked at. Nothing at all is
// applied unless the value is well-formed. Returns false with a one-line reason
// ("EOF" for an empty text, "unexpected EOF" when it ends inside the value).
bool readJsonObject(std::string_view text, const std::vector<JsonMember>& members,
                    JsonTypeMismatch mismatch, std::string& error);

}  // namespace platform
