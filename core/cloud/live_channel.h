// The live sync channel: a Socket.IO 4 client over Engine.IO 4, WebSocket
// transport only, on the core's WebSocket, Timers and Random seams. The
// service announces other devices' changes here; the sync transport decides
// what to emit and what an event means.
//
// Behaves as the Socket.IO client library does, so the stock server speaks to
// it unchanged:
//  - open() connects to ws(s)://host:port/socket.io/?EIO=4&transport=websocket,
//    reads the Engine.IO handshake, then joins the namespace given by the
//    address's path. Handshake and join together must finish within
//    `timeoutMillis`.
//  - Pings from the server are answered with pongs; no ping for
//    pingInterval + pingTimeout counts as a lost connection.
//  - A failed attempt (refused, closed, timed out, malformed traffic) is an
//    onConnectError; a connection lost after the join is an onDisconnect.
//    Either way the channel tries again after
//        min(reconnectionDelayMaxMillis, spread(reconnectionDelayMillis * 2^n))
//    where n counts the tries since the last success and spread moves the
//    delay by up to ±randomizationFactor of itself. After
//    `reconnectionAttempts` failed tries in a row it stays down until open().
//  - A CONNECT_ERROR from the namespace (the server's middleware refused the
//    join) or a DISCONNECT sent by the server is final, as in the library: the
//    server decided, so the channel stays down until open() again.
//
// Event data are never logged: the caller sends the access token as data.
//
// Threads: everything, handlers included, runs on the core's thread.
// REQUIRES: the LiveChannel is not destroyed from inside one of its handlers
// (close() there is fine).
//
// Example:
//   LiveChannel channel(ws, timers, random, log);
//   channel.open("https://cloud.example/sync",
//                {.onConnect = [&] { channel.emit("join_business", {{"token", token}}); },
//                 .onEvent = [&](const std::string& name, const Json& data) { ... }});
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/platform/log.h"
#include "core/platform/random.h"
#include "core/platform/timers.h"
#include "core/platform/web_socket.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace kivora {

// Where a channel address leads: the Engine.IO endpoint and the namespace.
struct LiveChannelEndpoint {
  std::string url;         // ws(s)://host[:port]/socket.io/?EIO=4&transport=websocket
  std::string namespace_;  // the address's path, "/" when it has none
};

// Reads "http(s)://host[:port]/<namespace>" (ws:// and wss:// too). Refused:
// other schemes, user info, a query or fragment, a bad port, characters
// outside a plain host name, IPv4 or bracketed IPv6 address, and namespace
// characters the framing cannot carry.
Result<LiveChannelEndpoint> liveChannelEndpoint(const std::string& address);

// Defined outside LiveChannel so it can be a default argument of open().
struct LiveChannelOptions {  // the defaults are the sync channel's
  int64_t reconnectionDelayMillis = 2000, reconnectionDelayMaxMillis = 5000;
  double randomizationFactor = 0.5;
  int reconnectionAttempts = 10;
  int64_t timeoutMillis = 20000;
};

class LiveChannel {
 public:
  struct Handlers {
    std::function<void()> onConnect;                               // namespace joined: first and every reconnection
    std::function<void()> onDisconnect;                            // was connected, now not
    std::function<void(const std::string& error)> onConnectError;  // one attempt failed
    std::function<void(const std::string& event, const Json& data)> onEvent;  // first argument of the event
  };
  using Options = LiveChannelOptions;

  LiveChannel(WebSocket& ws, Timers& timers, Random& random, Log& log);
  ~LiveChannel();  // closes like close()
  LiveChannel(const LiveChannel&) = delete;
  LiveChannel& operator=(const LiveChannel&) = delete;

  // Closes any current connection (silently, as close()) and connects to
  // `address` (see liveChannelEndpoint). Returns at once; the handlers run
  // later, never inside open(). An address that cannot be read is reported
  // once through onConnectError and nothing is retried.
  void open(const std::string& address, Handlers handlers, Options options = {});
  // Leaves the namespace and closes the connection; stops reconnection. No
  // handler runs after it returns. Safe to call at any time, also twice.
  void close();
  // True while the namespace is joined.
  bool connected() const { return state_ == State::Connected; }
  // True while joined or trying to be (an attempt or a reconnection pending);
  // false before open(), after close() and once the channel gave up or the
  // server ended it.
  bool active() const { return state_ != State::Idle; }
  // Sends the event with `data` as its one argument. Dropped (and logged by
  // name) when not connected: the caller re-sends what matters on onConnect.
  void emit(const std::string& event, const Json& data);

  // Delay before reconnection try `attempt` (0 for the first after a loss),
  // drawing on `random` for the spread. Exposed for tests of the schedule.
  static int64_t reconnectDelay(const Options& options, int attempt, Random& random);

 private:
  enum class State {
    Idle,          // not opened, closed, or given up
    Connecting,    // WebSocket or Engine.IO handshake or namespace join under way
    Connected,     // namespace joined
    WaitingRetry,  // a reconnection timer is pending
  };

  void startAttempt();
  void onSocketOpen(uint64_t attempt);
  void onSocketMessage(uint64_t attempt, const std::string& text);
  void onSocketClose(uint64_t attempt, const std::string& reason);
  void onSocketIoPacket(const std::string& text);
  void armPingTimer();
  // The connection ended for `reason`: report it and reconnect unless `final`.
  void lose(const std::string& reason, bool final = false);
  void scheduleReconnect();
  void dropConnection();
  void clearTimers();
  // Sends one Socket.IO packet's text as an Engine.IO message.
  void send(const std::string& socketIoText);
  // Calls a handler and tells whether the channel is still the same run (the
  // handler may have called close() or open()).
  template <class F>
  bool runHandler(F&& call);

  WebSocket& ws_;
  Timers& timers_;
  Random& random_;
  Log& log_;

  LiveChannelEndpoint endpoint_;
  Handlers handlers_;
  Options options_;
  State state_ = State::Idle;
  std::unique_ptr<WebSocketConnection> connection_;
  uint64_t run_ = 0;        // bumped by open() and close(): stale callbacks see another number
  uint64_t attemptId_ = 0;  // bumped per connection attempt
  bool handshakeDone_ = false;
  int64_t pingInterval_ = 0, pingTimeout_ = 0;
  int failedAttempts_ = 0;  // reconnection tries since the last success
  TimerId connectTimer_ = 0, pingTimer_ = 0, retryTimer_ = 0;
};

}  // namespace kivora
