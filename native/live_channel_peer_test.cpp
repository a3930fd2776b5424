// LiveChannel against the stock Socket.IO 4 server from npm
// (tests/peers/node/socket_io_server.js), over the native WebSocket and Asio
// timers, all on this thread's io_context. Waits are bounded runs of the
// io_context interleaved with reads of the server's printed lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/cloud/live_channel.h"
#include "core/platform/testing/fakes.h"
#include "native/native_platform.h"
#include "native/native_web_socket.h"
#include "tests/peers/socket_io_peer.h"

namespace kivora {
namespace {

using namespace std::chrono_literals;

using SocketIoServer = peers::SocketIoPeer;

class LiveChannelPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The Node peers come with the project's setup (scripts/node_peers.sh).
    ASSERT_EQ(::access((std::string(KIVORA_NODE_PEERS_DIR) + "/node_modules/socket.io").c_str(), F_OK), 0)
        << "Node peers not installed: run sh scripts/node_peers.sh";
  }

  std::string address(int port) const { return "http://127.0.0.1:" + std::to_string(port) + "/sync"; }

  LiveChannel::Handlers recording() {
    return {
        .onConnect = [this] { ++connects; },
        .onDisconnect = [this] { ++disconnects; },
        .onConnectError = [this](const std::string& e) { errors.push_back(e); },
        .onEvent = [this](const std::string& name, const Json& data) { events.emplace_back(name, data); },
    };
  }

  // Runs the core's loop and reads the server's lines until `done` holds;
  // false at the deadline.
  bool waitFor(const std::function<bool()>& done, SocketIoServer* server = nullptr,
               std::chrono::milliseconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      io.restart();
      io.run_for(5ms);
      if (server) server->pump();
    }
    return true;
  }

  bool received(const std::string& name) const {
    for (const auto& e : events)
      if (e.first == name) return true;
    return false;
  }

  boost::asio::io_context io;
  native::NativeWebSocket ws{io};
  native::AsioTimers timers{&io};
  native::SystemRandom random;
  testing::CaptureLog log;
  LiveChannel channel{ws, timers, random, log};

  int connects = 0, disconnects = 0;
  std::vector<std::string> errors;
  std::vector<std::pair<std::string, Json>> events;
};

TEST_F(LiveChannelPeerTest, JoinsEmitsReceivesAndAnswersPings) {
  // The ping time-out leaves room for a loaded machine (tests run two at a
  // time beside the sanitizer's own cost).
  SocketIoServer server({"--ping-interval", "250", "--ping-timeout", "1500"});
  ASSERT_GT(server.port(), 0);
  channel.open(address(server.port()), recording());
  ASSERT_TRUE(waitFor([&] { return channel.connected(); }, &server)) << ::testing::PrintToString(errors);
  EXPECT_EQ(connects, 1);

  channel.emit("join_business", {{"token", "peer-test-token"}});
  ASSERT_TRUE(waitFor([&] { return received("sync:update"); }, &server));
  EXPECT_EQ(events.front().second,
            Json::parse(R"({"senderDeviceId":"peer-device","currentVersion":"1","operations":[]})"));
  EXPECT_TRUE(waitFor([&] { return server.printed(R"(event join_business {"token":"peer-test-token"})"); }, &server))
      << ::testing::PrintToString(server.lines);

  // What goes out comes back unchanged, non-ASCII text and nesting included.
  Json data = Json::parse(R"({"name":"Стол №1 — 台球","nested":{"list":[1,2.5,null,true,"\"q\""]}})");
  channel.emit("echo", data);
  ASSERT_TRUE(waitFor([&] { return received("echo"); }, &server));
  EXPECT_EQ(events.back().second, data);

  // The server pings every 250 ms and would drop a client silent for 1.75 s;
  // eight pongs heard span longer than that, and the channel stays up.
  ASSERT_TRUE(waitFor([&] { return server.count("pong ") >= 8; }, &server));
  EXPECT_TRUE(channel.connected());
  EXPECT_EQ(disconnects, 0);

  // Leaving is a namespace disconnect the server understands.
  channel.close();
  EXPECT_TRUE(waitFor([&] { return server.printed("client namespace disconnect"); }, &server));
  EXPECT_FALSE(log.contains("peer-test-token"));
}

TEST_F(LiveChannelPeerTest, ReconnectsWhenTheServerComesBack) {
  auto server = std::make_unique<SocketIoServer>(std::vector<std::string>{});
  const int port = server->port();
  ASSERT_GT(port, 0);
  LiveChannel::Options fast;  // the same schedule, shorter, so the test is quick
  fast.reconnectionDelayMillis = 200;
  fast.reconnectionDelayMaxMillis = 1000;
  channel.open(address(port), recording(), fast);
  ASSERT_TRUE(waitFor([&] { return channel.connected(); }, server.get()));

  server->stop();
  ASSERT_TRUE(waitFor([&] { return disconnects == 1; }));
  EXPECT_FALSE(channel.connected());

  server = std::make_unique<SocketIoServer>(std::vector<std::string>{"--port", std::to_string(port)});
  ASSERT_EQ(server->port(), port);
  ASSERT_TRUE(waitFor([&] { return connects == 2; }, server.get())) << ::testing::PrintToString(errors);
  channel.emit("echo", "again");
  ASSERT_TRUE(waitFor([&] { return received("echo"); }, server.get()));
  EXPECT_EQ(events.back().second, "again");
}

TEST_F(LiveChannelPeerTest, TheServerRefusingOrKickingIsReported) {
  {
    SocketIoServer refusing({"--refuse", "Not authorized"});
    ASSERT_GT(refusing.port(), 0);
    channel.open(address(refusing.port()), recording());
    ASSERT_TRUE(waitFor([&] { return !errors.empty(); }, &refusing));
    EXPECT_EQ(errors, std::vector<std::string>{"Not authorized"});
    EXPECT_FALSE(channel.connected());
  }

  SocketIoServer server({});
  channel.open(address(server.port()), recording());
  ASSERT_TRUE(waitFor([&] { return channel.connected(); }, &server));
  channel.emit("kick", nullptr);
  ASSERT_TRUE(waitFor([&] { return disconnects == 1; }, &server));
  EXPECT_FALSE(channel.connected());
  EXPECT_TRUE(log.contains("[LiveChannel] disconnected: server disconnected the namespace"));
}

TEST_F(LiveChannelPeerTest, NoServerIsAConnectError) {
  // A port nobody listens on: take one from a server and stop it.
  int port;
  {
    SocketIoServer gone({});
    port = gone.port();
    gone.stop();
  }
  LiveChannel::Options once;
  once.reconnectionAttempts = 0;
  channel.open(address(port), recording(), once);
  ASSERT_TRUE(waitFor([&] { return !errors.empty(); }));
  EXPECT_EQ(errors.size(), 1u);
  EXPECT_FALSE(channel.connected());
  EXPECT_TRUE(log.contains("[LiveChannel] giving up after 0 reconnection attempts"));
}

}  // namespace
}  // namespace kivora
