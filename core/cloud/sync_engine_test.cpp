// The engine over a real migrated SQLite database and a scripted service:
// the paged initial pull with the cursor moving only after each page is in,
// reconciliation held back by queued changes, live updates and the poll.
#include "core/cloud/sync_engine.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/cloud/testing/sync_fixture.h"
#include "core/platform/testing/fake_network.h"
#include "core/platform/testing/sqlite.h"

namespace kivora {
namespace {

using kivora::testing::FakeHttpClient;

Json tableOp(int n) {
  const std::string id = "t" + std::to_string(n);
  return Json{{"entity", "billiard_tables"},
              {"entityId", id},
              {"operation", "upsert"},
              {"payload",
               {{"id", id},
                {"business_id", "biz-1"},
                {"name", "Table " + std::to_string(n)},
                {"created_at", "2026-01-01T00:00:00.000Z"},
                {"updated_at", "2026-01-01T00:00:00.000Z"}}}};
}

Json page(int from, int count, const std::string& version) {
  Json ops = Json::array();
  for (int i = 0; i < count; ++i) ops.push_back(tableOp(from + i));
  return Json{{"operations", ops}, {"currentVersion", version}};
}

struct SyncEngineTest : kivora::testing::SyncFixture {
  kivora::testing::FakeTimers timers{clock};
  FakeHttpClient http;
  kivora::testing::FakeWebSocket ws;
  ReadCache cache{clock, timers, log};
  std::unique_ptr<ApiClient> api;
  std::unique_ptr<SyncTransport> transport;
  std::unique_ptr<SyncApplicator> applicator;
  std::unique_ptr<SyncEngine> engine;

  void SetUp() override {
    SyncFixture::SetUp();
    api = std::make_unique<ApiClient>(&http, kv, auth, timers, log);
    transport = std::make_unique<SyncTransport>(sync, *api, auth, kv, &ws, timers, random, log);
    sync.setPushRunner([this] { transport->runPush(); });
    applicator = std::make_unique<SyncApplicator>(*db, log);
    engine =
        std::make_unique<SyncEngine>(SyncEngineDeps{auth, sync, *transport, *applicator, *api, cache, timers, log});
  }
  void TearDown() override {
    engine.reset();
    transport.reset();
  }
  void signIn() {
    auth.setAuth(std::string("A1"), std::string("R1"), Json{{"email", "a@b"}}, Json{{"id", "biz-1"}},
                 std::string("owner"));
  }
  std::string pathOf(size_t i) {
    const std::string& url = http.pending.at(i).request.url;
    return url.substr(url.find("/api/v1") + 7);
  }
  // Index of the pending request to `prefix` (-1 when none).
  int find(const std::string& prefix) {
    for (size_t i = 0; i < http.pending.size(); ++i)
      if (pathOf(i).rfind(prefix, 0) == 0) return static_cast<int>(i);
    return -1;
  }
  int64_t count(const std::string& table) {
    auto rows = db->select("SELECT COUNT(*) AS n FROM " + table);
    return (*rows)[0].toJson()["n"].get<int64_t>();
  }
  void insertReservation(const std::string& id, const std::string& table) {
    ASSERT_TRUE(db->execute(
        "INSERT INTO billiard_reservations (id, business_id, table_id, client_name, reserved_from, reserved_until, "
        "created_at, updated_at) VALUES (?, 'biz-1', ?, 'Ann', 'a', 'b', 'x', 'x')",
        {id, table}));
  }
};

TEST_F(SyncEngineTest, InitialPullPagesUntilAShortPageThenReconciles) {
  engine->start();
  EXPECT_TRUE(http.pending.empty());  // signed out: nothing
  signIn();
  EXPECT_TRUE(engine->initialSyncDone());
  ASSERT_EQ(ws.connections.size(), 1u);  // the live channel opens with the token

  const std::pair<int, std::string> pages[] = {{500, "v500"}, {500, "v1000"}, {12, "v1012"}};
  int from = 0;
  std::vector<std::string> asked;
  for (auto& [n, version] : pages) {
    int i = find("/sync/pull");
    ASSERT_GE(i, 0);
    asked.push_back(pathOf(i));
    const std::string before = sync.lastSyncVersion();
    http.respondJson(200, page(from, n, version), i);
    from += n;
    EXPECT_EQ(count("billiard_tables"), from);
    EXPECT_EQ(sync.lastSyncVersion(), version) << "after " << before;
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"/sync/pull?since_version=0", "/sync/pull?since_version=v500",
                                             "/sync/pull?since_version=v1000"}));
  EXPECT_EQ(find("/sync/pull"), -1);  // three pulls, no fourth
  ASSERT_GE(find("/sync/checksum"), 0);
  http.respondJson(200, Json{{"entities", Json::array()}}, find("/sync/checksum"));
  EXPECT_FALSE(engine->initialPullRunning());

