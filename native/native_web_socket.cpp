/*
 * Opens WebSocket connections for the core with Boost.Beast, over plain TCP or TLS, on the core's
 * io_context. connect() parses the URL, then makes either a Session or a Refused object. A Session
 * resolves the host, connects, runs the TLS handshake for wss, then upgrades; a Refused object
 * reports its failure from the loop. Either way the caller gets a Connection that forwards send()
 * and close() and closes when destroyed. A Session moves from Connecting to Open to Ended, and
 * each asynchronous step holds it by shared_ptr and checks the state first. Outgoing texts are
 * queued and written one at a time; the TLS context is shared and made on first use.
 */
#include "native/native_web_socket.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <chrono>
#include <deque>
#include <type_traits>
#include <utility>

#include "native/native_platform.h"

namespace kivora::native {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// The closing handshake of a connection the core ends; past it the socket is
// simply closed.
constexpr auto kCloseTimeout = std::chrono::seconds(5);

// Folds ASCII letters to lower case one byte at a time; the unsigned cast keeps bytes above 0x7F
// from reaching tolower as negative values.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Control characters and DEL become spaces, so a reason text from the server cannot break the
// one-line close message.
std::string oneLine(std::string text) {
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return text;
}

// What a connection object asks of its session.
class SessionControl {
 public:
  virtual ~SessionControl() = default;
  // The two calls a Connection forwards; both implementations accept them in any state.
  virtual void send(std::string text) = 0;
  virtual void close() = 0;
};

class Connection final : public WebSocketConnection {
 public:
  // Holds a strong reference, so the session lives at least as long as the handle the core holds.
  explicit Connection(std::shared_ptr<SessionControl> session) : session_(std::move(session)) {}
  // Dropping the handle counts as close(): no handler runs after that.
  ~Connection() override { session_->close(); }
  void send(std::string text) override { session_->send(std::move(text)); }
  void close() override { session_->close(); }

 private:
  std::shared_ptr<SessionControl> session_;
};

// An address that could not be used: onClose comes from the event loop, as
// for any other failure.
class Refused final : public SessionControl, public std::enable_shared_from_this<Refused> {
 public:
  Refused(asio::io_context& io, WebSocketHandlers handlers) : io_(io), handlers_(std::move(handlers)) {}
  // Posts instead of calling onClose at once, so connect() returns before the failure is reported;
  // a close() made before the post runs silences it.
  void start(std::string reason) {
    asio::post(io_, [self = shared_from_this(), reason = std::move(reason)] {
      if (self->closed_) return;
      self->closed_ = true;
      // The handlers are moved out and cleared before the call, which releases what they capture
      // and keeps onClose from running twice.
      auto onClose = std::move(self->handlers_.onClose);
      self->handlers_ = {};
      if (onClose) onClose(reason);
    });
  }
  void send(std::string) override {}
  void close() override { closed_ = true; }

 private:
  asio::io_context& io_;
  WebSocketHandlers handlers_;
  bool closed_ = false;
};

// One connection over a plain or a TLS stream. Every member runs on the
// core's thread; the pending operations hold the session alive.
template <class Next>
class Session final : public SessionControl, public std::enable_shared_from_this<Session<Next>> {
  // Any stream other than a plain tcp_stream is treated as TLS.
  static constexpr bool kTls = !std::is_same_v<Next, beast::tcp_stream>;

 public:
  Session(asio::io_context& io, WebSocketAddress address, int64_t timeoutMillis, WebSocketHandlers handlers,
          std::shared_ptr<ssl::context> tls)
      : address_(std::move(address)),
        timeoutMillis_(timeoutMillis),
        handlers_(std::move(handlers)),
        tls_(std::move(tls)),
        resolver_(io),
        timer_(io),
        ws_(makeStream(io, tls_.get())) {}

  // One timer bounds the whole opening: resolve, connect, TLS handshake and upgrade. It ends the
  // session only while the state is still Connecting, and a timeout of 0 or less makes it fire at
  // once.
  void start() {
    timer_.expires_after(std::chrono::milliseconds(std::max<int64_t>(0, timeoutMillis_)));
    timer_.async_wait([self = this->shared_from_this()](const beast::error_code& ec) {
      if (!ec && self->state_ == State::Connecting)
        self->end("connect timed out after " + std::to_string(self->timeoutMillis_) + " ms");
    });
    resolver_.async_resolve(
        address_.host, address_.port,
        [self = this->shared_from_this()](const beast::error_code& ec, tcp::resolver::results_type results) {
          self->onResolved(ec, std::move(results));
        });
  }

