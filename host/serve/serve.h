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
// Where `--web` puts the browser build.
inline constexpr const char* kWebBase = "/billiard/";

struct ServeOptions {
  std::string host = "127.0.0.1";
  uint16_t port = kDefaultPort;  // 0: any free port
  // The browser build's folder (vite build --mode browser), served under
  // kWebBase beside the built-in UI; empty: not served.
  std::string webDir;
};

// serve [--port N] [--host ADDRESS] [--web DIR]
Result<ServeOptions> parseServeArgs(const std::vector<std::string>& args);

// Runs until SIGINT or SIGTERM; answers the process exit status. Prints the
// page's address with the token as one line on standard output once ready.
int runServe(const ServeOptions& options);

// The CLI entry: parses, then runs.
int serveCommand(const std::vector<std::string>& args);

// The file of the browser build in `root` that answers a request path under
// kWebBase: the file itself, or index.html for a route (a last segment without
// a dot); empty for a path outside kWebBase, one that could leave `root`
// ("..", hidden names, "%", "\\"), or a missing file.
std::string webFileFor(const std::string& root, std::string_view path);

// Equal length and content, in time independent of where they differ.
bool tokenMatches(std::string_view given, std::string_view expected);

// The value of one query parameter of a request target, percent-decoded;
// empty when absent.
std::string queryParam(std::string_view target, std::string_view name);

}  // namespace kivora::serve
