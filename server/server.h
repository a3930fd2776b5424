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
  // Open connections in all (HTTP and live). At the cap a new connection
  // takes the place of the oldest one that has not proven itself (no request
  // answered yet, or a live socket not joined to a hall); when none has, it
  // is refused. Lowered to fit the descriptor limit.
  int64_t maxConnections = 10'000;
  // Open connections from one client address; trusted proxies are exempt.
  int64_t maxConnectionsPerAddress = 256;
  // Reverse proxies whose X-Forwarded-For names the real client (their own
  // address then counts for nothing in the limits).
  std::vector<std::string> trustedProxies;
  // Live frames waiting for one socket that does not keep up; past this it is
  // closed (it catches up by pull). Frames are shared by the sockets of a hall.
  int64_t liveQueueBytes = 8 * 1024 * 1024;
  // Registrations one client address may make in an hour.
  int64_t registrationsPerHour = 20;
};

// Reads `--listen HOST:PORT`, `--data DIR`, `--database URI`, `--require-verification`,
// `--ping-interval MS`, `--ping-timeout MS`, `--max-connections N`,
// `--max-connections-per-address N`, `--trusted-proxy ADDRESS` (repeatable),
// `--registrations-per-hour N`, `--live-queue-bytes N`.
Result<ServerOptions> parseArgs(const std::vector<std::string>& args);

// $XDG_DATA_HOME/kivora-cloud, or ~/.local/share/kivora-cloud.
Result<std::string> defaultDataDir();

// Opens the data folder and serves until SIGTERM or SIGINT, then stops
// accepting, lets answers under way finish, and closes the database.
// `onListening` receives the bound address ("127.0.0.1:8787") once the port
// is open. Returns the process exit code.
int runServer(const ServerOptions& options, Log& log, const std::function<void(const std::string&)>& onListening);

}  // namespace kivora::cloud
