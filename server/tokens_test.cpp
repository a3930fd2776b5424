/*
 * Tests the token helpers declared in tokens.h: base64url encoding, access token issue and verify,
 * and the signing key file. Each test builds its own objects, and the key test works in a
 * temporary directory, so no state carries from one test to another.
 */
#include "server/tokens.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/platform/testing/fakes.h"
#include "tests/peers/temp_dir.h"

namespace kivora::cloud {
namespace {

TEST(Base64Url, RoundTripsAndRefusesOtherSpellings) {
  // Empty, one, two and three byte inputs cover every tail length. The explicit-length string
  // keeps its NUL and high bytes.
  for (std::string bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                            std::string("\xff\xfe\x00\x01", 4), std::string(33, '\x7f')}) {
    auto back = base64UrlDecode(base64UrlEncode(bytes));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, bytes);
  }
  // 0xfb 0xff splits into 6-bit groups 62, 63 and 60 (padded), written '-', '_' and '8'. These are
  // the url-safe letters, with no '=' after them.
  EXPECT_EQ(base64UrlEncode("\xfb\xff"), "-_8");
  for (const char* bad : {"a", "ab=c", "a+b/", "Zh"})  // Zh: non-zero leftover bits
    EXPECT_FALSE(base64UrlDecode(bad).has_value()) << bad;
}

TEST(AccessTokens, OnlyOwnUnexpiredUntouchedTokensPass) {
  AccessTokens tokens(std::string(32, 'k'));
  // Milliseconds. The expiry below is in seconds, 900 s after now.
  const int64_t now = 1'800'000'000'000;
  const std::string token = tokens.issue({"user-1", "biz-1", "owner", now / 1000 + 900});
  auto claims = tokens.verify(token, now);
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ(claims->userId, "user-1");
  EXPECT_EQ(claims->businessId, "biz-1");
  EXPECT_EQ(claims->role, "owner");

  // now + 900'000 ms is exactly the expiry second, so a token is refused at its expiry and not
  // only after it.
  EXPECT_FALSE(tokens.verify(token, now + 900'000).has_value()) << "expired";
  EXPECT_FALSE(AccessTokens(std::string(32, 'j')).verify(token, now).has_value()) << "another key";
  // Claims swapped for another business's, signature kept.
  const std::string other = tokens.issue({"user-1", "biz-2", "owner", now / 1000 + 900});
  // Splices the other token's middle part (its claims, dots included) between this token's header
  // and signature.
  const size_t a = token.find('.'), b = token.rfind('.');
  const size_t oa = other.find('.'), ob = other.rfind('.');
  EXPECT_FALSE(tokens.verify(token.substr(0, a) + other.substr(oa, ob - oa) + token.substr(b), now).has_value());
  // The cases are empty input, too few parts, an extra part, and a signature cut short by one
  // character.
  for (const std::string& bad : {std::string(), std::string("a.b"), token + ".x", token.substr(0, token.size() - 1)})
    EXPECT_FALSE(tokens.verify(bad, now).has_value()) << bad;
}

TEST(SigningKey, MadeOnceKeptPrivateAndNeverSilentlyReplaced) {
  peers::TempDir dir;
  testing::SeededRandom random;
  const std::string path = dir.file("token.key");
  auto first = loadOrCreateKey(path, random);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->size(), 32u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = loadOrCreateKey(path, random);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *first);

  std::ofstream(path, std::ios::trunc) << "short";
  auto damaged = loadOrCreateKey(path, random);
  ASSERT_FALSE(damaged.ok());
  EXPECT_NE(damaged.error().find("damaged"), std::string::npos);
}

}  // namespace
}  // namespace kivora::cloud
