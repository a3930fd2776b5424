// serve, end to end: the real program on a free port with its own
// configuration directory, spoken to over HTTP and the WebSocket bridge with
// Beast, stopped with SIGTERM.
#include "host/serve/serve.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>

#include "core/util/json.h"
#include "host/serve/paired_tablets.h"
#include "tests/peers/modbus_peer.h"
#include "tests/peers/mosquitto_peer.h"
#include "tests/peers/process.h"
#include "tests/peers/temp_dir.h"

extern char** environ;

namespace kivora::serve {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

TEST(ServeArgs, PortHostAndMistakes) {
  auto plain = parseServeArgs({});
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->host, "127.0.0.1");
  EXPECT_EQ(plain->port, kDefaultPort);
  EXPECT_FALSE(servesTls(plain->host));
  for (const char* host : {"127.0.0.2", "192.168.1.20", "0.0.0.0", "::1"}) EXPECT_TRUE(servesTls(host)) << host;
  auto given = parseServeArgs({"--port", "0", "--host", "::1"});
  ASSERT_TRUE(given.ok());
  EXPECT_EQ(given->port, 0);
  EXPECT_EQ(given->host, "::1");
  auto own = parseServeArgs({"--host", "192.168.1.20", "--cert", "hall.crt", "--key", "hall.key"});
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(own->certFile, "hall.crt");
  EXPECT_EQ(own->keyFile, "hall.key");
  for (auto bad : std::vector<std::vector<std::string>>{{"--port"},
                                                        {"--port", "65536"},
                                                        {"--port", "-1"},
                                                        {"--port", "8o"},
                                                        {"--verbose"},
                                                        {"--host"},
                                                        {"--host", "192.168.1.20", "--cert", "hall.crt"},
                                                        {"--host", "192.168.1.20", "--key", "hall.key"},
                                                        {"--cert", "hall.crt", "--key", "hall.key"},
                                                        {"--cert"}})
    EXPECT_FALSE(parseServeArgs(bad).ok()) << bad[0];
}

