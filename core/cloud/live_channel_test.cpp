/*
 * Drive LiveChannel entirely through fakes. FakeWebSocket keeps every connection made, with its
 * URL, time-out, sent frames and whether the client closed it, and lets a test open it, deliver
 * server frames or drop it. FakeTimers run on a FakeClock that only moves when a test advances it,
 * so delays are counted in exact milliseconds. recording() turns every handler call into a string
 * in `seen`, so each test asserts the exact order of reports. join() and waitForNextConnection()
 * are the shared steps for reaching the joined state and measuring the wait before the next
 * attempt.
 */
#include "core/cloud/live_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/platform/testing/fake_network.h"
#include "core/platform/testing/fakes.h"

namespace kivora {
namespace {

using testing::CaptureLog;
using testing::FakeClock;
using testing::FakeTimers;
using testing::FakeWebSocket;
using testing::SeededRandom;

constexpr const char* kAddress = "http://127.0.0.1:8787/sync";
// pingInterval 25000 plus pingTimeout 20000 give the 45000 ms ping deadline used by the ping test.
constexpr const char* kHandshake =
    R"(0{"sid":"e1","upgrades":[],"pingInterval":25000,"pingTimeout":20000,"maxPayload":1000000})";
// Engine.IO message "4" carrying Socket.IO CONNECT "0" for /sync: the server's acceptance of the
// join.
constexpr const char* kJoined = R"(40/sync,{"sid":"n1"})";

class LiveChannelTest : public ::testing::Test {
 protected:
  FakeClock clock;
  FakeTimers timers{clock};
  FakeWebSocket ws;
  SeededRandom random;
  CaptureLog log;
  LiveChannel channel{ws, timers, random, log};
  std::vector<std::string> seen;  // "connect", "disconnect", "error:<text>", "event:<name>:<data>"

  LiveChannel::Handlers recording() {
    return {
        .onConnect = [this] { seen.push_back("connect"); },
        .onDisconnect = [this] { seen.push_back("disconnect"); },
        .onConnectError = [this](const std::string& e) { seen.push_back("error:" + e); },
        .onEvent = [this](const std::string& name,
                          const Json& data) { seen.push_back("event:" + name + ":" + data.dump()); },
    };
  }
  // The same schedule without the random spread, so delays are exact.
  static LiveChannel::Options exact() {
    LiveChannel::Options o;
    o.randomizationFactor = 0;
    return o;
  }
  // Takes the newest connection through the socket open, the handshake and the namespace join, and
  // returns it so the test can keep delivering frames or drop it.
  std::shared_ptr<FakeWebSocket::Connection> join() {
    auto c = ws.last();
    c->open();
    c->deliver(kHandshake);
    c->deliver(kJoined);
    return c;
  }
  // Time from now until the channel makes its next connection (-1: never
  // within `limit`).
  int64_t waitForNextConnection(int64_t limit = 60000) {
    // Steps the clock 1 ms at a time; after the first loss with exact(), the retry timer fires at
    // 2000 and 2000 is returned.
    size_t before = ws.connections.size();
    for (int64_t waited = 0; waited <= limit; ++waited) {
      if (ws.connections.size() > before) return waited;
      // Only a timer can start a new connection, so with none pending the answer is already
      // "never".
      if (timers.pending() == 0) return -1;  // nothing left that could connect
      timers.advance(1);
    }
    return -1;
  }
};

TEST_F(LiveChannelTest, JoinsTheNamespaceAndExchangesEvents) {
  channel.open(kAddress, recording());
  // The WebSocket connection is created during open(), with the default 20000 ms time-out passed
  // to it.
  ASSERT_EQ(ws.connections.size(), 1u);
  auto c = ws.last();
  EXPECT_EQ(c->url, "ws://127.0.0.1:8787/socket.io/?EIO=4&transport=websocket");
  EXPECT_EQ(c->connectTimeoutMillis, 20000);
  EXPECT_TRUE(seen.empty()) << "nothing runs inside open()";

  c->open();
  c->deliver(kHandshake);
  // "40/sync," is the namespace join the channel sends as soon as the handshake is read.
  EXPECT_EQ(c->sent, std::vector<std::string>{"40/sync,"});
  EXPECT_FALSE(channel.connected()) << "the handshake alone is not the namespace";
  // Sent before the join, so it is dropped and the sent frames stay at one.
  channel.emit("join_business", {{"token", "early"}});
  EXPECT_EQ(c->sent.size(), 1u) << "dropped while not connected";

  c->deliver(kJoined);
  EXPECT_TRUE(channel.connected());
  EXPECT_EQ(seen, std::vector<std::string>{"connect"});

  channel.emit("join_business", {{"token", "secret-token-123"}});
  // "42" is an event frame: the name and then the single data argument.
  EXPECT_EQ(c->sent.back(), R"(42/sync,["join_business",{"token":"secret-token-123"}])");

  // Only the two /sync events reach onEvent; an event without an argument is reported with null
  // data. The other namespace, the root namespace, the noop and the unrequested ack are all
  // ignored without ending the connection.
  c->deliver(R"(42/sync,["sync:update",{"senderDeviceId":"d2","currentVersion":"7","operations":[]}])");
  c->deliver(R"(42/sync,["tick"])");
  c->deliver(R"(42/other,["sync:update",{}])");  // another namespace on the connection
  c->deliver(R"(42["sync:update",{}])");         // the root namespace
  c->deliver("6");                               // noop
  c->deliver(R"(43/sync,5[])");                  // an ack nobody asked for
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "connect",
                      R"(event:sync:update:{"senderDeviceId":"d2","currentVersion":"7","operations":[]})",
                      "event:tick:null",
                  }));
  EXPECT_TRUE(channel.connected());
  // Event data carried the token and the device id, and neither may reach the log.
  EXPECT_FALSE(log.contains("secret-token-123"));
  EXPECT_FALSE(log.contains("senderDeviceId"));
}

