/*
 * Turns a channel address into an Engine.IO WebSocket URL plus a Socket.IO namespace, then keeps
 * one namespace joined through the WebSocket, Timers and Random seams. open() parses the address
 * and calls startAttempt(). WebSocket callbacks flow through onSocketMessage into
 * onSocketIoPacket. Every failure funnels into lose(), which reports it and then either stops or
 * has scheduleReconnect() arm a timer for the next startAttempt(). Two counters drop stale work:
 * attemptId_ changes per attempt and in dropConnection(), so late socket and timer callbacks
 * return early; run_ changes in close() (and so in open()), so retry timers and code after a
 * handler stop once the caller has restarted or closed the channel.
 */
#include "core/cloud/live_channel.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <utility>

#include "core/cloud/engine_io.h"

namespace kivora {

namespace {

constexpr const char* kLogPrefix = "[LiveChannel] ";
constexpr const char* kEnginePath = "/socket.io/?EIO=4&transport=websocket";

// Texts of the endpoint refusals. They never repeat the address itself.
constexpr const char* kBadScheme = "live channel address must start with http://, https://, ws:// or wss://";
constexpr const char* kBadHost = "live channel address has no valid host";
constexpr const char* kBadPort = "live channel address has an invalid port";
constexpr const char* kUserInfo = "live channel address must not carry user information";
constexpr const char* kQuery = "live channel address must not carry a query or fragment";
constexpr const char* kBadNamespace = "live channel address has a path that is not a valid namespace";

// Reasons a connection attempt or a connection ended, as handed to
// onConnectError and logged.
constexpr const char* kTimeout = "timeout";
constexpr const char* kPingTimeout = "ping timeout";
constexpr const char* kServerClose = "server closed the connection";
constexpr const char* kServerDisconnect = "server disconnected the namespace";
constexpr const char* kNotHandshake = "malformed traffic: no Engine.IO handshake first";

bool startsWithNoCase(const std::string& text, const std::string& prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

bool validHostName(const std::string& host) {
  if (host.empty()) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
  });
}

// Checks only the characters between the brackets (hex digits, ':' and '.'), not the address
// structure; "[zz]" fails.
bool validIpv6(const std::string& inner) {
  if (inner.empty()) return false;
  return std::all_of(inner.begin(), inner.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; });
}

bool validPort(const std::string& port) {
  // At most five digits keeps std::stoi well inside int; "99999" then fails the range test, and
  // "0" or "65536" are refused too.
  if (port.empty() || port.size() > 5) return false;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  int value = std::stoi(port);
  return value >= 1 && value <= 65535;
}

bool validNamespace(const std::string& nsp) {
  // The namespace must start with '/', stay within kMaxNamespaceLength, and avoid spaces, control
  // bytes, bytes outside printable ASCII and ',', which separates the namespace from the payload
  // in a Socket.IO frame ("40/sync,").
  if (nsp.empty() || nsp.front() != '/' || nsp.size() > kMaxNamespaceLength) return false;
  return std::all_of(nsp.begin(), nsp.end(), [](char c) { return c > ' ' && c < 0x7f && c != ','; });
}

// A uniform fraction in [0, 1) from 53 random bits.
double randomFraction(Random& random) {
  // Eight random bytes are packed big-endian; the top 53 bits divided by 2^53 give a double that
  // is exact and always below 1.
  uint8_t bytes[8];
  random.fill(bytes, sizeof bytes);
  uint64_t bits = 0;
  for (uint8_t b : bytes) bits = (bits << 8) | b;
  return static_cast<double>(bits >> 11) / static_cast<double>(uint64_t{1} << 53);
}

}  // namespace

