// The live channel's rooms and liveness, driven frame by frame with fake timers.
#include "server/live.h"

#include <gtest/gtest.h>

#include <map>

#include "core/cloud/engine_io.h"
#include "core/platform/testing/fakes.h"

namespace kivora::cloud {
namespace {

// What one fake WebSocket received: each frame as text, the same frames as the shared pointers the
// hub handed over (used to compare identity), whether its close callback ran, and the id the hub
// gave it.
struct Socket {
  std::vector<std::string> frames;
  std::vector<LiveHub::Frame> shared;  // as handed over
  bool closed = false;
  LiveHub::ClientId id = 0;
  // Decodes each received frame as an Engine.IO packet and, for Message packets only, as a
  // Socket.IO packet; only "sync:update" events contribute their argument. Open packets, pings and
  // frames that fail to decode are skipped.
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
  // The hub is given LiveTiming{1000, 500, 1'000'000, 5000}: a ping each second, half a second to
  // answer it, and five seconds to join a hall. Those short values keep the time the tests advance
  // small.
  LiveHubTest()
      : hub(
            [this](std::string_view token) -> std::optional<AccessClaims> {
              // As the service's own check: unknown and expired tokens are refused.
              auto it = tokens.find(std::string(token));
              // expiresAtSeconds is in seconds and the fake clock in milliseconds, hence the *
              // 1000. token-a-short (start + 60) is accepted until the clock reaches start * 1000
              // + 60'000 and refused from then on.
              if (it == tokens.end() || it->second.expiresAtSeconds * 1000 <= clock.nowMillis()) return std::nullopt;
              return it->second;
            },
            timers, clock, random, log, LiveTiming{1000, 500, 1'000'000, 5000}) {}

  // Each Socket is held through a unique_ptr, so the raw pointer that both callbacks capture stays
  // valid when the vector grows and reallocates.
  Socket& connect() {
    sockets.push_back(std::make_unique<Socket>());
    Socket* s = sockets.back().get();
    s->id = hub.open(
        [s](LiveHub::Frame f) {
          // The text copy feeds updates(); the pointer itself is kept so the sharing test can
          // compare the addresses two sockets were given.
          s->frames.push_back(*f);
          s->shared.push_back(std::move(f));
        },
        [this, s] {
          s->closed = true;
          // Calls hub.closed from inside the close callback, as the server does once the WebSocket
          // has ended.
          hub.closed(s->id);
        });
    return *s;
  }
  // Wraps the Socket.IO packet in an Engine.IO Message packet, the way a real client's text frame
  // carries it.
  void send(Socket& s, const SocketPacket& p) {
    hub.receive(s.id, encodeEnginePacket({EnginePacketType::Message, encodeSocketPacket(p)}));
  }
  // A join always connects to "/sync" first and then emits join_business. A second join on an open
  // socket repeats the namespace connect before the new token.
  void join(Socket& s, const Json& data) {
    send(s, SocketPacket::connect("/sync"));
    send(s, SocketPacket::event("/sync", "join_business", data));
  }

  // Answers every ping for `millis`, a second at a time, as a live client does.
  void keepAlive(int64_t millis) {
    // Each step advances the fake timers by one ping interval, which lets the hub send its pings,
    // and then answers with "3" from every socket that is still open. That is well inside the 500
    // ms timeout, so only a socket that the hub closed for another reason goes quiet.
    for (int64_t t = 0; t < millis; t += 1000) {
      timers.advance(1000);
      for (auto& s : sockets)
        if (!s->closed) hub.receive(s->id, "3");
    }
  }

