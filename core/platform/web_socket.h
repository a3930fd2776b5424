// A WebSocket client for the live sync channel. Natively Boost.Beast (TLS for
// wss://); in the browser the page's WebSocket. Text frames only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kivora {

struct WebSocketHandlers {
  // The handshake completed; send() works from now on.
  std::function<void()> onOpen;
  // One text message.
  std::function<void(std::string text)> onMessage;
  // The connection failed to open or ended (peer close, network error,
  // connect time-out). Always the last callback of a connection, exactly
  // once, unless close() was called first. `reason` is one line of text.
  std::function<void(std::string reason)> onClose;
};

class WebSocketConnection {
 public:
  // Destroying the connection closes it like close().
  virtual ~WebSocketConnection() = default;
  // Queues one text message; ignored before onOpen and after the end.
  virtual void send(std::string text) = 0;
  // Closes the connection; after it returns no handler of this connection
  // runs again (onClose included). Messages already given to send() go out
  // first, within the host's closing time limit.
  virtual void close() = 0;
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // Opens a connection to a ws:// or wss:// address (path and query given).
  // The handlers run on the core's thread, never from inside connect() itself.
  // The handshake must finish within `connectTimeoutMillis`, or onClose runs.
  // REQUIRES: called on the core's thread.
  virtual std::unique_ptr<WebSocketConnection> connect(const std::string& url, int64_t connectTimeoutMillis,
                                                       WebSocketHandlers handlers) = 0;
};

}  // namespace kivora