  // A renewal later keeps the sync done; only sign-out resets it.
  auth.setTokens(std::string("A2"), std::string("R2"));
  EXPECT_EQ(find("/sync/pull"), -1);
  auth.clearAuth();
  EXPECT_FALSE(engine->initialSyncDone());
  EXPECT_FALSE(transport->isWebSocketConnected());
}

TEST_F(SyncEngineTest, SigningInToAnotherBusinessWithoutSigningOutSyncsItAfresh) {
  engine->start();
  signIn();
  http.respondJson(200, Json{{"operations", Json::array()}, {"currentVersion", "4"}}, find("/sync/pull"));
  http.respondJson(200, Json{{"entities", Json::array()}}, find("/sync/checksum"));
  ASSERT_EQ(ws.connections.size(), 1u);

  // The same business again: nothing runs again.
  auth.setAuth(std::string("A2"), std::string("R2"), Json{{"email", "a@b"}}, Json{{"id", "biz-1"}},
               std::string("owner"));
  EXPECT_EQ(find("/sync/pull"), -1);

  // Another business (its sign-in emptied the local data and reset the cursor).
  const size_t before = ws.connections.size();
  auto previous = ws.last();
  sync.reset();
  auth.setAuth(std::string("A3"), std::string("R3"), Json{{"email", "a@b"}}, Json{{"id", "biz-2"}},
               std::string("owner"));
  ASSERT_GE(find("/sync/pull"), 0);
  EXPECT_EQ(pathOf(find("/sync/pull")), "/sync/pull?since_version=0");
  EXPECT_EQ(ws.connections.size(), before + 1);  // the channel joins again for the new business
  EXPECT_TRUE(previous->closedByClient);
}

TEST_F(SyncEngineTest, AFullPageFollowedByAnEmptyOneMakesTwoPulls) {
  engine->start();
  signIn();
  http.respondJson(200, page(0, 500, "v1"), find("/sync/pull"));
  http.respondJson(200, Json{{"operations", Json::array()}, {"currentVersion", "v1"}}, find("/sync/pull"));
  EXPECT_EQ(find("/sync/pull"), -1);
  EXPECT_GE(find("/sync/checksum"), 0);
}

// The service ends a page of large rows early and says more follow.
TEST_F(SyncEngineTest, AShortPageMarkedMorePullsOn) {
  engine->start();
  signIn();
  Json cut = page(0, 3, "v3");
  cut["more"] = true;
  http.respondJson(200, cut, find("/sync/pull"));
  ASSERT_GE(find("/sync/pull"), 0);
  EXPECT_EQ(pathOf(find("/sync/pull")), "/sync/pull?since_version=v3");
  EXPECT_EQ(find("/sync/checksum"), -1);
  Json last = page(3, 2, "v5");
  last["more"] = false;
  http.respondJson(200, last, find("/sync/pull"));
  EXPECT_EQ(find("/sync/pull"), -1);
  EXPECT_GE(find("/sync/checksum"), 0);
  EXPECT_EQ(count("billiard_tables"), 5);
}

