#include "server/server.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "native/native_platform.h"
#include "server/api.h"
#include "server/live.h"
#include "server/pg_storage.h"
#include "server/serialized_storage.h"
#include "server/sqlite_storage.h"
#include "server/sync_lane.h"
#include "server/tokens.h"

namespace kivora::cloud {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr const char* kServerName = "kivora-cloud";
constexpr const char* kEnginePath = "/socket.io/";
constexpr size_t kMaxHeader = 16 * 1024;
constexpr auto kReadTimeout = std::chrono::seconds(30);
// A connection's first request must begin within this.
constexpr auto kFirstRequestTimeout = std::chrono::seconds(10);
// Each this many bytes of a body received earn it one more second.
constexpr size_t kBodyBytesPerSecond = 8 * 1024;

std::optional<int64_t> parseCount(const std::string& text, int64_t max) {
  if (text.empty() || text.size() > 12) return std::nullopt;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

}  // namespace

Result<ServerOptions> parseArgs(const std::vector<std::string>& args) {
  ServerOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](const char* name) -> Result<std::string> {
      if (i + 1 >= args.size()) return fail(std::string(name) + " needs a value");
      return args[++i];
    };
    if (a == "--listen") {
      auto v = value("--listen");
      if (!v) return v.takeError();
      const size_t colon = v->rfind(':');
      if (colon == std::string::npos || colon == 0) return fail("--listen takes HOST:PORT");
      std::string host = v->substr(0, colon);
      if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
      auto port = parseCount(v->substr(colon + 1), 65535);
      if (!port) return fail("--listen: the port must be a number from 0 to 65535");
      beast::error_code ec;
      asio::ip::make_address(host, ec);
      if (ec) return fail("--listen: " + host + " is not an IP address");
      o.host = host;
      o.port = static_cast<uint16_t>(*port);
    } else if (a == "--data") {
      auto v = value("--data");
      if (!v) return v.takeError();
      if (v->empty()) return fail("--data needs a folder");
      o.dataDir = *v;
    } else if (a == "--database") {
      auto v = value("--database");
      if (!v) return v.takeError();
      if (!isPostgresUri(*v)) return fail("--database takes a postgresql:// URI");
      o.database = *v;
    } else if (a == "--require-verification") {
      o.requireVerification = true;
    } else if (a == "--ping-interval" || a == "--ping-timeout") {
      auto v = value(a.c_str());
      if (!v) return v.takeError();
      auto ms = parseCount(*v, 3'600'000);
      if (!ms || *ms < 10) return fail(a + " takes milliseconds (10 to 3600000)");
      (a == "--ping-interval" ? o.pingIntervalMillis : o.pingTimeoutMillis) = *ms;
    } else if (a == "--max-connections" || a == "--max-connections-per-address" || a == "--registrations-per-hour" ||
               a == "--live-queue-bytes") {
      auto v = value(a.c_str());
      if (!v) return v.takeError();
      auto n = parseCount(*v, int64_t{1} << 40);
      if (!n || *n < 1) return fail(a + " takes a number (at least 1)");
      (a == "--max-connections"               ? o.maxConnections
       : a == "--max-connections-per-address" ? o.maxConnectionsPerAddress
       : a == "--live-queue-bytes"            ? o.liveQueueBytes
                                              : o.registrationsPerHour) = *n;
    } else if (a == "--trusted-proxy") {
      auto v = value("--trusted-proxy");
      if (!v) return v.takeError();
      beast::error_code ec;
      const auto address = asio::ip::make_address(*v, ec);
      if (ec) return fail("--trusted-proxy: " + *v + " is not an IP address");
      o.trustedProxies.push_back(address.to_string());
    } else {
      return fail("unknown option " + a);
    }
  }
  return o;
}

Result<std::string> defaultDataDir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg == '/') return std::string(xdg) + "/kivora-cloud";
  const char* home = std::getenv("HOME");
  if (!home || !*home) return fail("neither XDG_DATA_HOME nor HOME is set; give --data");
  return std::string(home) + "/.local/share/kivora-cloud";
}

