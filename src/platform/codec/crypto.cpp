#include "platform/codec/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <stdexcept>
#include <string>

namespace platform {

namespace {

struct MdFree {
    void operator()(EVP_MD* md) const noexcept { EVP_MD_free(md); }
};
struct MacFree {
    void operator()(EVP_MAC* mac) const noexcept { EVP_MAC_free(mac); }
};
struct MacCtxFree {
    void operator()(EVP_MAC_CTX* ctx) const noexcept { EVP_MAC_CTX_free(ctx); }
};

// Fetching an algorithm walks the provider tables under a lock; doing it once
// per process keeps every later call on the fast path. Fetched algorithms are
// reference counted and safe to share between threads.
const EVP_MD* md5Algorithm() {
    static const std::unique_ptr<EVP_MD, MdFree> md(EVP_MD_fetch(nullptr, "MD5", nullptr));
    if (!md) throw std::runtime_error("MD5 is not available from OpenSSL");
    return md.get();
}

EVP_MAC* hmacAlgorithm() {
    static const std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!mac) throw std::runtime_error("HMAC is not available from OpenSSL");
    return mac.get();
}

const unsigned char* bytesOf(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::string toHex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0f]);
    }
    return out;
}

std::string md5Hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, md5Algorithm(), nullptr) != 1 ||
        length != 16) {
        throw std::runtime_error("MD5 digest failed");
    }
    return toHex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

Sha256Digest hmacSha256(std::string_view key, std::string_view data) {
    // Setting up a context (allocating it, fetching SHA-256 for the digest
    // parameter, hashing the key into its pads) costs several times the MAC
    // of a cookie. Each thread keeps one context keyed with the last key;
    // initialising it again without a key restarts from those pads.
    struct Keyed {
        std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx;
        std::string key;
    };
    thread_local Keyed keyed;
    if (!keyed.ctx || keyed.key != key) {
        keyed.ctx.reset(EVP_MAC_CTX_new(hmacAlgorithm()));
        keyed.key.clear();
        if (!keyed.ctx) throw std::runtime_error("HMAC context allocation failed");
        char digestName[] = "SHA256";
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
            OSSL_PARAM_construct_end(),
        };
        // A null key pointer means "keep the previous key" to OpenSSL, so an
        // empty key still has to point somewhere.
        static const unsigned char kNoKey = 0;
        const unsigned char* keyBytes = key.empty() ? &kNoKey : bytesOf(key);
        if (EVP_MAC_init(keyed.ctx.get(), keyBytes, key.size(), params) != 1) {
            keyed.ctx.reset();
            throw std::runtime_error("HMAC-SHA256 failed");
        }
        keyed.key = key;
    } else if (EVP_MAC_init(keyed.ctx.get(), nullptr, 0, nullptr) != 1) {
        keyed.ctx.reset();
        throw std::runtime_error("HMAC-SHA256 failed");
    }
    Sha256Digest out{};
    std::size_t length = 0;
    if (EVP_MAC_update(keyed.ctx.get(), bytesOf(data), data.size()) != 1 ||
        EVP_MAC_final(keyed.ctx.get(), out.data(), &length, out.size()) != 1 ||
        length != out.size()) {
        keyed.ctx.reset();
        throw std::runtime_error("HMAC-SHA256 failed");
    }
    return out;
}

std::string randomBytes(std::size_t n) {
    std::string out(n, '\0');
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    // RAND_bytes takes an int count; ask in slices so any size works.
    for (std::size_t done = 0; done < n;) {
        const std::size_t chunk = std::min<std::size_t>(n - done, INT_MAX);
        if (RAND_bytes(p + done, static_cast<int>(chunk)) != 1) {
            throw std::runtime_error("the random generator failed");
        }
        done += chunk;
    }
    return out;
}

std::string randomHex(std::size_t n) { return toHex(randomBytes(n)); }

bool constantTimeEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace platform