  void send(std::string text) override {
    // A message is dropped unless the connection is open and no close has been asked for; nothing
    // is queued while still connecting.
    if (state_ != State::Open || silenced_ || closeRequested_) return;
    outbox_.push_back(std::move(text));
    // Only one write is in flight at a time; onWritten starts the next one.
    if (!writing_) writeNext();
  }

  void close() override {
    if (silenced_) return;
    silenced_ = true;
    // Messages already queued still go out before the closing handshake (a
    // goodbye such as a namespace disconnect); the write in flight keeps its
    // buffer, so the queue is only cleared once the connection has ended.
    if (state_ == State::Connecting) {
      // Whatever step is pending completes as aborted and ends the session.
      timer_.cancel();
      // Cancelling the resolver and closing the socket make the pending step fail, and that
      // failure calls end(); onClose does not run because silenced_ is already set.
      resolver_.cancel();
      beast::error_code ignored;
      beast::get_lowest_layer(*ws_).socket().close(ignored);
    } else if (state_ == State::Open) {
      closeRequested_ = true;
      // Bounds a write the server never takes as well as the closing
      // handshake: past it the socket is simply closed.
      timer_.expires_after(kCloseTimeout);
      timer_.async_wait([self = this->shared_from_this()](const beast::error_code& ec) {
        // The wait is cancelled when end() comes first; otherwise, after 5 s, the session ends
        // without waiting any longer for the server.
        if (!ec) self->end({});
      });
      // With a write in flight, onWritten starts the closing handshake once the queue has drained.
      if (!writing_) startClose();
    }
  }

 private:
  enum class State { Connecting, Open, Ended };
  using Ws = websocket::stream<Next>;

  static std::unique_ptr<Ws> makeStream(asio::io_context& io, ssl::context* tls) {
    if constexpr (kTls)
      return std::make_unique<Ws>(io, *tls);
    else
      return std::make_unique<Ws>(io);
  }

  // Each step checks the state first, so a step completing after end() or after the time-out does
  // nothing.
  void onResolved(const beast::error_code& ec, tcp::resolver::results_type results) {
    if (state_ != State::Connecting) return;
    if (ec) return end("resolve failed: " + ec.message());
    // Tries the resolved endpoints in turn until one connects.
    beast::get_lowest_layer(*ws_).async_connect(
        results,
        [self = this->shared_from_this()](const beast::error_code& e, const tcp::endpoint&) { self->onConnected(e); });
  }