// Checks run in a fixed order (scheme, query or fragment, user info, host, port, namespace), so an
// address with several faults reports the first one.
Result<LiveChannelEndpoint> liveChannelEndpoint(const std::string& address) {
  bool secure = false;
  size_t schemeEnd = 0;
  if (startsWithNoCase(address, "https://")) {
    secure = true, schemeEnd = 8;
  } else if (startsWithNoCase(address, "http://")) {
    schemeEnd = 7;
  } else if (startsWithNoCase(address, "wss://")) {
    secure = true, schemeEnd = 6;
  } else if (startsWithNoCase(address, "ws://")) {
    schemeEnd = 5;
  } else {
    return fail(kBadScheme);
  }
  // A '?' or '#' anywhere after the scheme is refused, the host included.
  if (address.find_first_of("?#", schemeEnd) != std::string::npos) return fail(kQuery);

  size_t pathStart = address.find('/', schemeEnd);
  std::string authority =
      address.substr(schemeEnd, pathStart == std::string::npos ? std::string::npos : pathStart - schemeEnd);
  std::string path = pathStart == std::string::npos ? "/" : address.substr(pathStart);
  if (authority.find('@') != std::string::npos) return fail(kUserInfo);

  std::string port;
  // Bracketed IPv6: the text after ']' must be empty or ":port"; "[::1]:9000" gives inner "::1"
  // and port "9000". When ']' is missing, the npos test short-circuits before the substring is
  // taken.
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos || !validIpv6(authority.substr(1, close - 1))) return fail(kBadHost);
    std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail(kBadHost);
      port = after.substr(1);
      if (!validPort(port)) return fail(kBadPort);
    }
  } else {
    // With no ':', substr(0, npos) takes the whole authority as the host; with a second ':',
    // everything after the first one lands in the port and fails, as "80x" does.
    size_t colon = authority.find(':');
    if (!validHostName(authority.substr(0, colon))) return fail(kBadHost);
    if (colon != std::string::npos) {
      port = authority.substr(colon + 1);
      if (!validPort(port)) return fail(kBadPort);
    }
  }
  if (!validNamespace(path)) return fail(kBadNamespace);

  LiveChannelEndpoint endpoint;
  endpoint.url = std::string(secure ? "wss://" : "ws://") + authority + kEnginePath;
  endpoint.namespace_ = path;
  return endpoint;
}

LiveChannel::LiveChannel(WebSocket& ws, Timers& timers, Random& random, Log& log)
    : ws_(ws), timers_(timers), random_(random), log_(log) {}

// Through close(), run_ changes and the connection, ping and retry timers are cleared, so no
// callback of this channel stays armed.
LiveChannel::~LiveChannel() { close(); }

int64_t LiveChannel::reconnectDelay(const Options& options, int attempt, Random& random) {
  // As the Socket.IO client's back-off: the doubled delay is spread first and
  // capped after, so no wait ever exceeds the maximum.
  double ms = static_cast<double>(std::max<int64_t>(options.reconnectionDelayMillis, 0)) *
              std::pow(2.0, std::clamp(attempt, 0, 62));
  // Example with the defaults (2000 ms, factor 0.5): attempt 1 gives 4000 ms; with rand 0.3 the
  // deviation is floor(0.3*0.5*4000)=600, and digit floor(3) is odd, so 4600. Attempt 2 gives
  // 8000, which the cap cuts to 5000.
  double factor = std::clamp(options.randomizationFactor, 0.0, 1.0);
  if (factor > 0) {
    double rand = randomFraction(random);
    double deviation = std::floor(rand * factor * ms);
    // The direction comes from the parity of the first decimal digit of the same fraction (0.25
    // subtracts, 0.3 adds). The deviation never exceeds ms, so the result is never negative.
    ms = (static_cast<int>(std::floor(rand * 10)) & 1) == 0 ? ms - deviation : ms + deviation;
  }
  // Kept well inside int64_t so the conversion below is always defined.
  double max = std::clamp(static_cast<double>(options.reconnectionDelayMaxMillis), 0.0, 1e15);
  return static_cast<int64_t>(std::min(ms, max));
}

template <class F>
bool LiveChannel::runHandler(F&& call) {
  // run_ changes only in close(), and open() calls close(), so a changed value means the handler
  // restarted or closed the channel and the caller must stop touching state that now belongs to
  // the new run.
  uint64_t run = run_;
  call();
  return run == run_;
}

void LiveChannel::open(const std::string& address, Handlers handlers, Options options) {
  // close() first silences the old connection and its timers; no onDisconnect runs for it.
  close();
  handlers_ = std::move(handlers);
  options_ = options;
  // Each open() gets the full reconnection budget again.
  failedAttempts_ = 0;

  auto endpoint = liveChannelEndpoint(address);
  if (!endpoint) {
    log_.warn(kLogPrefix + std::string("cannot open: ") + endpoint.error());
    // Reported later, like every other outcome, never inside open().
    uint64_t run = run_;
    std::string error = endpoint.error();
    retryTimer_ = timers_.setTimeout(0, [this, run, error] {
      if (run != run_) return;
      retryTimer_ = 0;
      if (handlers_.onConnectError) handlers_.onConnectError(error);
    });
    return;
  }
  endpoint_ = std::move(*endpoint);
  startAttempt();
}

void LiveChannel::close() {
  // run_ changes before anything else, so a timer or a runHandler caller still in progress sees a
  // different run.
  ++run_;
  // The leave packet is sent only when the namespace is joined; half-open attempts are just
  // dropped.
  if (connection_ && state_ == State::Connected)
    send(encodeSocketPacket(SocketPacket::disconnect(endpoint_.namespace_)));
  dropConnection();
  if (retryTimer_) timers_.clear(retryTimer_);
  retryTimer_ = 0;
  state_ = State::Idle;
}