namespace {

class Closable {
 public:
  virtual ~Closable() = default;
  // Stop at the next quiet moment: an answer under way is still written.
  virtual void shutdown() = 0;
  // Whether the connection has done anything a client does: an answered
  // request, or a live socket joined to a hall. At the connection cap the
  // oldest connection that has not is closed to make room.
  virtual bool proven() const = 0;
  // Close at once, whatever is under way.
  virtual void evict() = 0;
};

// Warnings that a flood could repeat endlessly: at most one a minute per kind,
// with the number held back since the last one.
class QuietWarnings {
 public:
  explicit QuietWarnings(Log& log) : log_(log) {}
  void warn(const std::string& kind, const std::string& text) {
    const auto now = std::chrono::steady_clock::now();
    auto& k = kinds_[kind];
    if (k.said && now - k.last < std::chrono::minutes(1)) {
      ++k.heldBack;
      return;
    }
    log_.warn(text + (k.heldBack ? " (" + std::to_string(k.heldBack) + " more like it in the last minute)" : ""));
    k.said = true;
    k.last = now;
    k.heldBack = 0;
  }

 private:
  struct Kind {
    bool said = false;
    std::chrono::steady_clock::time_point last;
    uint64_t heldBack = 0;
  };
  Log& log_;
  std::map<std::string, Kind> kinds_;
};

struct ServerState {
  asio::io_context* io = nullptr;
  // Where requests are worked on, off the I/O thread: account calls (password
  // hashing) and the reading of large pushes on a few threads; sync calls on
  // the sync lane.
  asio::thread_pool* authLane = nullptr;
  SyncLane* syncLane = nullptr;
  Api* api = nullptr;
  LiveHub* hub = nullptr;
  Log* log = nullptr;
  std::unique_ptr<QuietWarnings> quiet;
  bool stopping = false;
  size_t maxConnections = 10'000;
  size_t maxPerAddress = 256;
  // Frames waiting for one live socket (the one in writing and a single larger
  // frame are let through).
  size_t liveQueueBytes = 8 * 1024 * 1024;
  std::set<std::string> trustedProxies;
  uint64_t nextSession = 1;
  struct Entry {
    std::weak_ptr<Closable> session;
    std::string address;
  };
  // Oldest first: ids only grow.
  std::map<uint64_t, Entry> sessions;
  std::map<std::string, size_t> perAddress;

  uint64_t enter(std::weak_ptr<Closable> session, const std::string& address) {
    const uint64_t id = nextSession++;
    sessions[id] = Entry{std::move(session), address};
    ++perAddress[address];
    return id;
  }
  void leave(uint64_t id) {
    auto it = sessions.find(id);
    if (it == sessions.end()) return;
    auto count = perAddress.find(it->second.address);
    if (count != perAddress.end() && --count->second == 0) perAddress.erase(count);
    sessions.erase(it);
  }
  bool trusted(const std::string& address) const { return trustedProxies.count(address) > 0; }
  // Whether a connection from `address` may be taken; at the cap the oldest
  // unproven connection is closed to make room.
  bool admit(const std::string& address) {
    if (!trusted(address)) {
      auto count = perAddress.find(address);
      if (count != perAddress.end() && count->second >= maxPerAddress) {
        quiet->warn("per-address", "[cloud] refused a connection from " + address + ": it holds " +
                                       std::to_string(maxPerAddress) + " connections already");
        return false;
      }
    }
    if (sessions.size() < maxConnections) return true;
    for (auto& [id, entry] : sessions) {
      auto s = entry.session.lock();
      if (s && !s->proven()) {
        quiet->warn("evicted", "[cloud] at the connection limit (" + std::to_string(maxConnections) +
                                   "): closed the oldest connection that had not signed in or asked anything");
        s->evict();  // leaves the registry
        return true;
      }
    }
    quiet->warn("full", "[cloud] refused a connection: " + std::to_string(maxConnections) +
                            " connections are open (--max-connections)");
    return false;
  }
};

// The client behind a trusted proxy: the last X-Forwarded-For entry that is
// not itself a trusted proxy. Anything else counts as the connection's peer.
std::string clientAddress(const ServerState& state, const std::string& peer, std::string_view forwarded) {
  if (!state.trusted(peer) || forwarded.empty()) return peer;
  std::string client = peer;
  while (!forwarded.empty()) {
    const size_t comma = forwarded.rfind(',');
    std::string_view entry = comma == std::string_view::npos ? forwarded : forwarded.substr(comma + 1);
    forwarded = comma == std::string_view::npos ? std::string_view() : forwarded.substr(0, comma);
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
    beast::error_code ec;
    const auto address = asio::ip::make_address(std::string(entry), ec);
    if (ec) break;  // not an address: what lies left of it cannot be trusted
    client = address.to_string();
    if (!state.trusted(client)) break;
  }
  return client;
}

void setCommonHeaders(http::response<http::string_body>& res) {
  res.set(http::field::server, kServerName);
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  // Access is by bearer token, never by cookie, so any page may call.
  res.set(http::field::access_control_allow_origin, "*");
}

// The frames waiting for one socket: shared with every other socket of the
// room (one copy of each update), counted in bytes.
class LiveSession : public Closable, public std::enable_shared_from_this<LiveSession> {
 public:
  LiveSession(tcp::socket socket, std::shared_ptr<ServerState> state, std::string address)
      : ws_(std::move(socket)), state_(std::move(state)), address_(std::move(address)) {}

