/*
 * Binds the members of a JSON object to caller-supplied targets while Boost.JSON parses the text,
 * without building a document tree. The parser calls Handler for each event: a stack of frames
 * tracks the open objects and arrays, a key picks the member its value belongs to, and a value
 * that fits is queued as an assignment. The queue runs after the parse has succeeded, so failed
 * input leaves the targets untouched. The mismatch mode decides whether a value of the wrong type
 * is passed over or ends the parse.
 */
#include "platform/codec/json_reader.h"

#include <boost/json/basic_parser_impl.hpp>

#include <functional>
#include <optional>

namespace platform {

namespace {

// Letter case is folded the way Unicode simple folding treats the letters our
// member names use: ASCII, plus the long s (U+017F) and the Kelvin sign (U+212A).
std::optional<std::string> foldKey(std::string_view key) {
    std::string out;
    out.reserve(key.size());
    for (std::size_t i = 0; i < key.size(); ++i) {
        const auto c = static_cast<unsigned char>(key[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
        } else if (key.substr(i, 2) == "\xC5\xBF") {
            out.push_back('s');
            // The long s takes two bytes and the Kelvin sign below three; the loop's own ++i
            // accounts for one of them.
            i += 1;
        } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
            out.push_back('k');
            i += 2;
        } else {
            return std::nullopt;  // cannot equal any ASCII member name
        }
    }
    return out;
}

// Sizes are compared after folding: a key spelled "ta", U+017F, "k" has five bytes but folds to
// "task" and matches the name "Task".
bool equalFold(std::string_view key, std::string_view name) {
    const auto folded = foldKey(key);
    if (!folded || folded->size() != name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if ((*folded)[i] != c) return false;
    }
    return true;
}

// An assignment recorded while parsing and applied only once the whole value
// turned out to be well-formed.
using Assignment = std::function<void()>;

// One open object or array. Array frames have null members, so their elements find no pending
// member and are dropped, along with whatever is nested in them.
struct Frame {
    const std::vector<JsonMember>* members;  // null: a value nobody binds (skipped)
    const JsonMember* pending = nullptr;     // the member whose value comes next
    bool isArray = false;
};

struct Handler {
    // Boost's parser reads these limits from its handler; the largest size_t amounts to no limit.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    const std::vector<JsonMember>* root = nullptr;
    JsonTypeMismatch mismatch = JsonTypeMismatch::Skip;
    std::vector<Frame> stack;
    // Run in document order, so with {"a":1,"a":2} the later value wins. Each entry holds a raw
    // pointer to its target, which must stay valid until the queue has run.
    std::vector<Assignment> assignments;
    // Shared by keys and strings, which may arrive in several parts. Whoever completes the text
    // must clear it, or it would run into the next one.
    std::string buffer;
    bool topSeen = false;
    std::string typeError;

    // The member the current value belongs to, if it is bound.
    const JsonMember* target() {
        // Taking the member also clears it, so one key binds at most one value. The result points
        // into the member list, not into the frame, and stays usable when a later push reallocates
        // the stack.
        if (stack.empty()) return nullptr;
        Frame& frame = stack.back();
        const JsonMember* member = frame.pending;
        frame.pending = nullptr;
        return member;
    }

    // Returns whether parsing goes on. In Skip mode the value is dropped; otherwise the error code
    // stops the parser and typeError carries the message that readJsonObject reports.
    bool wrongType(const JsonMember* member, std::string_view got, boost::system::error_code& ec) {
        if (member == nullptr || mismatch == JsonTypeMismatch::Skip) return true;
        typeError = "cannot read " + std::string(got) + " into member \"" +
                    std::string(member->name) + "\"";
        ec = boost::json::error::syntax;
        return false;
    }

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }

    bool on_object_begin(boost::system::error_code& ec) {
        if (!topSeen) {
            topSeen = true;
            stack.push_back({root});
            return true;
        }
        const JsonMember* member = target();
        if (member != nullptr && member->kind == JsonMember::Kind::Object) {
            // From here to the closing brace, keys are matched against this member's own list.
            stack.push_back({member->members});
            return true;
        }
        if (member != nullptr && !wrongType(member, "object", ec)) return false;
        // A skipped object still needs a frame, so that its on_object_end pops this one and not
        // the parent's.
        stack.push_back({nullptr});
        return true;
    }
    bool on_object_end(std::size_t, boost::system::error_code&) {
        stack.pop_back();
        return true;
    }
    bool on_array_begin(boost::system::error_code& ec) {
        if (!topSeen) {
            topSeen = true;
            stack.push_back({nullptr, nullptr, true});
            if (mismatch == JsonTypeMismatch::Fail) {
                typeError = "cannot read array into object";
                ec = boost::json::error::syntax;
                return false;
            }
            return true;
        }
        const JsonMember* member = target();
        if (member != nullptr && !wrongType(member, "array", ec)) return false;
        stack.push_back({nullptr, nullptr, true});
        return true;
    }
    bool on_array_end(std::size_t, boost::system::error_code&) {
        stack.pop_back();
        return true;
    }

