#include "host/serve/serve.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "core/util/time.h"
#include "host/assets/assets.h"
#include "host/serve/batched_write_stream.h"
#include "host/serve/paired_tablets.h"
#include "host/serve/qr_code.h"
#include "native/built_in_cloud.h"
#include "native/native_core.h"
#include "native/native_platform.h"
#include "native/server_certificate.h"

namespace kivora::serve {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

bool tokenMatches(std::string_view given, std::string_view expected) {
  if (expected.empty() || given.size() != expected.size()) return false;
  return CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else if (s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string_view pathOf(std::string_view target) { return target.substr(0, target.find_first_of("?#")); }

}  // namespace

std::string queryParam(std::string_view target, std::string_view name) {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    const size_t eq = pair.find('=');
    if (percentDecode(pair.substr(0, eq)) == name)
      return eq == std::string_view::npos ? std::string() : percentDecode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return {};
}

std::string webFileFor(const std::string& root, std::string_view path) {
  namespace fs = std::filesystem;
  const std::string_view base = kWebBase;
  if (root.empty() || path.substr(0, base.size()) != base) return {};
  std::string_view rel = path.substr(base.size());
  // The build's names are plain; anything that would need decoding or could
  // climb out of the folder is not one of them.
  if (rel.find_first_of(std::string_view("%\\\0", 3)) != std::string_view::npos) return {};
  std::string_view last;
  for (std::string_view rest = rel; !rest.empty();) {
    const size_t slash = rest.find('/');
    last = rest.substr(0, slash);
    if (last.empty() || last[0] == '.') return {};
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (slash != std::string_view::npos && rest.empty()) last = {};  // a trailing slash
  }
  std::error_code ec;
  const fs::path top = fs::canonical(root, ec);
  if (ec) return {};
  auto inside = [&](const fs::path& p) -> std::string {
    const fs::path real = fs::canonical(p, ec);
    if (ec || !fs::is_regular_file(real, ec)) return {};
    // A link that points out of the folder is not part of the build.
    auto [t, r] = std::mismatch(top.begin(), top.end(), real.begin(), real.end());
    return t == top.end() ? real.string() : std::string();
  };
  if (!rel.empty()) {
    std::string file = inside(top / fs::path(std::string(rel)));
    if (!file.empty()) return file;
    // Only a route (no extension) falls back to the page; a missing script
    // or picture stays missing, so no cache keeps the page in its place.
    if (last.find('.') != std::string_view::npos) return {};
  }
  return inside(top / "index.html");
}

namespace {

constexpr size_t kMaxRequestBody = 64 * 1024;
constexpr const char* kPairRefused =
    "This pairing address is not valid (any more). Open the address the hall's program printed at its last start.\n";
constexpr size_t kMaxBridgeMessage = 1024 * 1024;
// A page that stops reading is dropped rather than buffered without end.
constexpr size_t kMaxQueuedLines = 4096;

class Closable {
 public:
  virtual ~Closable() = default;
  virtual void close() = 0;
  // The paired tablet on the other end of a bridge connection; empty for
  // anything else.
  virtual const std::string& tabletId() const {
    static const std::string none;
    return none;
  }
};

// What every connection shares with the server. `app` goes null when the
// server stops, so late handlers never reach a core that is going away.
struct ServerState {
  api::CoreApp* app = nullptr;
  Log* log = nullptr;
  // Plain HTTP (127.0.0.1 only): the bridge takes this run's token.
  std::string token;
  // Over TLS: tablets pair with this run's pairing token and come back with
  // their device token; the bridge takes only the latter.
  ssl::context* tls = nullptr;
  std::string pairToken;
  PairedTablets* tablets = nullptr;
  const Clock* clock = nullptr;
  std::string webDir;  // the browser build, or empty
  uint64_t nextSession = 1;
  std::map<uint64_t, std::weak_ptr<Closable>> sessions;
  WarningThrottle refusedWarnings;
  WarningThrottle acceptWarnings;
};

int64_t steadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One page on the bridge, over plain TCP or TLS. `tabletId` names the paired
// tablet (TLS), whose cookie `renewCookie` is handed back with the upgrade so
// it never runs out while the tablet is in use.
template <class Stream>
class BridgeSession : public Closable, public std::enable_shared_from_this<BridgeSession<Stream>> {
 public:
  BridgeSession(Stream stream, std::shared_ptr<ServerState> state, std::string tabletId = {},
                std::string renewCookie = {})
      : ws_(std::move(stream)),
        state_(std::move(state)),
        tabletId_(std::move(tabletId)),
        renewCookie_(std::move(renewCookie)) {}

  const std::string& tabletId() const override { return tabletId_; }

  void run(http::request<http::string_body> req) {
    id_ = state_->nextSession++;
    state_->sessions[id_] = this->weak_from_this();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(30);
    timeouts.idle_timeout = std::chrono::seconds(60);
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator([cookie = renewCookie_](websocket::response_type& res) {
      res.set(http::field::server, native::kProductName);
      if (!cookie.empty()) res.set(http::field::set_cookie, cookie);
    }));
    ws_.read_message_max(kMaxBridgeMessage);
    ws_.text(true);
    ws_.async_accept(req, beast::bind_front_handler(&BridgeSession::onAccept, this->shared_from_this()));
  }

  void close() override {
    finish();
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  void onAccept(beast::error_code ec) {
    if (ec || !state_->app) return finish();
    std::weak_ptr<BridgeSession> weak = this->shared_from_this();
    client_ = state_->app->connect([weak](const std::string& line) {
      if (auto self = weak.lock()) self->send(line);
    });
    read();
  }

  void read() { ws_.async_read(buffer_, beast::bind_front_handler(&BridgeSession::onRead, this->shared_from_this())); }

  void onRead(beast::error_code ec, size_t) {
    if (ec) return finish();
    std::string text = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    if (state_->app && client_) state_->app->receive(client_, text);
    if (!finished_) read();
  }

  void send(const std::string& line) {
    if (finished_) return;
    if (queue_.size() >= kMaxQueuedLines) {
      if (state_->log) state_->log->warn("[serve] a page stopped reading; closing its bridge connection");
      return close();
    }
    queue_.push_back(line);
    // What the core says in one turn (the app event, the toast, the reply,
    // the floor) leaves together once that turn is over.
    if (!writing_ && !scheduled_) {
      scheduled_ = true;
      asio::post(ws_.get_executor(), [self = this->shared_from_this()] {
        self->scheduled_ = false;
        self->writeBatch();
      });
    }
  }

  // Every line waiting, one frame each, in one write on the socket.
  void writeBatch() {
    if (finished_ || writing_ || queue_.empty()) return;
    writing_ = true;
    ws_.next_layer().beginBatch();
    writeLine(0);
  }

  void writeLine(size_t i) {
    ws_.async_write(asio::buffer(queue_[i]), [self = this->shared_from_this(), i](beast::error_code ec, size_t) {
      if (ec) return self->onBatchWritten(ec, i);
      // Lines that came meanwhile join the batch (deque elements stay put).
      if (i + 1 < self->queue_.size() && !self->finished_) return self->writeLine(i + 1);
      self->ws_.next_layer().endBatch([self, n = i + 1](beast::error_code ec) { self->onBatchWritten(ec, n); });
    });
  }

  void onBatchWritten(beast::error_code ec, size_t lines) {
    writing_ = false;
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(std::min(lines, queue_.size())));
    if (ec) return finish();
    if (!queue_.empty() && !finished_) writeBatch();
  }

  void finish() {
    if (finished_) return;
    finished_ = true;
    if (client_ && state_->app) state_->app->disconnect(client_);
    client_ = 0;
    state_->sessions.erase(id_);
  }

  websocket::stream<BatchedWriteStream<Stream>> ws_;
  std::shared_ptr<ServerState> state_;
  std::string tabletId_;
  std::string renewCookie_;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool scheduled_ = false;
  bool finished_ = false;
  uint64_t id_ = 0;
  api::CoreApp::ClientId client_ = 0;
};

// Plain HTTP (Stream = beast::tcp_stream) or HTTPS (TlsStream): the files,
// the pairing address (TLS), and the way onto the bridge.
template <class Stream>
class HttpSession : public Closable, public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(tcp::socket socket, std::shared_ptr<ServerState> state)
      : stream_(makeStream(std::move(socket), *state)), state_(std::move(state)) {}

  void run() {
    id_ = state_->nextSession++;
    state_->sessions[id_] = this->weak_from_this();
    if constexpr (kTls) {
      // A connection that is no TLS (plain HTTP on this port) ends here.
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(30));
      stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        if (ec) return self->done(true);
        self->read();
      });
    } else {
      read();
    }
  }

  void close() override {
    state_->sessions.erase(id_);
    beast::error_code ec;
    beast::get_lowest_layer(stream_).socket().close(ec);
  }

 private:
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  static Stream makeStream(tcp::socket socket, ServerState& state) {
    if constexpr (kTls)
      return Stream(std::move(socket), *state.tls);
    else
      return Stream(std::move(socket));
  }

  void read() {
    parser_.emplace();
    parser_->body_limit(kMaxRequestBody);
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(30));
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&HttpSession::onRead, this->shared_from_this()));
  }

  void onRead(beast::error_code ec, size_t) {
    if (ec) return done(ec != http::error::end_of_stream);
    http::request<http::string_body> req = parser_->release();
    const std::string target(req.target());

    if (websocket::is_upgrade(req)) {
      if (pathOf(target) != kBridgePath) return reply(req, http::status::not_found, "not found\n", false);
      std::string tabletId, renewCookie;
      if constexpr (kTls) {
        const std::string deviceToken = cookieValue(std::string(req[http::field::cookie]), kTabletCookie);
        const auto tablet = state_->tablets ? state_->tablets->find(deviceToken) : std::nullopt;
        if (!tablet || !sameOrigin(req)) return refuse(req, "without a paired tablet's cookie");
        tabletId = tablet->id;
        renewCookie = tabletCookie(deviceToken);
        if (auto s = state_->tablets->seen(tabletId, isoFromMillis(state_->clock->nowMillis())); !s && state_->log)
          state_->log->warn("[serve] " + s.error());
      } else if (!tokenMatches(queryParam(target, "token"), state_->token)) {
        return refuse(req, "without this run's token");
      }
      // The connection leaves HTTP for the bridge.
      state_->sessions.erase(id_);
      beast::get_lowest_layer(stream_).expires_never();
      std::make_shared<BridgeSession<Stream>>(std::move(stream_), state_, std::move(tabletId), std::move(renewCookie))
          ->run(std::move(req));
      return;
    }
    if (pathOf(target) == kBridgePath)
      return reply(req, http::status::upgrade_required, "the bridge speaks WebSocket\n", req.keep_alive());
    if (req.method() != http::verb::get && req.method() != http::verb::head)
      return reply(req, http::status::method_not_allowed, "method not allowed\n", req.keep_alive());
    if constexpr (kTls) {
      if (pathOf(target) == kPairPath && req.method() == http::verb::get) return pair(req, target);
    }

    const std::string_view base = kWebBase;
    if (!state_->webDir.empty() && pathOf(target) == base.substr(0, base.size() - 1)) {
      // The build's relative addresses need the trailing slash.
      auto res = std::make_shared<http::response<http::string_body>>(http::status::permanent_redirect, req.version());
      res->set(http::field::server, native::kProductName);
      res->set(http::field::location, kWebBase);
      res->keep_alive(req.keep_alive());
      res->prepare_payload();
      return write(res, false);
    }
    if (!state_->webDir.empty() && pathOf(target).substr(0, base.size()) == base) {
      const std::string file = webFileFor(state_->webDir, pathOf(target));
      std::string body;
      if (!file.empty()) {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        if (!in.bad()) body = text.str();
      }
      if (file.empty()) return reply(req, http::status::not_found, "not found\n", req.keep_alive());
      const std::string rel = std::string(pathOf(target).substr(base.size()));
      return send(req, assets::contentTypeFor(file), std::move(body), rel.rfind("assets/", 0) == 0);
    }

    auto asset = assets::findAsset(pathOf(target));
    if (!asset) return reply(req, http::status::internal_server_error, "the built-in page is missing\n", false);
    send(req, asset->contentType, std::move(asset->body), asset->path.rfind("/assets/", 0) == 0);
  }

  void refuse(const http::request<http::string_body>& req, const char* without) {
    if (const uint64_t n = state_->refusedWarnings.note(steadyMillis()); n && state_->log)
      state_->log->warn("[serve] refused " + std::to_string(n) + " bridge connection" + (n == 1 ? "" : "s") + " " +
                        without + (n == 1 ? "" : " in the last minute"));
    reply(req, http::status::forbidden, "forbidden\n", false);
  }

  // A page of another site may not open the bridge with the tablet's cookie;
  // the browser names the page's origin, which must be this server.
  static bool sameOrigin(const http::request<http::string_body>& req) {
    const auto origin = req.find(http::field::origin);
    return origin == req.end() || origin->value() == "https://" + std::string(req[http::field::host]);
  }

  // The pairing address: with this run's pairing token, the browser is given
  // a device token of its own and sent on to the page; a browser that holds
  // one already keeps it.
  void pair(const http::request<http::string_body>& req, const std::string& target) {
    auto res = std::make_shared<http::response<http::string_body>>(http::status::see_other, req.version());
    res->set(http::field::server, native::kProductName);
    res->set(http::field::cache_control, "no-store");
    res->set("Referrer-Policy", "no-referrer");
    res->keep_alive(req.keep_alive());
    if (!tokenMatches(queryParam(target, "token"), state_->pairToken)) {
      res->result(http::status::forbidden);
      res->set(http::field::content_type, "text/plain; charset=utf-8");
      res->body() = kPairRefused;
    } else if (!state_->tablets->find(cookieValue(std::string(req[http::field::cookie]), kTabletCookie))) {
      auto paired =
          state_->tablets->pair(std::string(req[http::field::user_agent]), isoFromMillis(state_->clock->nowMillis()));
      if (!paired) {
        if (state_->log) state_->log->warn("[serve] cannot pair a tablet: " + paired.error());
        res->result(http::status::internal_server_error);
        res->set(http::field::content_type, "text/plain; charset=utf-8");
        res->body() = "The tablet could not be paired; see the program's log.\n";
      } else {
        if (state_->log) state_->log->info("[serve] paired a tablet (" + paired->tablet.name + ")");
        res->set(http::field::set_cookie, tabletCookie(paired->deviceToken));
      }
    }
    if (res->result() == http::status::see_other) res->set(http::field::location, "/");
    res->prepare_payload();
    write(res, false);
  }

  // One file. Hashed build files never change under their name; the rest may.
  void send(const http::request<http::string_body>& req, const std::string& contentType, std::string body,
            bool immutable) {
    auto res = std::make_shared<http::response<http::string_body>>(http::status::ok, req.version());
    res->set(http::field::server, native::kProductName);
    res->set(http::field::content_type, contentType);
    res->set(http::field::cache_control, immutable ? "public, max-age=31536000, immutable" : "no-cache");
    res->set("X-Content-Type-Options", "nosniff");
    res->set("Referrer-Policy", "no-referrer");
    res->keep_alive(req.keep_alive());
    const size_t size = body.size();
    if (req.method() == http::verb::get) res->body() = std::move(body);
    res->prepare_payload();
    if (req.method() == http::verb::head) res->content_length(size);
    write(res, req.method() == http::verb::head);
  }

  void reply(const http::request<http::string_body>& req, http::status status, const char* text, bool keepAlive) {
    auto res = std::make_shared<http::response<http::string_body>>(status, req.version());
    res->set(http::field::server, native::kProductName);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    if (status == http::status::method_not_allowed) res->set(http::field::allow, "GET, HEAD");
    res->keep_alive(keepAlive);
    res->body() = text;
    res->prepare_payload();
    write(res, false);
  }

  void write(std::shared_ptr<http::response<http::string_body>> res, bool headOnly) {
    auto self = this->shared_from_this();
    auto onWritten = [self, res](beast::error_code ec, size_t) {
      if (ec || !res->keep_alive()) return self->done(false);
      self->read();
    };
    if (headOnly) {
      // The header alone: the length describes the body a GET would get.
      auto sr = std::make_shared<http::response_serializer<http::string_body>>(*res);
      http::async_write_header(stream_, *sr, [sr, onWritten](beast::error_code ec, size_t n) { onWritten(ec, n); });
    } else {
      http::async_write(stream_, *res, onWritten);
    }
  }

  void done(bool failed) {
    state_->sessions.erase(id_);
    if constexpr (kTls) {
      if (!failed) {
        beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(5));
        stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {
          beast::error_code ec;
          beast::get_lowest_layer(self->stream_).socket().close(ec);
        });
        return;
      }
    }
    beast::error_code ec;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  Stream stream_;
  std::shared_ptr<ServerState> state_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  uint64_t id_ = 0;
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(asio::io_context& io, std::shared_ptr<ServerState> state) : acceptor_(io), state_(std::move(state)) {}

  Result<tcp::endpoint> open(const tcp::endpoint& endpoint) {
    beast::error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
      return fail("cannot listen on " + endpoint.address().to_string() + ":" + std::to_string(endpoint.port()) + ": " +
                  ec.message());
    return acceptor_.local_endpoint();
  }

  void accept() { acceptor_.async_accept(beast::bind_front_handler(&Listener::onAccept, shared_from_this())); }

  void stop() {
    beast::error_code ec;
    acceptor_.close(ec);
    retry_.cancel();
  }

 private:
  void onAccept(beast::error_code ec, tcp::socket socket) {
    if (!acceptor_.is_open()) return;
    if (!ec) {
      failures_ = 0;
      // Small answers go out at once: without this a reply written right
      // after another frame waits for the page's delayed acknowledgement.
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      if (state_->tls)
        std::make_shared<HttpSession<TlsStream>>(std::move(socket), state_)->run();
      else
        std::make_shared<HttpSession<beast::tcp_stream>>(std::move(socket), state_)->run();
      return accept();
    }
    // Out of descriptors, say: accepting again at once would spin. Wait,
    // longer while it goes on; the connections already open carry on.
    if (const uint64_t n = state_->acceptWarnings.note(steadyMillis()); n && state_->log)
      state_->log->warn("[serve] could not accept a connection (" + ec.message() + "), " + std::to_string(n) +
                        " time" + (n == 1 ? "" : "s") + "; waiting before the next");
    retry_.expires_after(std::chrono::milliseconds(acceptRetryMillis(++failures_)));
    retry_.async_wait([self = shared_from_this()](beast::error_code waited) {
      if (!waited) self->accept();
    });
  }

  tcp::acceptor acceptor_;
  asio::steady_timer retry_{acceptor_.get_executor()};
  int failures_ = 0;
  std::shared_ptr<ServerState> state_;
};

}  // namespace