  void run(http::request<http::string_body> req) {
    id_ = state_->enter(weak_from_this(), address_);
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(30);
    // Liveness is Engine.IO's ping and pong; the WebSocket adds none of its own.
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, kServerName); }));
    ws_.read_message_max(1'000'000);
    ws_.text(true);
    ws_.async_accept(req, beast::bind_front_handler(&LiveSession::onAccept, shared_from_this()));
  }

  void shutdown() override { closeSocket(); }
  bool proven() const override { return client_ && state_->hub && state_->hub->joined(client_); }
  void evict() override { closeSocket(); }

 private:
  void onAccept(beast::error_code ec) {
    if (ec || !state_->hub || state_->stopping) return finish();
    std::weak_ptr<LiveSession> weak = shared_from_this();
    client_ = state_->hub->open(
        [weak](LiveHub::Frame frame) {
          if (auto self = weak.lock()) self->send(std::move(frame));
        },
        [weak] {
          if (auto self = weak.lock()) self->closeSocket();
        });
    read();
  }

  void read() { ws_.async_read(buffer_, beast::bind_front_handler(&LiveSession::onRead, shared_from_this())); }

  void onRead(beast::error_code ec, size_t) {
    if (ec) return finish();
    std::string text = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    if (state_->hub && client_) state_->hub->receive(client_, text);
    if (!finished_) read();
  }

  void send(LiveHub::Frame frame) {
    if (finished_ || !frame) return;
    // Counted without the frame being written: a socket that keeps up is
    // sent any one frame, however large.
    const size_t waiting = queuedBytes_ - (writing_ ? queue_.front()->size() : 0);
    if (waiting > 0 && waiting + frame->size() > state_->liveQueueBytes) {
      state_->quiet->warn("slow-reader",
                          "[live] a client stopped reading; closing its connection (it catches up by pull)");
      return closeSocket();
    }
    queuedBytes_ += frame->size();
    queue_.push_back(std::move(frame));
    if (!writing_) writeNext();
  }

  void writeNext() {
    writing_ = true;
    ws_.async_write(asio::buffer(*queue_.front()),
                    beast::bind_front_handler(&LiveSession::onWrite, shared_from_this()));
  }

  void onWrite(beast::error_code ec, size_t) {
    writing_ = false;
    if (!queue_.empty()) {
      queuedBytes_ -= queue_.front()->size();
      queue_.pop_front();
    }
    if (ec) return finish();
    if (!queue_.empty() && !finished_) writeNext();
  }

  void closeSocket() {
    finish();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  void finish() {
    if (finished_) return;
    finished_ = true;
    if (client_ && state_->hub) state_->hub->closed(client_);
    client_ = 0;
    state_->leave(id_);
    // What waits is dropped now, not when the last write gives up.
    if (!writing_) {
      queue_.clear();
      queuedBytes_ = 0;
    }
  }

  websocket::stream<beast::tcp_stream> ws_;
  std::shared_ptr<ServerState> state_;
  std::string address_;
  beast::flat_buffer buffer_;
  std::deque<LiveHub::Frame> queue_;
  size_t queuedBytes_ = 0;
  bool writing_ = false;
  bool finished_ = false;
  uint64_t id_ = 0;
  LiveHub::ClientId client_ = 0;
};

