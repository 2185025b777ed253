#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// SHA-256 fed piece by piece while bytes stream past, so a file's digest
// costs no second read. Its running state can be saved and restored, so an
// upload that spans several requests (and restarts of the service) keeps
// hashing where it stopped.
class Sha256 {
public:
    static constexpr std::size_t kSize = 32;
    using Digest = std::array<unsigned char, kSize>;

    Sha256();

    void update(std::string_view bytes);
    // The digest of everything fed so far; the state stays usable.
    Digest digest() const;

    // The running state as bytes, for this machine's build of the library.
    std::string save() const;
    // Nothing when `state` is not what save() wrote.
    static std::optional<Sha256> restore(std::string_view state);

private:
    // Holds OpenSSL's SHA256_CTX; sized and aligned for it (checked in the .cpp).
    alignas(8) std::array<unsigned char, 112> ctx_{};
};

// Hexadecimal (lowercase) and RFC 9530 forms of a digest.
std::string digestHex(const Sha256::Digest& digest);
std::optional<Sha256::Digest> digestFromHex(std::string_view hex);
// "sha-256=:<base64>:", the value of a Repr-Digest field.
std::string reprDigestValue(const Sha256::Digest& digest);

// Standard base64 (RFC 4648 section 4, "+" and "/", padded).
std::string base64Encode(std::string_view bytes);
std::optional<std::string> base64Decode(std::string_view text);

// SHA-256 of a whole file read in large pieces, or nothing when it cannot be
// read. `bytesPerSecond` > 0 spreads the reads out to at most that rate.
std::optional<Sha256::Digest> sha256File(const std::string& path, std::uint64_t* size = nullptr,
                                         std::uint64_t bytesPerSecond = 0);

}  // namespace platform
