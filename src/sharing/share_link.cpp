/*
 * Makes and checks the secrets of a share link: random tokens, scrypt password hashes and signed,
 * expiring grants. Each kind is text that carries what its check needs, apart from the password or
 * signing key, so nothing is stored here. Binary parts are written as base64 without padding and
 * padded again before decoding. The one shared state is a process-wide pair of slots that every
 * scrypt run passes through, whether it makes a hash or checks one.
 */
#include "sharing/share_link.h"

#include "platform/codec/base64.h"
#include "platform/codec/crypto.h"
#include "platform/codec/sha256.h"
#include "platform/codec/text.h"

#include <openssl/evp.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

namespace {

constexpr std::size_t kTokenBytes = 32;
// 32 bytes encode to 44 base64 characters, the last of them padding, which newShareToken() strips.
constexpr std::size_t kTokenChars = 43;

// scrypt with N = 2^15, r = 8, p = 1: 32 MiB and some 50-100 ms a hash here.
constexpr unsigned kLogN = 15;
constexpr unsigned kR = 8;
constexpr unsigned kP = 1;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;
// Parameters a stored hash may ask for: enough for a later raise, not so much
// that a doctored row could make one check eat the machine.
constexpr unsigned kMaxLogN = 20;
constexpr unsigned kMaxRP = 64;
// The bound is inclusive: log2 N = 20 with r = 8 and p = 1 comes to exactly 1 GiB and passes,
// while p = 2 is refused.
constexpr std::uint64_t kMaxMemory = 1ULL << 30;

std::string unpadded(std::string text) {
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}

// Restores the stripped padding: the 22 characters of a 16-byte salt get two signs, the 43 of a
// hash get one.
std::optional<std::string> decodeUnpadded(std::string_view text) {
    std::string padded(text);
    while (padded.size() % 4 != 0) padded += '=';
    return platform::base64UrlDecode(padded);
}

// Each hash holds 128 * r * N bytes; at most two at once keep a burst of
// password checks from taking the machine's memory.
class HashSlots {
public:
    // Blocks the calling thread until a slot is free; each acquire needs one release, or the slot
    // is lost for the life of the process.
    void acquire() {
        std::unique_lock lock(mutex_);
        free_.wait(lock, [this] { return busy_ < kSlots; });
        ++busy_;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            --busy_;
        }
        // Waking one waiter is enough, since a release frees one slot; the lock is already
        // dropped, so the woken thread need not wait for it.
        free_.notify_one();
    }

private:
    static constexpr int kSlots = 2;
    std::mutex mutex_;
    std::condition_variable free_;
    int busy_ = 0;
};

HashSlots& hashSlots() {
    static HashSlots slots;
    return slots;
}

std::optional<std::string> scrypt(std::string_view password, std::string_view salt, unsigned logN,
                                  unsigned r, unsigned p) {
    std::string out(kHashBytes, '\0');
    // OpenSSL refuses to run when its work area exceeds this limit. The area is slightly larger
    // than 128 * r * N bytes, so the extra 1 MiB leaves room for the smaller blocks.
    const std::uint64_t memory = 128ULL * r * (1ULL << logN) * p + (1ULL << 20);
    // The output buffer is allocated before this, so a failed allocation cannot leave a slot
    // taken.
    hashSlots().acquire();
    const int ok = EVP_PBE_scrypt(password.data(), password.size(),
                                  reinterpret_cast<const unsigned char*>(salt.data()), salt.size(),
                                  1ULL << logN, r, p, memory,
                                  reinterpret_cast<unsigned char*>(out.data()), out.size());
    hashSlots().release();
    if (ok != 1) return std::nullopt;
    return out;
}

bool parseUnsigned(std::string_view text, unsigned& out) {
    const auto value = platform::text::wholeNumber<unsigned>(text);
    if (value) out = *value;
    return value.has_value();
}

// Empty parts are kept, so a$$b gives three and an empty text gives one; callers can rely on the
// count. The views point into text and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = text.find(sep);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

