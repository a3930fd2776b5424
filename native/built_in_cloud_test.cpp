// The built-in service against the real kivora-cloud: started when nothing
// answers, joined by a second program, stopped only when the last one leaves;
// anything else answering is left alone; a service that cannot start is
// reported with its log.
#include "native/built_in_cloud.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "tests/peers/temp_dir.h"

namespace kivora::native {
namespace {

namespace fs = std::filesystem;

TEST(BuiltInCloud, FindsTheServiceBesideTheProgramOrInTheBuildTree) {
  peers::TempDir root;
  fs::create_directories(root.file("bin"));
  fs::create_directories(root.file("server"));
  EXPECT_EQ(cloudProgramBeside(root.file("bin/kivora-billiard")), "");
  fs::copy_file("/bin/true", root.file("server/kivora-cloud"));
  EXPECT_EQ(cloudProgramBeside(root.file("bin/kivora-billiard")), root.file("server/kivora-cloud"));
  fs::copy_file("/bin/true", root.file("bin/kivora-cloud"));
  EXPECT_EQ(cloudProgramBeside(root.file("bin/kivora-billiard")), root.file("bin/kivora-cloud"));
}

uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t size = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(BuiltInCloud, StartsWhenNothingAnswersAndStopsWhenTheLastUserLeaves) {
  peers::TempDir data;
  BuiltInCloudOptions options;
  options.listen = "127.0.0.1:" + std::to_string(freePort());
  options.program = KIVORA_CLOUD_PATH;
  options.dataDir = data.file("cloud");

  auto first = BuiltInCloud::ensure(options);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)->how(), BuiltInCloud::How::Started);
  const pid_t pid = (*first)->pid();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(fs::is_regular_file(data.file("cloud/kivora-cloud.log")));
  EXPECT_EQ((fs::status(data.file("cloud")).permissions() & fs::perms::all), fs::perms::owner_all);

  // A second program finds it running and uses it.
  auto second = BuiltInCloud::ensure(options);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)->how(), BuiltInCloud::How::Joined);
  EXPECT_EQ((*second)->pid(), pid);

  // The starter leaves first: the service stays for the other.
  first->reset();
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0);
  EXPECT_EQ(::kill(pid, 0), 0);

  // The last user leaves: it is stopped (SIGTERM) and its pid file removed.
  second->reset();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, WNOHANG), pid);
  EXPECT_TRUE(WIFEXITED(status) || (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM)) << status;
  EXPECT_FALSE(fs::exists(data.file("cloud/kivora-cloud.pid")));

  // Nothing answers any more: the next program starts it again.
  auto again = BuiltInCloud::ensure(options);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)->how(), BuiltInCloud::How::Started);
  EXPECT_NE((*again)->pid(), pid);
}

TEST(BuiltInCloud, LeavesAnotherServiceAloneAndReportsOneThatCannotStart) {
  peers::TempDir data;
  // Something else listens on the address (kept open, never accepting).
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t size = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);

  BuiltInCloudOptions options;
  options.listen = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  options.program = KIVORA_CLOUD_PATH;
  options.dataDir = data.file("cloud");
  auto foreign = BuiltInCloud::ensure(options);
  ASSERT_TRUE(foreign) << foreign.error();
  EXPECT_EQ((*foreign)->how(), BuiltInCloud::How::Foreign);
  EXPECT_EQ((*foreign)->pid(), -1);
  ::close(fd);

  // A program that ends at once: the error names it and the log.
  options.listen = "127.0.0.1:" + std::to_string(freePort());
  options.program = "/bin/false";
  auto failed = BuiltInCloud::ensure(options);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("exited at start with status 1"), std::string::npos) << failed.error();
  EXPECT_NE(failed.error().find(data.file("cloud/kivora-cloud.log")), std::string::npos) << failed.error();

  // None found beside the program.
  options.program = "";
  auto missing = BuiltInCloud::ensure(options);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("config server URL"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace kivora::native