  void onConnected(const beast::error_code& ec) {
    if (state_ != State::Connecting) return;
    if (ec) return end("connect failed: " + ec.message());
    // Requests are small frames; each leaves at once instead of waiting for
    // the acknowledgement of the one before.
    beast::error_code ignored;
    beast::get_lowest_layer(*ws_).socket().set_option(tcp::no_delay(true), ignored);
    if constexpr (kTls) {
      // For an IP address, the certificate is checked against that address and no SNI is sent,
      // since SNI carries names only. For a name, SNI is sent and the certificate must match the
      // name.
      SSL* ssl = ws_->next_layer().native_handle();
      const bool named = address_.hostIsIp
                             ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), address_.host.c_str()) == 1
                             : SSL_set_tlsext_host_name(ssl, address_.host.c_str()) == 1 &&
                                   SSL_set1_host(ssl, address_.host.c_str()) == 1;
      if (!named) return end("TLS handshake failed: cannot set the server name");
      ws_->next_layer().async_handshake(ssl::stream_base::client,
                                        [self = this->shared_from_this()](const beast::error_code& e) {
                                          if (self->state_ != State::Connecting) return;
                                          if (e) return self->end("TLS handshake failed: " + e.message());
                                          self->upgrade();
                                        });
    } else {
      upgrade();
    }
  }

  void upgrade() {
    ws_->set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
      request.set(beast::http::field::user_agent, std::string(kProductName) + "/" + kVersion);
    }));
    const bool defaultPort = address_.port == (address_.tls ? "443" : "80");
    std::string host = address_.host.find(':') != std::string::npos ? "[" + address_.host + "]" : address_.host;
    if (!defaultPort) host += ":" + address_.port;
    ws_->async_handshake(response_, host, address_.target,
                         [self = this->shared_from_this()](const beast::error_code& ec) { self->onHandshake(ec); });
  }

  void onHandshake(const beast::error_code& ec) {
    if (state_ != State::Connecting) return;
    if (ec) {
      // A status other than 0 or 101 means the server answered over HTTP and refused, e.g.
      // "handshake refused: HTTP 403"; any other case is reported with Beast's message.
      const unsigned status = response_.result_int();
      return end(status != 0 && status != 101 ? "handshake refused: HTTP " + std::to_string(status)
                                              : "handshake failed: " + ec.message());
    }
    timer_.cancel();
    state_ = State::Open;
    // From here Beast bounds the closing handshake itself.
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = kCloseTimeout;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws_->set_option(limits);
    readNext();
    if (silenced_) {
      // close() came while the handshake was finishing.
      closeRequested_ = true;
      return startClose();
    }
    if (handlers_.onOpen) handlers_.onOpen();
  }

  void readNext() {
    ws_->async_read(buffer_,
                    [self = this->shared_from_this()](const beast::error_code& ec, size_t) { self->onRead(ec); });
  }

  void onRead(const beast::error_code& ec) {
    if (state_ == State::Ended) return;
    if (ec) {
      // The server sent a close frame; its code and reason go into the text, e.g. "closed by the
      // server (1000 bye)".
      if (ec == websocket::error::closed) {
        const auto& why = ws_->reason();
        std::string reason = "closed by the server (" + std::to_string(why.code);
        if (!why.reason.empty()) reason += " " + oneLine(std::string(why.reason.c_str()));
        return end(reason + ")");
      }
      return end("connection lost: " + ec.message());
    }
    const bool text = ws_->got_text();
    // The message is copied out and the buffer cleared before the next read. Binary frames are
    // read but dropped, and nothing is delivered once close() has been called.
    std::string message = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    readNext();
    if (text && !silenced_ && handlers_.onMessage) handlers_.onMessage(std::move(message));
  }

  void writeNext() {
    writing_ = true;
    // Marks every outgoing frame as text.
    ws_->text(true);
    ws_->async_write(asio::buffer(outbox_.front()),
                     [self = this->shared_from_this()](const beast::error_code& ec, size_t) { self->onWritten(ec); });
  }

  void onWritten(const beast::error_code& ec) {
    writing_ = false;
    if (state_ == State::Ended) return;
    if (ec) return end("connection lost: " + ec.message());
    // The front element is popped only now, because its buffer had to stay valid for the whole
    // write.
    if (!outbox_.empty()) outbox_.pop_front();
    if (!outbox_.empty()) return writeNext();
    // The queue is empty, so a pending close() can now start the closing handshake.
    if (closeRequested_) startClose();
  }

  void startClose() {
    // The result of the close is ignored: success or failure, end() closes the socket afterwards.
    ws_->async_close(websocket::close_code::normal,
                     [self = this->shared_from_this()](const beast::error_code&) { self->end({}); });
  }

  // The end of the connection: everything stops and onClose runs once,
  // unless close() came first. The handlers go with it.
  void end(const std::string& reason) {
    // Runs at most once; later failures or timer firings find the state Ended and stop here.
    if (state_ == State::Ended) return;
    state_ = State::Ended;
    timer_.cancel();
    resolver_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(*ws_).socket().close(ignored);
    outbox_.clear();
    auto onClose = std::move(handlers_.onClose);
    handlers_ = {};
    if (!silenced_ && onClose) onClose(reason);
  }

  WebSocketAddress address_;
  int64_t timeoutMillis_;
  WebSocketHandlers handlers_;
  std::shared_ptr<ssl::context> tls_;  // before the stream, which uses it
  tcp::resolver resolver_;
  asio::steady_timer timer_;
  std::unique_ptr<Ws> ws_;
  websocket::response_type response_;
  beast::flat_buffer buffer_;
  std::deque<std::string> outbox_;
  State state_ = State::Connecting;
  bool writing_ = false;
  bool silenced_ = false;        // close() was called: no handler runs again
  bool closeRequested_ = false;  // the closing handshake waits for the write under way
};

}  // namespace