TEST_F(LiveChannelTest, EndpointFromAddress) {
  struct Case {
    std::string address, url, nsp, error;
  };
  const std::string path = "/socket.io/?EIO=4&transport=websocket";
  // Each row gives either the expected URL and namespace or the exact refusal text; scheme case, a
  // path with two segments and an address with no path are among the accepted rows.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8787/sync", "ws://127.0.0.1:8787" + path, "/sync", ""},
      {"https://cloud.example.com/sync", "wss://cloud.example.com" + path, "/sync", ""},
      {"HTTPS://cloud.example.com:8443/base/sync", "wss://cloud.example.com:8443" + path, "/base/sync", ""},
      {"http://localhost", "ws://localhost" + path, "/", ""},
      {"wss://[::1]:9000/sync", "wss://[::1]:9000" + path, "/sync", ""},
      {"ftp://host/sync", "", "", "live channel address must start with http://, https://, ws:// or wss://"},
      {"cloud.example.com/sync", "", "", "live channel address must start with http://, https://, ws:// or wss://"},
      {"http:///sync", "", "", "live channel address has no valid host"},
      {"http://bad host/sync", "", "", "live channel address has no valid host"},
      {"http://[zz]/sync", "", "", "live channel address has no valid host"},
      {"http://host:0/sync", "", "", "live channel address has an invalid port"},
      {"http://host:65536/sync", "", "", "live channel address has an invalid port"},
      {"http://host:80x/sync", "", "", "live channel address has an invalid port"},
      {"http://user:pw@host/sync", "", "", "live channel address must not carry user information"},
      {"http://host/sync?x=1", "", "", "live channel address must not carry a query or fragment"},
      {"http://host/sync#top", "", "", "live channel address must not carry a query or fragment"},
      {"http://host/a,b", "", "", "live channel address has a path that is not a valid namespace"},
      {"http://host/a b", "", "", "live channel address has a path that is not a valid namespace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto e = liveChannelEndpoint(c.address);
    if (c.error.empty()) {
      ASSERT_TRUE(e.ok()) << e.error();
      EXPECT_EQ(e->url, c.url);
      EXPECT_EQ(e->namespace_, c.nsp);
    } else {
      ASSERT_FALSE(e.ok());
      EXPECT_EQ(e.error(), c.error);
    }
  }
}

TEST_F(LiveChannelTest, AnAddressThatCannotBeReadIsReportedLaterAndNotRetried) {
  channel.open("ftp://host/sync", recording());
  EXPECT_TRUE(seen.empty());
  // The report arrives only when the zero-delay timer runs, not inside open().
  timers.runDue();
  EXPECT_EQ(seen,
            std::vector<std::string>{"error:live channel address must start with http://, https://, ws:// or wss://"});
  // Ten minutes later there is still no connection and no timer, so the bad address is never
  // retried.
  timers.advance(600000);
  EXPECT_TRUE(ws.connections.empty());
  EXPECT_EQ(timers.pending(), 0u);
}

