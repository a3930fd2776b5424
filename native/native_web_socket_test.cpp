/*
 * Tests NativeWebSocket against an in-process Beast echo server that runs on its own thread, and
 * tests parseWebSocketAddress on its own. The test's thread plays the core's thread: it drives the
 * fixture's io_context through runUntil and runToEnd, and every handler must run there. Events
 * records what one connection's handlers saw and whether any of them ran on another thread. The
 * server records each upgrade request it reads, and counts the clients that finished a closing
 * handshake, so a test can check both ends of a connection.
 */
#include "native/native_web_socket.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "native/loop_test_helpers.h"
#include "tests/peers/http_peer.h"
#include "tests/peers/mosquitto_peer.h"
#include "tests/peers/tcp_peer.h"
#include "tests/peers/temp_dir.h"

namespace kivora::native {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using testing::runToEnd;
using testing::runUntil;
using testing::ScopedEnv;

// A Beast WebSocket echo server on 127.0.0.1 with its own thread, plain or
// TLS. "close" makes it close the connection (1000 "bye"); "ping" makes it
// ping the client and then say "pinged"; "pongs?" asks how many pongs came
// back ("pongs: N"); anything else comes back as it was sent.
class EchoServer {
 public:
  // One upgrade request as the server read it, recorded before the WebSocket handshake is
  // answered.
  struct Seen {
    std::string target;
    std::string host;
    std::string serverName;  // SNI, TLS only
  };

