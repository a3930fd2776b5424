// The paired tablets over the real file store: paired, kept as a hash only,
// found again after a restart, revoked for good.
#include "host/serve/paired_tablets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/platform/testing/fakes.h"
#include "light/tuya.h"
#include "native/native_platform.h"
#include "tests/peers/temp_dir.h"

namespace kivora::serve {
namespace {

using peers::TempDir;

// Also names Safari and Linux, so it checks that Chrome and Android win over them.
constexpr const char* kAndroidChrome =
    "Mozilla/5.0 (Linux; Android 13; SM-X200) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36";
// Also names Mac OS X and Mobile; only Safari and iPad should show in the name.
constexpr const char* kIpadSafari =
    "Mozilla/5.0 (iPad; CPU OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 "
    "Mobile/15E148 Safari/604.1";

// Uses the real file store and the system's random source, so the file mode and the text on disk
// are what serve would produce.
TEST(PairedTablets, PairedKeptAsAHashAndFoundAfterARestart) {
  TempDir dir;
  native::FileKeyValueStore files(dir.path());
  native::SystemRandom random;
  PairedTablets tablets(files, random);
  ASSERT_TRUE(tablets.load().ok());
  EXPECT_TRUE(tablets.list().empty());

  auto a = tablets.pair(kAndroidChrome, "2026-12-14T18:00:00.000Z");
  auto b = tablets.pair(kIpadSafari, "2026-12-14T18:05:00.000Z");
  ASSERT_TRUE(a.ok() && b.ok());
  // 32 random bytes as hex give 64 characters.
  EXPECT_EQ(a->deviceToken.size(), 64u);
  EXPECT_NE(a->deviceToken, b->deviceToken);
  EXPECT_EQ(a->tablet.name, "Chrome on Android");
  EXPECT_EQ(a->tablet.pairedAt, "2026-12-14T18:00:00.000Z");

  // On disk: user-only, and no device token in any form but its hash.
  const std::string kept = *files.get(kTabletsKey);
  // The record must hold neither raw token, yet it must hold the first token's hash.
  EXPECT_EQ(kept.find(a->deviceToken), std::string::npos);
  EXPECT_EQ(kept.find(b->deviceToken), std::string::npos);
  EXPECT_NE(kept.find(light::sha256Hex(a->deviceToken)), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(dir.file(kTabletsKey).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // serve starts again: the same tokens let the same tablets in.
  PairedTablets again(files, random);
  ASSERT_TRUE(again.load().ok());
  auto found = again.find(a->deviceToken);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->id, a->tablet.id);
  EXPECT_EQ(again.find(b->deviceToken)->name, "Safari on iPad");
  // seen writes the new lastSeen to the store, as the third instance below shows.
  ASSERT_TRUE(again.seen(b->tablet.id, "2026-12-15T09:00:00.000Z").ok());

  PairedTablets third(files, random);
  ASSERT_TRUE(third.load().ok());
  ASSERT_EQ(third.list().size(), 2u);
  // List order is pairing order, so index 1 is the second tablet; seen changed its lastSeen and
  // left pairedAt alone.
  EXPECT_EQ(third.list()[1].lastSeen, "2026-12-15T09:00:00.000Z");
  EXPECT_EQ(third.list()[1].pairedAt, "2026-12-14T18:05:00.000Z");

  // Nothing else opens the door: an empty token, a near miss, the hash itself.
  std::string near = a->deviceToken;
  // Changes the last digit to another hex digit, giving a token one character off.
  near.back() = near.back() == '0' ? '1' : '0';
  // The hash is refused because find hashes what it is given, and the id is no token at all.
  for (const std::string& wrong : {std::string(), near, light::sha256Hex(a->deviceToken), a->tablet.id})
    EXPECT_FALSE(third.find(wrong).has_value()) << wrong;
}

TEST(PairedTablets, RevokedForGoodTheOthersKept) {
  TempDir dir;
  native::FileKeyValueStore files(dir.path());
  testing::SeededRandom random;
  PairedTablets tablets(files, random);
  ASSERT_TRUE(tablets.load().ok());
  auto a = tablets.pair(kAndroidChrome, "2026-12-14T18:00:00.000Z");
  auto b = tablets.pair(kIpadSafari, "2026-12-14T18:05:00.000Z");
  ASSERT_TRUE(a.ok() && b.ok());

  auto revoked = tablets.revoke(a->tablet.id);
  ASSERT_TRUE(revoked.ok());
  EXPECT_TRUE(*revoked);
  EXPECT_FALSE(tablets.find(a->deviceToken).has_value());
  // A second revoke of the same id finds nothing and answers false rather than an error.
  EXPECT_FALSE(*tablets.revoke(a->tablet.id));  // already gone
  EXPECT_FALSE(*tablets.revoke("no-such-tablet"));

  // The revoke was written: after a reload only the second tablet is left.
  PairedTablets restarted(files, random);
  ASSERT_TRUE(restarted.load().ok());
  EXPECT_FALSE(restarted.find(a->deviceToken).has_value());
  ASSERT_TRUE(restarted.find(b->deviceToken).has_value());
  ASSERT_EQ(restarted.list().size(), 1u);
  EXPECT_EQ(restarted.list()[0].id, b->tablet.id);
}

// A record that cannot be read is named and left as it is: nothing paired
// over it replaces the tablets it may hold.
TEST(PairedTablets, ADamagedRecordIsNotWrittenOver) {
  // Text that is not JSON, a state without tablets, and a tablet without tokenHash.
  for (const std::string damaged :
       {"{not json", R"({"state":{},"version":0})", R"({"state":{"tablets":[{"id":"a1"}]},"version":0})"}) {
    testing::MemoryKeyValueStore store;
    ASSERT_TRUE(store.set(kTabletsKey, damaged).ok());
    testing::SeededRandom random;
    PairedTablets tablets(store, random);
    auto loaded = tablets.load();
    ASSERT_FALSE(loaded.ok()) << damaged;
    EXPECT_NE(loaded.error().find(kTabletsKey), std::string::npos);
    // pair fails because save refuses until a load has succeeded, and the store keeps the damaged
    // record byte for byte.
    EXPECT_FALSE(tablets.pair(kAndroidChrome, "2026-12-14T18:00:00.000Z").ok());
    EXPECT_EQ(*store.get(kTabletsKey), damaged);
  }
}

// The Edge, Samsung and headless agents also name Chrome, so these cases pin the order of the
// browser tests.
TEST(PairedTablets, NamesFromUserAgents) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {kAndroidChrome, "Chrome on Android"},
      {kIpadSafari, "Safari on iPad"},
      {"Mozilla/5.0 (Android 14; Mobile; rv:121.0) Gecko/121.0 Firefox/121.0", "Firefox on Android"},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
       "Safari/537.36 Edg/120.0.2210.61",
       "Edge on Windows"},
      {"Mozilla/5.0 (Linux; Android 12) AppleWebKit/537.36 (KHTML, like Gecko) SamsungBrowser/23.0 Chrome/115.0 "
       "Mobile Safari/537.36",
       "Samsung Internet on Android"},
      {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) HeadlessChrome/120.0.0.0 "
       "Safari/537.36",
       "Chrome on Linux"},
      {"curl/8.5.0", "curl/8.5.0"},
      {"", "Tablet"},
      {"odd\x01\x7f agent \xd0\x96", "odd agent "},
      {std::string(200, 'x'), std::string(kTabletNameMax, 'x')},
  };
  // The odd agent loses \x01, \x7f and both bytes of the two-byte character, and keeps its spaces.
  for (const auto& [agent, name] : cases) EXPECT_EQ(tabletName(agent), name) << agent;
}

TEST(PairedTablets, CookieReadAndWritten) {
  EXPECT_EQ(cookieValue("__Host-kivora-tablet=abc", kTabletCookie), "abc");
  EXPECT_EQ(cookieValue("a=1; __Host-kivora-tablet=abc; b=2", kTabletCookie), "abc");
  // Names must match whole: one lacks the prefix and the other has an extra leading character, so
  // neither counts.
  EXPECT_EQ(cookieValue("kivora-tablet=abc; x__Host-kivora-tablet=d", kTabletCookie), "");
  EXPECT_EQ(cookieValue("", kTabletCookie), "");
  // 34560000 is 400 days of 86400 seconds.
  EXPECT_EQ(tabletCookie("abc"),
            "__Host-kivora-tablet=abc; Path=/; Max-Age=34560000; Secure; HttpOnly; SameSite=Strict");
}

}  // namespace
}  // namespace kivora::serve
