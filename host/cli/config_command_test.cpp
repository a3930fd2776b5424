// `kivora-billiard config server` run as a program, against a temporary
// configuration directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "native/native_platform.h"
#include "tests/peers/process.h"
#include "tests/peers/temp_dir.h"

namespace kivora::cli {
namespace {

class ConfigServerTest : public ::testing::Test {
 protected:
  peers::CommandResult run(std::vector<std::string> args) {
    args.insert(args.begin(), {KIVORA_CLI_PATH, "config"});
    return peers::runCommand(args, {"XDG_CONFIG_HOME=" + dir.path()});
  }
  // The file the core reads the record from.
  std::string recordPath() const { return dir.path() + "/" + native::kAppIdentifier + "/kivora-billiard-server"; }
  std::string stored() const {
    std::ifstream in(recordPath());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  peers::TempDir dir;
};

TEST_F(ConfigServerTest, PrintsSetsAndClearsTheRecordTheCoreReads) {
  auto unset = run({"server"});
  EXPECT_EQ(unset.exitCode, 0);
  EXPECT_EQ(unset.out, "");
  EXPECT_NE(unset.err.find("not set"), std::string::npos) << unset.err;

  auto set = run({"server", "https://cloud.example.com/api/v1/"});
  EXPECT_EQ(set.exitCode, 0) << set.err;
  EXPECT_EQ(stored(), "https://cloud.example.com/api/v1");  // plain text, no newline
  EXPECT_EQ(std::filesystem::status(recordPath()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  auto shown = run({"server"});
  EXPECT_EQ(shown.exitCode, 0);
  EXPECT_EQ(shown.out, "https://cloud.example.com/api/v1\n");

  auto cleared = run({"server", "--clear"});
  EXPECT_EQ(cleared.exitCode, 0);
  EXPECT_FALSE(std::filesystem::exists(recordPath()));
  EXPECT_EQ(run({"server"}).out, "");
}

TEST_F(ConfigServerTest, AcceptsHttpsAnywhereAndPlainHttpOnlyForThisMachine) {
  for (const std::string url :
       {"http://127.0.0.1:8787/api/v1", "http://localhost:8787/api/v1", "http://[::1]:8787/api/v1",
        "HTTPS://cloud.example.com:8443/api/v1", "https://10.0.0.5/api/v1"}) {
    SCOPED_TRACE(url);
    auto result = run({"server", url});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(stored(), url);
  }
}

TEST_F(ConfigServerTest, RefusesAddressesItCannotUseAndKeepsTheOldOne) {
  ASSERT_EQ(run({"server", "https://kept.example.com/api/v1"}).exitCode, 0);
  struct Case {
    std::string url;
    std::string why;
  };
  for (const Case& c : std::vector<Case>{
           {"http://cloud.example.com/api/v1", "only for this machine"},
           {"http://192.168.1.10:8787/api/v1", "only for this machine"},
           {"http://localhost.example.com/api/v1", "only for this machine"},
           {"ftp://cloud.example.com/", "must start with"},
           {"cloud.example.com/api/v1", "must start with"},
           {"https://cloud.example.com/api v1", "spaces or control characters"},
           {"https://cloud.example.com/api\x01", "spaces or control characters"},
           {"https://user:secret@cloud.example.com/api/v1", "user name or password"},
           {"https://cloud.example.com/api/v1?x=1", "query or fragment"},
           {"https://cloud.example.com:99999/api/v1", "port"},
           {"https:///api/v1", "host"},
           {"", "empty"},
       }) {
    SCOPED_TRACE(c.url);
    auto result = run({"server", c.url});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.err.find(c.why), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("secret"), std::string::npos);
    EXPECT_EQ(stored(), "https://kept.example.com/api/v1");
  }
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {}, {"servers"}, {"server", "--wipe"}, {"server", "https://a.example", "extra"}}) {
    EXPECT_EQ(run(bad).exitCode, 2);
  }
}

}  // namespace
}  // namespace kivora::cli
