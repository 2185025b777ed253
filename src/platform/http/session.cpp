/*
 * Keeps session values on the client, in a signed cookie. A Session reads and verifies the
 * request's cookie on first use, works on the values in memory, and writes a new Set-Cookie header
 * only when save() finds a change. CookieStore turns values into cookie text and back: JSON, then
 * base64url, then a timestamp and an HMAC around it, then base64url again. As save() adds to the
 * response headers, it has to run before they are sent.
 */
#include "platform/http/session.h"

#include "platform/codec/base64.h"
#include "platform/codec/crypto.h"
#include "platform/codec/http_date.h"
#include "platform/codec/text.h"
#include "platform/system/descriptor.h"

#include <boost/json.hpp>

#include <unistd.h>

#include <ctime>
#include <limits>
#include <utility>

namespace platform {

namespace {

// The values travel as a compact JSON object: texts as JSON strings, integers
// as JSON integers, so both come back with their type.
std::string serialise(const SessionValues& values) {
    boost::json::object object;
    object.reserve(values.size());
    for (const auto& [key, value] : values) {
        if (const auto* text = std::get_if<std::string>(&value)) {
            object.emplace(key, *text);
        } else {
            object.emplace(key, std::get<std::int64_t>(value));
        }
    }
    return boost::json::serialize(object);
}

std::optional<SessionValues> deserialise(std::string_view bytes) {
    // Texts are written back byte for byte, so a value that is not UTF-8 (a
    // form field can carry any bytes) must read back the same way.
    boost::json::parse_options options;
    options.allow_invalid_utf8 = true;
    boost::system::error_code ec;
    const boost::json::value parsed = boost::json::parse(bytes, ec, {}, options);
    if (ec || !parsed.is_object()) return std::nullopt;
    SessionValues values;
    for (const auto& member : parsed.get_object()) {
        const std::string key(member.key());
        if (member.value().is_string()) {
            const auto& text = member.value().get_string();
            values.insert_or_assign(key, SessionValue(std::string(text.data(), text.size())));
        } else if (member.value().is_int64()) {
            values.insert_or_assign(key, SessionValue(member.value().get_int64()));
        } else {
            // One member of another kind, such as a bool, a fraction or a nested object, rejects
            // the whole session instead of being skipped. An integer above the int64 range lands
            // here too.
            return std::nullopt;
        }
    }
    return values;
}

// Both encode() and decode() build the signed text here, so the two sides cannot drift apart. Name
// "s", timestamp "100" and data "YWI" give "s|100|YWI". Including the name means a value signed
// for one cookie fails the check under another name, even with the same key.
std::string macInput(std::string_view name, std::string_view timestamp, std::string_view data) {
    std::string input;
    input.reserve(name.size() + timestamp.size() + data.size() + 2);
    input.append(name).append("|").append(timestamp).append("|").append(data);
    return input;
}

// The whole line goes out in one write(2) so lines of parallel requests never
// interleave on standard error.
void logRejection(std::string_view reason) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    const std::size_t stampLength = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
    std::string line;
    line.reserve(stampLength + reason.size() + 24);
    line.append(stamp, stampLength).append(" [sessions] ERROR! ").append(reason).append("\n");
    writeAll(STDERR_FILENO, line);
}

}  // namespace

// Returns a view into the header's own storage, usable only while that field stays unchanged. The
// first cookie with the name wins. Only the first "=" splits a pair, so looking up s in: a=1;
// s="x=y" skips a and yields x=y without the quotes.
std::optional<std::string_view> findCookie(const http::fields& headers, std::string_view name) {
    const auto range = headers.equal_range(http::field::cookie);
    for (auto it = range.first; it != range.second; ++it) {
        std::string_view rest = it->value();
        while (!rest.empty()) {
            const std::size_t semicolon = rest.find(';');
            const std::string_view pair = rest.substr(0, semicolon);
            rest = semicolon == std::string_view::npos ? std::string_view{}
                                                       : rest.substr(semicolon + 1);
            const std::size_t equals = pair.find('=');
            if (equals == std::string_view::npos) continue;
            if (text::trim(pair.substr(0, equals), text::kBlanks) != name) continue;
            std::string_view value = text::trim(pair.substr(equals + 1), text::kBlanks);
            // The size check keeps a lone quote from counting as both the opening and the closing
            // one.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                value = value.substr(1, value.size() - 2);
            }
            return value;
        }
    }
    return std::nullopt;
}

CookieStore::CookieStore(std::string cookieName, std::string key)
    : name_(std::move(cookieName)), key_(std::move(key)) {}

// The inner base64url keeps "|" out of the data, so the separators stay unambiguous; the outer one
// makes the raw MAC bytes fit for a cookie. Encoding twice costs room: 900 bytes of JSON become
// 1200, then 1244 with a ten-digit timestamp, two separators and the 32-byte MAC, and about 1660
// in the end.
std::optional<std::string> CookieStore::encode(const SessionValues& values,
                                               std::int64_t now) const {
    const std::string data = base64UrlEncode(serialise(values));
    const std::string timestamp = std::to_string(now);
    const Sha256Digest mac = hmacSha256(key_, macInput(name_, timestamp, data));
    std::string signedValue;
    signedValue.reserve(timestamp.size() + data.size() + mac.size() + 2);
    signedValue.append(timestamp).append("|").append(data).append("|");
    signedValue.append(reinterpret_cast<const char*>(mac.data()), mac.size());
    std::string value = base64UrlEncode(signedValue);
    // decode() applies the same limit, so a value handed out here is not turned down later for its
    // length.
    if (value.size() > kMaxLength) return std::nullopt;
    return value;
}

