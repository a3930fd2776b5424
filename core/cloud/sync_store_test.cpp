// The hand-over side of the sync queue: nothing while signed out, the queue
// and cursor persisted across a restart, and the store change after a push.
#include "core/cloud/sync_store.h"

#include <gtest/gtest.h>

#include <algorithm>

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

SyncOperation change(const std::string& opId, const std::string& id, const char* operation, Json payload,
                     std::string clientTs = "2026-01-01T00:00:00.000Z") {
  SyncOperation op;
  op.entity = "billiard_tables";
  op.entityId = id;
  op.operation = operation;
  op.payload = std::move(payload);
  op.clientTs = std::move(clientTs);
  op.opId = opId;
  return op;
}

TEST_F(SyncStoreTest, SignedOutHandOversQueueNothingEvenLater) {
  SyncStore store(kv, auth, clock, random, log);
  int pushes = 0;
  store.setPushRunner([&] { ++pushes; });
  store.queueUpsert("billiard_tables", "t1", Json{{"id", "t1"}});
  store.queueDelete("billiard_tables", "t1");
  signIn();
  EXPECT_EQ(store.pendingCount(), 0u);
  EXPECT_EQ(pushes, 0);
  EXPECT_EQ(kv.values.count(kSyncStorageKey), 0u);
}

