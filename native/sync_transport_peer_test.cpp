// The sync transport's live channel against the stock Socket.IO 4 server
// from npm (tests/peers/node/socket_io_server.js) over the native WebSocket:
// "join_business" with the access token on every connect, the server's
// "sync:update" handled or ignored by its sender, and the join again after
// the server restarts. The server answers each join with an update from
// "peer-device" at version "1".
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/cloud/sync_transport.h"
#include "core/platform/testing/fakes.h"
#include "native/native_platform.h"
#include "native/native_web_socket.h"
#include "tests/peers/socket_io_peer.h"

namespace kivora {
namespace {

using namespace std::chrono_literals;

using SocketIoServer = peers::SocketIoPeer;

struct SyncTransportPeerTest : ::testing::Test {
  boost::asio::io_context io;
  native::NativeWebSocket ws{io};
  native::AsioTimers timers{&io};
  native::SystemRandom random;
  testing::FakeClock clock;
  testing::CaptureLog log;
  testing::MemoryKeyValueStore kv;
  std::unique_ptr<AuthStore> auth;
  std::unique_ptr<SyncStore> sync;
  std::unique_ptr<ApiClient> api;
  std::unique_ptr<SyncTransport> transport;
  std::vector<Json> updates;

  void SetUp() override {
    ASSERT_EQ(::access((std::string(KIVORA_NODE_PEERS_DIR) + "/node_modules/socket.io").c_str(), F_OK), 0)
        << "Node peers not installed: run sh scripts/node_peers.sh";
  }
  void TearDown() override {
    transport.reset();
    api.reset();
  }
  // A signed-in device with this id, talking to the server on `port`.
  void device(const std::string& deviceId, int port) {
    kv.values[kAuthStorageKey] = Json{{"state", {{"deviceId", deviceId}}}, {"version", 0}}.dump();
    kv.values[kServerOverrideKey] = "http://127.0.0.1:" + std::to_string(port) + "/api/v1";
    auth = std::make_unique<AuthStore>(kv, random, log);
    auth->setAuth(std::string("peer-access-token"), std::string("R"), Json::object(), Json{{"id", "biz"}},
                  std::string("owner"));
    sync = std::make_unique<SyncStore>(kv, *auth, clock, random, log);
    api = std::make_unique<ApiClient>(nullptr, kv, *auth, timers, log);
    transport = std::make_unique<SyncTransport>(*sync, *api, *auth, kv, &ws, timers, random, log);
    transport->onSyncUpdate([this](const Json& d) {
      updates.push_back(d);
      return true;
    });
  }
  bool waitFor(const std::function<bool()>& done, SocketIoServer& server, std::chrono::milliseconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      io.restart();
      io.run_for(5ms);
      server.pump();
    }
    return true;
  }
};

TEST_F(SyncTransportPeerTest, JoinsWithTheTokenAndTakesUpdatesFromOtherDevices) {
  SocketIoServer server({});
  ASSERT_GT(server.port(), 0);
  device("this-device", server.port());
  transport->connectWebSocket();
  const std::string join = R"(event join_business {"token":"peer-access-token"})";
  ASSERT_TRUE(waitFor([&] { return !updates.empty(); }, server)) << ::testing::PrintToString(server.lines);
  EXPECT_EQ(server.count(join), 1);
  EXPECT_EQ(updates[0]["senderDeviceId"], "peer-device");
  EXPECT_EQ(sync->lastSyncVersion(), "1");
  EXPECT_TRUE(sync->lastSyncAt());
  EXPECT_EQ(sync->status(), "online");
  for (auto& l : log.lines) EXPECT_EQ(l.second.find("peer-access-token"), std::string::npos);

  // The server goes away and comes back on the same port: the channel joins again.
  server.stop();
  ASSERT_TRUE(waitFor([&] { return !transport->isWebSocketConnected(); }, server));
  EXPECT_EQ(sync->status() == "offline" || sync->status() == "error", true) << sync->status();
  SocketIoServer again({"--port", std::to_string(server.port())});
  ASSERT_EQ(again.port(), server.port());
  ASSERT_TRUE(waitFor([&] { return updates.size() == 2; }, again, 30s)) << ::testing::PrintToString(again.lines);
  EXPECT_EQ(again.count(join), 1);
  EXPECT_TRUE(transport->isWebSocketConnected());
}

TEST_F(SyncTransportPeerTest, IgnoresTheEchoOfItsOwnChanges) {
  SocketIoServer server({});
  ASSERT_GT(server.port(), 0);
  device("peer-device", server.port());  // the server's updates carry this device's id
  transport->connectWebSocket();
  ASSERT_TRUE(waitFor([&] { return server.count("event join_business") == 1; }, server));
  // The update follows the join on the same connection; give it time to arrive.
  waitFor([] { return false; }, server, 300ms);
  EXPECT_TRUE(updates.empty());
  EXPECT_EQ(sync->lastSyncVersion(), "0");
  EXPECT_FALSE(sync->lastSyncAt());
}

}  // namespace
}  // namespace kivora
