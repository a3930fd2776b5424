// The built-in UI files: lookup with its fallbacks and content types, against
// the files this build embedded.
#include "host/assets/assets.h"

#include <gtest/gtest.h>

#include <regex>

namespace kivora::assets {
namespace {

std::string indexBody() {
  auto index = findAsset("/index.html");
  EXPECT_TRUE(index.has_value());
  return index ? index->body : std::string();
}

TEST(Assets, PathsThatNameNoFileGetThePage) {
  const std::string page = indexBody();
  ASSERT_NE(page.find("<html"), std::string::npos);
  for (const char* path : {"/", "", "index.html", "/settings", "/login?next=%2F", "/settings/", "/no/such/route",
                           "/assets/", "/../index.html#x"}) {
    auto a = findAsset(path);
    ASSERT_TRUE(a.has_value()) << path;
    EXPECT_EQ(a->path, "/index.html") << path;
    EXPECT_EQ(a->contentType, "text/html; charset=utf-8") << path;
    EXPECT_EQ(a->body, page) << path;
  }
}

TEST(Assets, ThePagesOwnFilesComeWithTheirKind) {
  const std::string page = indexBody();
  // Every file the page links (script, style sheet, icon) is built in.
  std::regex linked(R"re((?:src|href)="(/[^"]+)")re");
  std::vector<std::string> refs;
  for (std::sregex_iterator it(page.begin(), page.end(), linked), end; it != end; ++it) refs.push_back((*it)[1]);
  bool sawScript = false;
  for (const std::string& ref : refs) {
    auto a = findAsset(ref);
    ASSERT_TRUE(a.has_value()) << ref;
    EXPECT_EQ(a->path, ref.substr(0, ref.find('?')));
    if (ref.rfind("/assets/", 0) == 0 && ref.size() > 3 && ref.substr(ref.size() - 3) == ".js") {
      sawScript = true;
      EXPECT_EQ(a->contentType, "text/javascript; charset=utf-8");
      EXPECT_FALSE(a->body.empty());
    }
  }
  if (!sawScript) GTEST_SKIP() << "built without the UI: the minimal page links no script";
}

TEST(Assets, EveryBuiltInFileDecompressesWhole) {
  for (const std::string& path : assetPaths()) {
    auto a = findAsset(path);
    ASSERT_TRUE(a.has_value()) << path;
    EXPECT_EQ(a->path, path);
    EXPECT_EQ(a->contentType, contentTypeFor(path));
    if (path.size() > 3 && path.substr(path.size() - 3) == ".js") {
      EXPECT_NE(a->contentType.find("javascript"), std::string::npos) << path;
    }
  }
}

TEST(Assets, ContentTypesByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-AbC.js", "text/javascript; charset=utf-8"},
      {"/assets/index-AbC.css", "text/css; charset=utf-8"},
      {"/assets/sqlite3.wasm", "application/wasm"},
      {"/manifest.webmanifest", "application/manifest+json"},
      {"/favicon.svg", "image/svg+xml"},
      {"/icon-192.png", "image/png"},
      {"/assets/inter.woff2", "font/woff2"},
      {"/sw.js", "text/javascript; charset=utf-8"},
      {"/assets.d/README", "application/octet-stream"},
  };
  for (auto& [path, type] : cases) EXPECT_EQ(contentTypeFor(path), type) << path;
}

}  // namespace
}  // namespace kivora::assets