int64_t acceptRetryMillis(int failuresInARow) {
  int64_t wait = 50;
  for (int i = 1; i < failuresInARow && wait < 1000; ++i) wait *= 2;
  return std::min<int64_t>(wait, 1000);
}

namespace {

int serveUsage(const std::string& problem) {
  std::fprintf(stderr,
               "%s\nusage: kivora-billiard serve [--port N] [--host ADDRESS] [--cert FILE --key FILE] [--web DIR]\n",
               problem.c_str());
  return 2;
}

// What serve tells tablets about itself: the address to pair at, the
// certificate's fingerprint, the QR code of the address.
struct TabletDoor {
  std::string pairAddress;
  std::string fingerprint;
  std::vector<std::string> qr;
};

// The settings' list of paired tablets and its revoke button, on the core's
// command table (serve's own commands; pages reach them like the core's).
void addTabletCommands(api::CoreApp& app, const std::shared_ptr<ServerState>& state, const TabletDoor& door) {
  std::weak_ptr<ServerState> weak = state;
  app.commands().addSync("tablets.list", {}, [weak, door](const api::Args&) -> Result<Json> {
    auto state = weak.lock();
    if (!state || !state->tablets) return fail("serve is stopping");
    Json list = Json::array();
    for (const PairedTablet& t : state->tablets->list()) list.push_back(t.toJson());
    return Json{{"pairAddress", door.pairAddress},
                {"fingerprint", door.fingerprint},
                {"qr", door.qr},
                {"tablets", std::move(list)}};
  });
  app.commands().addSync("tablets.revoke", {api::required("id", api::ArgType::String)},
                         [weak](const api::Args& args) -> Result<Json> {
                           auto state = weak.lock();
                           if (!state || !state->tablets) return fail("serve is stopping");
                           const std::string id = args.text("id");
                           auto revoked = state->tablets->revoke(id);
                           if (!revoked) return fail("cannot revoke the tablet: " + revoked.error());
                           if (!*revoked) return fail("tablet_not_found", "no paired tablet has this id");
                           // Its open pages lose the bridge at once (copied: closing
                           // takes a session off the list).
                           auto sessions = state->sessions;
                           for (auto& [n, s] : sessions)
                             if (auto session = s.lock(); session && session->tabletId() == id) session->close();
                           if (state->log) state->log->info("[serve] revoked a paired tablet");
                           return Json{{"revoked", true}};
                         });
}

}  // namespace