TEST_F(SyncEngineTest, AFailedPullLeavesTheCursorAndStillReconciles) {
  sync.setPullCursor("v7");
  ASSERT_TRUE(
      db->execute("INSERT INTO billiard_tables (id, business_id, name, created_at, updated_at) VALUES "
                  "('t1', 'biz-1', 'T', 'x', 'x')"));
  engine->start();
  signIn();
  EXPECT_EQ(pathOf(find("/sync/pull")), "/sync/pull?since_version=v7");
  http.fail("connect failed: refused", false, find("/sync/pull"));
  EXPECT_EQ(sync.lastSyncVersion(), "v7");
  EXPECT_TRUE(log.contains("[SyncEngine] Initial pull failed: connect failed: refused"));
  EXPECT_GE(find("/sync/checksum"), 0);
}

TEST_F(SyncEngineTest, AnEmptiedDatabasePullsFromZero) {
  sync.setPullCursor("57");
  engine->start();
  signIn();
  EXPECT_EQ(pathOf(find("/sync/pull")), "/sync/pull?since_version=0");
}

TEST_F(SyncEngineTest, ReconciliationDeletesOrphansChildrenFirstAndNeverWithQueuedChanges) {
  ASSERT_TRUE(
      db->execute("INSERT INTO billiard_tables (id, business_id, name, created_at, updated_at) VALUES "
                  "('gone', 'biz-1', 'T', 'x', 'x'), ('kept', 'biz-1', 'K', 'x', 'x')"));
  insertReservation("r-gone", "gone");
  const Json checksum{{"entities",
                       {{{"entity", "billiard_tables"}, {"scoped", true}, {"ids", {"kept"}}},
                        {{"entity", "billiard_reservations"}, {"scoped", true}, {"ids", Json::array()}}}}};

  // A change queued: the pull runs, reconciliation does not.
  signIn();
  sync.enqueuePush(SyncOperation{"billiard_tables", "kept", "upsert", Json{{"id", "kept"}}, "", ""});
  engine->start();
  http.respondJson(200, Json{{"operations", Json::array()}, {"currentVersion", "1"}}, find("/sync/pull"));
  EXPECT_EQ(find("/sync/checksum"), -1);
  EXPECT_FALSE(engine->initialPullRunning());

  // Next sign-in: the queue empties while the checksum is on its way... then
  // a change is queued before it answers: still nothing is deleted.
  auth.clearAuth();
  http.pending.clear();
  sync.reset();
  signIn();
  http.respondJson(200, Json{{"operations", Json::array()}, {"currentVersion", "1"}}, find("/sync/pull"));
  ASSERT_GE(find("/sync/checksum"), 0);
  sync.queueUpsert("billiard_tables", "new", Json{{"id", "new"}});
  http.respondJson(200, checksum, find("/sync/checksum"));
  EXPECT_EQ(count("billiard_tables"), 2);
  EXPECT_EQ(count("billiard_reservations"), 1);

  // With nothing queued the orphans go, the reservation before its table.
  auth.clearAuth();
  http.pending.clear();
  sync.reset();
  signIn();
  http.respondJson(200, Json{{"operations", Json::array()}, {"currentVersion", "1"}}, find("/sync/pull"));
  http.respondJson(200, checksum, find("/sync/checksum"));
  EXPECT_EQ(count("billiard_reservations"), 0);
  EXPECT_EQ(count("billiard_tables"), 1);
  EXPECT_TRUE(log.contains("[reconcile] removed orphaned local rows:"));
  EXPECT_EQ(sync.pendingCount(), 0u);  // removals are local only
}

