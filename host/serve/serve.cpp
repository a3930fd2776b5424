#include "host/serve/serve.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "host/assets/assets.h"
#include "host/serve/batched_write_stream.h"
#include "native/built_in_cloud.h"
#include "native/native_core.h"
#include "native/native_platform.h"

namespace kivora::serve {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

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
constexpr size_t kMaxBridgeMessage = 1024 * 1024;
// A page that stops reading is dropped rather than buffered without end.
constexpr size_t kMaxQueuedLines = 4096;

class Closable {
 public:
  virtual ~Closable() = default;
  virtual void close() = 0;
};

// What every connection shares with the server. `app` goes null when the
// server stops, so late handlers never reach a core that is going away.
struct ServerState {
  api::CoreApp* app = nullptr;
  Log* log = nullptr;
  std::string token;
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

class BridgeSession : public Closable, public std::enable_shared_from_this<BridgeSession> {
 public:
  BridgeSession(tcp::socket socket, std::shared_ptr<ServerState> state)
      : ws_(std::move(socket)), state_(std::move(state)) {}

  void run(http::request<http::string_body> req) {
    id_ = state_->nextSession++;
    state_->sessions[id_] = weak_from_this();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(30);
    timeouts.idle_timeout = std::chrono::seconds(60);
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, native::kProductName); }));
    ws_.read_message_max(kMaxBridgeMessage);
    ws_.text(true);
    ws_.async_accept(req, beast::bind_front_handler(&BridgeSession::onAccept, shared_from_this()));
  }

  void close() override {
    finish();
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  void onAccept(beast::error_code ec) {
    if (ec || !state_->app) return finish();
    std::weak_ptr<BridgeSession> weak = shared_from_this();
    client_ = state_->app->connect([weak](const std::string& line) {
      if (auto self = weak.lock()) self->send(line);
    });
    read();
  }

  void read() { ws_.async_read(buffer_, beast::bind_front_handler(&BridgeSession::onRead, shared_from_this())); }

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
      asio::post(ws_.get_executor(), [self = shared_from_this()] {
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
    ws_.async_write(asio::buffer(queue_[i]), [self = shared_from_this(), i](beast::error_code ec, size_t) {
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

  websocket::stream<BatchedWriteStream<beast::tcp_stream>> ws_;
  std::shared_ptr<ServerState> state_;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool scheduled_ = false;
  bool finished_ = false;
  uint64_t id_ = 0;
  api::CoreApp::ClientId client_ = 0;
};

class HttpSession : public Closable, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, std::shared_ptr<ServerState> state)
      : stream_(std::move(socket)), state_(std::move(state)) {}

  void run() {
    id_ = state_->nextSession++;
    state_->sessions[id_] = weak_from_this();
    read();
  }

  void close() override {
    state_->sessions.erase(id_);
    beast::error_code ec;
    stream_.socket().close(ec);
  }

 private:
  void read() {
    parser_.emplace();
    parser_->body_limit(kMaxRequestBody);
    stream_.expires_after(std::chrono::seconds(30));
    http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&HttpSession::onRead, shared_from_this()));
  }

  void onRead(beast::error_code ec, size_t) {
    if (ec) return done(ec != http::error::end_of_stream);
    http::request<http::string_body> req = parser_->release();
    const std::string target(req.target());

    if (websocket::is_upgrade(req)) {
      if (pathOf(target) != kBridgePath) return reply(req, http::status::not_found, "not found\n", false);
      if (!tokenMatches(queryParam(target, "token"), state_->token)) {
        if (const uint64_t n = state_->refusedWarnings.note(steadyMillis()); n && state_->log)
          state_->log->warn("[serve] refused " + std::to_string(n) + " bridge connection" + (n == 1 ? "" : "s") +
                            " without this run's token" + (n == 1 ? "" : " in the last minute"));
        return reply(req, http::status::forbidden, "forbidden\n", false);
      }
      // The connection leaves HTTP for the bridge.
      state_->sessions.erase(id_);
      stream_.expires_never();
      std::make_shared<BridgeSession>(stream_.release_socket(), state_)->run(std::move(req));
      return;
    }
    if (pathOf(target) == kBridgePath)
      return reply(req, http::status::upgrade_required, "the bridge speaks WebSocket\n", req.keep_alive());
    if (req.method() != http::verb::get && req.method() != http::verb::head)
      return reply(req, http::status::method_not_allowed, "method not allowed\n", req.keep_alive());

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
    auto self = shared_from_this();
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
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  beast::tcp_stream stream_;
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
      std::make_shared<HttpSession>(std::move(socket), state_)->run();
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

std::string newToken() {
  native::SystemRandom random;
  uint8_t bytes[32];
  random.fill(bytes, sizeof bytes);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

int serveUsage(const std::string& problem) {
  std::fprintf(stderr, "%s\nusage: kivora-billiard serve [--port N] [--host ADDRESS] [--web DIR]\n", problem.c_str());
  return 2;
}

}  // namespace

Result<ServeOptions> parseServeArgs(const std::vector<std::string>& args) {
  ServeOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if ((a == "--port" || a == "--host" || a == "--web") && i + 1 >= args.size())
      return fail("serve: " + a + " needs a value");
    if (a == "--port") {
      const std::string& v = args[++i];
      if (v.empty() || v.size() > 5 || v.find_first_not_of("0123456789") != std::string::npos || std::stoul(v) > 65535)
        return fail("serve: --port must be a number from 0 to 65535");
      o.port = static_cast<uint16_t>(std::stoul(v));
    } else if (a == "--host") {
      o.host = args[++i];
    } else if (a == "--web") {
      o.webDir = args[++i];
      std::error_code ec;
      if (!std::filesystem::is_regular_file(std::filesystem::path(o.webDir) / "index.html", ec))
        return fail("serve: --web needs the browser build's folder (with index.html): " + o.webDir);
    } else {
      return fail("serve: unknown argument: " + a);
    }
  }
  return o;
}

int runServe(const ServeOptions& options) {
  beast::error_code ec;
  const auto address = asio::ip::make_address(options.host, ec);
  if (ec) return serveUsage("serve: --host must be an IP address: " + options.host);

  native::StderrLog log;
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
  state->token = newToken();
  state->webDir = options.webDir;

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
    io.stop();
  });

  // The gate and the account before the first page can ask.
  app.start();
  if (app.dbError()) log.warn("[serve] " + *app.dbError());
  listener->accept();

  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  if (!address.is_loopback())
    log.warn("[serve] listening on " + host + ", reachable from other machines; the bridge still needs the token");
  log.info("[serve] listening on http://" + host + ":" + std::to_string(bound->port()) + "/");
  if (!state->webDir.empty())
    log.info("[serve] the browser build at http://" + host + ":" + std::to_string(bound->port()) + kWebBase);
  std::printf("http://%s:%u/?token=%s\n", host.c_str(), static_cast<unsigned>(bound->port()), state->token.c_str());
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