bool servesTls(const std::string& host) { return host != "127.0.0.1"; }

Result<ServeOptions> parseServeArgs(const std::vector<std::string>& args) {
  ServeOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if ((a == "--port" || a == "--host" || a == "--web" || a == "--cert" || a == "--key") && i + 1 >= args.size())
      return fail("serve: " + a + " needs a value");
    if (a == "--port") {
      const std::string& v = args[++i];
      if (v.empty() || v.size() > 5 || v.find_first_not_of("0123456789") != std::string::npos || std::stoul(v) > 65535)
        return fail("serve: --port must be a number from 0 to 65535");
      o.port = static_cast<uint16_t>(std::stoul(v));
    } else if (a == "--host") {
      o.host = args[++i];
    } else if (a == "--cert") {
      o.certFile = args[++i];
    } else if (a == "--key") {
      o.keyFile = args[++i];
    } else if (a == "--web") {
      o.webDir = args[++i];
      std::error_code ec;
      if (!std::filesystem::is_regular_file(std::filesystem::path(o.webDir) / "index.html", ec))
        return fail("serve: --web needs the browser build's folder (with index.html): " + o.webDir);
    } else {
      return fail("serve: unknown argument: " + a);
    }
  }
  if (o.certFile.empty() != o.keyFile.empty()) return fail("serve: --cert and --key go together");
  if (!o.certFile.empty() && !servesTls(o.host))
    return fail("serve: --cert and --key are for another address than 127.0.0.1, which serves plain HTTP");
  return o;
}

