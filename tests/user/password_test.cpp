/*
 * Checks account passwords from the policy through the stored hash to verification, with no server
 * or database. HashPassword applies the same policy as ValidatePassword, so a banned value yields
 * the policy's error instead of a hash. Hashes made here go back into VerifyPassword, next to
 * altered passwords, a shortened hash and values in other formats, which must all be refused.
 */
#include <gtest/gtest.h>

#include <crypt.h>

#include <memory>

#include "user/password.h"

namespace {

TEST(PasswordPolicy, Rules) {
  struct Case {
    std::string pw;
    std::string err;  // "" = accepted
  };
  std::string zh6 = "密码安全好用";  // 6 characters, 18 bytes
  // The lower limit counts characters and the upper one bytes: 25 characters of 3 bytes make 75,
  // which is over 72, while zh6 passes with just 6 characters.
  std::string zh25;
  for (int i = 0; i < 25; ++i) zh25 += "密";
  std::vector<Case> cases = {
      {"abc12", "密码至少 6 位"},
      {"root", "密码至少 6 位"},  // banned, but too short first
      {"  PassWord1 ", "密码过于简单，请换一个更安全的密码"},
      {"QWERTY", "密码过于简单，请换一个更安全的密码"},
      {"Tilvar", "密码过于简单，请换一个更安全的密码"},
      {"dravenlab", "密码过于简单，请换一个更安全的密码"},
      {zh6, ""},
      {zh25, "密码过长（不超过 72 字节）"},
      {std::string(72, 'x') , ""},
      {std::string(73, 'x'), "密码过长（不超过 72 字节）"},
      {"correct horse", ""},
  };
  for (const auto& c : cases) {
    auto r = user::ValidatePassword(c.pw);
    if (c.err.empty()) EXPECT_TRUE(r) << c.pw << ": " << (r ? "" : r.error().message);
    else {
      ASSERT_FALSE(r) << c.pw;
      EXPECT_EQ(r.error().message, c.err) << c.pw;
    }
  }
}

TEST(PasswordHash, BcryptCostTenAndVerify) {
  auto h = user::HashPassword("s3cure-enough");
  ASSERT_TRUE(h) << h.error().message;
  EXPECT_EQ(h->size(), 60u);
  EXPECT_TRUE(h->starts_with("$2a$10$")) << *h;
  EXPECT_TRUE(user::VerifyPassword(*h, "s3cure-enough"));
  EXPECT_FALSE(user::VerifyPassword(*h, "s3cure-enougH"));
  EXPECT_FALSE(user::VerifyPassword(*h, ""));
  EXPECT_FALSE(user::VerifyPassword("", "s3cure-enough"));
  auto again = user::HashPassword("s3cure-enough");
  ASSERT_TRUE(again);
  EXPECT_NE(*h, *again);  // salted

  EXPECT_EQ(user::HashPassword("123456").error().message, "密码过于简单，请换一个更安全的密码");
}

TEST(PasswordHash, OnlyBcryptValuesEverVerify) {
  // A DES crypt value of the same password: libxcrypt alone would accept it.
  auto data = std::make_unique<crypt_data>();
  // The two-character salt "ab" selects traditional DES, hence the 13 characters checked below.
  // The result lies inside data, and des takes its own copy.
  const char* out = crypt_rn("s3cure-enough", "ab", data.get(), sizeof(crypt_data));
  ASSERT_NE(out, nullptr);
  std::string des = out;
  ASSERT_EQ(des.size(), 13u);
  EXPECT_FALSE(user::VerifyPassword(des, "s3cure-enough"));
  EXPECT_FALSE(user::VerifyPassword("s3cure-enough", "s3cure-enough"));
  auto h = user::HashPassword("s3cure-enough");
  ASSERT_TRUE(h);
  EXPECT_FALSE(user::VerifyPassword(h->substr(0, 59), "s3cure-enough"));
  // Bytes past 72 would be ignored by bcrypt: such a password never matches.
  std::string p72(72, 'k');
  auto h72 = user::HashPassword(p72);
  ASSERT_TRUE(h72);
  EXPECT_TRUE(user::VerifyPassword(*h72, p72));
  EXPECT_FALSE(user::VerifyPassword(*h72, p72 + "extra"));
  // The explicit length of 9 keeps the zero byte and the "zz" after it; without it the string
  // would end after six k's.
  EXPECT_FALSE(user::VerifyPassword(*h72, std::string("kkkkkk\0zz", 9)));
}

}  // namespace
