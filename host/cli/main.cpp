// kivora-billiard: the program's entry. Subcommands for technicians and tests;
// the default opens the hall's floor.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/cli/db_command.h"
#include "host/cli/usage.h"
#include "host/platform/native_platform.h"
#include "light/cli.h"

namespace kivora::cli {

int usageError() {
  std::fprintf(stderr,
               "usage: kivora-billiard [command]\n"
               "\n"
               "commands:\n"
               "  db path                  print the path of the local database file\n"
               "  db migrate               create or open the local database and migrate it\n"
               "  light --driver CODE --config JSON (--on|--off)\n"
               "                           switch one table light through its driver\n"
               "  ports                    list the serial ports, one a line\n"
               "  --version                print the version\n");
  return 2;
}

}  // namespace kivora::cli

int main(int argc, char** argv) {
  using namespace kivora;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return cli::usageError();
  const std::string cmd = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (cmd == "db") return cli::dbCommand(rest);
  if (cmd == "light") return light::lightCommand(rest);
  if (cmd == "ports") return light::portsCommand(rest);
  if (cmd == "--version" && rest.empty()) {
    std::printf("%s %s\n", native::kProductName, native::kVersion);
    return 0;
  }
  return cli::usageError();
}
