// kivora-cloud --listen 127.0.0.1:8787 --data DIR [--database URI] [--require-verification]
#include <sodium.h>
#include <sys/stat.h>

#include <cstdio>
#include <iostream>

#include "native/native_platform.h"
#include "server/server.h"

namespace {

// Printed on --help and after any argument error. The defaults it states (address, limits, queue
// size) are the ones parseArgs is expected to apply.
constexpr const char* kUsage =
    "usage: kivora-cloud [--listen HOST:PORT] [--data DIR] [--database URI] [--require-verification]\n"
    "                    [--ping-interval MS] [--ping-timeout MS] [--max-connections N]\n"
    "                    [--max-connections-per-address N] [--trusted-proxy ADDRESS]...\n"
    "                    [--live-queue-bytes N] [--registrations-per-hour N]\n"
    "       kivora-cloud --version | --help\n"
    "  --listen   address to serve on (default 127.0.0.1:8787; port 0 picks a free one)\n"
    "  --data     data folder (default $XDG_DATA_HOME/kivora-cloud)\n"
    "  --database postgresql://USER@HOST:PORT/DB to share with other instances (default: SQLite in the data\n"
    "             folder); the password comes from PGPASSFILE or ~/.pgpass\n"
    "  --require-verification  new accounts confirm their e-mail with a code written to this log\n"
    "  --ping-interval, --ping-timeout  the live channel's heartbeat (milliseconds)\n"
    "  --max-connections N  open connections in all (10000)\n"
    "  --max-connections-per-address N  open connections from one client address (256)\n"
    "  --trusted-proxy ADDRESS  a reverse proxy whose X-Forwarded-For names the client (repeatable)\n"
    "  --live-queue-bytes N  what may wait for one live socket before it is dropped (8 MiB)\n"
    "  --registrations-per-hour N  new accounts from one address in an hour (20)\n"
    "  --version  print the version\n";

}  // namespace

// --help or -h wins wherever it appears, even next to other arguments. --version is honoured only
// as the sole argument; otherwise it goes to parseArgs.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const auto& a : args) {
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    }
  }
  if (args.size() == 1 && args[0] == "--version") {
    std::cout << "kivora-cloud " << kivora::native::kVersion << "\n";
    return 0;
  }
  auto options = kivora::cloud::parseArgs(args);
  // Bad arguments exit with 64 and the usage text on stderr; a libsodium start failure exits with
  // 70.
  if (!options) {
    std::cerr << "kivora-cloud: " << options.error() << "\n" << kUsage;
    return 64;
  }
  // sodium_init must succeed before any other libsodium call; it returns a negative value only on
  // failure (1 when it was already initialised).
  if (sodium_init() < 0) {
    std::cerr << "kivora-cloud: libsodium could not start\n";
    return 70;
  }
  // Everything the service writes (database, key, log) is its user's alone.
  ::umask(077);
  kivora::native::StderrLog log;
  // The callback receives the address actually bound, which matters when port 0 picked one. stdout
  // is flushed so that a process reading it through a pipe sees the line at once.
  return kivora::cloud::runServer(*options, log, [](const std::string& address) {
    std::printf("listening on %s\n", address.c_str());
    std::fflush(stdout);
  });
}
