// The live channel's rooms and liveness, driven frame by frame with fake timers.
#include "server/live.h"

#include <gtest/gtest.h>

#include "core/cloud/engine_io.h"
#include "core/platform/testing/fakes.h"

namespace kivora::cloud {
namespace {

struct Socket {
  std::vector<std::string> frames;
  bool closed = false;
  LiveHub::ClientId id = 0;
  std::vector<Json> updates() const {
    std::vector<Json> out;
    for (const auto& f : frames) {
      auto e = decodeEnginePacket(f);
      if (!e || e->type != EnginePacketType::Message) continue;
      auto sp = decodeSocketPacket(e->data);
      if (sp && sp->eventName() == "sync:update") out.push_back(sp->eventArgument());
    }
    return out;
  }
};

class LiveHubTest : public ::testing::Test {
 protected:
  LiveHubTest()
      : hub(
            [](std::string_view token) -> std::optional<AccessClaims> {
              if (token == "token-a") return AccessClaims{"u1", "biz-a", "owner", 0};
              if (token == "token-b") return AccessClaims{"u2", "biz-b", "owner", 0};
              return std::nullopt;
            },
            timers, random, log, LiveTiming{1000, 500, 1'000'000}) {}

  Socket& connect() {
    sockets.push_back(std::make_unique<Socket>());
    Socket* s = sockets.back().get();
    s->id = hub.open([s](std::string f) { s->frames.push_back(std::move(f)); },
                     [this, s] {
                       s->closed = true;
                       hub.closed(s->id);
                     });
    return *s;
  }
  void send(Socket& s, const SocketPacket& p) {
    hub.receive(s.id, encodeEnginePacket({EnginePacketType::Message, encodeSocketPacket(p)}));
  }
  void join(Socket& s, const Json& data) {
    send(s, SocketPacket::connect("/sync"));
    send(s, SocketPacket::event("/sync", "join_business", data));
  }

  testing::FakeClock clock;
  testing::FakeTimers timers{clock};
  testing::SeededRandom random;
  testing::CaptureLog log;
  LiveHub hub;
  std::vector<std::unique_ptr<Socket>> sockets;
};

TEST_F(LiveHubTest, HandshakeThenNamespaceConnect) {
  Socket& s = connect();
  ASSERT_EQ(s.frames.size(), 1u);
  auto open = decodeEnginePacket(s.frames[0]);
  ASSERT_TRUE(open.ok());
  ASSERT_EQ(open->type, EnginePacketType::Open);
  auto hello = decodeEngineOpen(open->data);
  ASSERT_TRUE(hello.ok());
  EXPECT_EQ(hello->pingInterval, 1000);
  EXPECT_EQ(hello->pingTimeout, 500);
  EXPECT_TRUE(hello->upgrades.empty());
  send(s, SocketPacket::connect("/sync"));
  ASSERT_EQ(s.frames.size(), 2u);
  auto ack = decodeSocketPacket(decodeEnginePacket(s.frames[1])->data);
  ASSERT_TRUE(ack.ok());
  EXPECT_EQ(ack->type, SocketPacketType::Connect);
  EXPECT_EQ(ack->nsp, "/sync");
  send(s, SocketPacket::connect("/admin"));
  EXPECT_EQ(decodeSocketPacket(decodeEnginePacket(s.frames[2])->data)->type, SocketPacketType::ConnectError);
}

TEST_F(LiveHubTest, UpdatesReachOnlyTheirBusinessRoom) {
  Socket& a1 = connect();
  Socket& a2 = connect();
  Socket& b = connect();
  Socket& lurker = connect();  // in the namespace, never joined
  join(a1, {{"token", "token-a"}});
  join(a2, {{"token", "token-a"}});
  join(b, {{"token", "token-b"}});
  send(lurker, SocketPacket::connect("/sync"));
  hub.announce("biz-a", Json{{"senderDeviceId", "d"}, {"currentVersion", "3"}, {"operations", Json::array()}});
  EXPECT_EQ(a1.updates().size(), 1u);
  EXPECT_EQ(a2.updates().size(), 1u);
  EXPECT_TRUE(b.updates().empty());
  EXPECT_TRUE(lurker.updates().empty());
  EXPECT_EQ(a1.updates()[0]["currentVersion"], "3");

  // A later join with B's token moves the socket; leaving the namespace leaves the room.
  join(a2, {{"token", "token-b"}});
  send(a1, SocketPacket::disconnect("/sync"));
  hub.announce("biz-a", Json{{"currentVersion", "4"}});
  hub.announce("biz-b", Json{{"currentVersion", "9"}});
  EXPECT_EQ(a1.updates().size(), 1u);
  ASSERT_EQ(a2.updates().size(), 2u);
  EXPECT_EQ(a2.updates()[1]["currentVersion"], "9");
  EXPECT_EQ(b.updates().size(), 1u);
}

TEST_F(LiveHubTest, ABadTokenIsRefusedAndJoinsNothing) {
  for (const Json& data : {Json{{"token", "forged"}}, Json{{"token", 5}}, Json("token-a"), Json()}) {
    Socket& s = connect();
    join(s, data);
    auto last = decodeSocketPacket(decodeEnginePacket(s.frames.back())->data);
    ASSERT_TRUE(last.ok());
    EXPECT_EQ(last->type, SocketPacketType::ConnectError) << data.dump();
    EXPECT_NE(last->errorMessage().find("token"), std::string::npos);
    hub.announce("biz-a", Json::object());
    EXPECT_TRUE(s.updates().empty()) << data.dump();
  }
  // A socket in a room that then presents a bad token leaves the room.
  Socket& s = connect();
  join(s, {{"token", "token-a"}});
  send(s, SocketPacket::event("/sync", "join_business", {{"token", "expired"}}));
  hub.announce("biz-a", Json::object());
  EXPECT_TRUE(s.updates().empty());
}

TEST_F(LiveHubTest, PingsAndDropsASocketThatMissesItsPong) {
  Socket& live = connect();
  Socket& dead = connect();
  join(live, {{"token", "token-a"}});
  join(dead, {{"token", "token-a"}});
  for (int round = 0; round < 3; ++round) {
    timers.advance(1000);
    EXPECT_EQ(live.frames.back(), "2");
    hub.receive(live.id, "3");
  }
  EXPECT_FALSE(live.closed);
  EXPECT_TRUE(dead.closed);
  EXPECT_EQ(hub.clientCount(), 1u);
  hub.announce("biz-a", Json::object());
  EXPECT_EQ(live.updates().size(), 1u);
}

TEST_F(LiveHubTest, MalformedFramesCloseTheConnection) {
  for (const std::string frame : {"", "9", "b4AAA", "42/sync,[not json", "45-/sync,[]"}) {
    Socket& s = connect();
    hub.receive(s.id, frame);
    EXPECT_TRUE(s.closed) << frame;
  }
  EXPECT_EQ(hub.clientCount(), 0u);
  EXPECT_EQ(timers.pending(), 0u);
}

}  // namespace
}  // namespace kivora::cloud