class HttpSession : public Closable, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, std::shared_ptr<ServerState> state, std::string peer)
      : stream_(std::move(socket)), state_(std::move(state)), peer_(std::move(peer)) {}

  void run() {
    id_ = state_->enter(weak_from_this(), peer_);
    read();
  }

  // Waiting for a request: close now. Reading or answering one: close once
  // the answer is written.
  void shutdown() override {
    if (!busy_) close();
  }
  bool proven() const override { return answered_ > 0 || busy_; }
  void evict() override { close(); }

 private:
  void read() {
    parser_.emplace();
    parser_->header_limit(kMaxHeader);
    // The parser checks a declared length against this as soon as the header
    // is in, before the route is known: the largest any route takes. The
    // route's own limit follows in onHeader.
    parser_->body_limit(kMaxPushBody);
    // A new connection has a few seconds to ask something.
    stream_.expires_after(answered_ ? kReadTimeout : kFirstRequestTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&HttpSession::onHeader, shared_from_this()));
  }

  void onHeader(beast::error_code ec, size_t) {
    if (ec == http::error::body_limit)
      return reply(errorReply(413, "payload_too_large", "Request body is too large"), false, true);
    if (ec) return close();
    busy_ = true;
    auto& req = parser_->get();
    const std::string target(req.target());
    if (pathOf(target) == kEnginePath) {
      if (websocket::is_upgrade(req) && rawQueryParam(target, "EIO") == std::string("4") &&
          rawQueryParam(target, "transport") == std::string("websocket")) {
        // The connection leaves HTTP for the live channel.
        state_->leave(id_);
        stream_.expires_never();
        std::make_shared<LiveSession>(stream_.release_socket(), state_, peer_)->run(parser_->release());
        return;
      }
      return reply(errorReply(400, "transport_unknown", "Only Engine.IO 4 over WebSocket is served"), false);
    }
    if (req.method() == http::verb::options) return preflight();
    limit_ = Api::bodyLimit(target);
    if (parser_->content_length() && *parser_->content_length() > limit_)
      return reply(errorReply(413, "payload_too_large", "Request body is too large"), false, true);
    parser_->body_limit(limit_);
    bodyStart_ = std::chrono::steady_clock::now();
    readBody();
  }

  // The body's deadline grows with what has come: the read time-out, plus a
  // second for every kBodyBytesPerSecond received, so a large push over a
  // slow line gets through while a stalled one is still cut off.
  void readBody() {
    if (parser_->is_done()) return onBody({}, 0);
    const auto received = std::chrono::seconds(static_cast<int64_t>(bodyReceived_ / kBodyBytesPerSecond));
    stream_.expires_at(bodyStart_ + kReadTimeout + received);
    http::async_read_some(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec) return self->onBody(ec, 0);
      self->bodyReceived_ += n;
      self->readBody();
    });
  }

  void onBody(beast::error_code ec, size_t) {
    if (ec == http::error::body_limit)
      return reply(errorReply(413, "payload_too_large", "Request body is too large"), false, true);
    if (ec) return close();
    auto req = parser_->release();
    if (req.body().size() > limit_)  // a chunked body past its route's limit
      return reply(errorReply(413, "payload_too_large", "Request body is too large"), false, true);
    if (!state_->api) return close();
    const std::string address = clientAddress(*state_, peer_, std::string(req["X-Forwarded-For"]));
    ApiRequest request{std::string(req.method_string()), std::string(req.target()),
                       std::string(req[http::field::authorization]), std::move(req.body()), address};
    keepAlive_ = req.keep_alive();
    const std::string_view path = pathOf(request.target);
    if (path == "/api/v1/health") return reply(state_->api->handle(request), keepAlive_);
    // The work and the answer's text are made on a lane; the I/O thread only
    // writes it. The guard keeps the I/O loop running until it is back.
    auto guard = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(
        asio::make_work_guard(*state_->io));
    auto answer = [self = shared_from_this(), guard](const Reply& r) {
      auto text = std::make_shared<std::string>(render(r));
      asio::post(*self->state_->io, [self, status = r.status, text, guard] {
        self->write(response(status, std::move(*text)), self->keepAlive_, false);
      });
    };
    if (path == "/api/v1/sync/push" && request.body.size() > kLargePushBody) {
      // Read and checked on the other lane; only storing waits on the sync lane.
      return asio::post(*state_->authLane, [self = shared_from_this(), request = std::move(request), answer]() mutable {
        self->state_->syncLane->post(self->state_->api->ready(std::move(request)), answer);
      });
    }
    if (path.substr(0, 13) != "/api/v1/auth/")
      return state_->syncLane->post(Api::Ready{std::move(request), std::nullopt, std::nullopt, false}, answer);
    asio::post(*state_->authLane, [self = shared_from_this(), request = std::move(request), answer]() {
      answer(self->state_->api->handle(request));
    });
  }

  static std::string render(const Reply& r) {
    return r.body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  static std::shared_ptr<http::response<http::string_body>> response(int status, std::string body) {
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
    setCommonHeaders(*res);
    res->set(http::field::content_type, "application/json; charset=utf-8");
    res->body() = std::move(body);
    return res;
  }

  void preflight() {
    auto res = std::make_shared<http::response<http::string_body>>(http::status::no_content, 11);
    setCommonHeaders(*res);
    res->set(http::field::access_control_allow_methods, "GET, POST, OPTIONS");
    res->set(http::field::access_control_allow_headers, "Authorization, Content-Type, X-Kivora-Device, X-Kivora-App");
    res->set(http::field::access_control_max_age, "600");
    write(res, parser_->get().keep_alive(), false);
  }

  void reply(const Reply& r, bool keepAlive, bool drain = false) {
    write(response(r.status, render(r)), keepAlive, drain);
  }

  void write(std::shared_ptr<http::response<http::string_body>> res, bool keepAlive, bool drain) {
    keepAlive = keepAlive && !state_->stopping;
    res->keep_alive(keepAlive);
    res->prepare_payload();
    stream_.expires_after(kReadTimeout);
    http::async_write(stream_, *res, [self = shared_from_this(), res, keepAlive, drain](beast::error_code ec, size_t) {
      self->busy_ = false;
      ++self->answered_;
      self->bodyReceived_ = 0;
      if (ec) return self->close();
      if (drain) return self->drainAndClose();
      if (!keepAlive || self->state_->stopping) return self->close();
      self->read();
    });
  }

  // After refusing an oversized body the client may still be sending it:
  // read and discard until it stops, so it sees the answer instead of a reset.
  // At most 10 s in all, however slowly the rest arrives.
  void drainAndClose() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(std::chrono::seconds(10));
    drain_.resize(64 * 1024);
    drainSome();
  }

  void drainSome() {
    stream_.async_read_some(asio::buffer(drain_), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->close();
      self->drainSome();
    });
  }

  void close() {
    busy_ = false;
    state_->leave(id_);
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  std::shared_ptr<ServerState> state_;
  std::string peer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string drain_;
  size_t limit_ = kMaxOtherBody;
  std::chrono::steady_clock::time_point bodyStart_;
  size_t bodyReceived_ = 0;
  uint64_t answered_ = 0;
  bool busy_ = false;
  bool keepAlive_ = false;
  uint64_t id_ = 0;
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(asio::io_context& io, std::shared_ptr<ServerState> state)
      : acceptor_(io), pause_(io), state_(std::move(state)) {}

  Status open(const tcp::endpoint& endpoint) {
    beast::error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
      return fail("cannot listen on " + endpoint.address().to_string() + ":" + std::to_string(endpoint.port()) + ": " +
                  ec.message());
    return okStatus();
  }
  tcp::endpoint local() const { return acceptor_.local_endpoint(); }
  void accept() { acceptor_.async_accept(beast::bind_front_handler(&Listener::onAccept, shared_from_this())); }
  void stop() {
    beast::error_code ignored;
    acceptor_.close(ignored);
    pause_.cancel();
  }

 private:
  void onAccept(beast::error_code ec, tcp::socket socket) {
    if (!acceptor_.is_open() || state_->stopping) return;
    if (ec) {
      // Out of descriptors (or memory): trying again at once would spin.
      // Waits from 50 ms up to 1 s while the failures go on.
      state_->quiet->warn("accept", "[cloud] cannot accept connections: " + ec.message());
      backoff_ = std::min<int64_t>(backoff_ ? backoff_ * 2 : 50, 1'000);
      pause_.expires_after(std::chrono::milliseconds(backoff_));
      pause_.async_wait([self = shared_from_this()](beast::error_code err) {
        if (!err) self->accept();
      });
      return;
    }
    backoff_ = 0;
    beast::error_code peerError;
    const auto remote = socket.remote_endpoint(peerError);
    const std::string peer = peerError ? std::string("unknown") : remote.address().to_string();
    if (state_->admit(peer)) {
      // Answers and live frames go out at once rather than waiting for the
      // client's delayed acknowledgement of the frame before.
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::make_shared<HttpSession>(std::move(socket), state_, peer)->run();
    }
    accept();
  }

  tcp::acceptor acceptor_;
  asio::steady_timer pause_;
  std::shared_ptr<ServerState> state_;
  int64_t backoff_ = 0;
};

// The pushes other instances announce on the shared database: the listening
// connection's socket waits in the io_context, and a lost connection is
// opened again every few seconds until it is back.
class PushNotices : public std::enable_shared_from_this<PushNotices> {
 public:
  using Handler = std::function<void(const PushNotice&)>;
  // `lost` runs when the listening connection is gone (notifications sent
  // until it is back never arrive).
  PushNotices(asio::io_context& io, std::string uri, Log& log, Handler handler, std::function<void()> lost)
      : socket_(io),
        retry_(io),
        uri_(std::move(uri)),
        log_(log),
        handler_(std::move(handler)),
        onLost_(std::move(lost)) {}

  bool listening() const { return listener_ != nullptr; }

  Status start() {
    auto listener = PgListener::open(uri_);
    if (!listener) return listener.takeError();
    // asio owns a copy of the socket, so that closing it leaves libpq's alone.
    const int fd = ::dup((*listener)->socket());
    if (fd < 0) return fail(std::string("cannot watch the listening connection: ") + std::strerror(errno));
    beast::error_code ec;
    socket_.assign(fd, ec);
    if (ec) {
      ::close(fd);
      return fail("cannot watch the listening connection: " + ec.message());
    }
    listener_ = std::move(*listener);
    wait();
    return okStatus();
  }

  void stop() {
    stopped_ = true;
    beast::error_code ignored;
    socket_.close(ignored);
    retry_.cancel();
    listener_.reset();
  }

 private:
  void wait() {
    socket_.async_wait(asio::posix::stream_descriptor::wait_read, [self = shared_from_this()](beast::error_code ec) {
      if (self->stopped_ || ec == asio::error::operation_aborted) return;
      auto notices = ec ? Result<std::vector<PushNotice>>(fail(ec.message())) : self->listener_->read();
      if (!notices) return self->lost(notices.error());
      for (const auto& n : *notices) self->handler_(n);
      self->wait();
    });
  }

  void lost(const std::string& why) {
    log_.warn("[cloud] " + why + "; other instances' pushes reach this one's live channel again once it is back");
    beast::error_code ignored;
    socket_.close(ignored);
    listener_.reset();
    onLost_();
    reconnectLater();
  }

  void reconnectLater() {
    retry_.expires_after(std::chrono::seconds(2));
    retry_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->stopped_) return;
      if (auto st = self->start(); !st.ok()) return self->reconnectLater();
      self->log_.info("[cloud] listening for other instances' pushes again");
    });
  }

  asio::posix::stream_descriptor socket_;
  asio::steady_timer retry_;
  std::string uri_;
  Log& log_;
  Handler handler_;
  std::function<void()> onLost_;
  std::unique_ptr<PgListener> listener_;
  bool stopped_ = false;
};