// A warning outside traffic can repeat is written at most once a minute,
// with the count since the last line; an accept that keeps failing waits
// longer each time, up to a second.
TEST(ServeWarnings, RepeatsAreCountedAndWrittenOnceAMinute) {
  WarningThrottle throttle;
  const std::vector<std::pair<int64_t, uint64_t>> steps = {
      {0, 1}, {1'000, 0}, {59'999, 0}, {60'000, 3}, {60'001, 0}, {200'000, 2},
  };
  for (const auto& [at, written] : steps) EXPECT_EQ(throttle.note(at), written) << at;
  std::vector<int64_t> waits;
  for (int n = 1; n <= 7; ++n) waits.push_back(acceptRetryMillis(n));
  EXPECT_EQ(waits, (std::vector<int64_t>{50, 100, 200, 400, 800, 1000, 1000}));
}

TEST(ServeToken, QueryAndComparison) {
  EXPECT_EQ(queryParam("/bridge?token=abc", "token"), "abc");
  EXPECT_EQ(queryParam("/bridge?x=1&token=a%2Bb&y", "token"), "a+b");
  EXPECT_EQ(queryParam("/bridge?tokenx=1&y=token", "token"), "");
  EXPECT_EQ(queryParam("/bridge", "token"), "");
  EXPECT_TRUE(tokenMatches("abc", "abc"));
  EXPECT_FALSE(tokenMatches("abd", "abc"));
  EXPECT_FALSE(tokenMatches("ab", "abc"));
  EXPECT_FALSE(tokenMatches("", ""));  // a run without a token lets nobody in
}

// The program under test, with its standard output on a pipe.
class ServeProcess {
 public:
  ServeProcess(const fs::path& configHome, std::vector<std::string> args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).rfind("XDG_CONFIG_HOME=", 0) != 0) env.emplace_back(*e);
    env.push_back("XDG_CONFIG_HOME=" + configHome.string());
    // Nothing is expected at the service address: no built-in service.
    env.push_back("KIVORA_CLOUD_AUTOSTART=0");
    args.insert(args.begin(), KIVORA_CLI_PATH);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc = posix_spawn(&pid_, KIVORA_CLI_PATH, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
    if (rc != 0) throw std::runtime_error("spawn failed");
  }
  ~ServeProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // The first line on standard output, waiting at most `limit`.
  std::string readLine(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string line;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(1, left.count()))) <= 0) continue;
      char c;
      const ssize_t n = ::read(out_, &c, 1);
      if (n <= 0) break;
      if (c == '\n') return line;
      line.push_back(c);
    }
    return line;
  }

  // SIGTERM, then the exit status (-1 unless it exited normally in time).
  int terminate(std::chrono::milliseconds limit) {
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      // Bounded wait on the pipe closing (the child's exit) rather than a sleep.
      pollfd p{out_, POLLIN, 0};
      ::poll(&p, 1, 50);
      if (p.revents & (POLLHUP | POLLIN)) {
        char buf[256];
        if (::read(out_, buf, sizeof buf) == 0) {
          ::waitpid(pid_, &status, 0);
          pid_ = -1;
          return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
      }
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// Runs the queued asynchronous work for at most `limit`; fails the test when
// it did not finish.
void runFor(asio::io_context& io, std::chrono::milliseconds limit) {
  io.restart();
  io.run_for(limit);
  EXPECT_TRUE(io.stopped()) << "timed out";
}

struct HttpAnswer {
  unsigned status = 0;
  std::string contentType;
  std::string body;
};

HttpAnswer httpGet(unsigned short port, const std::string& target) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  beast::flat_buffer buffer;
  http::request<http::empty_body> req(http::verb::get, target, 11);
  req.set(http::field::host, "127.0.0.1");
  http::response<http::string_body> res;
  stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), [&](beast::error_code ec) {
    ASSERT_FALSE(ec) << ec.message();
    http::async_write(stream, req, [&](beast::error_code ec, size_t) {
      ASSERT_FALSE(ec) << ec.message();
      http::async_read(stream, buffer, res, [&](beast::error_code ec, size_t) { EXPECT_FALSE(ec) << ec.message(); });
    });
  });
  runFor(io, 20s);
  return {res.result_int(), std::string(res[http::field::content_type]), res.body()};
}

// A relay board answering HTTP on loopback: records each request's target
// and answers 200. Runs on the io_context of the client that waits for it.
class RelayPeer {
 public:
  explicit RelayPeer(asio::io_context& io) : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    accept();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> targets;

 private:
  struct Exchange {
    explicit Exchange(tcp::socket s) : stream(std::move(s)) {}
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::response<http::string_body> res{http::status::ok, 11};
  };
  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      auto x = std::make_shared<Exchange>(std::move(socket));
      http::async_read(x->stream, x->buffer, x->req, [this, x](beast::error_code ec, size_t) {
        if (ec) return;
        targets.emplace_back(x->req.target());
        x->res.body() = "OK";
        x->res.keep_alive(false);
        x->res.prepare_payload();
        http::async_write(x->stream, x->res, [x](beast::error_code, size_t) {});
      });
      accept();
    });
  }
  tcp::acceptor acceptor_;
};

// A bridge connection; `handshake` holds the refusal when there is one.
struct BridgeClient {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  beast::flat_buffer buffer;
  beast::error_code handshake;
  websocket::response_type refusal;  // the server's answer when it declines

