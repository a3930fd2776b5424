// Push, pull and the live channel with scripted peers and fake timers: the
// back-off schedule, the follow-up push, the refused-operation list, a cursor
// that moves only once its page is in, and what a "sync:update" does.
#include "core/cloud/sync_transport.h"

#include <gtest/gtest.h>

#include "core/platform/testing/fake_network.h"
#include "core/platform/testing/fakes.h"

namespace kivora {
namespace {

using testing::FakeHttpClient;

// Fed to the fake socket first, as the opening packet of a Socket.IO server, before the namespace
// answer below; its ping settings are long enough that the fake timers in these tests never reach
// them.
constexpr const char* kHandshake =
    R"(0{"sid":"e1","upgrades":[],"pingInterval":25000,"pingTimeout":20000,"maxPayload":1000000})";
// The server accepting namespace "/sync"; after it the channel counts as connected, so the
// onConnect handler emits "join_business" and sets the status to "online".
constexpr const char* kJoined = R"(40/sync,{"sid":"n1"})";

// Members are built in the order declared, so each store, the client and finally the transport get
// references to members that already exist.
struct SyncTransportTest : ::testing::Test {
  testing::FakeClock clock;
  testing::FakeTimers timers{clock};
  testing::SeededRandom random;
  testing::CaptureLog log;
  testing::MemoryKeyValueStore kv;
  FakeHttpClient http;
  testing::FakeWebSocket ws;
  AuthStore auth{kv, random, log};
  SyncStore sync{kv, auth, clock, random, log};
  ApiClient api{&http, kv, auth, timers, log};
  SyncTransport transport{sync, api, auth, kv, &ws, timers, random, log};

  void SetUp() override {
    // Signed in, runPush does not stop at "signed out", and connectWebSocket finds the access
    // token "A1" that the join test expects on the wire.
    auth.setAuth(std::string("A1"), std::string("R1"), Json{{"email", "a@b"}}, Json{{"id", "biz"}},
                 std::string("owner"));
    // The store calls this runner when a change is queued, so change() alone starts a push, as the
    // first tests expect.
    sync.setPushRunner([this] { transport.runPush(); });
  }
  void change(const std::string& id) { sync.queueUpsert("billiard_tables", id, Json{{"id", id}}); }
  // The entity ids of one pending push request, in the order sent, read back from its JSON body.
  std::vector<std::string> sentIds(size_t index = 0) {
    std::vector<std::string> out;
    const Json body = Json::parse(http.pending.at(index).request.body);
    for (auto& op : body["operations"]) out.push_back(op["entityId"].get<std::string>());
    return out;
  }
  // Fails pushes until none is pending; answers the time to the next one.
  int64_t failAndWait() {
    http.fail("connect failed: refused");
    int64_t waited = 0;
    while (http.pending.empty() && waited < 600'000) {
      timers.advance(1'000);
      waited += 1'000;
    }
    return waited;
  }
};

// Back-off trace: attempt n waits 1000 * 2^n until doubling reaches the ceiling; the seventh wait
// is 64 000 cut to 60 000, and every later one stays at 60 000.
TEST_F(SyncTransportTest, FailedPushesBackOffUpTo60SecondsAndASuccessResets) {
  change("t1");
  ASSERT_EQ(http.pending.size(), 1u);
  EXPECT_EQ(sync.status(), "syncing");
  std::vector<int64_t> waits;
  for (int i = 0; i < 8; ++i) waits.push_back(failAndWait());
  EXPECT_EQ(waits, (std::vector<int64_t>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000}));
  // Still "syncing", not "error": the retry that failAndWait waited for has already run runPush,
  // which sets the status again.
  EXPECT_EQ(sync.status(), "syncing");
  EXPECT_EQ(sync.pendingCount(), 1u);  // the queue stays through every failure