  // Binding to port 0 lets the system choose a free port, which port() reports. The first accept
  // is queued before the thread starts running io_, so no client can connect too early.
  explicit EchoServer(const peers::TestCertificates* certs = nullptr)
      : tls_(ssl::context::tls_server), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    if (certs) {
      tls_.use_certificate_chain_file(certs->serverCert);
      tls_.use_private_key_file(certs->serverKey, ssl::context::pem);
    }
    accept(certs != nullptr);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Stopping io_ abandons the pending sessions; the join must come before the members the thread
  // uses are destroyed.
  ~EchoServer() {
    io_.stop();
    thread_.join();
  }

  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Returned as a copy under the lock, because the server's thread appends to seen_ while the test
  // reads it.
  std::vector<Seen> seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  // Waits until `count` clients have closed their connection with a close
  // frame.
  bool waitForClientCloses(int count) {
    // Gives up after ten seconds and then returns false, so a missing close fails the test instead
    // of hanging it.
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return closedByClient_ >= count; });
  }

 private:
  // Next is beast::tcp_stream for plain sessions and an ssl_stream over it for TLS. Each
  // asynchronous step captures a shared pointer to the session, so the session lives exactly as
  // long as some operation is still pending.
  template <class Next>
  struct Session : std::enable_shared_from_this<Session<Next>> {
    template <class... Args>
    Session(EchoServer& s, Args&&... args) : server(s), ws(std::forward<Args>(args)...) {}

    void start() {
      // On TLS, the TLS handshake must finish before the HTTP request can be read through the
      // stream.
      if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
        ws.next_layer().async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](auto ec) {
          if (!ec) self->readRequest();
        });
      } else {
        readRequest();
      }
    }
    void readRequest() {
      // The upgrade request is read by hand rather than by a plain async_accept, so that its
      // target and Host can be recorded first.
      http::async_read(ws.next_layer(), buffer, request, [self = this->shared_from_this()](auto ec, size_t) {
        if (ec) return;
        Seen seen{std::string(self->request.target()), std::string(self->request[http::field::host]), {}};
        if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
          // A client that sent no SNI leaves a null pointer here, which is recorded as an empty
          // name.
          const char* name = SSL_get_servername(self->ws.next_layer().native_handle(), TLSEXT_NAMETYPE_host_name);
          seen.serverName = name ? name : "";
        }
        {
          std::lock_guard<std::mutex> lock(self->server.mutex_);
          self->server.seen_.push_back(seen);
        }
        // The stream owns the callback: a raw pointer, not another owner.
        self->ws.control_callback([session = self.get()](websocket::frame_type kind, beast::string_view) {
          // Beast reports control frames only while a read is pending. A pong that arrives before
          // the next text message is therefore counted before that message's handler runs.
          if (kind == websocket::frame_type::pong) ++session->pongs;
        });
        // Accepting with the request already read answers the handshake without reading it a
        // second time.
        self->ws.async_accept(self->request, [self](auto e) {
          if (!e) self->read();
        });
      });
    }
    void read() {
      ws.async_read(buffer, [self = this->shared_from_this()](auto ec, size_t) {
        // A closed error means the client sent a close frame and Beast finished the closing
        // handshake. It is counted, and then the check below ends the session like any other
        // error.
        if (ec == websocket::error::closed) {
          std::lock_guard<std::mutex> lock(self->server.mutex_);
          ++self->server.closedByClient_;
          self->server.changed_.notify_all();
        }
        if (ec) return;
        const std::string text = beast::buffers_to_string(self->buffer.data());
        // Emptied after each message, so the next read does not start with the old text.
        self->buffer.consume(self->buffer.size());
        if (text == "close") {
          // No further read is queued, so the session ends when this handler drops its last
          // reference.
          self->ws.async_close(websocket::close_reason(websocket::close_code::normal, "bye"), [self](auto) {});
          return;
        }
        if (text == "ping") {
          // "pinged" is written only after the ping has gone out. The pong comes back afterwards
          // and is counted while the next read is pending.
          self->ws.async_ping({}, [self](auto e) {
            if (!e) self->write("pinged");
          });
          return;
        }
        if (text == "pongs?") return self->write("pongs: " + std::to_string(self->pongs));
        self->write(text);
      });
    }
    void write(std::string message) {
      // asio::buffer only points at the text, so the string is captured in the handler to keep it
      // alive until the write completes.
      auto text = std::make_shared<std::string>(std::move(message));
      // Marks outgoing frames as text, because the client under test drops binary messages.
      ws.text(true);
      ws.async_write(asio::buffer(*text), [self = this->shared_from_this(), text](auto e, size_t) {
        // Each write is followed by a read, so a session never has two reads or two writes pending
        // at once.
        if (!e) self->read();
      });
    }

    EchoServer& server;
    websocket::stream<Next> ws;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    int pongs = 0;
  };

  // Re-armed after every connection. An error, for example once io_ has stopped, ends the
  // accepting for good.
  void accept(bool tls) {
    acceptor_.async_accept([this, tls](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      if (tls) {
        std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(*this, std::move(socket), tls_)->start();
      } else {
        std::make_shared<Session<beast::tcp_stream>>(*this, std::move(socket))->start();
      }
      accept(tls);
    });
  }

  // Declaration order matters: io_ and tls_ must exist before acceptor_ and the sessions are built
  // from them.
  asio::io_context io_;
  ssl::context tls_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  // Guards seen_ and closedByClient_, which the server's thread writes and the test's thread
  // reads.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
  int closedByClient_ = 0;
};

// What the handlers of one connection saw, on which thread.
struct Events {
  int opened = 0;
  std::vector<std::string> messages;
  std::vector<std::string> closes;
  bool offThread = false;

  // The thread id is taken when handlers() is called, which is on the test's thread. Each handler
  // holds the shared Events, so the record outlives the connection.
  WebSocketHandlers handlers(std::shared_ptr<Events> self) {
    const auto thread = std::this_thread::get_id();
    auto check = [self, thread] {
      if (std::this_thread::get_id() != thread) self->offThread = true;
    };
    // The three lambdas fill WebSocketHandlers in its order: open, message, close.
    return {[self, check] {
              check();
              ++self->opened;
            },
            [self, check](std::string text) {
              check();
              self->messages.push_back(std::move(text));
            },
            [self, check](std::string reason) {
              check();
              self->closes.push_back(std::move(reason));
            }};
  }
};

