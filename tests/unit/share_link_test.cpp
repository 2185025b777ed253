// The database-free pieces of share links: tokens, the password hash, grants
// and their purposes.
#include "sharing/share_link.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

TEST(ShareLink, TokensAreLongRandomAndUrlSafe) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string token = newShareToken();
        EXPECT_TRUE(wellFormedShareToken(token)) << token;
        EXPECT_TRUE(seen.insert(token).second);
    }
    for (const char* bad : {"", "short", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
                            "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA/",
                            "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}) {
        EXPECT_FALSE(wellFormedShareToken(bad)) << bad;
    }
    EXPECT_EQ(shareTokenHash("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ShareLink, PasswordHashIsSaltedScryptCheckedExactly) {
    const std::string hash = hashSharePassword("correct horse");
    ASSERT_EQ(hash.rfind("scrypt$15$8$1$", 0), 0u) << hash;
    EXPECT_EQ(hash.find("correct horse"), std::string::npos);
    EXPECT_NE(hashSharePassword("correct horse"), hash);  // a fresh salt each time
    EXPECT_TRUE(verifySharePassword("correct horse", hash));
    for (const std::string wrong : {"", "correct horsf", "correct horse ", "Correct horse"}) {
        EXPECT_FALSE(verifySharePassword(wrong, hash)) << wrong;
    }
    // The first character of the digest: the last one holds padding bits
    // too, and A, B, C and D there decode to the same bytes.
    std::string tampered = hash;
    const std::size_t digest = hash.rfind('$') + 1;
    tampered[digest] = tampered[digest] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(verifySharePassword("correct horse", tampered));
    // Malformed rows, and parameters that would eat the machine, are refused
    // without hashing.
    for (const std::string bad :
         {"", "scrypt", "bcrypt$15$8$1$c2FsdA$aGFzaA", "scrypt$15$8$1$c2FsdA",
          "scrypt$40$8$1$c2FsdA$aGFzaA", "scrypt$20$64$64$c2FsdA$aGFzaA",
          "scrypt$x$8$1$c2FsdA$aGFzaA", "scrypt$15$8$1$!!$aGFzaA"}) {
        EXPECT_FALSE(verifySharePassword("x", bad)) << bad;
    }
}

TEST(ShareLink, GrantsHoldForTheirLinkKeyAndTime) {
    const std::string key(32, 'k');
    const std::string grant = makeShareGrant(key, "hash-a", 1000);
    EXPECT_TRUE(checkShareGrant(key, "hash-a", grant, 999));
    EXPECT_FALSE(checkShareGrant(key, "hash-a", grant, 1000));
    EXPECT_FALSE(checkShareGrant(key, "hash-b", grant, 999));
    EXPECT_FALSE(checkShareGrant(std::string(32, 'x'), "hash-a", grant, 999));
    // Moving the expiry breaks the MAC.
    EXPECT_FALSE(checkShareGrant(key, "hash-a", "9999" + grant.substr(grant.find('.')), 999));
    for (const char* bad : {"", ".", "1000", "1000.", "abc.def", "-1.xx"}) {
        EXPECT_FALSE(checkShareGrant(key, "hash-a", bad, 0)) << bad;
    }
}

// A grant of one purpose is no grant of the other, for the same link, key and
// time: a password grant cannot resume a used-up link, a resume grant gives
// no password.
TEST(ShareLink, GrantPurposesCannotBeSwapped) {
    const std::string key(32, 'k');
    using P = GrantPurpose;
    for (const auto& [made, checked, holds] :
         {std::tuple{P::Password, P::Password, true}, std::tuple{P::Resume, P::Resume, true},
          std::tuple{P::Password, P::Resume, false}, std::tuple{P::Resume, P::Password, false}}) {
        const std::string grant = makeShareGrant(key, "hash-a", 1000, made);
        EXPECT_EQ(checkShareGrant(key, "hash-a", grant, 999, checked), holds);
        EXPECT_FALSE(checkShareGrant(key, "hash-a", grant, 1000, checked));
        EXPECT_FALSE(checkShareGrant(key, "hash-b", grant, 999, checked));
    }
}

}  // namespace
