// kivora-billiard serve: the core headless, the built-in UI over HTTP and the
// bridge over a WebSocket (/bridge) on the same port, on the loopback
// interface unless told otherwise. Only WebSocket connections carrying this
// run's token are let onto the bridge.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/result.h"

namespace kivora::serve {

inline constexpr uint16_t kDefaultPort = 8420;
inline constexpr const char* kBridgePath = "/bridge";

struct ServeOptions {
  std::string host = "127.0.0.1";
  uint16_t port = kDefaultPort;  // 0: any free port
};

// serve [--port N] [--host ADDRESS]
Result<ServeOptions> parseServeArgs(const std::vector<std::string>& args);

// Runs until SIGINT or SIGTERM; answers the process exit status. Prints the
// page's address with the token as one line on standard output once ready.
int runServe(const ServeOptions& options);

// The CLI entry: parses, then runs.
int serveCommand(const std::vector<std::string>& args);

// Equal length and content, in time independent of where they differ.
bool tokenMatches(std::string_view given, std::string_view expected);

// The value of one query parameter of a request target, percent-decoded;
// empty when absent.
std::string queryParam(std::string_view target, std::string_view name);

}  // namespace kivora::serve
