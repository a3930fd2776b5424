// The core's WebSocket on the native hosts: Boost.Beast on the core's own
// io_context, every step asynchronous, so the core's thread never waits on the
// network and every handler runs on it.
//
// wss:// verifies the server's certificate against the system's authorities
// (SSL_CERT_FILE and SSL_CERT_DIR, when set, name them instead) and its name
// against the host of the address; the host name goes out as SNI. Pings from
// the server are answered by Beast. Binary messages are not part of the
// protocol spoken here and are dropped.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/platform/web_socket.h"

namespace boost::asio {
class io_context;
}

namespace kivora::native {

class NativeWebSocket final : public WebSocket {
 public:
  // `io` is run by the core's thread.
  explicit NativeWebSocket(boost::asio::io_context& io);
  // Connections already made keep working (they hold what they need).
  ~NativeWebSocket() override;
  NativeWebSocket(const NativeWebSocket&) = delete;
  NativeWebSocket& operator=(const NativeWebSocket&) = delete;

  // onClose reasons, one line each: "invalid address", "resolve failed: ...",
  // "connect failed: ...", "TLS handshake failed: ...", "handshake refused:
  // HTTP {status}", "handshake failed: ...", "connect timed out after {ms} ms",
  // "closed by the server ({code} {reason})", "connection lost: ...".
  std::unique_ptr<WebSocketConnection> connect(const std::string& url, int64_t connectTimeoutMillis,
                                               WebSocketHandlers handlers) override;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The parts of a ws:// or wss:// address; host without brackets.
struct WebSocketAddress {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;  // path and query, "/" at least
  bool hostIsIp = false;
};
// Nothing for anything else: other schemes, user information, a fragment,
// spaces or control characters, a missing host, a bad port.
std::optional<WebSocketAddress> parseWebSocketAddress(const std::string& url);

}  // namespace kivora::native
