// kivora-cloud --listen 127.0.0.1:8787 --data DIR [--database URI] [--require-verification]
#include <sodium.h>
#include <sys/stat.h>

#include <cstdio>
#include <iostream>

#include "native/native_platform.h"
#include "server/server.h"

namespace {

constexpr const char* kUsage =
    "usage: kivora-cloud [--listen HOST:PORT] [--data DIR] [--database URI] [--require-verification]\n"
    "                    [--ping-interval MS] [--ping-timeout MS]\n"
    "  --listen   address to serve on (default 127.0.0.1:8787; port 0 picks a free one)\n"
    "  --data     data folder (default $XDG_DATA_HOME/kivora-cloud)\n"
    "  --database postgresql://USER@HOST:PORT/DB to share with other instances (default: SQLite in the data\n"
    "             folder); the password comes from PGPASSFILE or ~/.pgpass\n"
    "  --require-verification  new accounts confirm their e-mail with a code written to this log\n";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const auto& a : args) {
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    }
  }
  auto options = kivora::cloud::parseArgs(args);
  if (!options) {
    std::cerr << "kivora-cloud: " << options.error() << "\n" << kUsage;
    return 64;
  }
  if (sodium_init() < 0) {
    std::cerr << "kivora-cloud: libsodium could not start\n";
    return 70;
  }
  // Everything the service writes (database, key, log) is its user's alone.
  ::umask(077);
  kivora::native::StderrLog log;
  return kivora::cloud::runServer(*options, log, [](const std::string& address) {
    std::printf("listening on %s\n", address.c_str());
    std::fflush(stdout);
  });
}
