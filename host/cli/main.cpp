// kivora-billiard: the program's entry. Subcommands for technicians and tests;
// the default opens the hall's floor.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/cli/config_command.h"
#include "host/cli/db_command.h"
#include "host/cli/usage.h"
#include "host/serve/serve.h"
#include "light/cli.h"
#include "native/native_platform.h"
#ifdef KIVORA_DESKTOP_WINDOW
#include "host/desktop/desktop.h"
#endif

namespace kivora::cli {

void printUsage(std::FILE* out) {
  std::fprintf(out,
               "usage: kivora-billiard [command]\n"
               "\n"
               "without a command: open the hall's window\n"
               "\n"
               "commands:\n"
               "  config server            print the cloud service address set for this user\n"
               "  config server URL        set it (https://, or http:// for this machine only);\n"
               "                           it takes effect at the next start\n"
               "  config server --clear    remove it: the built-in address applies\n"
               "  db path                  print the path of the local database file\n"
               "  db migrate               create or open the local database and migrate it\n"
               "  light --driver CODE --config JSON (--on|--off)\n"
               "                           switch one table light through its driver\n"
               "  ports                    list the serial ports, one a line\n"
               "  serve [--port N] [--host ADDRESS] [--cert FILE --key FILE] [--web DIR]\n"
               "                           run headless and serve the UI to a browser on this\n"
               "                           machine (127.0.0.1, port 8420; 0 picks a free port);\n"
               "                           prints the page's address with its access token;\n"
               "                           on another ADDRESS, HTTPS for the hall's tablets\n"
               "                           (a certificate made at first start, or --cert and\n"
               "                           --key): prints the pairing address, the certificate's\n"
               "                           fingerprint and a QR code;\n"
               "                           --web also serves the browser build in DIR under\n"
               "                           /billiard/\n"
               "  --version                print the version\n"
               "  --help                   print this text\n");
}

int usageError() {
  printUsage(stderr);
  return 2;
}

}  // namespace kivora::cli

int main(int argc, char** argv) {
  using namespace kivora;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
#ifdef KIVORA_DESKTOP_WINDOW
    return desktop::runDesktop();
#else
    std::fprintf(stderr,
                 "kivora-billiard: this build has no window; run \"kivora-billiard serve\" and open the "
                 "address it prints in a browser\n");
    return 69;
#endif
  }
  const std::string cmd = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (cmd == "config") return cli::configCommand(rest);
  if (cmd == "db") return cli::dbCommand(rest);
  if (cmd == "light") return light::lightCommand(rest);
  if (cmd == "ports") return light::portsCommand(rest);
  if (cmd == "serve") return serve::serveCommand(rest);
  if ((cmd == "--help" || cmd == "-h" || cmd == "help") && rest.empty()) {
    cli::printUsage(stdout);
    return 0;
  }
  if (cmd == "--version" && rest.empty()) {
    std::printf("%s %s\n", native::kProductName, native::kVersion);
    return 0;
  }
  return cli::usageError();
}
