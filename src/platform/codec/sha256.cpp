/*
 * Computes SHA-256 digests over OpenSSL's low-level functions and converts digests to and from
 * text. The hash object keeps the library's context as plain bytes inside itself, so copying the
 * object or saving those bytes captures a hash in progress. Reading a file feeds such an object
 * piece by piece, optionally slowed to a given rate. The base64 helpers swap two characters around
 * the URL-safe codec.
 */
#include "platform/codec/sha256.h"

#include "platform/codec/base64.h"
#include "platform/codec/crypto.h"
#include "platform/system/descriptor.h"

#include <openssl/sha.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

// The low-level SHA-256 interface is the only one in OpenSSL 3 whose running
// state is a plain struct that can be copied out and back in; EVP contexts
// cannot be saved. It is deprecated, not removed.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace platform {

namespace {

// The header reserves 112 bytes aligned to 8 without including OpenSSL. Should the library's
// struct outgrow that, the build stops here instead of the casts below overrunning the buffer.
static_assert(sizeof(SHA256_CTX) <= 112 && alignof(SHA256_CTX) <= 8);

// A tag in front of a saved state, so a state of another layout is refused.
constexpr std::string_view kStateTag = "sha256-ctx-v1:";

}  // namespace

Sha256::Sha256() { SHA256_Init(reinterpret_cast<SHA256_CTX*>(ctx_.data())); }

void Sha256::update(std::string_view bytes) {
    SHA256_Update(reinterpret_cast<SHA256_CTX*>(ctx_.data()), bytes.data(), bytes.size());
}

// SHA256_Final pads and alters the context it is given, so it works on a copy. That is why more
// bytes can be fed after a digest was taken.
Sha256::Digest Sha256::digest() const {
    SHA256_CTX copy;
    std::memcpy(&copy, ctx_.data(), sizeof copy);
    Digest out{};
    SHA256_Final(out.data(), &copy);
    return out;
}

std::string Sha256::save() const {
    std::string out(kStateTag);
    out.append(reinterpret_cast<const char*>(ctx_.data()), sizeof(SHA256_CTX));
    return out;
}

// The exact length is checked before the tag, so the copy below reads precisely one context and
// stays within `state`.
std::optional<Sha256> Sha256::restore(std::string_view state) {
    if (state.size() != kStateTag.size() + sizeof(SHA256_CTX) ||
        state.substr(0, kStateTag.size()) != kStateTag) {
        return std::nullopt;
    }
    Sha256 out;
    std::memcpy(out.ctx_.data(), state.data() + kStateTag.size(), sizeof(SHA256_CTX));
    return out;
}

std::string digestHex(const Sha256::Digest& digest) {
    return toHex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// Takes exactly 64 digits, lowercase only, the form digestHex writes; an uppercase "A" gives
// nothing.
std::optional<Sha256::Digest> digestFromHex(std::string_view hex) {
    if (hex.size() != 2 * Sha256::kSize) return std::nullopt;
    Sha256::Digest out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        unsigned value = 0;
        for (std::size_t k = 0; k < 2; ++k) {
            const char c = hex[2 * i + k];
            unsigned nibble = 0;
            if (c >= '0' && c <= '9') {
                nibble = static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                nibble = static_cast<unsigned>(c - 'a' + 10);
            } else {
                return std::nullopt;
            }
            // The first digit ends up in the high half: "a7" gives 10, then 10 * 16 + 7 = 167.
            value = value << 4U | nibble;
        }
        out[i] = static_cast<unsigned char>(value);
    }
    return out;
}

std::string reprDigestValue(const Sha256::Digest& digest) {
    return "sha-256=:" +
           base64Encode(
               std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) +
           ":";
}

std::string base64Encode(std::string_view bytes) {
    std::string out = base64UrlEncode(bytes);
    std::replace(out.begin(), out.end(), '-', '+');
    std::replace(out.begin(), out.end(), '_', '/');
    return out;
}

// "-" and "_" are refused first, because after the swap they could not be told from a translated
// "+" or "/".
std::optional<std::string> base64Decode(std::string_view text) {
    if (text.find_first_of("-_") != std::string_view::npos) return std::nullopt;
    std::string url(text);
    std::replace(url.begin(), url.end(), '+', '-');
    std::replace(url.begin(), url.end(), '/', '_');
    return base64UrlDecode(url);
}

std::optional<Sha256::Digest> sha256File(const std::string& path, std::uint64_t* size,
                                         std::uint64_t bytesPerSecond) {
    const Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd() < 0) return std::nullopt;
    ::posix_fadvise(fd.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
    constexpr std::size_t kPiece = 1U << 20U;
    // Not zeroed: a megabyte cleared for each of many small files costs more
    // than reading them.
    const auto buf = std::make_unique_for_overwrite<char[]>(kPiece);
    Sha256 hash;
    std::uint64_t total = 0;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const ssize_t n = ::read(fd.fd(), buf.get(), kPiece);
        // A signal that interrupts the read is no failure; the same read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        hash.update(std::string_view(buf.get(), static_cast<std::size_t>(n)));
        total += static_cast<std::uint64_t>(n);
        // The due time counts from the start, not from the last piece, so time spent reading is
        // not added on top. At 10 MB per second, 50 MB are due after 5 seconds; if that moment has
        // passed, the sleep returns at once.
        if (bytesPerSecond > 0) {
            // Sleep until this many bytes are due at the given rate.
            const auto due =
                start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(static_cast<double>(total) /
                                                          static_cast<double>(bytesPerSecond)));
            std::this_thread::sleep_until(due);
        }
    }
    // Written only on success; after a failed open or read the caller's value is unchanged.
    if (size != nullptr) *size = total;
    return hash.digest();
}

}  // namespace platform

#pragma GCC diagnostic pop