  BridgeClient(unsigned short port, const std::string& target) {
    beast::get_lowest_layer(ws).async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), [&](beast::error_code ec) {
          ASSERT_FALSE(ec) << ec.message();
          ws.async_handshake(refusal, "127.0.0.1", target, [&](beast::error_code ec) { handshake = ec; });
        });
    runFor(io, 20s);
  }

  // Sends one request and reads lines until its reply; events seen on the way are kept.
  Json call(const Json& request, std::vector<Json>* events = nullptr) {
    Json reply;
    ws.async_write(asio::buffer(request.dump()), [&](beast::error_code ec, size_t) {
      ASSERT_FALSE(ec) << ec.message();
      readUntil(request["id"], reply, events);
    });
    runFor(io, 20s);
    return reply;
  }

 private:
  void readUntil(const Json& id, Json& reply, std::vector<Json>* events) {
    ws.async_read(buffer, [this, id, &reply, events](beast::error_code ec, size_t) {
      ASSERT_FALSE(ec) << ec.message();
      Json msg = Json::parse(beast::buffers_to_string(buffer.data()));
      buffer.consume(buffer.size());
      if (msg.contains("id") && msg["id"] == id) {
        reply = std::move(msg);
        io.stop();  // other work on this loop (a relay peer) may still be waiting
        return;
      }
      if (events) events->push_back(std::move(msg));
      readUntil(id, reply, events);
    });
  }
};