TEST_F(LiveChannelTest, AnswersPingsAndTreatsAMissingPingAsALoss) {
  channel.open(kAddress, recording(), exact());
  auto c = join();
  // Pings inside interval + timeout keep the connection.
  for (int i = 0; i < 3; ++i) {
    // 44999 ms is 1 ms short of the 45000 deadline; each "2" ping gets a "3" pong and restarts the
    // full deadline.
    timers.advance(44999);
    c->deliver("2");
    EXPECT_EQ(c->sent.back(), "3");
  }
  EXPECT_TRUE(channel.connected());
  EXPECT_EQ(seen, std::vector<std::string>{"connect"});

  // Without pings the full 45000 ms passes, and since the namespace was joined the loss is an
  // onDisconnect.
  timers.advance(45000);
  EXPECT_FALSE(channel.connected());
  EXPECT_EQ(seen, (std::vector<std::string>{"connect", "disconnect"}));
  EXPECT_TRUE(c->closedByClient);
  EXPECT_TRUE(log.contains("[LiveChannel] disconnected: ping timeout"));

  // Then the first reconnection delay, and a fresh handshake.
  EXPECT_EQ(waitForNextConnection(), 2000);
  join();
  EXPECT_TRUE(channel.connected());
  EXPECT_EQ(seen.back(), "connect");
}

TEST_F(LiveChannelTest, ReconnectionDoublesToTheCapAndStopsAfterTenAttempts) {
  channel.open(kAddress, recording(), exact());
  std::vector<int64_t> delays;
  // Dropping the connection before it opens stands for a refused attempt.
  ws.last()->drop("connection refused");
  for (;;) {
    int64_t d = waitForNextConnection(600000);
    if (d < 0) break;
    delays.push_back(d);
    ws.last()->drop("connection refused");
  }
  // 2000·2^n capped at 5000: 2000, 4000, then 8000 cut to 5000 for the remaining eight.
  EXPECT_EQ(delays, (std::vector<int64_t>{2000, 4000, 5000, 5000, 5000, 5000, 5000, 5000, 5000, 5000}));
  EXPECT_EQ(ws.connections.size(), 11u) << "the first try and ten reconnections";
  // The first try plus ten retries each fail once; after the tenth, scheduleReconnect gives up and
  // leaves no timer.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "error:connection refused"), 11);
  EXPECT_EQ(timers.pending(), 0u);
  EXPECT_TRUE(log.contains("[LiveChannel] giving up after 10 reconnection attempts"));

  // open() starts over.
  channel.open(kAddress, recording(), exact());
  // open() resets the count and connects immediately, with no delay.
  EXPECT_EQ(ws.connections.size(), 12u);
  join();
  EXPECT_TRUE(channel.connected());
}

TEST_F(LiveChannelTest, ASuccessfulJoinResetsTheBackOff) {
  channel.open(kAddress, recording(), exact());
  ws.last()->drop();
  EXPECT_EQ(waitForNextConnection(), 2000);
  ws.last()->drop();
  // Two failures in a row give attempts 0 and 1 (2000, then 4000 ms); the join then resets the
  // count, so the loss after it waits 2000 again.
  EXPECT_EQ(waitForNextConnection(), 4000);
  auto c = join();
  c->drop("connection reset");
  EXPECT_EQ(seen.back(), "disconnect");
  EXPECT_EQ(waitForNextConnection(), 2000);
  // A lost connection counts afresh: ten more tries before giving up.
  int tries = 0;
  // Each iteration refuses the newest connection and counts how many further retries start before
  // the channel gives up.
  for (ws.last()->drop(); waitForNextConnection(600000) >= 0; ws.last()->drop()) ++tries;
  EXPECT_EQ(tries, 9);  // the reconnection above was the first of ten
}