TEST_F(SyncStoreTest, QueuePersistsAcrossARestartAndTakesAnOpIdOnce) {
  signIn();
  {
    SyncStore store(kv, auth, clock, random, log);
    int pushes = 0;
    store.setPushRunner([&] { ++pushes; });
    const Json playing{{"id", "t1"}, {"business_id", "biz"}, {"status", "playing"}};
    store.handOverBatch({change("op-1", "t1", "upsert", playing)});
    // The outbox offers the same change again after a crash: queued once.
    store.handOverBatch({change("op-1", "t1", "upsert", playing),
                         change("op-2", "x1", "delete", Json{{"id", "x1"}}, "2026-01-01T00:00:01.500Z")});
    store.handOverBatch({change("op-2", "x1", "delete", Json{{"id", "x1"}})});
    EXPECT_EQ(pushes, 2);  // one per batch that queued something
    ASSERT_EQ(store.pendingCount(), 2u);
    EXPECT_TRUE(store.holds("op-1"));
    EXPECT_FALSE(store.holds("op-3"));
    EXPECT_EQ(store.pendingOps()[0].payload, playing);
    EXPECT_EQ(store.pendingOps()[1].clientTs, "2026-01-01T00:00:01.500Z");
    EXPECT_EQ(store.pendingOps()[1].opId, "op-2");
  }
  // The first hand-over wrote the main record, the second only its journal record.
  Json stored = Json::parse(kv.values.at(kSyncStorageKey));
  EXPECT_EQ(stored["version"], 0);
  EXPECT_EQ(stored["state"]["pendingCount"], 1);
  EXPECT_EQ(stored["state"]["_pendingOps"].size(), 1u);
  EXPECT_EQ(stored["state"]["lastSyncVersion"], "0");
  EXPECT_TRUE(stored["state"]["lastSyncAt"].is_null());
  EXPECT_EQ(kv.values.count(kSyncJournalKeyPrefix + std::to_string(stored["state"]["_journal"]["first"].get<int>())),
            1u);

  SyncStore restarted(kv, auth, clock, random, log);
  ASSERT_EQ(restarted.pendingCount(), 2u);
  EXPECT_EQ(restarted.pendingOps()[0].entity, "billiard_tables");
  EXPECT_EQ(restarted.pendingOps()[0].operation, "upsert");
  EXPECT_EQ(restarted.pendingOps()[1].operation, "delete");
  EXPECT_EQ(restarted.status(), "offline");
  // Still known after the restart.
  restarted.handOverBatch({change("op-1", "t1", "upsert", Json{{"id", "t1"}})});
  EXPECT_EQ(restarted.pendingCount(), 2u);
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

// A record as builds before the journal wrote it is read whole; the first
// hand-over folds it into a record that names a journal, and what the main
// record holds stays readable in the old form.
TEST_F(SyncStoreTest, RecordWithoutJournalIsReadAndCarriedOn) {
  signIn();
  kv.values[kSyncStorageKey] =
      R"({"state":{"lastSyncVersion":"9","lastSyncAt":null,"pendingCount":1,"_pendingOps":[)"
      R"({"entity":"billiard_tables","entityId":"old","operation":"delete","payload":{"id":"old"},)"
      R"("clientTs":"2026-01-01T00:00:00.000Z","opId":"op-old"}]},"version":0})";
  kv.values[kSyncJournalKeyPrefix + std::string("0")] =
      R"({"journal":"stale","n":0,"op":{"entity":"x","entityId":"y","operation":"delete","payload":{}}})";
  {
    SyncStore store(kv, auth, clock, random, log);
    ASSERT_EQ(store.pendingCount(), 1u);
    EXPECT_EQ(store.lastSyncVersion(), "9");
    store.queueUpsert("billiard_tables", "new", Json::object());
    store.queueUpsert("billiard_tables", "newer", Json::object());
  }
  Json stored = Json::parse(kv.values.at(kSyncStorageKey));
  EXPECT_EQ(stored["state"]["_pendingOps"][0]["opId"], "op-old");
  EXPECT_EQ(stored["state"]["_pendingOps"][1]["entityId"], "new");
  SyncStore restarted(kv, auth, clock, random, log);
  ASSERT_EQ(restarted.pendingCount(), 3u);
  EXPECT_EQ(restarted.pendingOps()[0].opId, "op-old");
  EXPECT_EQ(restarted.pendingOps()[2].entityId, "newer");
}

// A journal record that cannot be written is not lost: the whole queue goes
// into the main record instead, and the journal carries on after it.
TEST_F(SyncStoreTest, RefusedJournalWriteSavesTheWholeQueue) {
  struct RefusingStore : testing::MemoryKeyValueStore {
    bool refuseJournal = false;
    Status set(const std::string& key, const std::string& value) override {
      if (refuseJournal && key.rfind(kSyncJournalKeyPrefix, 0) == 0) return fail("disk full");
      return MemoryKeyValueStore::set(key, value);
    }
  } disk;
  signIn();
  {
    SyncStore store(disk, auth, clock, random, log);
    store.queueUpsert("billiard_tables", "a", Json::object());
    store.queueUpsert("billiard_tables", "b", Json::object());
    disk.refuseJournal = true;
    store.queueUpsert("billiard_tables", "c", Json::object());
    disk.refuseJournal = false;
    store.queueUpsert("billiard_tables", "d", Json::object());
  }
  EXPECT_TRUE(log.contains("could not save a queued change"));
  SyncStore restarted(disk, auth, clock, random, log);
  ASSERT_EQ(restarted.pendingCount(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(restarted.pendingOps()[i].entityId, std::string(1, char('a' + i)));
  // Only the main record and the journal record written after it remain.
  EXPECT_EQ(disk.values.size(), 2u);
}

// The process dies after each write in turn (every write and removal after
// that point is lost): a restart finds every change whose hand-over had
// returned, in order, once each, less only those a completed push dropped.
TEST_F(SyncStoreTest, CrashBetweenAnyTwoWritesLosesNoQueuedChange) {
  struct DyingStore : KeyValueStore {
    testing::MemoryKeyValueStore& disk;
    int stepsLeft;
    explicit DyingStore(testing::MemoryKeyValueStore& d, int steps) : disk(d), stepsLeft(steps) {}
    bool dead() const { return stepsLeft < 0; }
    bool step() { return --stepsLeft >= 0; }
    std::optional<std::string> get(const std::string& key) override { return disk.get(key); }
    Status set(const std::string& key, const std::string& value) override {
      if (step()) (void)disk.set(key, value);
      return okStatus();  // a dead process sees nothing
    }
    Status remove(const std::string& key) override {
      if (step()) (void)disk.remove(key);
      return okStatus();
    }
  };
  signIn();
  auto contains = [](const std::vector<std::string>& list, const std::string& id) {
    return std::find(list.begin(), list.end(), id) != list.end();
  };
  bool crashedSomewhere = true;
  for (int crashAt = 0; crashedSomewhere; ++crashAt) {
    SCOPED_TRACE("crash after write " + std::to_string(crashAt));
    testing::MemoryKeyValueStore disk;
    std::vector<std::string> queued;                 // hand-overs that returned before the crash
    std::vector<std::string> dropped, maybeDropped;  // sent and confirmed / confirmation cut short
    {
      DyingStore dying(disk, crashAt);
      SyncStore store(dying, auth, clock, random, log);
      int n = 0;
      auto handOver = [&](int count) {
        for (int i = 0; i < count; ++i, ++n) {
          store.queueUpsert("billiard_tables", "t" + std::to_string(n), Json{{"n", n}});
          if (!dying.dead()) queued.push_back(store.pendingOps().back().opId);
        }
      };
      handOver(3);
      const std::vector<std::string> sent = {store.pendingOps()[0].opId, store.pendingOps()[1].opId};
      handOver(1);  // queued while the push was out
      store.completePush(sent, "5", {});
      (dying.dead() ? maybeDropped : dropped) = sent;
      handOver(3);
      store.setPullCursor("7");
      handOver(2);
      crashedSomewhere = dying.dead();
    }
    std::vector<std::string> expected;
    for (const auto& id : queued)
      if (!contains(dropped, id) && !contains(maybeDropped, id)) expected.push_back(id);
    // The pending ids, less those whose confirmed push the crash cut short
    // (they may come back and go out again).
    auto idsOf = [&](const SyncStore& s) {
      std::vector<std::string> ids;
      for (const auto& op : s.pendingOps())
        if (!contains(maybeDropped, op.opId)) ids.push_back(op.opId);
      EXPECT_LE(s.pendingCount(), ids.size() + maybeDropped.size());  // nothing twice
      return ids;
    };
    // Restart twice, handing one change over in between: what the first
    // restart recovered and the new change both survive the second.
    std::string later;
    {
      SyncStore restarted(disk, auth, clock, random, log);
      EXPECT_EQ(idsOf(restarted), expected);
      restarted.queueUpsert("billiard_tables", "later", Json::object());
      later = restarted.pendingOps().back().opId;
    }
    SyncStore again(disk, auth, clock, random, log);
    expected.push_back(later);
    EXPECT_EQ(idsOf(again), expected);
  }
}

}  // namespace
}  // namespace kivora