// io is declared before socket, so the socket and its connections are destroyed while the
// io_context still exists.
class NativeWebSocketTest : public ::testing::Test {
 protected:
  // The test's thread runs `io`: it is the core's thread here.
  std::unique_ptr<WebSocketConnection> open(const std::string& url, std::shared_ptr<Events> events,
                                            int64_t timeoutMillis = 5000) {
    // Even an invalid address must not reach a handler synchronously: every outcome has to come
    // back through io.
    auto connection = socket->connect(url, timeoutMillis, events->handlers(events));
    // Never from inside connect() itself.
    EXPECT_EQ(events->opened + events->closes.size(), 0u);
    return connection;
  }

  asio::io_context io;
  std::unique_ptr<NativeWebSocket> socket = std::make_unique<NativeWebSocket>(io);
};

// The text sent before the open is not echoed: only the two later messages come back. The Host
// header carries the port because it is not a default one.
TEST_F(NativeWebSocketTest, OpensSendsAndReceivesText) {
  EchoServer server;
  auto events = std::make_shared<Events>();
  auto connection =
      open("ws://127.0.0.1:" + std::to_string(server.port()) + "/socket.io/?EIO=4&transport=websocket", events);
  connection->send("ignored before open");
  ASSERT_TRUE(runUntil(io, [&] { return events->opened == 1; }));
  connection->send("40/sync,");
  connection->send("42/sync,[\"join_business\",\"b1\"]");
  ASSERT_TRUE(runUntil(io, [&] { return events->messages.size() == 2; }));
  EXPECT_EQ(events->messages, (std::vector<std::string>{"40/sync,", "42/sync,[\"join_business\",\"b1\"]"}));
  EXPECT_TRUE(events->closes.empty());
  EXPECT_FALSE(events->offThread);

  ASSERT_EQ(server.seen().size(), 1u);
  EXPECT_EQ(server.seen()[0].target, "/socket.io/?EIO=4&transport=websocket");
  EXPECT_EQ(server.seen()[0].host, "127.0.0.1:" + std::to_string(server.port()));
}

// The server's "pongs: 1" shows that Beast answered its ping without any help from the handlers.
TEST_F(NativeWebSocketTest, AnswersTheServersPings) {
  EchoServer server;
  auto events = std::make_shared<Events>();
  auto connection = open("ws://127.0.0.1:" + std::to_string(server.port()) + "/", events);
  ASSERT_TRUE(runUntil(io, [&] { return events->opened == 1; }));
  connection->send("ping");
  ASSERT_TRUE(runUntil(io, [&] { return events->messages.size() == 1; }));
  // The pong went out before this question, on the same connection.
  connection->send("pongs?");
  ASSERT_TRUE(runUntil(io, [&] { return events->messages.size() == 2; }));
  EXPECT_EQ(events->messages, (std::vector<std::string>{"pinged", "pongs: 1"}));
  EXPECT_TRUE(events->closes.empty());
}

// runToEnd returning true means the loop ran out of work. A server's close leads to exactly one
// onClose, and a later send or close adds nothing to it.
TEST_F(NativeWebSocketTest, AServerCloseEndsTheConnectionOnce) {
  EchoServer server;
  auto events = std::make_shared<Events>();
  auto connection = open("ws://127.0.0.1:" + std::to_string(server.port()) + "/", events);
  ASSERT_TRUE(runUntil(io, [&] { return events->opened == 1; }));
  connection->send("close");
  // The loop runs dry: nothing else is pending once the connection ended.
  EXPECT_TRUE(runToEnd(io));
  EXPECT_EQ(events->closes, std::vector<std::string>{"closed by the server (1000 bye)"});
  connection->send("after the end");  // ignored
  connection->close();
  EXPECT_TRUE(runToEnd(io));
  EXPECT_EQ(events->closes.size(), 1u);
  EXPECT_FALSE(events->offThread);
}