TEST_F(SyncEngineTest, LiveUpdatesFromOthersApplyAndRefreshOnlyTheirTables) {
  engine->start();
  signIn();
  auto c = ws.last();
  c->open();
  c->deliver(R"(0{"sid":"e1","upgrades":[],"pingInterval":25000,"pingTimeout":20000,"maxPayload":1000000})");
  c->deliver(R"(40/sync,{"sid":"n1"})");
  ASSERT_TRUE(transport->isWebSocketConnected());

  const Json tablesKey = Json::array({"billiard_tables", "biz-1"});
  const Json tariffsKey = Json::array({"billiard_tariffs", "biz-1"});
  cache.read<int>(tablesKey, [] { return Result<int>(1); });
  cache.read<int>(tariffsKey, [] { return Result<int>(1); });

  Json tariff{
      {"entity", "billiard_tariffs"},
      {"entityId", "f1"},
      {"operation", "upsert"},
      {"payload", {{"id", "f1"}, {"business_id", "biz-1"}, {"name", "1 h"}, {"created_at", "x"}, {"updated_at", "x"}}}};
  Json own{{"senderDeviceId", auth.state().deviceId}, {"currentVersion", "3"}, {"operations", {tariff}}};
  c->deliver("42/sync," + Json::array({"sync:update", own}).dump());
  EXPECT_EQ(count("billiard_tariffs"), 0);
  EXPECT_TRUE(cache.isFresh(tariffsKey));

  Json other = own;
  other["senderDeviceId"] = "another-device";
  c->deliver("42/sync," + Json::array({"sync:update", other}).dump());
  EXPECT_EQ(count("billiard_tariffs"), 1);
  EXPECT_FALSE(cache.isFresh(tariffsKey));
  EXPECT_TRUE(cache.isFresh(tablesKey));
  EXPECT_EQ(sync.lastSyncVersion(), "3");
}

// A change queued here stays on top of what arrives for its row, and once the
// queue is empty one pull replays the service's order; an update that comes
// by this device's own changes above the cursor does not move the cursor.
TEST_F(SyncEngineTest, QueuedChangesStayOnTopAndThePullAfterwardsSettlesTheOrder) {
  engine->start();
  signIn();
  http.respondJson(200, Json{{"operations", {tableOp(1)}}, {"currentVersion", "5"}}, find("/sync/pull"));
  http.respondJson(200, Json{{"entities", Json::array()}}, find("/sync/checksum"));
  auto c = ws.last();
  c->open();
  c->deliver(R"(0{"sid":"e1","upgrades":[],"pingInterval":25000,"pingTimeout":20000,"maxPayload":1000000})");
  c->deliver(R"(40/sync,{"sid":"n1"})");
  http.respondJson(200, Json{{"operations", Json::array()}, {"currentVersion", "5"}}, find("/sync/pull"));
  ASSERT_TRUE(http.pending.empty());
  auto name = [&] { return (*db->select("SELECT name FROM billiard_tables WHERE id='t1'"))[0].toJson()["name"]; };
  auto update = [&](const std::string& tableName, const std::string& version) {
    Json op = tableOp(1);
    op["payload"] = Json{{"id", "t1"}, {"name", tableName}};
    Json data{{"senderDeviceId", "another-device"}, {"currentVersion", version}, {"operations", {op}}};
    c->deliver("42/sync," + Json::array({"sync:update", data}).dump());
  };

  // Renamed here; the push is on its way when another device's rename arrives.
  ASSERT_TRUE(db->execute("UPDATE billiard_tables SET name='Mine' WHERE id='t1'"));
  sync.queueUpsert("billiard_tables", "t1", Json{{"id", "t1"}, {"name", "Mine"}});
  ASSERT_EQ(find("/sync/push"), 0);
  update("Theirs", "6");
  EXPECT_EQ(name(), "Mine");
  EXPECT_EQ(sync.lastSyncVersion(), "6");
  EXPECT_EQ(find("/sync/pull"), -1) << "no pull while the change waits";
  http.respondJson(200, Json{{"serverVersion", "5"}, {"results", {{{"status", "applied"}, {"version", "7"}}}}}, 0);
  // The answer kept the cursor below the push: the pull replays 6 and 7.
  ASSERT_EQ(find("/sync/pull"), 0);
  EXPECT_EQ(pathOf(0), "/sync/pull?since_version=5");
  Json theirs = tableOp(1), mine = tableOp(1);
  theirs["payload"] = Json{{"id", "t1"}, {"name", "Theirs"}};
  mine["payload"] = Json{{"id", "t1"}, {"name", "Mine"}};
  http.respondJson(200, Json{{"operations", {theirs, mine}}, {"currentVersion", "7"}}, 0);
  EXPECT_EQ(name(), "Mine");
  EXPECT_TRUE(http.pending.empty());

  // Own changes the service ordered above the cursor (other devices' lie
  // between): an update that arrives now may have come by them. It is
  // applied, the cursor stays, and the pull replays the range in order.
  sync.queueUpsert("billiard_tables", "t1", Json{{"id", "t1"}, {"name", "Mine again"}});
  http.respondJson(200, Json{{"serverVersion", "7"}, {"results", {{{"status", "applied"}, {"version", "9"}}}}}, 0);
  EXPECT_TRUE(http.pending.empty());
  update("Theirs at 8", "8");
  EXPECT_EQ(sync.lastSyncVersion(), "7");
  ASSERT_EQ(find("/sync/pull"), 0);
  EXPECT_EQ(pathOf(0), "/sync/pull?since_version=7");
}