    bool on_key_part(std::string_view part, std::size_t, boost::system::error_code&) {
        buffer.append(part);
        return true;
    }
    bool on_key(std::string_view part, std::size_t, boost::system::error_code&) {
        buffer.append(part);
        Frame& frame = stack.back();
        frame.pending = nullptr;
        if (frame.members != nullptr) {
            for (const auto& member : *frame.members) {
                // The first match in list order wins, should two names differ in letter case
                // alone.
                if (equalFold(buffer, member.name)) {
                    frame.pending = &member;
                    break;
                }
            }
        }
        buffer.clear();
        return true;
    }

    bool on_string_part(std::string_view part, std::size_t, boost::system::error_code&) {
        buffer.append(part);
        return true;
    }
    bool on_string(std::string_view part, std::size_t, boost::system::error_code& ec) {
        buffer.append(part);
        std::string value = std::move(buffer);
        // A moved-from string has an unspecified value, so it is emptied explicitly.
        buffer.clear();
        if (!topSeen) return topLevelScalar(ec);
        const JsonMember* member = target();
        if (member == nullptr) return true;
        if (member->kind != JsonMember::Kind::Text) return wrongType(member, "string", ec);
        assignments.emplace_back([t = member->text, v = std::move(value)] { *t = v; });
        return true;
    }

    bool onInteger(std::optional<std::int64_t> value, std::string_view got,
                   boost::system::error_code& ec) {
        if (!topSeen) return topLevelScalar(ec);
        const JsonMember* member = target();
        if (member == nullptr) return true;
        // An empty value marks a number that cannot be stored as int64: 9223372036854775808
        // arrives through on_uint64, and 1.0 through on_double although it is whole.
        if (member->kind != JsonMember::Kind::Int64 || !value) return wrongType(member, got, ec);
        assignments.emplace_back([t = member->integer, v = *value] { *t = v; });
        return true;
    }

    bool on_number_part(std::string_view, boost::system::error_code&) { return true; }
    bool on_int64(std::int64_t v, std::string_view, boost::system::error_code& ec) {
        return onInteger(v, "number", ec);
    }
    bool on_uint64(std::uint64_t, std::string_view, boost::system::error_code& ec) {
        return onInteger(std::nullopt, "number beyond 64 bits", ec);
    }
    bool on_double(double, std::string_view, boost::system::error_code& ec) {
        return onInteger(std::nullopt, "non-integer number", ec);
    }
    bool on_bool(bool, boost::system::error_code& ec) {
        if (!topSeen) return topLevelScalar(ec);
        const JsonMember* member = target();
        return member == nullptr || wrongType(member, "bool", ec);
    }
    bool on_null(boost::system::error_code&) {
        // A top-level null succeeds in both modes and assigns nothing.
        if (!topSeen) {
            topSeen = true;
            return true;
        }
        target();  // null leaves the member as it is
        return true;
    }
    bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
    bool on_comment(std::string_view, boost::system::error_code&) { return true; }

    // Handles a string, number or boolean as the whole document: Skip mode accepts it and binds
    // nothing, Fail mode ends the parse.
    bool topLevelScalar(boost::system::error_code& ec) {
        topSeen = true;
        if (mismatch == JsonTypeMismatch::Fail) {
            typeError = "cannot read a scalar into an object";
            ec = boost::json::error::syntax;
            return false;
        }
        return true;
    }
};

}  // namespace

bool readJsonObject(std::string_view text, const std::vector<JsonMember>& members,
                    JsonTypeMismatch mismatch, std::string& error) {
    error.clear();
    std::size_t start = 0;
    // This scan tells blank input ("EOF") from text cut off inside a value ("unexpected EOF"). The
    // parser still gets the whole text and skips the blanks itself.
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t' ||
                                   text[start] == '\r' || text[start] == '\n')) {
        ++start;
    }
    if (start == text.size()) {
        error = "EOF";
        return false;
    }

    boost::json::parse_options options;
    options.max_depth = 10000;
    boost::json::basic_parser<Handler> parser(options);
    parser.handler().root = &members;
    parser.handler().mismatch = mismatch;

    boost::system::error_code ec;
    // The false says that no more input follows, so an unfinished value is reported as incomplete.
    // Parsing ends with the first complete value; what comes after it is not examined.
    parser.write_some(false, text.data(), text.size(), ec);
    if (ec) {
        // Checked first, because a type mismatch also sets ec, to a general syntax error that
        // would hide the member's name.
        if (!parser.handler().typeError.empty()) {
            error = parser.handler().typeError;
        } else if (ec == boost::json::error::incomplete) {
            error = "unexpected EOF";
        } else {
            error = ec.message();
        }
        return false;
    }
    for (auto& assign : parser.handler().assignments) assign();
    return true;
}

}  // namespace platform
