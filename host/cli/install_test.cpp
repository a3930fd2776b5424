// `cmake --install` of this build into a fresh prefix: the program with
// kivora-cloud beside it, its launcher and its icon where the desktop finds
// them, the manual pages, the service's unit naming the installed service,
// the launcher accepted by desktop-file-validate, and the installed programs
// answering --version.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "tests/peers/process.h"
#include "tests/peers/temp_dir.h"

namespace kivora {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The keys of the [Desktop Entry] group.
std::map<std::string, std::string> desktopEntry(const std::string& text) {
  std::map<std::string, std::string> keys;
  std::istringstream lines(text);
  std::string line;
  bool inEntry = false;
  while (std::getline(lines, line)) {
    if (!line.empty() && line[0] == '[') {
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    auto eq = line.find('=');
    if (inEntry && eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return keys;
}

TEST(Install, LaysOutProgramServiceLauncherIconAndPagesInTheirPlaces) {
  peers::TempDir prefix;
  auto installed = peers::runCommand({KIVORA_CMAKE_COMMAND, "--install", KIVORA_BUILD_DIR, "--prefix", prefix.path()});
  ASSERT_EQ(installed.exitCode, 0) << installed.out << installed.err;

  const fs::path root = prefix.path();
  const fs::path program = root / "bin" / "kivora-billiard";
  const fs::path launcher = root / "share" / "applications" / "kivora-billiard.desktop";
  const fs::path icon = root / "share" / "icons" / "hicolor" / "scalable" / "apps" / "kivora-billiard.svg";
  ASSERT_TRUE(fs::is_regular_file(program));
  EXPECT_NE(fs::status(program).permissions() & fs::perms::owner_exec, fs::perms::none);
  ASSERT_TRUE(fs::is_regular_file(launcher));
  ASSERT_TRUE(fs::is_regular_file(icon));
  EXPECT_EQ(readFile(icon).rfind("<svg", 0), 0u);

  // The built-in service the program starts, beside it.
  const fs::path cloud = root / "bin" / "kivora-cloud";
  ASSERT_TRUE(fs::is_regular_file(cloud));
  auto cloudVersion = peers::runCommand({cloud.string(), "--version"});
  EXPECT_EQ(cloudVersion.exitCode, 0) << cloudVersion.err;
  EXPECT_EQ(cloudVersion.out, "kivora-cloud 0.1.0\n");
  for (const char* page : {"kivora-billiard.1.gz", "kivora-cloud.1.gz"})
    EXPECT_TRUE(fs::is_regular_file(root / "share" / "man" / "man1" / page)) << page;
  const std::string unit = readFile(root / "lib" / "systemd" / "system" / "kivora-cloud.service");
  EXPECT_NE(unit.find("\nExecStart=" + cloud.string() + " --listen 127.0.0.1:8787 --data /var/lib/kivora-cloud\n"),
            std::string::npos)
      << unit;

  auto validated = peers::runCommand({"desktop-file-validate", launcher.string()});
  EXPECT_EQ(validated.exitCode, 0) << validated.out << validated.err;
  EXPECT_EQ(validated.out + validated.err, "");

  // The launcher starts the installed program by name and shows the
  // installed icon.
  auto entry = desktopEntry(readFile(launcher));
  EXPECT_EQ(entry["Type"], "Application");
  EXPECT_EQ(entry["Exec"], program.filename().string());
  EXPECT_EQ(entry["Icon"], icon.stem().string());
  EXPECT_EQ(entry["Terminal"], "false");

  auto version = peers::runCommand({program.string(), "--version"});
  EXPECT_EQ(version.exitCode, 0) << version.err;
  EXPECT_EQ(version.out, "kivora-billiard 0.1.0\n");
  // Anything after --version is a usage error, not a version.
  auto extra = peers::runCommand({program.string(), "--version", "now"});
  EXPECT_EQ(extra.exitCode, 2);
  EXPECT_EQ(extra.out, "");
  // Help asked for is an answer (standard output, 0); a wrong command is an
  // error (standard error, 2), with the same text.
  auto help = peers::runCommand({program.string(), "--help"});
  EXPECT_EQ(help.exitCode, 0) << help.err;
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out.rfind("usage: kivora-billiard", 0), 0u) << help.out;
  auto wrong = peers::runCommand({program.string(), "--hlep"});
  EXPECT_EQ(wrong.exitCode, 2);
  EXPECT_EQ(wrong.out, "");
  EXPECT_EQ(wrong.err, help.out);
}

}  // namespace
}  // namespace kivora