struct ServeFixture : ::testing::Test {
  fs::path home = fs::temp_directory_path() / ("kivora-serve-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::path configDir = home / "app.kivora.billiard";
  void SetUp() override {
    fs::remove_all(home);
    fs::create_directories(configDir);
  }
  void TearDown() override { fs::remove_all(home); }
};

TEST_F(ServeFixture, ServesThePageGuardsTheBridgeAndStopsCleanly) {
  // A device signed in before, now without any reachable service: only the
  // refresh token and the business are stored.
  const std::string record =
      R"({"state":{"refreshToken":"refresh-1","user":{"email":"op@hall.kz"},"business":{"id":"biz-1","name":"Hall","currency":"KZT"},"role":"owner","permissions":[],"deviceId":"dev-1"},"version":0})";
  std::ofstream(configDir / "kivora-billiard-auth") << record;

  ServeProcess serve(home, {"serve", "--port", "0"});
  const std::string url = serve.readLine(60s);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(url, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64}))"))) << url;
  const auto port = static_cast<unsigned short>(std::stoi(m[1]));
  const std::string token = m[2];

  // The page, for the root and for a route of the UI.
  HttpAnswer root = httpGet(port, "/");
  EXPECT_EQ(root.status, 200u);
  EXPECT_EQ(root.contentType, "text/html; charset=utf-8");
  EXPECT_NE(root.body.find("<div id=\"root\">"), std::string::npos);
  HttpAnswer settings = httpGet(port, "/settings");
  EXPECT_EQ(settings.status, 200u);
  EXPECT_EQ(settings.body, root.body);
  std::smatch script;
  if (std::regex_search(root.body, script, std::regex(R"re(src="(/assets/[^"]+\.js)")re"))) {
    HttpAnswer js = httpGet(port, script[1]);
    EXPECT_EQ(js.status, 200u);
    EXPECT_EQ(js.contentType, "text/javascript; charset=utf-8");
  }

  // No token, a wrong token, or a token of the wrong length: refused with 403.
  for (const std::string& target :
       {std::string("/bridge"), "/bridge?token=" + std::string(64, '0'), "/bridge?token=" + token.substr(1)}) {
    BridgeClient refused(port, target);
    EXPECT_EQ(refused.handshake, websocket::error::upgrade_declined) << target;
    EXPECT_EQ(refused.refusal.result_int(), 403u) << target;
  }

  // With the token, commands round-trip and the offline start is open.
  BridgeClient bridge(port, "/bridge?token=" + token);
  ASSERT_FALSE(bridge.handshake) << bridge.handshake.message();
  Json hello = bridge.call(Json{{"id", 1}, {"cmd", "app.hello"}, {"args", Json::object()}});
  ASSERT_EQ(hello["ok"], true) << hello.dump();
  EXPECT_EQ(hello["result"]["dbReady"], true);
  EXPECT_EQ(hello["result"]["dbError"], nullptr);
  EXPECT_EQ(hello["result"]["auth"]["isAuthenticated"], true);
  EXPECT_EQ(hello["result"]["auth"]["ready"], true);
  EXPECT_EQ(hello["result"]["auth"]["business"]["id"], "biz-1");

  Json unknown = bridge.call(Json{{"id", "u"}, {"cmd", "db.dropAll"}});
  EXPECT_EQ(unknown, Json::parse(R"({"id":"u","ok":false,"error":"unknown command: db.dropAll"})"));

  std::vector<Json> events;
  Json locale = bridge.call(Json{{"id", 2}, {"cmd", "app.setLocale"}, {"args", {{"locale", "en"}}}}, &events);
  EXPECT_EQ(locale["ok"], true);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"], "app");
  EXPECT_EQ(events.back()["data"]["locale"], "en");

  // The floor opens on the local database and an action round-trips.
  events.clear();
  ASSERT_EQ(bridge.call(Json{{"id", 3}, {"cmd", "floor.show"}}, &events)["ok"], true);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"], "floor");
  EXPECT_EQ(events.back()["data"]["ready"], true);
  events.clear();
  Json created = bridge.call(
      Json{{"id", 4}, {"cmd", "floor.createTable"}, {"args", {{"name", "Table 1"}, {"type", "pool"}}}}, &events);
  EXPECT_EQ(created["ok"], true) << created.dump();
  bool toasted = false;
  for (auto& e : events) toasted |= e["event"] == "toast" && e["data"]["text"] == "Table added";
  EXPECT_TRUE(toasted);

  // Lights: the test button and the start of play switch a real relay.
  EXPECT_EQ(hello["result"]["lightAvailable"], true);
  RelayPeer relay(bridge.io);
  const Json lightConfig = {{"url", "http://127.0.0.1:" + std::to_string(relay.port())}, {"pin", 2}};
  Json tested = bridge.call(Json{{"id", 5},
                                 {"cmd", "light.test"},
                                 {"args", {{"driver", "http_relay"}, {"config", lightConfig.dump()}, {"on", true}}}});
  EXPECT_EQ(tested["ok"], true) << tested.dump();
  EXPECT_EQ(relay.targets, (std::vector<std::string>{"/?pin=2&state=1"}));
  // A Modbus TCP controller, switched from the program's own loop.
  peers::ModbusTcpPeer modbus;
  const Json coilConfig = {{"host", "127.0.0.1"}, {"port", modbus.port()}, {"coil", 5}};
  Json coil = bridge.call(Json{{"id", 6},
                               {"cmd", "light.test"},
                               {"args", {{"driver", "modbus_tcp"}, {"config", coilConfig.dump()}, {"on", true}}}});
  EXPECT_EQ(coil["ok"], true) << coil.dump();
  EXPECT_TRUE(modbus.coil(5));

  Json snapshot = bridge.call(Json{{"id", 7}, {"cmd", "floor.snapshot"}});
  ASSERT_EQ(snapshot["result"]["tables"].size(), 1u);
  const std::string tableId = snapshot["result"]["tables"][0]["id"];
  Json wired = bridge.call(
      Json{{"id", 8},
           {"cmd", "floor.updateTable"},
           {"args",
            {{"tableId", tableId}, {"patch", {{"lightDriver", "http_relay"}, {"lightConfig", lightConfig.dump()}}}}}});
  EXPECT_EQ(wired["ok"], true) << wired.dump();
  Json started = bridge.call(Json{{"id", 9},
                                  {"cmd", "floor.startSession"},
                                  {"args", {{"tableId", tableId}, {"tariffId", nullptr}, {"isUnlimited", true}}}});
  EXPECT_EQ(started["ok"], true) << started.dump();
  EXPECT_EQ(relay.targets, (std::vector<std::string>{"/?pin=2&state=1", "/?pin=2&state=1"}));
  snapshot = bridge.call(Json{{"id", 10}, {"cmd", "floor.snapshot"}});
  EXPECT_EQ(snapshot["result"]["tables"][0]["lightIsOn"], true);
  // The end of play sends the amount as typed; the core reads it and the light goes off.
  const std::string sessionId = snapshot["result"]["tables"][0]["activeSession"]["id"];
  Json ended = bridge.call(
      Json{{"id", 11},
           {"cmd", "floor.endSession"},
           {"args", {{"sessionId", sessionId}, {"tableId", tableId}, {"amount", "1500"}, {"paymentMethod", "cash"}}}});
  EXPECT_EQ(ended["ok"], true) << ended.dump();
  EXPECT_EQ(relay.targets.back(), "/?pin=2&state=0");
  snapshot = bridge.call(Json{{"id", 12}, {"cmd", "floor.snapshot"}});
  EXPECT_EQ(snapshot["result"]["tables"][0]["status"], "idle");
  EXPECT_EQ(snapshot["result"]["dashboard"]["todayRevenue"], 1500);

  EXPECT_EQ(serve.terminate(60s), 0);
  // What was written stays: the account record and the migrated database.
  std::ifstream in(configDir / "kivora-billiard-auth");
  Json stored = Json::parse(in);
  EXPECT_EQ(stored["state"]["refreshToken"], "refresh-1");
  EXPECT_EQ(stored["state"]["deviceId"], "dev-1");
  EXPECT_TRUE(fs::exists(configDir / "kivora.db"));
  // The change made offline waits in the persisted sync queue.
  std::ifstream syncIn(configDir / "kivora-billiard-sync");
  ASSERT_TRUE(syncIn.good());
  EXPECT_NE(std::string(std::istreambuf_iterator<char>(syncIn), {}).find("billiard_tables"), std::string::npos);
}

// --- serve for the hall's tablets: TLS on 127.0.0.2 ---------------------------

namespace ssl = asio::ssl;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

constexpr const char* kTlsHost = "127.0.0.2";

// The SHA-256 fingerprint of the certificate a TLS stream was shown, in the
// form serve prints.
std::string servedFingerprint(TlsStream& stream) {
  X509* cert = SSL_get1_peer_certificate(stream.native_handle());
  if (!cert) return {};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(cert, EVP_sha256(), md, &n);
  X509_free(cert);
  std::string out;
  char pair[4];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(pair, sizeof pair, i ? ":%02X" : "%02X", md[i]);
    out += pair;
  }
  return out;
}

// One HTTPS request to serve on kTlsHost, taking the self-signed certificate
// as it comes and noting its fingerprint.
struct TlsAnswer {
  unsigned status = 0;
  std::string setCookie, location, body, fingerprint;
};
TlsAnswer tlsGet(unsigned short port, const std::string& target, const std::string& cookie = {}) {
  asio::io_context io;
  ssl::context ctx(ssl::context::tls_client);
  TlsStream stream(io, ctx);
  beast::flat_buffer buffer;
  http::request<http::empty_body> req(http::verb::get, target, 11);
  req.set(http::field::host, std::string(kTlsHost) + ":" + std::to_string(port));
  req.set(http::field::user_agent, "Mozilla/5.0 (Linux; Android 13) AppleWebKit/537.36 Chrome/120.0 Safari/537.36");
  if (!cookie.empty()) req.set(http::field::cookie, cookie);
  http::response<http::string_body> res;
  TlsAnswer answer;
  beast::get_lowest_layer(stream).async_connect(
      tcp::endpoint(asio::ip::make_address(kTlsHost), port), [&](beast::error_code ec) {
        ASSERT_FALSE(ec) << ec.message();
        stream.async_handshake(ssl::stream_base::client, [&](beast::error_code ec) {
          ASSERT_FALSE(ec) << ec.message();
          answer.fingerprint = servedFingerprint(stream);
          http::async_write(stream, req, [&](beast::error_code ec, size_t) {
            ASSERT_FALSE(ec) << ec.message();
            http::async_read(stream, buffer, res,
                             [&](beast::error_code ec, size_t) { EXPECT_FALSE(ec) << ec.message(); });
          });
        });
      });
  runFor(io, 20s);
  answer.status = res.result_int();
  answer.setCookie = std::string(res[http::field::set_cookie]);
  answer.location = std::string(res[http::field::location]);
  answer.body = res.body();
  return answer;
}

// Plain HTTP to a port: the status of the answer, or 0 when the connection
// ended without one.
unsigned plainStatus(unsigned short port) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  beast::flat_buffer buffer;
  http::request<http::empty_body> req(http::verb::get, "/", 11);
  req.set(http::field::host, kTlsHost);
  http::response<http::string_body> res;
  unsigned status = 0;
  stream.async_connect(tcp::endpoint(asio::ip::make_address(kTlsHost), port), [&](beast::error_code ec) {
    ASSERT_FALSE(ec) << ec.message();
    http::async_write(stream, req, [&](beast::error_code ec, size_t) {
      if (!ec)
        http::async_read(stream, buffer, res, [&](beast::error_code ec, size_t) {
          if (!ec) status = res.result_int();
        });
    });
  });
  runFor(io, 20s);
  return status;
}