int runServe(const ServeOptions& options) {
  beast::error_code ec;
  const auto address = asio::ip::make_address(options.host, ec);
  if (ec) return serveUsage("serve: --host must be an IP address: " + options.host);
  const bool tls = servesTls(address.to_string());

  native::StderrLog log;
  native::SystemClock clock;
  native::SystemRandom random;

  // Over TLS: the certificate (the hall's, or the one made at first start)
  // and the paired tablets, before anything else starts.
  std::optional<ssl::context> tlsContext;
  std::optional<native::FileKeyValueStore> files;
  std::optional<PairedTablets> tablets;
  std::string fingerprint;
  if (tls) {
    auto dir = native::configDir();
    if (!dir) {
      std::fprintf(stderr, "[serve] %s\n", dir.error().c_str());
      return 1;
    }
    files.emplace(*dir);
    auto cert = options.certFile.empty()
                    ? native::loadOrMakeServerCertificate(*files, address.to_string(), clock.nowMillis() / 1000)
                    : native::loadGivenServerCertificate(options.certFile, options.keyFile);
    if (!cert) {
      std::fprintf(stderr, "[serve] %s\n", cert.error().c_str());
      return 1;
    }
    if (!cert->madeBecause.empty()) log.info("[serve] " + cert->madeBecause);
    fingerprint = cert->fingerprint;
    tlsContext.emplace(ssl::context::tls_server);
    tlsContext->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                                ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                            ec);
    if (!ec) tlsContext->use_certificate_chain(asio::buffer(cert->certificatePem), ec);
    if (!ec) tlsContext->use_private_key(asio::buffer(cert->privateKeyPem), ssl::context::pem, ec);
    if (ec) {
      std::fprintf(stderr, "[serve] the certificate cannot be used: %s\n", ec.message().c_str());
      return 1;
    }
    tablets.emplace(*files, random);
    if (auto loaded = tablets->load(); !loaded) {
      std::fprintf(stderr, "[serve] %s\n", loaded.error().c_str());
      return 1;
    }
  }

  // The built-in service when the address names this machine and nothing
  // answers there; it outlives the core, and stops after it unless another
  // program still uses it.
  std::string cloudStatus;
  auto cloud = native::startBuiltInCloud(&cloudStatus);
  if (!cloud)
    log.warn("[serve] " + cloud.error());
  else if (!cloudStatus.empty())
    log.info("[serve] " + cloudStatus);

  asio::io_context io(1);
  auto core = native::NativeCore::create(io);
  if (!core) {
    std::fprintf(stderr, "[serve] %s\n", core.error().c_str());
    return 1;
  }
  api::CoreApp& app = (*core)->app();

  auto state = std::make_shared<ServerState>();
  state->app = &app;
  state->log = &log;
  state->clock = &clock;
  state->webDir = options.webDir;
  if (tls) {
    state->tls = &*tlsContext;
    state->tablets = &*tablets;
    // Only for pairing: it never opens the bridge, and no tablet keeps it.
    state->pairToken = randomHex(random, 16);
  } else {
    state->token = randomHex(random, 32);
  }

  auto listener = std::make_shared<Listener>(io, state);
  auto bound = listener->open(tcp::endpoint(address, options.port));
  if (!bound) {
    std::fprintf(stderr, "[serve] %s\n", bound.error().c_str());
    return 1;
  }

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const beast::error_code& e, int) {
    if (e) return;
    log.info("[serve] stopping");
    listener->stop();
    // Copy first: closing a session takes it off the list.
    auto sessions = state->sessions;
    for (auto& [id, weak] : sessions)
      if (auto s = weak.lock()) s->close();
    state->app = nullptr;
    state->tablets = nullptr;
    io.stop();
  });

  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  const std::string origin = (tls ? "https://" : "http://") + host + ":" + std::to_string(bound->port());
  TabletDoor door;
  if (tls) {
    door.pairAddress = origin + kPairPath + "?token=" + state->pairToken;
    door.fingerprint = fingerprint;
    auto rows = qrRows(door.pairAddress);
    if (rows)
      door.qr = std::move(*rows);
    else
      log.warn("[serve] " + rows.error());
    addTabletCommands(app, state, door);
  }

  // The gate and the account before the first page can ask.
  app.start();
  if (app.dbError()) log.warn("[serve] " + *app.dbError());
  listener->accept();

  if (!address.is_loopback())
    log.warn("[serve] listening on " + host + ", reachable from other machines; the bridge still needs " +
             (tls ? "a paired tablet" : "the token"));
  log.info("[serve] listening on " + origin + "/");
  if (!state->webDir.empty()) log.info("[serve] the browser build at " + origin + kWebBase);
  if (tls) {
    // The pairing address first (what a script waits for), then what the
    // hall checks on the tablet, then the code its camera reads.
    std::printf("%s\nSHA-256 fingerprint %s\n%s", door.pairAddress.c_str(), door.fingerprint.c_str(),
                qrForTerminal(door.qr).c_str());
  } else {
    std::printf("%s/?token=%s\n", origin.c_str(), state->token.c_str());
  }
  std::fflush(stdout);

  io.run();

  // Connections are closed; the core goes next (database closed, records
  // already written atomically), then what is left of the event loop.
  listener.reset();
  core->reset();
  log.info("[serve] stopped");
  return 0;
}

int serveCommand(const std::vector<std::string>& args) {
  auto options = parseServeArgs(args);
  if (!options) return serveUsage(options.error());
  return runServe(*options);
}

}  // namespace kivora::serve
