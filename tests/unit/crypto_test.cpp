/*
 * Checks the digest, MAC, random and comparison helpers of the platform library. MD5 and HMAC
 * results are compared as lowercase hex with fixed vectors, with fromHex and hexOf converting
 * between raw bytes and text. Random output has no fixed answer, so its size, alphabet and lack of
 * repeats are tested instead. Inputs are held as std::string because several contain zero bytes.
 */
#include "platform/codec/crypto.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using namespace std::string_literals;

// Reads two digits at a time, so "0102" gives the bytes 1 and 2. An odd last digit is dropped
// without notice, and std::stoi throws if a pair does not start with a number.
std::string fromHex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// Views the digest bytes as characters without copying them; the 32 bytes come out as 64 hex
// digits.
std::string hexOf(const platform::Sha256Digest& d) {
    return platform::toHex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

TEST(Md5HexTest, MatchesReferenceVectors) {
    struct Case {
        // A std::string keeps its length, so the one-byte input "\x00"s is hashed as one byte and
        // not taken for an empty text.
        std::string input;
        const char* hex;
    };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        // UTF-8 bytes as they stand: "密码".
        {"\xe5\xaf\x86\xe7\xa0\x81", "a8105204604a0b11e916f3879aae3b0b"},
        {"\x00"s, "93b885adfe0da089cdf634904fd59f71"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::md5Hex(c.input), c.hex) << c.input;
    }
}

TEST(HmacSha256Test, MatchesRfc4231Vectors) {
    struct Case {
        std::string key;
        std::string data;
        const char* mac;
        std::size_t compared;  // case 5 checks a truncated output
    };
    const Case cases[] = {
        {std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7", 64},
        {"Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843", 64},
        {std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe", 64},
        {fromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b", 64},
        {std::string(20, '\x0c'), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b", 32},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54", 64},
        {std::string(131, '\xaa'),
         "This is a test using a larger than block-size key and a larger than block-size data. "
         "The key needs to be hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2", 64},
        // An empty key is still a key, not "use the previous one".
        {"", "abc", "fd7adb152c05ef80dccf50a1fa4c05d5a3ec6da95575fc312ae7c5d091836351", 64},
    };
    // Cases 6 and 7 share a key, so the second computes from a kept, keyed
    // context; the second pass switches keys on every case.
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& c : cases) {
            // The cut is counted in hex digits, not bytes: 32 digits are the first 16 bytes of the
            // MAC. With 64 the whole result is compared.
            EXPECT_EQ(hexOf(platform::hmacSha256(c.key, c.data)).substr(0, c.compared), c.mac)
                << c.data;
        }
    }
}

TEST(RandomTest, GivesRequestedSizesAndVaries) {
    EXPECT_EQ(platform::randomBytes(0), "");
    // An odd size shows that the length is not rounded to a block or word.
    EXPECT_EQ(platform::randomBytes(33).size(), 33u);
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        const std::string hex = platform::randomHex(16);
        // 16 random bytes make 32 digits, two for each byte.
        ASSERT_EQ(hex.size(), 32u);
        EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
        seen.insert(hex);
    }
    // The set drops duplicates, so one repeated value would leave 7. With 128 random bits a chance
    // repeat is too unlikely to make the test flaky.
    EXPECT_EQ(seen.size(), 8u);
}

TEST(ConstantTimeEqualTest, ComparesContentAndLength) {
    struct Case {
        std::string a;
        std::string b;
        bool equal;
    };
    // The differences sit in the last byte, the first byte and the length. The pairs with an
    // embedded zero differ, or match, beyond that zero, so a comparison that stopped there would
    // wrongly call "a\0b" and "a\0c" equal.
    const Case cases[] = {
        {"", "", true},
        {"abc", "abc", true},
        {"abc", "abd", false},
        {"xbc", "abc", false},
        {"abc", "ab", false},
        {"", "a", false},
        {"a\0b"s, "a\0c"s, false},
        {"a\0b"s, "a\0b"s, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::constantTimeEqual(c.a, c.b), c.equal) << c.a << " / " << c.b;
    }
}

}  // namespace