Status ensureDataDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("cannot create the data folder " + dir + ": " + ec.message());
  // Holds the signing key and every hall's data: the service's user only.
  if (::chmod(dir.c_str(), 0700) != 0)
    return fail("cannot restrict the data folder " + dir + ": " + std::strerror(errno));
  return okStatus();
}

}  // namespace

int runServer(const ServerOptions& options, Log& log, const std::function<void(const std::string&)>& onListening) {
  std::string dataDir = options.dataDir;
  if (dataDir.empty()) {
    auto d = defaultDataDir();
    if (!d) {
      log.warn("[cloud] " + d.error());
      return 78;
    }
    dataDir = *d;
  }
  if (auto st = ensureDataDir(dataDir); !st.ok()) {
    log.warn("[cloud] " + st.error());
    return 73;
  }
  native::SystemRandom random;
  native::SystemClock clock;
  auto key = loadOrCreateKey(dataDir + "/token.key", random);
  if (!key) {
    log.warn("[cloud] " + key.error());
    return 74;
  }
  std::unique_ptr<Storage> storage;
  PgStorage* shared = nullptr;
  if (options.database.empty()) {
    auto sqlite = SqliteStorage::open(dataDir + "/kivora-cloud.db");
    if (!sqlite) {
      log.warn("[cloud] " + sqlite.error());
      return 74;
    }
    storage = std::move(*sqlite);
  } else {
    if (redactedUri(options.database) != options.database)
      log.warn(
          "[cloud] the --database URI holds a password, which other users see in the process list; "
          "keep it in a pgpass file (PGPASSFILE) instead");
    auto pg = PgStorage::open(options.database);
    if (!pg) {
      log.warn("[cloud] " + pg.error());
      return 74;
    }
    shared = pg->get();
    storage = std::move(*pg);
  }

  asio::io_context io(1);
  native::AsioTimers timers(&io);
  AccessTokens tokens(*key);
  // On SQLite the lanes' threads and the I/O thread take turns on the one
  // connection; PostgreSQL lends each call a connection of its pool.
  SerializedStorage serialized(*storage);
  Storage& sharedStorage = shared ? *storage : static_cast<Storage&>(serialized);
  Accounts accounts(sharedStorage, tokens, clock, random, log, options.requireVerification,
                    static_cast<int>(options.registrationsPerHour));
  SyncService sync(sharedStorage, clock, log);
  LiveHub hub([&accounts](std::string_view token) { return accounts.authenticateToken(token); }, timers, clock, random,
              log, LiveTiming{options.pingIntervalMillis, options.pingTimeoutMillis, 1'000'000});
  // Pushes are stored on the sync lane; the hub lives on the I/O thread. The
  // lane is one thread, and posts run in order: announcements keep the order
  // of the pushes.
  auto onIoThread = [&io](const SyncService::Announce& announce) {
    return [&io, announce](const std::string& businessId, const Json& update) {
      asio::post(io, [announce, businessId, update] { announce(businessId, update); });
    };
  };
  sync.setAnnounce(
      onIoThread([&hub](const std::string& businessId, const Json& update) { hub.announce(businessId, update); }));
  Api api(accounts, sync);

  // On a shared database every push is announced as its notification comes
  // back, and notifications come in commit order: a socket hears one
  // business's pushes in version order whichever instance took them (the
  // device applies them as they come, the later version last). This
  // instance's own pushes wait for their turn here with their operations;
  // others' are read from the database.
  std::map<std::pair<std::string, int64_t>, Json> ownPushes;
  std::shared_ptr<PushNotices> notices;
  if (shared) {
    auto forget = [&ownPushes](const std::string& businessId, int64_t upTo) {
      ownPushes.erase(ownPushes.lower_bound({businessId, 0}), ownPushes.upper_bound({businessId, upTo}));
    };
    notices = std::make_shared<PushNotices>(
        io, options.database, log,
        [&, forget](const PushNotice& n) {
          auto own = ownPushes.find({n.businessId, n.version});
          if (own != ownPushes.end()) {
            Json update = std::move(own->second);
            forget(n.businessId, n.version);
            return hub.announce(n.businessId, update);
          }
          forget(n.businessId, n.version);
          if (!hub.hasRoom(n.businessId)) return;
          if (auto update = sync.storedUpdate(n.businessId, n.firstVersion, n.version))
            hub.announce(n.businessId, *update);
        },
        [&ownPushes] { ownPushes.clear(); });
    sync.setAnnounce(onIoThread([&](const std::string& businessId, const Json& update) {
      // Without the listening connection nothing else arrives to keep in order.
      if (!notices->listening()) return hub.announce(businessId, update);
      if (!hub.hasRoom(businessId)) return;
      const std::string version = update.value("currentVersion", std::string());
      if (version.empty() || version.size() > 18) return hub.announce(businessId, update);
      ownPushes[{businessId, std::stoll(version)}] = update;
    }));
    if (auto st = notices->start(); !st.ok()) {
      log.warn("[cloud] " + st.error());
      return 74;
    }
  }

  asio::thread_pool authLane(2);
  SyncLane syncLane(api);
  auto state = std::make_shared<ServerState>();
  state->io = &io;
  state->authLane = &authLane;
  state->syncLane = &syncLane;
  state->api = &api;
  state->hub = &hub;
  state->log = &log;
  state->quiet = std::make_unique<QuietWarnings>(log);
  state->maxPerAddress = static_cast<size_t>(options.maxConnectionsPerAddress);
  state->trustedProxies.insert(options.trustedProxies.begin(), options.trustedProxies.end());
  state->maxConnections = static_cast<size_t>(options.maxConnections);
  state->liveQueueBytes = static_cast<size_t>(options.liveQueueBytes);
  // Every connection is a descriptor: take what the hard limit allows, and
  // keep the cap below it with room for the database and the log.
  constexpr size_t kSpareDescriptors = 64;
  if (rlimit fds{}; ::getrlimit(RLIMIT_NOFILE, &fds) == 0) {
    if (fds.rlim_cur < fds.rlim_max) {
      fds.rlim_cur = fds.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &fds);
      ::getrlimit(RLIMIT_NOFILE, &fds);
    }
    if (fds.rlim_cur != RLIM_INFINITY && fds.rlim_cur < state->maxConnections + 2 * kSpareDescriptors) {
      const size_t fit = fds.rlim_cur > 2 * kSpareDescriptors ? fds.rlim_cur - 2 * kSpareDescriptors : 16;
      log.warn("[cloud] the descriptor limit is " + std::to_string(fds.rlim_cur) + ": at most " + std::to_string(fit) +
               " connections instead of " + std::to_string(state->maxConnections) + " (raise LimitNOFILE)");
      state->maxConnections = fit;
    }
  }

  beast::error_code ec;
  const auto address = asio::ip::make_address(options.host, ec);
  if (ec) {
    log.warn("[cloud] " + options.host + " is not an IP address");
    return 64;
  }
  auto listener = std::make_shared<Listener>(io, state);
  if (auto st = listener->open(tcp::endpoint(address, options.port)); !st.ok()) {
    log.warn("[cloud] " + st.error());
    return 69;
  }
  listener->accept();
  const auto bound = listener->local();
  const std::string boundText =
      (bound.address().is_v6() ? "[" + bound.address().to_string() + "]" : bound.address().to_string()) + ":" +
      std::to_string(bound.port());
  log.info("[cloud] serving " + boundText + " with data in " +
           (shared ? redactedUri(options.database) + " (key in " + dataDir + ")" : dataDir) +
           (options.requireVerification ? " (e-mail verification on)" : ""));

  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](beast::error_code err, int sig) {
    if (err) return;
    log.info(std::string("[cloud] ") + (sig == SIGTERM ? "SIGTERM" : "SIGINT") + ": stopping");
    state->stopping = true;
    listener->stop();
    if (notices) notices->stop();
    // Sessions leave the registry as they close; copy first.
    auto sessions = state->sessions;
    for (auto& [id, entry] : sessions)
      if (auto s = entry.session.lock()) s->shutdown();
  });
  onListening(boundText);
  io.run();
  // Every request handed to a lane held the loop open until its answer was
  // back, so the lanes are idle now.
  authLane.join();
  syncLane.stop();
  state->api = nullptr;
  state->hub = nullptr;
  log.info("[cloud] stopped");
  return 0;
}

}  // namespace kivora::cloud
