// kivora-cloud: the REST API and the live channel on one port (Boost.Beast
// on one Asio thread), over SQLite in a data folder or over PostgreSQL, where
// several instances share one database.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/platform/log.h"
#include "core/util/result.h"

namespace kivora::cloud {

inline constexpr const char* kDefaultListen = "127.0.0.1:8787";

struct ServerOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 8787;
  std::string dataDir;  // empty: the per-user data folder
  // A postgresql:// URI; empty: SQLite in the data folder.
  std::string database;
  bool requireVerification = false;
  int64_t pingIntervalMillis = 25'000;
  int64_t pingTimeoutMillis = 20'000;
};

// Reads `--listen HOST:PORT`, `--data DIR`, `--database URI`, `--require-verification`,
// `--ping-interval MS`, `--ping-timeout MS`.
Result<ServerOptions> parseArgs(const std::vector<std::string>& args);

// $XDG_DATA_HOME/kivora-cloud, or ~/.local/share/kivora-cloud.
Result<std::string> defaultDataDir();

// Opens the data folder and serves until SIGTERM or SIGINT, then stops
// accepting, lets answers under way finish, and closes the database.
// `onListening` receives the bound address ("127.0.0.1:8787") once the port
// is open. Returns the process exit code.
int runServer(const ServerOptions& options, Log& log, const std::function<void(const std::string&)>& onListening);

}  // namespace kivora::cloud