  testing::FakeClock clock;
  // Token expiries are set relative to this, in whole seconds, so every expiry in the tests is
  // measured from the fake clock's starting time.
  const int64_t start = clock.nowMillis() / 1000;
  // token-a and token-b last 900 s. token-a-short lasts 60 s and belongs to the same user and
  // business as token-a, so a renewal keeps the socket in the biz-a room.
  std::map<std::string, AccessClaims> tokens = {
      {"token-a", {"u1", "biz-a", "owner", start + 900}},
      {"token-b", {"u2", "biz-b", "owner", start + 900}},
      {"token-a-short", {"u1", "biz-a", "owner", start + 60}},
  };
  testing::FakeTimers timers{clock};
  testing::SeededRandom random;
  testing::CaptureLog log;
  // Declared after clock, tokens, timers, random and log because members are built in declaration
  // order: the hub's constructor and its token check use them.
  LiveHub hub;
  std::vector<std::unique_ptr<Socket>> sockets;
};

// The open packet must echo LiveTiming's ping values and offer no upgrades. A namespace connect to
// "/sync" is acknowledged with a Connect packet, while any other namespace gets ConnectError.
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

// The lurker is in the namespace but has sent no token, so it must hear nothing. Only sockets that
// joined with a biz-a token get the biz-a update.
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
  // Expected afterwards: a1 keeps only its first update; a2 gets the biz-b "9" but not the biz-a
  // "4", for 2 in all; b gets the one biz-b update.
  send(a1, SocketPacket::disconnect("/sync"));
  hub.announce("biz-a", Json{{"currentVersion", "4"}});
  hub.announce("biz-b", Json{{"currentVersion", "9"}});
  EXPECT_EQ(a1.updates().size(), 1u);
  ASSERT_EQ(a2.updates().size(), 2u);
  EXPECT_EQ(a2.updates()[1]["currentVersion"], "9");
  EXPECT_EQ(b.updates().size(), 1u);
}

TEST_F(LiveHubTest, ABadTokenIsRefusedAndJoinsNothing) {
  // Four refused inputs: an unknown token, a token that is not a string, a bare string with no
  // object around it, and null. Each must end in ConnectError mentioning "token" and leave the
  // socket out of the biz-a room.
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
  // "expired" is not in the tokens map, so the check refuses it. The socket joined biz-a a moment
  // before and must now be out of that room.
  send(s, SocketPacket::event("/sync", "join_business", {{"token", "expired"}}));
  hub.announce("biz-a", Json::object());
  EXPECT_TRUE(s.updates().empty());
}

// Both sockets join so that neither is closed by the join timeout. Only live answers pings, so
// dead misses its pong and is dropped, and an announce afterwards reaches live alone.
TEST_F(LiveHubTest, PingsAndDropsASocketThatMissesItsPong) {
  Socket& live = connect();
  Socket& dead = connect();
  join(live, {{"token", "token-a"}});
  join(dead, {{"token", "token-a"}});
  for (int round = 0; round < 3; ++round) {
    timers.advance(1000);
    // After each interval the newest frame on live must be the Engine.IO ping "2"; the test
    // answers with pong "3".
    EXPECT_EQ(live.frames.back(), "2");
    hub.receive(live.id, "3");
  }
  EXPECT_FALSE(live.closed);
  EXPECT_TRUE(dead.closed);
  EXPECT_EQ(hub.clientCount(), 1u);
  hub.announce("biz-a", Json::object());
  EXPECT_EQ(live.updates().size(), 1u);
}

// A session lives as long as the token it joined with: at its expiry the
// namespace is left and the connection closed, so the device signs in again
// with a renewed token. A join with a newer token extends it.
TEST_F(LiveHubTest, ASessionEndsWhenItsTokenExpiresUnlessRenewed) {
  Socket& stale = connect();
  Socket& renewed = connect();
  join(stale, {{"token", "token-a-short"}});
  join(renewed, {{"token", "token-a-short"}});
  // Trace in seconds from start: 30 s pass, then renewed joins again with token-a (valid until 900
  // s). At 59 s stale is still open and gets update 1. At 60 s token-a-short expires: stale gets a
  // namespace Disconnect and is closed. renewed runs to 900 s (60 + 840) and is then closed as
  // well.
  keepAlive(30'000);
  join(renewed, {{"token", "token-a"}});
  keepAlive(29'000);
  hub.announce("biz-a", Json{{"currentVersion", "1"}});
  EXPECT_EQ(stale.updates().size(), 1u);
  EXPECT_FALSE(stale.closed);

  keepAlive(1000);  // token-a-short has expired
  ASSERT_TRUE(stale.closed);
  auto last = decodeSocketPacket(decodeEnginePacket(stale.frames.back())->data);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->type, SocketPacketType::Disconnect);
  EXPECT_EQ(last->nsp, "/sync");
  hub.announce("biz-a", Json{{"currentVersion", "2"}});
  EXPECT_EQ(stale.updates().size(), 1u);
  EXPECT_FALSE(renewed.closed);
  EXPECT_EQ(renewed.updates().size(), 2u);

  keepAlive(840'000);  // token-a has expired too
  EXPECT_TRUE(renewed.closed);
  // Once every session has ended there must be no clients, no biz-a room and no pending ping, join
  // or expiry timer left behind.
  EXPECT_EQ(hub.clientCount(), 0u);
  EXPECT_FALSE(hub.hasRoom("biz-a"));
  EXPECT_EQ(timers.pending(), 0u);
  // Checks that the log never records the token text.
  EXPECT_FALSE(log.contains("token-a"));
}

// Trace in ms: all four open at 0. left leaves the namespace at 2000, which starts its 5000 ms
// wait again. At 5000 idle and lurker are closed, while left has waited only 3000. At 7000 left
// has waited 5000 and is closed too. joined holds a hall throughout and stays open.
TEST_F(LiveHubTest, ASocketThatDoesNotJoinInTimeIsClosed) {
  Socket& idle = connect();    // never says anything
  Socket& lurker = connect();  // in the namespace, never joined
  Socket& joined = connect();
  Socket& left = connect();  // joined, then left the namespace
  send(lurker, SocketPacket::connect("/sync"));
  join(joined, {{"token", "token-a"}});
  join(left, {{"token", "token-a"}});
  keepAlive(2000);
  send(left, SocketPacket::disconnect("/sync"));
  keepAlive(3000);  // the first three have had 5 s
  EXPECT_TRUE(idle.closed);
  EXPECT_TRUE(lurker.closed);
  EXPECT_FALSE(joined.closed);
  EXPECT_FALSE(left.closed);
  keepAlive(2000);  // 5 s since it left
  EXPECT_TRUE(left.closed);
  EXPECT_FALSE(joined.closed);
  EXPECT_EQ(hub.clientCount(), 1u);
  EXPECT_TRUE(log.contains("did not join a hall in time"));
}

// The same update goes to both sockets of the room: both must have received the very same Frame
// object, not two equal copies.
TEST_F(LiveHubTest, AnUpdateIsHeldOnceForEverySocketOfTheRoom) {
  Socket& a1 = connect();
  Socket& a2 = connect();
  join(a1, {{"token", "token-a"}});
  join(a2, {{"token", "token-a"}});
  hub.announce("biz-a", Json{{"currentVersion", "1"}, {"operations", Json::array({Json{{"entityId", "t1"}}})}});
  ASSERT_EQ(a1.updates().size(), 1u);
  ASSERT_EQ(a2.updates().size(), 1u);
  EXPECT_EQ(a1.shared.back().get(), a2.shared.back().get());
}

TEST_F(LiveHubTest, MalformedFramesCloseTheConnection) {
  // Each frame is one the hub cannot accept; each must close its connection at once. No timer may
  // stay pending after the closes.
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