std::string grantMac(std::string_view key, std::string_view tokenHash, std::int64_t expires,
                     GrantPurpose purpose) {
    // The password's label is the one grants had before there were two
    // kinds, so grants given before an upgrade stay good.
    const char* label = purpose == GrantPurpose::Password ? "share-grant\n" : "share-resume\n";
    // The line feeds keep the fields apart, and the label in front gives the two purposes
    // different MACs for the same link and expiry.
    const std::string data = label + std::string(tokenHash) + "\n" + std::to_string(expires);
    const auto mac = platform::hmacSha256(key, data);
    return {reinterpret_cast<const char*>(mac.data()), mac.size()};
}

}  // namespace

std::string newShareToken() {
    return unpadded(platform::base64UrlEncode(platform::randomBytes(kTokenBytes)));
}

bool wellFormedShareToken(std::string_view token) {
    if (token.size() != kTokenChars) return false;
    for (const char c : token) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string shareTokenHash(std::string_view token) {
    platform::Sha256 sha;
    sha.update(token);
    return platform::digestHex(sha.digest());
}

std::string hashSharePassword(std::string_view password) {
    const std::string salt = platform::randomBytes(kSaltBytes);
    const auto hash = scrypt(password, salt, kLogN, kR, kP);
    // A failed hash gives an empty string, which must not be stored as if it were a password hash.
    if (!hash) return {};
    return "scrypt$" + std::to_string(kLogN) + "$" + std::to_string(kR) + "$" + std::to_string(kP) +
           "$" + unpadded(platform::base64UrlEncode(salt)) + "$" +
           unpadded(platform::base64UrlEncode(*hash));
}

bool verifySharePassword(std::string_view password, std::string_view stored) {
    const auto parts = split(stored, '$');
    if (parts.size() != 6 || parts[0] != "scrypt") return false;
    unsigned logN = 0;
    unsigned r = 0;
    unsigned p = 0;
    // The order matters: logN is bounded before it is used as a shift count, and with r and p at
    // most 64 the product stays within 2^39, so it cannot overflow before the memory test.
    if (!parseUnsigned(parts[1], logN) || !parseUnsigned(parts[2], r) ||
        !parseUnsigned(parts[3], p) || logN < 1 || logN > kMaxLogN || r < 1 || r > kMaxRP ||
        p < 1 || p > kMaxRP || 128ULL * r * (1ULL << logN) * p > kMaxMemory) {
        return false;
    }
    const auto salt = decodeUnpadded(parts[4]);
    const auto expected = decodeUnpadded(parts[5]);
    if (!salt || !expected || expected->size() != kHashBytes) return false;
    // Uses the parameters read from the stored hash, not the current constants, so hashes made
    // with other settings still verify.
    const auto given = scrypt(password, *salt, logN, r, p);
    return given && platform::constantTimeEqual(*given, *expected);
}

std::string makeShareGrant(std::string_view key, std::string_view tokenHash, std::int64_t expires,
                           GrantPurpose purpose) {
    return std::to_string(expires) + "." +
           unpadded(platform::base64UrlEncode(grantMac(key, tokenHash, expires, purpose)));
}

bool checkShareGrant(std::string_view key, std::string_view tokenHash, std::string_view grant,
                     std::int64_t now, GrantPurpose purpose) {
    const auto dot = grant.find('.');
    // The expiry needs at least one digit and at most 19, the length of the largest signed 64-bit
    // number.
    if (dot == std::string_view::npos || dot == 0 || dot > 19) return false;
    const auto parsed = platform::text::wholeNumber(grant.substr(0, dot));
    if (!parsed) return false;
    const std::int64_t expires = *parsed;
    const auto mac = decodeUnpadded(grant.substr(dot + 1));
    // The MAC is recomputed over the expiry the grant claims, so changing that number makes the
    // comparison fail.
    if (!mac || !platform::constantTimeEqual(*mac, grantMac(key, tokenHash, expires, purpose))) {
        return false;
    }
    // The expiry second itself is already too late: a grant for 1000 holds at 999 and not at 1000.
    return now < expires;
}
