// What the catalogue compares for a password: the MD5 of its bytes as given.
#include "users/password.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PasswordTest, Md5OfTheBytesAsGiven) {
    EXPECT_EQ(Md5(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(Md5("2026"), Md5(std::string("2026")));
    EXPECT_NE(Md5("a.txt"), Md5("a.txt "));
    EXPECT_EQ(Md5("密码").size(), 32u);
}

}  // namespace