  http.respondJson(200, Json{{"serverVersion", "12"}, {"results", Json::array()}});
  EXPECT_EQ(sync.pendingCount(), 0u);
  EXPECT_EQ(transport.retryAttempts(), 0);
  EXPECT_EQ(sync.status(), "online");
  EXPECT_EQ(sync.lastSyncVersion(), "12");
  change("t2");
  // The success set retryAttempts_ to 0, so the first failure after it waits the base 1 s again.
  EXPECT_EQ(failAndWait(), 1000);
  EXPECT_EQ(sync.status(), "syncing");
}

// t2 and t3 are queued while t1 is in flight; their runPush calls end with kPushInFlightText, and
// the success of t1 sends both in one follow-up.
TEST_F(SyncTransportTest, ChangesDuringAPushGoOutTogetherInOneFollowUp) {
  change("t1");
  change("t2");  // in flight: waits
  change("t3");
  ASSERT_EQ(http.pending.size(), 1u);
  const Json body = Json::parse(http.pending[0].request.body);
  EXPECT_EQ(body["deviceId"], auth.state().deviceId);
  EXPECT_EQ(body["sinceVersion"], "0");  // the cursor goes along
  EXPECT_EQ(sentIds(), std::vector<std::string>{"t1"});
  http.respondJson(200, Json{{"serverVersion", "5"}});
  ASSERT_EQ(http.pending.size(), 1u);
  // completePush stores the cursor "5" before the follow-up push is built, so the follow-up
  // already carries it.
  EXPECT_EQ(Json::parse(http.pending[0].request.body)["sinceVersion"], "5");
  EXPECT_EQ(sentIds(), (std::vector<std::string>{"t2", "t3"}));
  http.respondJson(200, Json{{"serverVersion", "6"}});
  EXPECT_TRUE(http.pending.empty());
  EXPECT_EQ(sync.pendingCount(), 0u);
  EXPECT_EQ(Json::parse(kv.values[kSyncStorageKey])["state"]["lastSyncVersion"], "6");
}

TEST_F(SyncTransportTest, ABacklogGoesInPagesInOrderAndResumesAtItsOldestUnsentChange) {
  // 2007 operations go out in pages of 1000, 1000 and 7.
  const size_t total = 2 * kMaxPushOperations + 7;
  for (size_t i = 0; i < total; ++i)
    sync.enqueuePush(SyncOperation{"billiard_tables", "t" + std::to_string(i), "upsert", Json::object(), "", ""});
  transport.runPush();
  std::vector<std::string> delivered;
  auto takePage = [&] {
    const std::vector<std::string> page = sentIds();
    EXPECT_LE(page.size(), kMaxPushOperations);
    delivered.insert(delivered.end(), page.begin(), page.end());
    // The version answered is the count delivered so far, so after the last page the cursor reads
    // the total.
    http.respondJson(200, Json{{"serverVersion", std::to_string(delivered.size())}});
  };
  takePage();
  ASSERT_EQ(http.pending.size(), 1u);
  // The second page is cut off: it stays queued, and the retry sends it again whole.
  const std::vector<std::string> cut = sentIds();
  // The failure leaves the whole second page queued: only a success removes sent operations.
  http.fail("connection reset");
  // 2007 - 1000 = 1007 still queued: only the first page left.
  EXPECT_EQ(sync.pendingCount(), total - kMaxPushOperations);
  // The first retry after a success waits exactly the base delay.
  timers.advance(kPushBackoffBaseMillis);
  ASSERT_EQ(http.pending.size(), 1u);
  EXPECT_EQ(sentIds(), cut);
  while (!http.pending.empty()) takePage();
  ASSERT_EQ(delivered.size(), total);
  for (size_t i = 0; i < total; ++i) ASSERT_EQ(delivered[i], "t" + std::to_string(i));
  EXPECT_EQ(sync.pendingCount(), 0u);
  EXPECT_EQ(sync.lastSyncVersion(), std::to_string(total));
}

TEST_F(SyncTransportTest, RefusedOperationsLeaveTheQueueAndTheLast50AreKept) {
  // 11 rounds of 5 refusals give 55; only the last 50 stay, so r0 to r4 drop out and r5 comes
  // first.
  for (int round = 0; round < 11; ++round) {
    Json results = Json::array();
    for (int i = 0; i < 5; ++i) {
      const std::string id = "r" + std::to_string(round * 5 + i);
      sync.enqueuePush(SyncOperation{"billiard_tables", id, "upsert", Json{{"id", id}}, "", ""});
      // Odd positions answer "orphan", even ones "failed"; both count as refused.
      Json r{{"entity", "billiard_tables"}, {"entityId", id}, {"status", i % 2 ? "orphan" : "failed"}};
      if (i == 0) r["error"] = "table name taken";
      results.push_back(r);
    }
    // A result for a row that was not sent matches no operation and, being "applied", adds
    // nothing.
    results.push_back(Json{{"entity", "billiard_tables"}, {"entityId", "x"}, {"status", "applied"}});
    transport.runPush();
    ASSERT_EQ(sentIds().size(), 5u);
    // The version comes as a number; versionOf keeps it as its text, so the last round leaves
    // "10".
    http.respondJson(200, Json{{"serverVersion", round}, {"results", results}});
  }
  EXPECT_EQ(sync.pendingCount(), 0u);
  ASSERT_EQ(sync.syncErrors().size(), 50u);
  EXPECT_EQ(sync.syncErrors().front().entityId, "r5");
  EXPECT_EQ(sync.syncErrors().back().entityId, "r54");
  EXPECT_EQ(sync.syncErrors().front().error, "table name taken");
  // Only the first result of each round carries an error text; the others get kRefusedWithoutText.
  EXPECT_EQ(sync.syncErrors()[1].error, "apply failed");
  // The transport passes the time empty; the store fills it in.
  EXPECT_FALSE(sync.syncErrors()[1].at.empty());
  EXPECT_EQ(sync.lastSyncVersion(), "10");  // numbers kept as their text
}

TEST_F(SyncTransportTest, EachRefusalKeepsTheOperationItNamesEvenAmongOthersOnTheSameRow) {
  // Two changes to t1 and one to t2; the service refuses the second change to t1 and the one to t2.
  sync.enqueuePush(SyncOperation{"billiard_tables", "t1", "upsert", Json{{"id", "t1"}, {"name", "A"}}, "", "op-a"});
  sync.enqueuePush(SyncOperation{"billiard_tables", "t1", "upsert", Json{{"id", "t1"}, {"name", "B"}}, "", "op-b"});
  sync.enqueuePush(SyncOperation{"billiard_tariffs", "t2", "delete", Json{{"id", "t2"}}, "", "op-c"});
  transport.runPush();
  auto result = [](const char* entity, const char* id, const char* status) {
    return Json{{"entity", entity}, {"entityId", id}, {"status", status}};
  };
  // Result 0 matches op-a at its own position; result 1 matches op-b, because op-a is already
  // matched; result 2 matches op-c. So op-b and op-c are the refused ones.
  http.respondJson(200, Json{{"serverVersion", "3"},
                             {"results", Json::array({result("billiard_tables", "t1", "applied"),
                                                      result("billiard_tables", "t1", "failed"),
                                                      result("billiard_tariffs", "t2", "orphan")})}});
  EXPECT_EQ(sync.pendingCount(), 0u);
  ASSERT_EQ(sync.refused().size(), 2u);
  EXPECT_EQ(sync.refused()[0].op.opId, "op-b");
  EXPECT_EQ(sync.refused()[0].op.payload["name"], "B");
  EXPECT_EQ(sync.refused()[0].error, "apply failed");
  EXPECT_EQ(sync.refused()[1].op.operation, "delete");
  // The two refused operations still count as unsent until they are sent again or discarded.
  EXPECT_EQ(sync.unsentCount(), 2u);

  // Kept across a restart, whole.
  SyncStore again{kv, auth, clock, random, log};
  ASSERT_EQ(again.refused().size(), 2u);
  EXPECT_EQ(again.refused()[0].op.toJson(), sync.refused()[0].op.toJson());
  EXPECT_EQ(again.refused()[1].at, sync.refused()[1].at);

  // Sent again: back in the queue under a new id, pushed at once; accepted this time.
  ASSERT_TRUE(sync.resendRefused("op-b"));
  // A second resend of the same id finds nothing, since op-b has already left the refused list.
  EXPECT_FALSE(sync.resendRefused("op-b"));
  ASSERT_EQ(sentIds(), (std::vector<std::string>{"t1"}));
  const Json sent = Json::parse(http.pending[0].request.body)["operations"][0];
  EXPECT_NE(sent["opId"], "op-b");
  EXPECT_EQ(sent["payload"]["name"], "B");
  http.respondJson(
      200, Json{{"serverVersion", "4"}, {"results", Json::array({result("billiard_tables", "t1", "applied")})}});
  EXPECT_EQ(sync.refused().size(), 1u);
  EXPECT_TRUE(sync.discardRefused("op-c"));
  EXPECT_EQ(sync.unsentCount(), 0u);
  EXPECT_EQ(SyncStore(kv, auth, clock, random, log).refused().size(), 0u);
}

// A 2xx whose body is not a JSON object is treated as a failure: the queue stays, the status turns
// "error" and a retry is scheduled.
TEST_F(SyncTransportTest, AnAnswerThatIsNotTheServicesKeepsTheQueue) {
  change("t1");
  http.respond(200, "<html>captive portal</html>");
  EXPECT_EQ(sync.pendingCount(), 1u);
  EXPECT_EQ(sync.status(), "error");
}

TEST_F(SyncTransportTest, PullAsksFromTheCursorUnencodedAndMovesItOnlyWhenCommitted) {
  std::optional<Result<PullPage>> got;
  transport.runPull([&](Result<PullPage> p) { got = std::move(p); });
  EXPECT_EQ(sync.status(), "syncing");
  // The cursor goes into the query as stored, with no encoding.
  EXPECT_EQ(http.pending[0].request.url, "http://127.0.0.1:8787/api/v1/sync/pull?since_version=0");
  Json op{{"entity", "billiard_tables"}, {"entityId", "t1"}, {"operation", "upsert"}, {"payload", {{"id", "t1"}}}};
  // The entry without the operation fields is dropped by listFromJson, so only one operation
  // reaches the page.
  http.respondJson(200, Json{{"operations", {op, Json{{"junk", 1}}}}, {"currentVersion", "2024-05-01|7"}});
  ASSERT_TRUE(got && got->ok());
  EXPECT_EQ((*got)->operations.size(), 1u);
  EXPECT_EQ((*got)->currentVersion, "2024-05-01|7");
  EXPECT_EQ(sync.status(), "online");
  // Not applied yet: a crash now asks for the same page after the restart.
  EXPECT_EQ(sync.lastSyncVersion(), "0");
  EXPECT_EQ(sync.lastSyncAt(), std::nullopt);
  // Nothing may have been written under the storage key yet; "0" then stands for the unstored
  // cursor.
  EXPECT_EQ(kv.values.count(kSyncStorageKey) ? Json::parse(kv.values[kSyncStorageKey])["state"]["lastSyncVersion"]
                                             : Json("0"),
            "0");
  transport.commitPull((*got)->currentVersion);
  EXPECT_EQ(sync.lastSyncVersion(), "2024-05-01|7");
  EXPECT_TRUE(sync.lastSyncAt());

  transport.runPull([&](Result<PullPage> p) { got = std::move(p); });
  EXPECT_EQ(http.pending[0].request.url, "http://127.0.0.1:8787/api/v1/sync/pull?since_version=2024-05-01|7");
  // A failed pull hands the failure to done and sets "error"; unlike push, it schedules no retry.
  http.respond(503, "busy");
  ASSERT_TRUE(got && !got->ok());
  EXPECT_EQ(sync.status(), "error");
  EXPECT_TRUE(http.pending.empty());  // no retry here
}

TEST_F(SyncTransportTest, SignedOutNothingIsPushed) {
  auth.clearAuth();
  sync.enqueuePush(SyncOperation{"billiard_tables", "t1", "upsert", Json{{"id", "t1"}}, "", ""});
  transport.runPush();
  // Signed out, runPush returns before sending and schedules no back-off, so even two minutes
  // bring no request.
  timers.advance(120'000);
  EXPECT_TRUE(http.pending.empty());
}

TEST_F(SyncTransportTest, LiveChannelJoinsWithTheTokenAndIgnoresItsOwnUpdates) {
  // connectWebSocket reads the base URL from the key-value store each time it opens the channel,
  // so this override sets the address.
  kv.values[kServerOverrideKey] = "https://cloud.example.com/api/v1";
  EXPECT_EQ(liveChannelAddress("https://cloud.example.com/api/v1"), "https://cloud.example.com/sync");
  EXPECT_EQ(liveChannelAddress("http://127.0.0.1:8787/api/v1"), "http://127.0.0.1:8787/sync");
  std::vector<Json> updates;
  transport.onSyncUpdate([&](const Json& d) {
    // The handler runs before the cursor moves.
    EXPECT_EQ(sync.lastSyncVersion(), "0");
    updates.push_back(d);
    return true;
  });
  transport.connectWebSocket();
  auto c = ws.last();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->url, "wss://cloud.example.com/socket.io/?EIO=4&transport=websocket");
  EXPECT_EQ(c->connectTimeoutMillis, 20'000);
  c->open();
  c->deliver(kHandshake);
  c->deliver(kJoined);
  EXPECT_TRUE(transport.isWebSocketConnected());
  EXPECT_EQ(sync.status(), "online");
  ASSERT_FALSE(c->sent.empty());
  // onConnect emitted the join with the token held at that moment.
  EXPECT_EQ(c->sent.back(), R"(42/sync,["join_business",{"token":"A1"}])");
  // Already connected: this only joins again on the same connection and opens no second one.
  transport.connectWebSocket();  // connected: nothing new
  EXPECT_EQ(ws.connections.size(), 1u);

  const std::string own = auth.state().deviceId;
  // An update whose sender is this device is dropped before the handler runs, and the cursor stays
  // at "0".
  c->deliver(R"(42/sync,["sync:update",{"senderDeviceId":")" + own + R"(","currentVersion":"9","operations":[]}])");
  EXPECT_TRUE(updates.empty());
  EXPECT_EQ(sync.lastSyncVersion(), "0");
  // From another device, the handler runs first and, because it returns true, the cursor then
  // takes "9".
  c->deliver(R"(42/sync,["sync:update",{"senderDeviceId":"other","currentVersion":"9","operations":[]}])");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(sync.lastSyncVersion(), "9");
  EXPECT_TRUE(sync.lastSyncAt());

  // The drop runs onDisconnect, which sets "offline".
  c->drop();
  EXPECT_EQ(sync.status(), "offline");
  transport.disconnectWebSocket();
  EXPECT_FALSE(transport.isWebSocketConnected());
}

TEST_F(SyncTransportTest, NoLiveChannelWithoutAnAccessToken) {
  // With only a refresh token, connectWebSocket returns before it opens any connection.
  auth.setTokens(std::nullopt, std::string("R1"));
  transport.connectWebSocket();
  EXPECT_TRUE(ws.connections.empty());
}

}  // namespace
}  // namespace kivora
