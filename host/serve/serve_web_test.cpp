// The browser build served by `serve --web`: which file answers which path.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "host/serve/serve.h"

namespace kivora::serve {
namespace {

namespace fs = std::filesystem;

class WebFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    root =
        fs::temp_directory_path() / ("kivora-web-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                     "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "build" / "assets");
    write(root / "build" / "index.html");
    write(root / "build" / "sw.js");
    write(root / "build" / "assets" / "index-abc.js");
    write(root / "secret.txt");
    write(root / "build" / ".hidden");
    fs::create_symlink(root / "secret.txt", root / "build" / "link.txt");
    build = (root / "build").string();
  }
  void TearDown() override { fs::remove_all(root); }
  static void write(const fs::path& p) { std::ofstream(p) << p.filename().string(); }
  std::string real(const char* rel) const { return fs::canonical(root / "build" / rel).string(); }

  fs::path root;
  std::string build;
};

TEST_F(WebFolder, FilesRoutesAndRefusals) {
  EXPECT_EQ(webFileFor(build, "/billiard/"), real("index.html"));
  EXPECT_EQ(webFileFor(build, "/billiard/sw.js"), real("sw.js"));
  EXPECT_EQ(webFileFor(build, "/billiard/assets/index-abc.js"), real("assets/index-abc.js"));
  // Routes of the page get the page; a missing file with an extension does not.
  EXPECT_EQ(webFileFor(build, "/billiard/settings"), real("index.html"));
  EXPECT_EQ(webFileFor(build, "/billiard/login/"), real("index.html"));
  EXPECT_EQ(webFileFor(build, "/billiard/assets/missing.js"), "");
  // Nothing outside the folder or the base path, however it is spelled.
  for (const char* bad : {"/billiard/../secret.txt", "/billiard/assets/../../secret.txt", "/billiard/%2e%2e/secret.txt",
                          "/billiard/..\\secret.txt", "/billiard/.hidden", "/billiard/link.txt", "/billiard//sw.js",
                          "/index.html", "/billiardx/sw.js"})
    EXPECT_EQ(webFileFor(build, bad), "") << bad;
  EXPECT_EQ(webFileFor("", "/billiard/"), "");
}

TEST_F(WebFolder, WebArgumentNeedsTheBuildFolder) {
  auto ok = parseServeArgs({"--web", build});
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->webDir, build);
  EXPECT_FALSE(parseServeArgs({"--web"}).ok());
  auto missing = parseServeArgs({"--web", (root / "nothing").string()});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("index.html"), std::string::npos);
}

}  // namespace
}  // namespace kivora::serve