void LiveChannel::emit(const std::string& event, const Json& data) {
  // Covers Connecting and WaitingRetry too; only the event name is logged, never the data.
  if (state_ != State::Connected) {
    log_.info(kLogPrefix + std::string("not connected, dropped \"") + event + "\"");
    return;
  }
  send(encodeSocketPacket(SocketPacket::event(endpoint_.namespace_, event, data)));
}

void LiveChannel::send(const std::string& socketIoText) {
  // Does nothing while there is no connection; callers check the state when it matters.
  if (connection_) connection_->send(encodeEnginePacket({EnginePacketType::Message, socketIoText}));
}

void LiveChannel::startAttempt() {
  // The new attemptId is captured by the three socket callbacks and the connect timer, so anything
  // belonging to an earlier attempt returns early.
  state_ = State::Connecting;
  handshakeDone_ = false;
  uint64_t attempt = ++attemptId_;
  WebSocketHandlers wsHandlers;
  wsHandlers.onOpen = [this, attempt] { onSocketOpen(attempt); };
  wsHandlers.onMessage = [this, attempt](std::string text) { onSocketMessage(attempt, text); };
  wsHandlers.onClose = [this, attempt](std::string reason) { onSocketClose(attempt, reason); };
  connection_ = ws_.connect(endpoint_.url, options_.timeoutMillis, std::move(wsHandlers));
  // One timer bounds the WebSocket open, the Engine.IO handshake and the namespace join together;
  // only a Connect packet or dropConnection() clears it.
  connectTimer_ = timers_.setTimeout(options_.timeoutMillis, [this, attempt] {
    if (attempt != attemptId_ || state_ != State::Connecting) return;
    connectTimer_ = 0;
    lose(kTimeout);
  });
}

void LiveChannel::onSocketOpen(uint64_t attempt) {
  // Nothing to do until the server's handshake arrives.
}

void LiveChannel::onSocketMessage(uint64_t attempt, const std::string& text) {
  // connection_ is null once onSocketClose or dropConnection has run, so frames arriving after
  // that are ignored.
  if (attempt != attemptId_ || !connection_) return;
  auto packet = decodeEnginePacket(text);
  if (!packet) return lose("malformed traffic: " + packet.error());
  // The first frame must be the Engine.IO open packet; any other first frame counts as a retryable
  // malformed loss.
  if (!handshakeDone_) {
    if (packet->type != EnginePacketType::Open) return lose(kNotHandshake);
    auto open = decodeEngineOpen(packet->data);
    if (!open) return lose("malformed traffic: " + open.error());
    handshakeDone_ = true;
    pingInterval_ = open->pingInterval;
    pingTimeout_ = open->pingTimeout;
    // The ping deadline starts with the handshake, using the server's numbers: 25000 + 20000 gives
    // 45000 ms in the tests. The namespace join is sent right after.
    armPingTimer();
    send(encodeSocketPacket(SocketPacket::connect(endpoint_.namespace_)));
    return;
  }
  switch (packet->type) {
    case EnginePacketType::Ping:
      // Each ping pushes the deadline back and is answered with a pong carrying the same data.
      armPingTimer();
      connection_->send(encodeEnginePacket({EnginePacketType::Pong, packet->data}));
      return;
    // A close from the Engine.IO layer is a retryable loss, unlike a Socket.IO disconnect.
    case EnginePacketType::Close: return lose(kServerClose);
    case EnginePacketType::Message: return onSocketIoPacket(packet->data);
    case EnginePacketType::Open:  // a second handshake: ignored, as the library does
    case EnginePacketType::Pong:
    case EnginePacketType::Upgrade:
    case EnginePacketType::Noop: return;
  }
}