// A tablet's bridge connection over TLS with its cookie (and the page's
// origin, as a browser sends it).
struct TlsBridge {
  asio::io_context io;
  ssl::context ctx{ssl::context::tls_client};
  websocket::stream<TlsStream> ws{io, ctx};
  beast::flat_buffer buffer;
  beast::error_code handshake;
  websocket::response_type answer;

  TlsBridge(unsigned short port, const std::string& target, const std::string& cookie, std::string origin = {}) {
    const std::string host = std::string(kTlsHost) + ":" + std::to_string(port);
    if (origin.empty()) origin = "https://" + host;
    ws.set_option(websocket::stream_base::decorator([cookie, origin](websocket::request_type& req) {
      if (!cookie.empty()) req.set(http::field::cookie, cookie);
      req.set(http::field::origin, origin);
    }));
    beast::get_lowest_layer(ws).async_connect(
        tcp::endpoint(asio::ip::make_address(kTlsHost), port), [&, host, target](beast::error_code ec) {
          ASSERT_FALSE(ec) << ec.message();
          ws.next_layer().async_handshake(ssl::stream_base::client, [&, host, target](beast::error_code ec) {
            ASSERT_FALSE(ec) << ec.message();
            ws.async_handshake(answer, host, target, [&](beast::error_code ec) { handshake = ec; });
          });
        });
    runFor(io, 20s);
  }