// The three parts share one server: closing an open connection, closing one that is still
// connecting, and destroying one.
TEST_F(NativeWebSocketTest, CloseSilencesEveryHandler) {
  EchoServer server;
  const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/";

  // Open: the closing handshake goes out, no handler runs.
  auto events = std::make_shared<Events>();
  auto connection = open(url, events);
  ASSERT_TRUE(runUntil(io, [&] { return events->opened == 1; }));
  connection->send("echo me");
  // close() straight after send(): the echo of "echo me" must never reach onMessage.
  connection->close();
  EXPECT_TRUE(runToEnd(io));
  EXPECT_TRUE(events->messages.empty());
  EXPECT_TRUE(events->closes.empty());
  EXPECT_TRUE(server.waitForClientCloses(1));

  // While connecting: not even onOpen.
  auto early = std::make_shared<Events>();
  auto pending = open(url, early);
  pending->close();
  EXPECT_TRUE(runToEnd(io));
  EXPECT_EQ(early->opened, 0);
  EXPECT_TRUE(early->closes.empty());

  // Destroying the connection closes it the same way, also from inside a
  // handler of its own.
  auto destroyed = std::make_shared<Events>();
  std::unique_ptr<WebSocketConnection> held;
  auto handlers = destroyed->handlers(destroyed);
  // onOpen sends through the connection that connect() has already returned into held, before any
  // handler could run.
  handlers.onOpen = [&held, destroyed] {
    ++destroyed->opened;
    held->send("one");
  };
  handlers.onMessage = [&held, destroyed](std::string text) {
    destroyed->messages.push_back(text);
    // The connection is destroyed from inside its own onMessage; no later handler may run, not
    // even onClose.
    held.reset();
  };
  held = socket->connect(url, 5000, std::move(handlers));
  EXPECT_TRUE(runToEnd(io));
  EXPECT_EQ(destroyed->messages, std::vector<std::string>{"one"});
  EXPECT_TRUE(destroyed->closes.empty());
}

TEST_F(NativeWebSocketTest, FailuresToConnectEndInOnClose) {
  uint16_t silentPort = 0;
  // The listening socket never accepts, so the TCP connection completes through the backlog but no
  // HTTP answer ever comes, and the 200 ms timeout fires.
  const int silent = peers::listenLoopback(silentPort);  // accepts in the backlog, never answers
  peers::HttpPeer refusing([](const peers::HttpExchange&) { return peers::HttpAnswer{403, {}, "no"}; });
  struct Case {
    std::string url;
    int64_t timeoutMillis;
    std::string reasonStart;
  };
  // The cases cover a port with no listener, a silent peer, a 403 answer to the upgrade, another
  // scheme and user information in the address.
  for (const Case& c : std::vector<Case>{
           {"ws://127.0.0.1:" + std::to_string(peers::freeLoopbackPort()) + "/", 5000, "connect failed: "},
           {"ws://127.0.0.1:" + std::to_string(silentPort) + "/", 200, "connect timed out after 200 ms"},
           {"ws://127.0.0.1:" + std::to_string(refusing.port()) + "/", 5000, "handshake refused: HTTP 403"},
           {"http://127.0.0.1/", 5000, "invalid address"},
           {"ws://user:pw@127.0.0.1/", 5000, "invalid address"},
       }) {
    SCOPED_TRACE(c.url);
    auto events = std::make_shared<Events>();
    auto connection = open(c.url, events, c.timeoutMillis);
    EXPECT_TRUE(runToEnd(io));
    ASSERT_EQ(events->closes.size(), 1u);
    // rfind with position 0 equal to 0 means the reason starts with the expected prefix.
    EXPECT_EQ(events->closes[0].rfind(c.reasonStart, 0), 0u) << events->closes[0];
    EXPECT_EQ(events->opened, 0);
    EXPECT_FALSE(events->offThread);
  }
  close(silent);
}