TEST_F(LiveChannelTest, DelaysSpreadAroundTheDoubledBaseAndNeverPassTheCap) {
  LiveChannel::Options o;  // 2000 ms, ×2, cap 5000 ms, ±50 %
  SeededRandom r(42);
  struct Range {
    int attempt;
    int64_t low, high;
  };
  // Defaults 2000 ms ±50 % capped at 5000: attempt 0 spreads 1000..3000; attempt 1 base 4000
  // spreads 2000..6000, cut to 5000; attempt 2 base 8000 cut to 4000..5000; attempts 9 and 200
  // have a spread whose lower end is already above the cap, so they are always 5000.
  for (const Range& range : {Range{0, 1000, 3000}, Range{1, 2000, 5000}, Range{2, 4000, 5000}, Range{9, 5000, 5000},
                             Range{200, 5000, 5000}}) {
    SCOPED_TRACE(range.attempt);
    bool below = false, above = false;
    for (int i = 0; i < 200; ++i) {
      int64_t d = LiveChannel::reconnectDelay(o, range.attempt, r);
      ASSERT_GE(d, range.low);
      ASSERT_LE(d, range.high);
      // The shift is bounded at 20 so it cannot overflow before the cap is applied.
      int64_t base = std::min<int64_t>(2000ll << std::min(range.attempt, 20), 5000);
      below |= d < base;
      above |= d > base;
    }
    if (range.attempt == 0) {
      EXPECT_TRUE(below && above) << "spread goes both ways";
    }
  }
}

TEST_F(LiveChannelTest, ConnectionTimeOutCoversHandshakeAndNamespaceJoin) {
  channel.open(kAddress, recording(), exact());
  auto c = ws.last();
  c->open();
  c->deliver(kHandshake);
  // The handshake alone does not stop the 20000 ms time-out counted from open(); only the join
  // does.
  timers.advance(19999);
  EXPECT_TRUE(seen.empty());
  timers.advance(1);
  EXPECT_EQ(seen, std::vector<std::string>{"error:timeout"});
  // A timed-out attempt closes its own socket and is retried after the usual first delay.
  EXPECT_TRUE(c->closedByClient);
  EXPECT_EQ(waitForNextConnection(), 2000);

  // Joined in time: the time-out is gone.
  join();
  // After a join in time, a full 20000 ms passes with the channel still connected.
  timers.advance(20000);
  EXPECT_TRUE(channel.connected());
}

TEST_F(LiveChannelTest, TheServerRefusingOrEndingTheNamespaceIsFinal) {
  channel.open(kAddress, recording(), exact());
  auto c = ws.last();
  c->open();
  c->deliver(kHandshake);
  // "44" is CONNECT_ERROR; its message becomes the error text, and no retry follows.
  c->deliver(R"(44/sync,{"message":"Not authorized"})");
  EXPECT_EQ(seen, std::vector<std::string>{"error:Not authorized"});
  EXPECT_TRUE(c->closedByClient);
  EXPECT_EQ(waitForNextConnection(600000), -1);

  channel.open(kAddress, recording(), exact());
  c = join();
  // "41" is a DISCONNECT sent by the server after the join: reported as onDisconnect, with no
  // retry and no timers left.
  c->deliver("41/sync,");
  EXPECT_EQ(seen.back(), "disconnect");
  EXPECT_FALSE(channel.connected());
  EXPECT_EQ(waitForNextConnection(600000), -1);
  EXPECT_EQ(timers.pending(), 0u);
}

TEST_F(LiveChannelTest, MalformedTrafficEndsTheConnectionWithoutEchoingIt) {
  struct Case {
    std::vector<std::string> frames;  // after open(); kJoined joins
    std::string outcome;
  };
  // Faults before the join are reported as onConnectError with a fixed text; a malformed frame
  // after the join ends in onDisconnect. Several frames carry "secret", which must never reach the
  // log.
  const std::vector<Case> cases = {
      {{"4hello"}, "error:malformed traffic: no Engine.IO handshake first"},
      {{R"(0{"sid":"secret-sid"})"}, "error:malformed traffic: Engine.IO handshake has no pingInterval"},
      {{"0not json secret"}, "error:malformed traffic: Engine.IO handshake is not valid JSON"},
      {{kHandshake, "9"}, "error:malformed traffic: unknown Engine.IO packet type"},
      {{kHandshake, "bAAEC"}, "error:malformed traffic: binary Engine.IO packets are not supported"},
      {{kHandshake, kJoined, "42/sync,[\"secret\""}, "disconnect"},
      {{kHandshake, kJoined, R"(451-/sync,["secret",{"_placeholder":true,"num":0}])"}, "disconnect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frames.back());
    seen.clear();
    channel.open(kAddress, recording(), exact());
    auto conn = ws.last();
    conn->open();
    for (const auto& f : c.frames) conn->deliver(f);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), c.outcome);
    EXPECT_TRUE(conn->closedByClient);
    EXPECT_FALSE(log.contains("secret"));
    // Unlike a refusal from the server, every case here is retried after 2000 ms.
    EXPECT_EQ(waitForNextConnection(), 2000) << "a broken connection is retried";
  }
}