  Json call(const Json& request) {
    Json reply;
    ws.async_write(asio::buffer(request.dump()), [&](beast::error_code ec, size_t) {
      ASSERT_FALSE(ec) << ec.message();
      readUntil(request["id"], reply);
    });
    runFor(io, 20s);
    return reply;
  }

  // Reads until the server ends the connection; false when it stays open
  // for `limit`.
  bool closedByServer(std::chrono::milliseconds limit) {
    bool closed = false;
    std::function<void()> next = [&] {
      ws.async_read(buffer, [&](beast::error_code ec, size_t) {
        buffer.consume(buffer.size());
        if (ec) {
          closed = true;
          return io.stop();
        }
        next();
      });
    };
    next();
    io.restart();
    io.run_for(limit);
    return closed;
  }

 private:
  void readUntil(const Json& id, Json& reply) {
    ws.async_read(buffer, [this, id, &reply](beast::error_code ec, size_t) {
      ASSERT_FALSE(ec) << ec.message();
      Json msg = Json::parse(beast::buffers_to_string(buffer.data()));
      buffer.consume(buffer.size());
      if (msg.contains("id") && msg["id"] == id) {
        reply = std::move(msg);
        return io.stop();
      }
      readUntil(id, reply);
    });
  }
};

struct TlsStart {
  unsigned short port = 0;
  std::string pairToken, fingerprint;
};
TlsStart readTlsStart(ServeProcess& serve) {
  TlsStart start;
  const std::string address = serve.readLine(60s);
  std::smatch m;
  EXPECT_TRUE(std::regex_match(address, m, std::regex(R"(https://127\.0\.0\.2:(\d+)/pair\?token=([0-9a-f]{32}))")))
      << address;
  if (m.empty()) return start;
  start.port = static_cast<unsigned short>(std::stoi(m[1]));
  start.pairToken = m[2];
  const std::string second = serve.readLine(10s);
  EXPECT_TRUE(std::regex_match(second, m, std::regex(R"(SHA-256 fingerprint ((?:[0-9A-F]{2}:){31}[0-9A-F]{2}))")))
      << second;
  if (!m.empty()) start.fingerprint = m[1];
  return start;
}