void LiveChannel::onSocketIoPacket(const std::string& text) {
  auto packet = decodeSocketPacket(text);
  if (!packet) return lose("malformed traffic: " + packet.error());
  // Packets for other namespaces on the same connection are neither errors nor events.
  if (packet->nsp != endpoint_.namespace_) return;  // another namespace on the same connection
  switch (packet->type) {
    case SocketPacketType::Connect:
      // A Connect counts only while Connecting, so a repeated one after the join is ignored.
      if (state_ != State::Connecting) return;
      if (connectTimer_) timers_.clear(connectTimer_);
      connectTimer_ = 0;
      state_ = State::Connected;
      // Resetting here makes the next loss start the back-off at attempt 0 (2000 ms with the
      // defaults).
      failedAttempts_ = 0;
      log_.info(kLogPrefix + std::string("connected to ") + endpoint_.namespace_);
      if (handlers_.onConnect) handlers_.onConnect();
      return;
    case SocketPacketType::ConnectError: {
      // The namespace refused the join; the server has decided, so no retry.
      std::string message = packet->errorMessage();
      return lose(message.empty() ? "namespace refused the connection" : message, /*final=*/true);
    }
    case SocketPacketType::Disconnect:
      // A Disconnect before the join is ignored, and events before the join are dropped below.
      if (state_ != State::Connected) return;
      return lose(kServerDisconnect, /*final=*/true);
    case SocketPacketType::Event:
      if (state_ != State::Connected) return;
      if (handlers_.onEvent) handlers_.onEvent(packet->eventName(), packet->eventArgument());
      return;
    case SocketPacketType::Ack:  // this client never asks for acknowledgements
    case SocketPacketType::BinaryEvent:
    case SocketPacketType::BinaryAck: return;
  }
}

void LiveChannel::onSocketClose(uint64_t attempt, const std::string& reason) {
  if (attempt != attemptId_ || !connection_) return;
  // The connection is already over; forget it without closing it again.
  connection_.reset();
  // An empty reason becomes "connection closed".
  lose(reason.empty() ? "connection closed" : reason);
}

void LiveChannel::armPingTimer() {
  // Each call replaces the previous deadline with a full pingInterval_ + pingTimeout_ from now.
  if (pingTimer_) timers_.clear(pingTimer_);
  uint64_t attempt = attemptId_;
  pingTimer_ = timers_.setTimeout(pingInterval_ + pingTimeout_, [this, attempt] {
    if (attempt != attemptId_) return;
    pingTimer_ = 0;
    lose(kPingTimeout);
  });
}

void LiveChannel::lose(const std::string& reason, bool final) {
  bool wasConnected = state_ == State::Connected;
  // The connection is dropped and the state set to Idle before any handler runs, so a handler may
  // call open() or close() on a clean channel.
  dropConnection();
  state_ = State::Idle;
  if (wasConnected) {
    // A fresh loss starts the back-off from the beginning.
    failedAttempts_ = 0;
    log_.warn(kLogPrefix + std::string("disconnected: ") + reason);
    if (!runHandler([&] {
          if (handlers_.onDisconnect) handlers_.onDisconnect();
        }))
      return;
  } else {
    log_.warn(kLogPrefix + std::string("connect error: ") + reason);
    if (!runHandler([&] {
          if (handlers_.onConnectError) handlers_.onConnectError(reason);
        }))
      return;
  }
  // This is reached only if the handler left the run unchanged, so a handler's close() or open()
  // also stops the old run's retry.
  if (!final) scheduleReconnect();
}

void LiveChannel::scheduleReconnect() {
  // failedAttempts_ is used as the attempt index and only then incremented: the 1st retry waits
  // for attempt 0, the 2nd for attempt 1. When it reaches reconnectionAttempts the state stays
  // Idle, and a count of zero or less never retries.
  if (failedAttempts_ >= options_.reconnectionAttempts) {
    log_.warn(kLogPrefix + std::string("giving up after ") + std::to_string(failedAttempts_) +
              " reconnection attempts");
    return;
  }
  int64_t delay = reconnectDelay(options_, failedAttempts_, random_);
  ++failedAttempts_;
  log_.info(kLogPrefix + std::string("reconnecting in ") + std::to_string(delay) + " ms (attempt " +
            std::to_string(failedAttempts_) + " of " + std::to_string(options_.reconnectionAttempts) + ")");
  state_ = State::WaitingRetry;
  uint64_t run = run_;
  // The retry timer is guarded by run_ and not attemptId_, because lose() has already bumped
  // attemptId_ through dropConnection().
  retryTimer_ = timers_.setTimeout(delay, [this, run] {
    if (run != run_) return;
    retryTimer_ = 0;
    startAttempt();
  });
}

void LiveChannel::dropConnection() {
  // This comes before close(), so a close reported synchronously by the connection reaches
  // onSocketClose as a stale attempt and is ignored.
  ++attemptId_;  // late callbacks of the old connection and its timers are ignored
  if (connection_) connection_->close();
  connection_.reset();
  handshakeDone_ = false;
  clearTimers();
}

void LiveChannel::clearTimers() {
  // Only the connect and ping timers; the retry timer outlives a dropped connection and is cleared
  // by close().
  for (TimerId* id : {&connectTimer_, &pingTimer_}) {
    if (*id) timers_.clear(*id);
    *id = 0;
  }
}

}  // namespace kivora