TEST_F(LiveChannelTest, CloseSilencesEverything) {
  channel.open(kAddress, recording(), exact());
  auto c = join();
  channel.close();
  EXPECT_FALSE(channel.connected());
  // close() after the join sends the "41/sync," leave frame before closing the socket, and leaves
  // no timer.
  EXPECT_EQ(c->sent.back(), "41/sync,");
  EXPECT_TRUE(c->closedByClient);
  EXPECT_EQ(timers.pending(), 0u);
  // Frames and a drop arriving after close() produce no report and no new connection.
  c->deliver(R"(42/sync,["sync:update",{}])");
  c->drop();
  timers.advance(600000);
  EXPECT_EQ(seen, std::vector<std::string>{"connect"});
  EXPECT_EQ(ws.connections.size(), 1u);
  channel.close();  // twice is fine

  // While waiting to reconnect.
  seen.clear();
  channel.open(kAddress, recording(), exact());
  // Closing while a retry is pending cancels it: only the one error is seen, and no second retry
  // connection is made.
  ws.last()->drop();
  channel.close();
  timers.advance(600000);
  EXPECT_EQ(seen, std::vector<std::string>{"error:connection lost"});
  EXPECT_EQ(ws.connections.size(), 2u);
}

TEST_F(LiveChannelTest, HandlersMayCloseOrReopenTheChannel) {
  // close() from onConnectError: no reconnection.
  auto handlers = recording();
  // The handler's close() changes run_, so lose() returns before scheduling a retry.
  handlers.onConnectError = [&](const std::string& e) {
    seen.push_back("error:" + e);
    channel.close();
  };
  channel.open(kAddress, handlers, exact());
  ws.last()->drop();
  EXPECT_EQ(waitForNextConnection(600000), -1);
  EXPECT_EQ(timers.pending(), 0u);

  // open() from onDisconnect: the new run connects at once, the old one's
  // reconnection never comes.
  handlers = recording();
  handlers.onDisconnect = [&] {
    seen.push_back("disconnect");
    channel.open(kAddress, recording(), exact());
  };
  channel.open(kAddress, handlers, exact());
  // onDisconnect reopens the channel, so the third connection is made immediately, and the old
  // run's retry never fires.
  join()->drop();
  EXPECT_EQ(ws.connections.size(), 3u);
  join();
  EXPECT_TRUE(channel.connected());
  // After the join only the ping timer is armed; no retry from the old run remains.
  EXPECT_EQ(timers.pending(), 1u) << "only the ping timer";

  // close() from onEvent: the rest of the frame's work is skipped safely.
  handlers = recording();
  // close() inside onEvent happens while the frame is still being handled; the channel must end
  // closed and disconnected.
  handlers.onEvent = [&](const std::string&, const Json&) { channel.close(); };
  channel.open(kAddress, handlers, exact());
  auto c = join();
  c->deliver(R"(42/sync,["sync:update",{}])");
  EXPECT_FALSE(channel.connected());
  EXPECT_TRUE(c->closedByClient);
}

TEST_F(LiveChannelTest, ReopeningReplacesTheConnectionSilently) {
  channel.open(kAddress, recording(), exact());
  auto first = join();
  // Reopening with a joined connection closes the first socket without an onDisconnect and
  // connects to the new address.
  channel.open("https://cloud.example.com/sync", recording(), exact());
  EXPECT_TRUE(first->closedByClient);
  EXPECT_EQ(seen, std::vector<std::string>{"connect"});
  auto second = ws.last();
  EXPECT_EQ(second->url, "wss://cloud.example.com/socket.io/?EIO=4&transport=websocket");
  join();
  EXPECT_EQ(seen, (std::vector<std::string>{"connect", "connect"}));
}

}  // namespace
}  // namespace kivora