// The device token out of a Set-Cookie answer, as the Cookie a browser sends.
std::string cookieFrom(const std::string& setCookie) { return setCookie.substr(0, setCookie.find(';')); }

TEST_F(ServeFixture, TabletsPairOnceOverTlsAndARevokedOneIsShutOut) {
  ServeProcess serve(home, {"serve", "--host", kTlsHost, "--port", "0"});
  TlsStart first = readTlsStart(serve);
  ASSERT_NE(first.port, 0);

  // The certificate served is the one whose fingerprint was printed; plain
  // HTTP gets no answer on this port.
  TlsAnswer page = tlsGet(first.port, "/");
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.fingerprint, first.fingerprint);
  EXPECT_EQ(plainStatus(first.port), 0u);

  // The pairing token opens no bridge, and a wrong one pairs nobody.
  TlsBridge withPairToken(first.port, "/bridge?token=" + first.pairToken, "");
  EXPECT_EQ(withPairToken.answer.result_int(), 403u);
  TlsAnswer wrong = tlsGet(first.port, "/pair?token=" + std::string(32, '0'));
  EXPECT_EQ(wrong.status, 403u);
  EXPECT_EQ(wrong.setCookie, "");

  // Pairing: a cookie of the tablet's own, and on to the page.
  TlsAnswer paired = tlsGet(first.port, "/pair?token=" + first.pairToken);
  EXPECT_EQ(paired.status, 303u);
  EXPECT_EQ(paired.location, "/");
  EXPECT_NE(paired.setCookie.find("; Secure; HttpOnly; SameSite=Strict"), std::string::npos) << paired.setCookie;
  const std::string cookieA = cookieFrom(paired.setCookie);
  ASSERT_EQ(cookieA.size(), std::string(kTabletCookie).size() + 1 + 64);
  EXPECT_EQ(cookieA.find(first.pairToken), std::string::npos);

  // Another site's page may not use the cookie; the tablet's own page may.
  TlsBridge foreign(first.port, "/bridge", cookieA, "https://evil.example");
  EXPECT_EQ(foreign.answer.result_int(), 403u);
  {
    TlsBridge a(first.port, "/bridge", cookieA);
    ASSERT_FALSE(a.handshake) << a.handshake.message();
    EXPECT_EQ(a.call(Json{{"id", 1}, {"cmd", "app.hello"}})["ok"], true);
    Json list = a.call(Json{{"id", 2}, {"cmd", "tablets.list"}});
    ASSERT_EQ(list["ok"], true) << list.dump();
    EXPECT_EQ(list["result"]["fingerprint"], first.fingerprint);
    EXPECT_EQ(list["result"]["pairAddress"],
              "https://127.0.0.2:" + std::to_string(first.port) + "/pair?token=" + first.pairToken);
    EXPECT_GE(list["result"]["qr"].size(), 21u);
    ASSERT_EQ(list["result"]["tablets"].size(), 1u);
    EXPECT_EQ(list["result"]["tablets"][0]["name"], "Chrome on Android");
  }
  EXPECT_EQ(serve.terminate(60s), 0);

  // A restart on the same port: the same certificate, a new pairing token,
  // and the paired tablet still let in.
  ServeProcess again(home, {"serve", "--host", kTlsHost, "--port", std::to_string(first.port)});
  TlsStart second = readTlsStart(again);
  ASSERT_EQ(second.port, first.port);
  EXPECT_EQ(second.fingerprint, first.fingerprint);
  EXPECT_NE(second.pairToken, first.pairToken);
  EXPECT_EQ(tlsGet(first.port, "/pair?token=" + first.pairToken).status, 403u);
  TlsBridge a(first.port, "/bridge", cookieA);
  ASSERT_FALSE(a.handshake) << a.handshake.message();
  EXPECT_EQ(a.call(Json{{"id", 1}, {"cmd", "app.hello"}})["ok"], true);
  // Every connection renews the cookie's lifetime.
  EXPECT_EQ(std::string(a.answer[http::field::set_cookie]), tabletCookie(cookieA.substr(cookieA.find('=') + 1)));

  // A second tablet pairs; the first one's pairing again keeps its token.
  const std::string cookieB = cookieFrom(tlsGet(first.port, "/pair?token=" + second.pairToken).setCookie);
  TlsAnswer repeat = tlsGet(first.port, "/pair?token=" + second.pairToken, cookieA);
  EXPECT_EQ(repeat.status, 303u);
  EXPECT_EQ(repeat.setCookie, "");
  TlsBridge b(first.port, "/bridge", cookieB);
  ASSERT_FALSE(b.handshake) << b.handshake.message();
  Json list = b.call(Json{{"id", 1}, {"cmd", "tablets.list"}});
  ASSERT_EQ(list["result"]["tablets"].size(), 2u) << list.dump();
  const std::string idA = list["result"]["tablets"][0]["id"];

  // Revoked from B: A's open bridge is closed at once and A is refused.
  Json revoked = b.call(Json{{"id", 2}, {"cmd", "tablets.revoke"}, {"args", {{"id", idA}}}});
  EXPECT_EQ(revoked["ok"], true) << revoked.dump();
  EXPECT_TRUE(a.closedByServer(20s));
  TlsBridge refused(first.port, "/bridge", cookieA);
  EXPECT_EQ(refused.answer.result_int(), 403u);
  Json unknown = b.call(Json{{"id", 3}, {"cmd", "tablets.revoke"}, {"args", {{"id", idA}}}});
  EXPECT_EQ(unknown["ok"], false);
  EXPECT_EQ(b.call(Json{{"id", 4}, {"cmd", "app.hello"}})["ok"], true);

  EXPECT_EQ(again.terminate(60s), 0);
  // On disk only hashes of the device tokens, user-only.
  std::ifstream in(configDir / kTabletsKey);
  const std::string kept(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(kept.find(cookieB.substr(cookieB.find('=') + 1)), std::string::npos);
  EXPECT_EQ(fs::status(configDir / kTabletsKey).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ServeFixture, TheHallsOwnCertificateIsServedAndABadKeyRefused) {
  peers::TempDir certs;
  const peers::TestCertificates given = peers::makeTestCertificates(certs, "IP:127.0.0.2");
  ServeProcess serve(
      home, {"serve", "--host", kTlsHost, "--port", "0", "--cert", given.serverCert, "--key", given.serverKey});
  TlsStart start = readTlsStart(serve);
  ASSERT_NE(start.port, 0);
  auto openssl = peers::runCommand({"openssl", "x509", "-in", given.serverCert, "-noout", "-fingerprint", "-sha256"});
  EXPECT_NE(openssl.out.find("Fingerprint=" + start.fingerprint), std::string::npos) << openssl.out;
  EXPECT_EQ(tlsGet(start.port, "/").fingerprint, start.fingerprint);
  EXPECT_EQ(serve.terminate(60s), 0);
  EXPECT_FALSE(fs::exists(configDir / "kivora-billiard-tls-key"));  // nothing made

  // The CA's key is not the server certificate's: refused, named, exit 1.
  auto refused = peers::runCommand({KIVORA_CLI_PATH, "serve", "--host", kTlsHost, "--port", "0", "--cert",
                                    given.serverCert, "--key", certs.file("ca.key")},
                                   {"XDG_CONFIG_HOME=" + home.string(), "KIVORA_CLOUD_AUTOSTART=0"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("does not belong to the certificate in " + given.serverCert), std::string::npos)
      << refused.err;
  auto plain = peers::runCommand({KIVORA_CLI_PATH, "serve", "--cert", given.serverCert, "--key", given.serverKey},
                                 {"XDG_CONFIG_HOME=" + home.string(), "KIVORA_CLOUD_AUTOSTART=0"});
  EXPECT_EQ(plain.exitCode, 2);
  EXPECT_NE(plain.err.find("127.0.0.1, which serves plain HTTP"), std::string::npos) << plain.err;
}

}  // namespace
}  // namespace kivora::serve