std::optional<SessionValues> CookieStore::decode(std::string_view value, std::int64_t now,
                                                 std::string& reason) const {
    if (value.size() > kMaxLength) {
        reason = "the cookie value is too long";
        return std::nullopt;
    }
    const std::optional<std::string> decoded = base64UrlDecode(value);
    if (!decoded) {
        reason = "the cookie value cannot be decoded";
        return std::nullopt;
    }
    // The MAC is raw bytes and may contain "|" itself, so only the first two
    // separators count.
    const std::string_view whole = *decoded;
    const std::size_t first = whole.find('|');
    const std::size_t second =
        first == std::string_view::npos ? std::string_view::npos : whole.find('|', first + 1);
    if (second == std::string_view::npos) {
        reason = "the cookie value is not valid";
        return std::nullopt;
    }
    const std::string_view timestamp = whole.substr(0, first);
    const std::string_view data = whole.substr(first + 1, second - first - 1);
    const std::string_view mac = whole.substr(second + 1);
    const Sha256Digest expected = hmacSha256(key_, macInput(name_, timestamp, data));
    // The signature is checked before the timestamp and data are interpreted, so the parsing below
    // only sees text signed with this key. The comparison takes constant time so that its duration
    // does not tell how much of a guessed MAC matched.
    if (!constantTimeEqual(mac, std::string_view(reinterpret_cast<const char*>(expected.data()),
                                                 expected.size()))) {
        reason = "the cookie signature is not valid";
        return std::nullopt;
    }
    const std::optional<std::int64_t> stamp = text::wholeNumber(timestamp);
    if (!stamp) {
        reason = "invalid timestamp";
        return std::nullopt;
    }
    // Saturate instead of overflowing for a clock near the bottom of the range.
    constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min();
    const std::int64_t oldest = now < kLowest + kMaxAge ? kLowest : now - kMaxAge;
    // A stamp exactly kMaxAge seconds old still passes; one second more and it has expired.
    if (*stamp < oldest) {
        reason = "expired timestamp";
        return std::nullopt;
    }
    const std::optional<std::string> bytes = base64UrlDecode(data);
    if (!bytes) {
        reason = "the session data cannot be decoded";
        return std::nullopt;
    }
    std::optional<SessionValues> values = deserialise(*bytes);
    if (!values) {
        reason = "the session data cannot be read";
        return std::nullopt;
    }
    return values;
}

// Expires and Max-Age state the same lifetime, the one decode() enforces. Pass the same time that
// encode() signed, or the browser's expiry and the signed one will differ.
std::string CookieStore::setCookieHeader(std::string_view value, std::int64_t now) const {
    std::string header;
    header.reserve(name_.size() + value.size() + 120);
    header.append(name_).append("=").append(value);
    header.append("; Path=/; Expires=")
        .append(formatHttpDate(static_cast<std::time_t>(now + kMaxAge)));
    header.append("; Max-Age=").append(std::to_string(kMaxAge));
    header.append("; HttpOnly; SameSite=Lax");
    return header;
}

// Only references are kept, so the store, the request and the response must outlive the session.
Session::Session(const CookieStore& store, const Request& request, Response& response)
    : store_(store), request_(request), response_(response) {}

void Session::load() {
    if (loaded_) return;
    // Set before the cookie is looked at, so a missing or rejected one is not tried again and a
    // rejection is logged once per session. Either way the session simply starts out empty.
    loaded_ = true;
    const std::optional<std::string_view> cookie = findCookie(request_.headers, store_.name());
    if (!cookie) return;
    std::string reason;
    std::optional<SessionValues> values =
        store_.decode(*cookie, static_cast<std::int64_t>(std::time(nullptr)), reason);
    if (!values) {
        logRejection(reason);
        return;
    }
    values_ = std::move(*values);
}

// The pointer refers to the stored value itself; use it before the next set() or clear().
const SessionValue* Session::get(std::string_view key) {
    load();
    const auto it = values_.find(key);
    return it == values_.end() ? nullptr : &it->second;
}

void Session::set(std::string key, SessionValue value) {
    // Loading first matters: a later load() would replace values_ and lose this entry, and save()
    // would otherwise write a cookie without the values the client already had.
    load();
    values_.insert_or_assign(std::move(key), std::move(value));
    changed_ = true;
}

void Session::clear() {
    load();
    // With nothing stored there is nothing to overwrite, so no cookie is sent. Otherwise the next
    // save() sends one holding an empty object, which replaces the old values in the browser.
    if (values_.empty()) return;
    values_.clear();
    changed_ = true;
}

bool Session::save(std::string* error) {
    // Reading alone does not renew the cookie, so its age counts from the last saved change.
    if (!changed_) return true;
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    const std::optional<std::string> value = store_.encode(values_, now);
    if (!value) {
        if (error) *error = "the session does not fit into a cookie";
        // The change flag stays set, so a caller can drop some values and call save() again.
        return false;
    }
    // insert() adds a field and leaves existing ones alone, so Set-Cookie headers for other
    // cookies survive.
    response_.headers.insert(http::field::set_cookie, store_.setCookieHeader(*value, now));
    changed_ = false;
    return true;
}

}  // namespace platform
