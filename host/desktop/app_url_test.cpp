/*
 * Checks the window's two address rules and how they meet the built-in asset table. The first two
 * tests are tables of input and expected answer, run through appPath and isExternalUrl, with each
 * failure tagged by its input. The third test feeds appPath's result into assets::findAsset, so
 * its outcome depends on the assets compiled into this build.
 */
#include "host/desktop/app_url.h"

#include <gtest/gtest.h>

#include "host/assets/assets.h"

namespace kivora::desktop {
namespace {

TEST(AppUrl, OnlyTheAppOriginMapsToBuiltInFiles) {
  // The cases cover an upper-case scheme and host, a missing trailing slash (which still gives
  // "/"), and a fragment that is cut while the query is kept. They also cover near-miss hosts,
  // such as a longer host name or a port, which must not match.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"kivora://app/", "/"},
      {"kivora://app", "/"},
      {"KIVORA://APP/settings", "/settings"},
      {"kivora://app/assets/index-1a2b.js?v=1#x", "/assets/index-1a2b.js?v=1"},
      {"kivora://app?x", "/?x"},
      {"kivora://app.evil/", std::nullopt},
      {"kivora://app:8080/", std::nullopt},
      {"kivora://other/", std::nullopt},
      {"http://app/", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [url, path] : cases) EXPECT_EQ(appPath(url), path) << url;
}

TEST(AppUrl, OnlyWebMailAndPhoneAddressesGoToTheSystem) {
  // The rejected cases include schemes outside the four allowed ones, a scheme with nothing after
  // it, and addresses that carry a space or a line break.
  const std::pair<const char*, bool> cases[] = {
      {"https://kivora.app/help", true}, {"HTTP://example.com", true}, {"mailto:hall@example.com", true},
      {"tel:+77001234567", true},        {"file:///etc/passwd", false}, {"javascript:alert(1)", false},
      {"kivora://app/", false},          {"ftp://example.com", false},  {"https://", false},
      {"tel:", false},                   {"https://a.b/ x", false},     {"https://a.b/\n--x", false},
      {"smb://host/share", false},       {"", false},
  };
  for (const auto& [url, external] : cases) EXPECT_EQ(isExternalUrl(url), external) << url;
}

// What the window's scheme handler serves for an address: the built-in file,
// with the path fallbacks of the asset table.
TEST(AppUrl, AddressesOfTheWindowFindTheirBuiltInFiles) {
  // Unknown routes, with or without a query, fall back to the page shell, so all three addresses
  // expect "/index.html" served as HTML.
  for (const char* url : {"kivora://app/", "kivora://app/settings", "kivora://app/no/such/route?x=1"}) {
    auto asset = assets::findAsset(*appPath(url));
    ASSERT_TRUE(asset) << url;
    EXPECT_EQ(asset->path, "/index.html") << url;
    EXPECT_EQ(asset->contentType.rfind("text/html", 0), 0u) << url;
  }
  std::string mainScript;
  // Finds the hashed main script by its prefix and its ".js" suffix. The size check keeps compare
  // from starting before the beginning of the path.
  for (const std::string& p : assets::assetPaths())
    if (p.rfind("/assets/index-", 0) == 0 && p.size() > 3 && p.compare(p.size() - 3, 3, ".js") == 0) mainScript = p;
  // A build that embeds only the minimal page has no such script, so the rest of the test is
  // skipped rather than failed.
  if (mainScript.empty()) GTEST_SKIP() << "this build embeds the minimal page, not the UI";
  auto script = assets::findAsset(*appPath("kivora://app" + mainScript));
  ASSERT_TRUE(script);
  EXPECT_EQ(script->path, mainScript);
  EXPECT_EQ(script->contentType.rfind("text/javascript", 0), 0u);
  EXPECT_FALSE(script->body.empty());
}

}  // namespace
}  // namespace kivora::desktop