TEST_F(NativeWebSocketTest, WssVerifiesTheCertificateAndSendsTheServerName) {
  peers::TempDir dir;
  // The certificate names only the DNS name localhost and is issued by a test authority written
  // into dir.
  const peers::TestCertificates certs = peers::makeTestCertificates(dir, "DNS:localhost");
  EchoServer server(&certs);
  const std::string port = std::to_string(server.port());
  {
    ScopedEnv trust("SSL_CERT_FILE", certs.caFile);
    // The socket is made again inside each scope, after the variable has been set.
    socket = std::make_unique<NativeWebSocket>(io);
    auto events = std::make_shared<Events>();
    auto connection = open("wss://localhost:" + port + "/live", events);
    ASSERT_TRUE(runUntil(io, [&] { return events->opened == 1; })) << ::testing::PrintToString(events->closes);
    connection->send("over tls");
    ASSERT_TRUE(runUntil(io, [&] { return events->messages.size() == 1; }));
    EXPECT_EQ(events->messages[0], "over tls");
    ASSERT_FALSE(server.seen().empty());
    EXPECT_EQ(server.seen().back().serverName, "localhost");
    EXPECT_EQ(server.seen().back().host, "localhost:" + port);

    // The certificate does not name the address.
    auto byAddress = std::make_shared<Events>();
    auto refused = open("wss://127.0.0.1:" + port + "/live", byAddress);
    EXPECT_TRUE(runUntil(io, [&] { return !byAddress->closes.empty(); }));
    EXPECT_EQ(byAddress->closes.at(0).rfind("TLS handshake failed: ", 0), 0u) << byAddress->closes.at(0);
  }
  {
    // The system's authorities do not know the test authority.
    ScopedEnv systemOnly("SSL_CERT_FILE", std::nullopt);
    socket = std::make_unique<NativeWebSocket>(io);
    auto events = std::make_shared<Events>();
    auto connection = open("wss://localhost:" + port + "/live", events);
    EXPECT_TRUE(runUntil(io, [&] { return !events->closes.empty(); }));
    EXPECT_EQ(events->opened, 0);
    EXPECT_EQ(events->closes.at(0).rfind("TLS handshake failed: ", 0), 0u) << events->closes.at(0);
  }
}

TEST(WebSocketAddressTest, ReadsWsAndWssAddresses) {
  struct Case {
    std::string url;
    bool tls;
    std::string host, port, target;
    bool ip;
  };
  // The cases show default ports 80 and 443, a scheme matched regardless of case, a query with no
  // path getting a leading "/", and an IPv6 host with its brackets removed.
  for (const Case& c : std::vector<Case>{
           {"ws://127.0.0.1:8787/socket.io/?EIO=4&transport=websocket", false, "127.0.0.1", "8787",
            "/socket.io/?EIO=4&transport=websocket", true},
           {"wss://cloud.example.com/socket.io/", true, "cloud.example.com", "443", "/socket.io/", false},
           {"WS://Host", false, "Host", "80", "/", false},
           {"ws://host?x=1", false, "host", "80", "/?x=1", false},
           {"ws://[::1]:9000/a", false, "::1", "9000", "/a", true},
       }) {
    SCOPED_TRACE(c.url);
    auto a = parseWebSocketAddress(c.url);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->tls, c.tls);
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
    EXPECT_EQ(a->target, c.target);
    EXPECT_EQ(a->hostIsIp, c.ip);
  }
  // Each of these addresses is rejected: another scheme, an empty or missing host, port 0, a port
  // over 65535, a non-digit or empty port, user information, a space, a control character, a
  // fragment, an unclosed bracket, and IPv6 without brackets.
  for (const std::string url :
       {"http://host/", "ws://", "ws://:80/", "ws://host:0/", "ws://host:65536/", "ws://host:8a/", "ws://host:/",
        "ws://u@host/", "ws://host/a b", "ws://host/a\n", "ws://host/#frag", "ws://[::1/", "ws://::1/"}) {
    EXPECT_FALSE(parseWebSocketAddress(url).has_value()) << url;
  }
}

}  // namespace
}  // namespace kivora::native