std::optional<WebSocketAddress> parseWebSocketAddress(const std::string& url) {
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return std::nullopt;
  WebSocketAddress a;
  const size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string::npos) return std::nullopt;
  const std::string scheme = lower(url.substr(0, schemeEnd));
  if (scheme != "ws" && scheme != "wss") return std::nullopt;
  a.tls = scheme == "wss";
  const size_t authorityStart = schemeEnd + 3;
  const size_t authorityEnd = url.find_first_of("/?#", authorityStart);
  const std::string authority =
      url.substr(authorityStart, authorityEnd == std::string::npos ? std::string::npos : authorityEnd - authorityStart);
  a.target = authorityEnd == std::string::npos ? "/" : url.substr(authorityEnd);
  if (a.target.find('#') != std::string::npos) return std::nullopt;
  if (a.target[0] == '?') a.target = "/" + a.target;
  // An "@" would introduce user info, which is refused.
  if (authority.empty() || authority.find('@') != std::string::npos) return std::nullopt;

  std::string port;
  if (authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    a.host = authority.substr(1, close - 1);
    const std::string rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::nullopt;
      port = rest.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else {
    const size_t colon = authority.find(':');
    a.host = authority.substr(0, colon);
    if (colon != std::string::npos) {
      port = authority.substr(colon + 1);
      // A second colon, as in "h:1:2" or an unbracketed IPv6 address, is refused.
      if (port.empty() || port.find(':') != std::string::npos) return std::nullopt;
    }
  }
  if (a.host.empty()) return std::nullopt;
  if (!port.empty()) {
    // At most five digits keeps stoi in range, and the range check then rejects 0 and 99999.
    // to_string drops any leading zeros, so "080" becomes "80".
    if (port.size() > 5) return std::nullopt;
    for (char c : port)
      if (c < '0' || c > '9') return std::nullopt;
    const int value = std::stoi(port);
    if (value < 1 || value > 65535) return std::nullopt;
    a.port = std::to_string(value);
  } else {
    a.port = a.tls ? "443" : "80";
  }
  beast::error_code ec;
  asio::ip::make_address(a.host, ec);
  a.hostIsIp = !ec;
  // A host with a colon that is not a valid IP address is refused.
  if (!a.hostIsIp && a.host.find(':') != std::string::npos) return std::nullopt;
  return a;
}

struct NativeWebSocket::Impl {
  explicit Impl(asio::io_context& context) : io(context) {}

  // Made on the first wss:// connection, so SSL_CERT_FILE and the system's
  // authorities are read once, and only when needed.
  Result<std::shared_ptr<ssl::context>> tlsContext() {
    if (tls) return tls;
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    beast::error_code ec;
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                             ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                         ec);
    if (!ec) context->set_default_verify_paths(ec);
    if (!ec) context->set_verify_mode(ssl::verify_peer, ec);
    if (ec) return fail("TLS setup failed: " + ec.message());
    tls = context;
    return tls;
  }

  asio::io_context& io;
  std::shared_ptr<ssl::context> tls;
};

NativeWebSocket::NativeWebSocket(asio::io_context& io) : impl_(std::make_shared<Impl>(io)) {}

NativeWebSocket::~NativeWebSocket() = default;

// Never returns null and never reports a failure synchronously; every outcome reaches the handlers
// from the loop.
std::unique_ptr<WebSocketConnection> NativeWebSocket::connect(const std::string& url, int64_t connectTimeoutMillis,
                                                              WebSocketHandlers handlers) {
  // refuse moves the handlers, so it is called only on paths that have not already moved them into
  // a Session.
  auto refuse = [&](std::string reason) -> std::unique_ptr<WebSocketConnection> {
    auto refused = std::make_shared<Refused>(impl_->io, std::move(handlers));
    refused->start(std::move(reason));
    return std::make_unique<Connection>(refused);
  };
  auto address = parseWebSocketAddress(url);
  if (!address) return refuse("invalid address");
  if (address->tls) {
    auto tls = impl_->tlsContext();
    if (!tls) return refuse(tls.error());
    // The session holds the shared TLS context itself, so the context stays valid for as long as
    // the session needs it.
    auto session = std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
        impl_->io, std::move(*address), connectTimeoutMillis, std::move(handlers), *tls);
    session->start();
    return std::make_unique<Connection>(session);
  }
  auto session = std::make_shared<Session<beast::tcp_stream>>(impl_->io, std::move(*address), connectTimeoutMillis,
                                                              std::move(handlers), nullptr);
  session->start();
  return std::make_unique<Connection>(session);
}

}  // namespace kivora::native
