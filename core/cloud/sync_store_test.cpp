// The hand-over side of the sync queue: nothing while signed out, the queue
// and cursor persisted across a restart, and the store change after a push.
#include "core/cloud/sync_store.h"

#include <gtest/gtest.h>

#include "core/platform/testing/fakes.h"
#include "core/util/time.h"

namespace kivora {
namespace {

struct SyncStoreTest : ::testing::Test {
  testing::FakeClock clock;
  testing::SeededRandom random;
  testing::CaptureLog log;
  testing::MemoryKeyValueStore kv;
  AuthStore auth{kv, random, log};

  void signIn() {
    auth.setAuth(std::string("access"), std::string("refresh"), Json::object(), Json{{"id", "biz"}},
                 std::string("owner"));
  }
};

// Answers a fixed row for any select, so the row hand-overs need no SQLite here.
class OneRowDatabase : public Database {
 public:
  Result<Rows> select(const std::string& sql, const Values& v) override {
    selects.push_back(sql);
    if (v.empty() || v[0] != "t1") return Rows{};
    return Rows{Row::fromJson(Json{{"id", "t1"}, {"status", "idle"}, {"light_config", nullptr}})};
  }
  Result<ExecResult> execute(const std::string&, const Values&) override { return ExecResult{}; }
  std::vector<std::string> selects;
};

TEST_F(SyncStoreTest, SignedOutHandOversQueueNothingEvenLater) {
  SyncStore store(kv, auth, clock, random, log);
  int pushes = 0;
  store.setPushRunner([&] { ++pushes; });
  OneRowDatabase db;
  store.queueUpsert("billiard_tables", "t1", Json{{"id", "t1"}});
  store.queueDelete("billiard_tables", "t1");
  store.pushTableRow(db, "t1", std::string("playing"));
  store.pushSessionRow(db, "s1");
  signIn();
  EXPECT_EQ(store.pendingCount(), 0u);
  EXPECT_EQ(pushes, 0);
  EXPECT_TRUE(db.selects.empty());
  EXPECT_EQ(kv.values.count(kSyncStorageKey), 0u);
}

TEST_F(SyncStoreTest, QueuePersistsAcrossARestart) {
  signIn();
  OneRowDatabase db;
  {
    SyncStore store(kv, auth, clock, random, log);
    int pushes = 0;
    store.setPushRunner([&] { ++pushes; });
    store.pushTableRow(db, "t1", std::string("playing"), std::string("2026-01-01T00:00:00.000Z"));
    store.pushTableRow(db, "missing");  // no row, nothing queued
    clock.advance(1500);
    store.queueDelete("billiard_tariffs", "x1");
    EXPECT_EQ(pushes, 2);
    ASSERT_EQ(store.pendingCount(), 2u);
    EXPECT_EQ(store.pendingOps()[0].payload, (Json{{"id", "t1"}, {"status", "playing"}, {"light_config", nullptr}}));
    EXPECT_EQ(store.pendingOps()[1].clientTs, "2026-01-01T00:00:01.500Z");
    EXPECT_EQ(store.pendingOps()[1].payload, (Json{{"id", "x1"}}));
  }
  Json stored = Json::parse(kv.values.at(kSyncStorageKey));
  EXPECT_EQ(stored["version"], 0);
  EXPECT_EQ(stored["state"]["pendingCount"], 2);
  EXPECT_EQ(stored["state"]["lastSyncVersion"], "0");
  EXPECT_TRUE(stored["state"]["lastSyncAt"].is_null());

  SyncStore restarted(kv, auth, clock, random, log);
  ASSERT_EQ(restarted.pendingCount(), 2u);
  EXPECT_EQ(restarted.pendingOps()[0].entity, "billiard_tables");
  EXPECT_EQ(restarted.pendingOps()[0].operation, "upsert");
  EXPECT_EQ(restarted.pendingOps()[1].operation, "delete");
  EXPECT_EQ(restarted.status(), "offline");
}

TEST_F(SyncStoreTest, CompletedPushDropsOnlyTheSentOperations) {
  signIn();
  SyncStore store(kv, auth, clock, random, log);
  for (int i = 0; i < 3; ++i) store.queueUpsert("billiard_tables", "t" + std::to_string(i), Json::object());
  std::vector<std::string> sent = {store.pendingOps()[0].opId, store.pendingOps()[1].opId};
  store.queueUpsert("billiard_tables", "late", Json::object());  // queued while the push was out

  std::vector<SyncErrorEntry> refused;
  for (int i = 0; i < 55; ++i) refused.push_back({"billiard_tables", "e" + std::to_string(i), "apply failed", "now"});
  store.completePush(sent, "42", refused);
  ASSERT_EQ(store.pendingCount(), 2u);
  EXPECT_EQ(store.pendingOps()[0].entityId, "t2");
  EXPECT_EQ(store.pendingOps()[1].entityId, "late");
  EXPECT_EQ(store.lastSyncVersion(), "42");
  EXPECT_EQ(store.lastSyncAt(), isoFromMillis(clock.nowMillis()));
  EXPECT_EQ(store.status(), "online");
  ASSERT_EQ(store.syncErrors().size(), kSyncErrorListLength);
  EXPECT_EQ(store.syncErrors().front().entityId, "e5");

  SyncStore restarted(kv, auth, clock, random, log);
  EXPECT_EQ(restarted.lastSyncVersion(), "42");
  EXPECT_EQ(restarted.pendingCount(), 2u);
  EXPECT_TRUE(restarted.syncErrors().empty());  // not persisted

  restarted.reset();
  EXPECT_EQ(restarted.pendingCount(), 0u);
  EXPECT_EQ(restarted.lastSyncVersion(), "0");
}

TEST_F(SyncStoreTest, UnreadableRecordStartsEmpty) {
  kv.values[kSyncStorageKey] = "{not json";
  SyncStore store(kv, auth, clock, random, log);
  EXPECT_EQ(store.pendingCount(), 0u);
  EXPECT_TRUE(log.contains("[SyncStore]"));
}

}  // namespace
}  // namespace kivora