TEST_F(SyncEngineTest, PollsEveryMinuteOnlyWhileTheChannelIsDown) {
  engine->start();
  signIn();
  http.respondJson(200, Json{{"operations", Json::array()}, {"currentVersion", "0"}}, find("/sync/pull"));
  http.respondJson(200, Json{{"entities", Json::array()}}, find("/sync/checksum"));
  ASSERT_TRUE(http.pending.empty());

  auto c = ws.last();
  c->open();
  c->deliver(R"(0{"sid":"e1","upgrades":[],"pingInterval":25000,"pingTimeout":20000,"maxPayload":1000000})");
  c->deliver(R"(40/sync,{"sid":"n1"})");
  // Joining after the initial synchronisation pulls what the channel missed.
  ASSERT_EQ(find("/sync/pull"), 0);
  http.respondJson(200, Json{{"operations", Json::array()}, {"currentVersion", "0"}}, 0);
  for (int i = 0; i < 3; ++i) {
    timers.advance(kPollIntervalMillis / 3);
    c->deliver("2");  // the server's ping keeps the channel up
  }
  EXPECT_TRUE(transport->isWebSocketConnected());
  EXPECT_EQ(find("/sync/pull"), -1);

  transport->disconnectWebSocket();
  timers.advance(kPollIntervalMillis);
  ASSERT_EQ(find("/sync/pull"), 0);
  http.respondJson(200, page(0, 3, "v3"), 0);
  EXPECT_EQ(count("billiard_tables"), 3);
  EXPECT_EQ(sync.lastSyncVersion(), "v3");

  auth.clearAuth();
  timers.advance(3 * kPollIntervalMillis);
  EXPECT_EQ(find("/sync/pull"), -1);  // signed out: no poll
}

