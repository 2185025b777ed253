// SHA-256 whose state can be saved and restored, and its digest's forms.
#include "platform/codec/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::Sha256;

// A digest taken across a saved and restored state equals the one taken in
// one go: what lets an upload span requests and restarts.
TEST(Sha256, StateSurvivesSaveAndRestore) {
    Sha256 whole;
    whole.update("hello ");
    const std::string saved = whole.save();
    whole.update("world");
    auto resumed = Sha256::restore(saved);
    ASSERT_TRUE(resumed);
    resumed->update("world");
    EXPECT_EQ(resumed->digest(), whole.digest());
    EXPECT_EQ(platform::digestHex(whole.digest()),
              "b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9");
    EXPECT_EQ(platform::reprDigestValue(whole.digest()),
              "sha-256=:uU0nuZNNPgilLlLX2n2r+sSE7+N6U4DukIj3rOLvzek=:");
    EXPECT_FALSE(Sha256::restore("sha256-ctx-v1:short"));
    EXPECT_FALSE(Sha256::restore(std::string(saved.size(), 'x')));
    EXPECT_EQ(platform::digestFromHex(platform::digestHex(whole.digest())), whole.digest());
    EXPECT_FALSE(platform::digestFromHex(
        "B94D27B9934D3E08A52E52D7DA7DABFAC484EFE37A5380EE9088F7ACE2EFCDE9"));
}

}  // namespace
