// kivora-billiard serve: the core headless, the built-in UI over HTTP and the
// bridge over a WebSocket (/bridge) on the same port, on the loopback
// interface unless told otherwise. On 127.0.0.1 only WebSocket connections
// carrying this run's token are let onto the bridge; on any other address
// serve speaks TLS only, and only paired tablets (paired_tablets.h) are.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/result.h"

namespace kivora::serve {

inline constexpr uint16_t kDefaultPort = 8420;
inline constexpr const char* kBridgePath = "/bridge";
// Over TLS, a tablet pairs by opening this path with the run's pairing token.
inline constexpr const char* kPairPath = "/pair";
// Where `--web` puts the browser build.
inline constexpr const char* kWebBase = "/billiard/";

struct ServeOptions {
  std::string host = "127.0.0.1";
  uint16_t port = kDefaultPort;  // 0: any free port
  // The hall's own certificate and key (PEM) for TLS; both or neither. Without
  // them serve makes one at first start and keeps it.
  std::string certFile;
  std::string keyFile;
  // The browser build's folder (vite build --mode browser), served under
  // kWebBase beside the built-in UI; empty: not served.
  std::string webDir;
};

// A warning repeated by outside traffic (a refused connection) is written at
// most once a minute, with how many times it happened since the last line.
class WarningThrottle {
 public:
  // The count to write now (the occurrences since the last line written,
  // this one included), or 0 when this one is only counted.
  uint64_t note(int64_t nowMillis) {
    ++pending_;
    if (written_ && nowMillis - lastMillis_ < kIntervalMillis) return 0;
    written_ = true;
    lastMillis_ = nowMillis;
    const uint64_t n = pending_;
    pending_ = 0;
    return n;
  }
  static constexpr int64_t kIntervalMillis = 60'000;

 private:
  bool written_ = false;
  int64_t lastMillis_ = 0;
  uint64_t pending_ = 0;
};

// The wait before accepting again after the accept call itself failed (out
// of descriptors): 50 ms, doubled on every failure in a row up to a second.
int64_t acceptRetryMillis(int failuresInARow);

// Whether serve speaks TLS on this address: everywhere but 127.0.0.1, which
// stays plain HTTP with a per-run token for the bridge (this machine's browser
// and the tests).
bool servesTls(const std::string& host);

// serve [--port N] [--host ADDRESS] [--cert FILE --key FILE] [--web DIR]
Result<ServeOptions> parseServeArgs(const std::vector<std::string>& args);

// Runs until SIGINT or SIGTERM; answers the process exit status. Prints the
// page's address with the token as one line on standard output once ready;
// over TLS, the pairing address, then the certificate's fingerprint and the
// address as a QR code.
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