// The service ends a live session when the token it joined with expires. A
// renewal while joined joins again with the new token; a session the service
// ended comes back at the next poll, whose pull renews the token on its way.
TEST_F(SyncEngineTest, ALiveSessionFollowsTokenRenewalsAndComesBackAfterTheServiceEndsIt) {
  engine->start();
  signIn();
  http.respondJson(200, Json{{"operations", Json::array()}, {"currentVersion", "0"}}, find("/sync/pull"));
  http.respondJson(200, Json{{"entities", Json::array()}}, find("/sync/checksum"));
  auto join = [&](const std::shared_ptr<kivora::testing::FakeWebSocket::Connection>& c) {
    c->open();
    c->deliver(R"(0{"sid":"e1","upgrades":[],"pingInterval":25000,"pingTimeout":20000,"maxPayload":1000000})");
    c->deliver(R"(40/sync,{"sid":"n1"})");
  };
  auto joinedWith = [](const std::shared_ptr<kivora::testing::FakeWebSocket::Connection>& c) {
    std::vector<std::string> tokens;
    for (const auto& f : c->sent)
      if (f.rfind("42/sync,[\"join_business\"", 0) == 0) tokens.push_back(Json::parse(f.substr(8))[1]["token"]);
    return tokens;
  };
  auto first = ws.last();
  join(first);
  http.respondJson(200, Json{{"operations", Json::array()}, {"currentVersion", "0"}}, find("/sync/pull"));

  auth.setTokens(std::string("A2"), std::string("R2"));
  EXPECT_EQ(joinedWith(first), (std::vector<std::string>{"A1", "A2"}));
  EXPECT_EQ(ws.connections.size(), 1u);

  first->deliver("41/sync,");  // the service ends the session: A2 expired
  EXPECT_FALSE(transport->isWebSocketConnected());
  EXPECT_TRUE(first->closedByClient);
  timers.advance(kPollIntervalMillis);
  ASSERT_EQ(ws.connections.size(), 2u);
  ASSERT_EQ(find("/sync/pull"), 0);
  http.respondJson(401, Json{{"statusCode", 401}, {"message", "A valid access token is required"}}, 0);
  ASSERT_EQ(find("/auth/refresh"), 0);
  http.respondJson(200, Json{{"accessToken", "A3"}, {"refreshToken", "R3"}}, 0);
  ASSERT_EQ(find("/sync/pull"), 0);  // the pull again, with the renewed token
  const auto& headers = http.pending[0].request.headers;
  EXPECT_NE(
      std::find(headers.begin(), headers.end(), std::pair<std::string, std::string>{"Authorization", "Bearer A3"}),
      headers.end());
  http.respondJson(200, page(0, 2, "v2"), 0);
  EXPECT_EQ(count("billiard_tables"), 2);

  EXPECT_EQ(ws.connections.size(), 2u);  // the attempt under way was left to finish
  join(ws.last());
  EXPECT_EQ(joinedWith(ws.last()), (std::vector<std::string>{"A3"}));
  EXPECT_TRUE(transport->isWebSocketConnected());
}

// Updates announced while the channel was down are gone; a rejoin pulls from
// the cursor, in pages, before anything else moves it.
TEST_F(SyncEngineTest, ARejoinPullsWhatTheChannelMissed) {
  engine->start();
  signIn();
  http.respondJson(200, Json{{"operations", Json::array()}, {"currentVersion", "4"}}, find("/sync/pull"));
  http.respondJson(200, Json{{"entities", Json::array()}}, find("/sync/checksum"));
  auto join = [&](const std::shared_ptr<kivora::testing::FakeWebSocket::Connection>& c) {
    c->open();
    c->deliver(R"(0{"sid":"e1","upgrades":[],"pingInterval":25000,"pingTimeout":20000,"maxPayload":1000000})");
    c->deliver(R"(40/sync,{"sid":"n1"})");
  };
  join(ws.last());
  ASSERT_EQ(find("/sync/pull"), 0);
  http.respondJson(200, Json{{"operations", Json::array()}, {"currentVersion", "4"}}, 0);

  ws.last()->drop();
  timers.advance(10'000);  // the reconnection delay
  join(ws.last());
  ASSERT_EQ(find("/sync/pull"), 0);
  EXPECT_NE(http.pending[0].request.url.find("since_version=4"), std::string::npos);
  http.respondJson(200, page(0, static_cast<int>(kPullPageSize), "504"), 0);
  ASSERT_EQ(find("/sync/pull"), 0);  // a full page asks for the next
  EXPECT_NE(http.pending[0].request.url.find("since_version=504"), std::string::npos);
  http.respondJson(200, page(1000, 2, "506"), 0);
  EXPECT_EQ(find("/sync/pull"), -1);
  EXPECT_EQ(count("billiard_tables"), static_cast<int64_t>(kPullPageSize) + 2);
  EXPECT_EQ(sync.lastSyncVersion(), "506");
}

}  // namespace
}  // namespace kivora
