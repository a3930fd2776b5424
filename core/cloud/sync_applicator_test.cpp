// Received changes written into a real, migrated SQLite database (foreign
// keys enforced, as on the desktop), and the removal of rows the service no
// longer holds.
#include "core/cloud/sync_applicator.h"

#include <gtest/gtest.h>

#include "core/cloud/testing/sync_fixture.h"
#include "core/platform/testing/recording_database.h"
#include "core/platform/testing/sqlite.h"

namespace kivora {
namespace {

// A member name that is not a plain identifier and carries SQL text of its own; the tests check
// that buildStatement refuses any operation holding it and that its text never appears in a
// statement sent to the database.
constexpr const char* kHostile = "x) VALUES (1); DROP TABLE billiard_tables; --";

// The entityId is the payload's `id` only when that is a string; a missing or null id gives "",
// which the applicator then refuses as "payload has no id". The payload is moved in, so callers
// that reuse one pass a copy.
SyncOperation upsert(const std::string& entity, Json payload) {
  SyncOperation op;
  op.entity = entity;
  op.entityId = payload.contains("id") && payload["id"].is_string() ? payload["id"].get<std::string>() : "";
  op.operation = "upsert";
  op.payload = std::move(payload);
  return op;
}

// No payload is set, since a delete is bound by entityId alone (the "payload unused" case in
// BuildsOneStatementPerOperation).
SyncOperation remove(const std::string& entity, const std::string& id) {
  SyncOperation op;
  op.entity = entity;
  op.entityId = id;
  op.operation = "delete";
  return op;
}

// One fixed timestamp for every created and updated column, so rows built by different helpers
// compare equal.
constexpr const char* kAt = "2026-01-01T00:00:00.000Z";

// A whole table row in camelCase, as the service sends it: lightConfig is a nested object that
// lands as its JSON text, and businessId and name are the members a new row cannot do without,
// which the tests erase or null to force NOT NULL failures.
Json tablePayload(const std::string& id, const std::string& name) {
  return Json{{"id", id},         {"businessId", "biz-1"}, {"name", name},
              {"sortOrder", 1},   {"isActive", true},      {"lightConfig", Json{{"relay", 2}}},
              {"createdAt", kAt}, {"updatedAt", kAt}};
}

// A whole session row already in snake_case, which columnNameOf passes unchanged; tableId must
// name an existing table row or the foreign key refuses it, which the tests use with "t404".
Json sessionPayload(const std::string& id, const std::string& tableId) {
  return Json{{"id", id},          {"business_id", "biz-1"}, {"table_id", tableId},
              {"started_at", kAt}, {"rate_per_hour", 1500},  {"note", "regulars"},
              {"created_at", kAt}, {"updated_at", kAt}};
}

// Wraps the fixture's database in a RecordingDatabase so a test can read the SQL the applicator
// sent and make statements with a given prefix fail.
struct SyncApplicatorTest : kivora::testing::SyncFixture {
  std::unique_ptr<kivora::testing::RecordingDatabase> recording;
  std::unique_ptr<SyncApplicator> applicator;

  void SetUp() override {
    SyncFixture::SetUp();
    recording = std::make_unique<kivora::testing::RecordingDatabase>(*db);
    // The applicator gets the recording wrapper, not the raw database, so every statement it
    // issues is recorded and can be refused.
    applicator = std::make_unique<SyncApplicator>(*recording, log);
  }

  // Keeps only Warn lines; Info lines such as the reconcile summary are left out of the
  // comparisons built on this.
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& [level, line] : log.lines)
      if (level == LogLevel::Warn) out.push_back(line);
    return out;
  }
  // The table name is concatenated into the SQL, so only fixed names from the tests go in.
  int64_t count(const std::string& table) { return row("SELECT COUNT(*) AS n FROM " + table)["n"].get<int64_t>(); }
  // Names only id, business_id, name and the timestamps; the other columns take their defaults,
  // which is why t1 later reads back status "idle".
  void addTable(const std::string& id) {
    exec("INSERT INTO billiard_tables (id, business_id, name, created_at, updated_at) VALUES (?, 'biz-1', ?, ?, ?)",
         {id, "Table " + id, kAt, kAt});
  }
  // A child row of tableId: its foreign key is what makes deleting that table fail, both in a
  // batch and in reconcile.
  void addReservation(const std::string& id, const std::string& tableId) {
    exec(
        "INSERT INTO billiard_reservations (id, business_id, table_id, client_name, reserved_from, reserved_until, "
        "created_at, updated_at) VALUES (?, 'biz-1', ?, 'Aigerim', ?, ?, ?, ?)",
        {id, tableId, kAt, kAt, kAt, kAt});
  }
  // The transaction of the last batch was closed: a new one can begin.
  void expectNoOpenTransaction() {
    // BEGIN fails while a transaction is still open, so a successful pair shows applyOperations
    // closed its own.
    exec("BEGIN");
    exec("COMMIT");
  }
};

// Checks buildStatement alone: nothing runs, and a case expecting nullopt must yield no statement
// at all.
TEST_F(SyncApplicatorTest, BuildsOneStatementPerOperation) {
  struct Case {
    const char* what;
    SyncOperation op;
    std::optional<std::string> sql;
    Values values;
  };
  // A delete that also carries a payload: only its entityId "t9" is bound, the payload's id is
  // not.
  SyncOperation other = remove("billiard_tables", "t9");
  other.payload = Json{{"id", "ignored"}};
  // "update" is neither upsert nor delete; the case below shows it still becomes an upsert.
  SyncOperation unknownOp = upsert("billiard_tariffs", Json{{"id", "f1"}, {"price", 900.5}});
  unknownOp.operation = "update";
  const std::vector<Case> cases = {
      {"camelCase to columns, flags and objects as SQL takes them, null as NULL, _ left out",
       upsert("billiard_tables", Json{{"id", "t1"},
                                      {"sortOrder", 2},
                                      {"light_is_on", false},
                                      {"isActive", true},
                                      {"lightConfig", Json{{"relay", 3}}},
                                      {"lightDriver", nullptr},
                                      {"_pending", true}}),
       "INSERT INTO billiard_tables (id, sort_order, light_is_on, is_active, light_config, light_driver) VALUES (?, "
       "?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET sort_order=excluded.sort_order, light_is_on=excluded.light_is_on, "
       "is_active=excluded.is_active, light_config=excluded.light_config, light_driver=excluded.light_driver",
       {"t1", 2, 0, 1, R"({"relay":3})", nullptr}},
      {"only the key",
       upsert("billiard_tables", Json{{"id", "t1"}, {"_local", 1}}),
       "INSERT OR IGNORE INTO billiard_tables (id) VALUES (?)",
       {"t1"}},
      {"delete by entityId, payload unused", other, "DELETE FROM billiard_tables WHERE id = ?", {"t9"}},
      {"any other operation is an upsert",
       unknownOp,
       "INSERT INTO billiard_tariffs (id, price) VALUES (?, ?) ON CONFLICT(id) DO UPDATE SET price=excluded.price",
       {"f1", 900.5}},
      {"no fields", upsert("billiard_tables", Json{{"_x", 1}}), std::nullopt, {}},
      {"payload absent", upsert("billiard_tables", Json()), std::nullopt, {}},
      {"a name that is not an identifier refuses the statement",
       upsert("billiard_tables", Json{{"id", "t1"}, {"name", "A"}, {kHostile, 1}}),
       std::nullopt,
       {}},
      {"empty member name", upsert("billiard_tables", Json{{"id", "t1"}, {"", 1}}), std::nullopt, {}},
      {"table outside the list", upsert("users", Json{{"id", "u1"}, {"email", "a@b"}}), std::nullopt, {}},
      {"delete outside the list", remove("sqlite_master", "x"), std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto statement = applicator->buildStatement(c.op);
    // ASSERT rather than EXPECT because the next lines dereference both optionals; a mismatch ends
    // the test here.
    ASSERT_EQ(statement.has_value(), c.sql.has_value());
    if (!statement) continue;
    EXPECT_EQ(statement->sql, *c.sql);
    // Compared as Json so the bound forms show: true binds as 1, false as 0, the object
    // {"relay":3} as its text, and null as nullptr.
    EXPECT_EQ(Json(statement->values), Json(c.values));
  }
}

// The session refers to t1, so this works only because operations apply in the given order within
// the batch.
TEST_F(SyncApplicatorTest, NewRowsAndUpdatesLandOnTheirColumns) {
  applicator->applyOperations({upsert("billiard_tables", tablePayload("t1", "Table 1")),
                               upsert("billiard_sessions", sessionPayload("s1", "t1"))});
  EXPECT_TRUE(warnings().empty());
  auto table = row("SELECT name, sort_order, is_active, light_config FROM billiard_tables WHERE id='t1'");
  EXPECT_EQ(table,
            (Json{{"name", "Table 1"}, {"sort_order", 1}, {"is_active", 1}, {"light_config", R"({"relay":2})"}}));
  EXPECT_EQ(count("billiard_sessions"), 1);

  // A later change may carry only what changed (no business_id, no name,
  // which a new row would need); the rest of the row stays.
  applicator->applyOperations({upsert("billiard_tables", Json{{"id", "t1"}, {"status", "playing"}})});
  // The partial upsert names only status in its SET list, so name keeps "Table 1" though the
  // change did not carry it.
  EXPECT_EQ(row("SELECT name, status FROM billiard_tables WHERE id='t1'"),
            (Json{{"name", "Table 1"}, {"status", "playing"}}));
  expectNoOpenTransaction();
}

TEST_F(SyncApplicatorTest, NullClearsTheColumnAndStrayMembersAreNotWritten) {
  applicator->applyOperations({upsert("billiard_tables", tablePayload("t1", "Table 1")),
                               upsert("billiard_sessions", sessionPayload("s1", "t1"))});
  // One null (clears note), one value, one "_" member that is never written, and two members with
  // no column in billiard_sessions; the last two are dropped by narrowing to the table's columns,
  // without a warning.
  Json change = Json{{"id", "s1"},           {"note", nullptr},        {"amount", 4500},
                     {"_pendingSync", true}, {"tableName", "Table 1"}, {"renamedLater", "x"}};
  applicator->applyOperations({upsert("billiard_sessions", change)});
  EXPECT_TRUE(warnings().empty()) << warnings().front();
  // amount reads back as 4500.0, not the integer sent, and the test expects exactly that.
  EXPECT_EQ(row("SELECT note, amount FROM billiard_sessions WHERE id='s1'"),
            (Json{{"note", nullptr}, {"amount", 4500.0}}));
  // Checks the SQL text itself: neither the "_pending" prefix nor table_name, the column form of
  // tableName, appears in any recorded statement.
  EXPECT_FALSE(recording->saw("_pending"));
  EXPECT_FALSE(recording->saw("table_name"));
}

// A null for a column that cannot hold one (NOT NULL) is left out alone: the
// column keeps its value, the rest of the change and the page still apply,
// and a new row without that column still fails as one without it must.
TEST_F(SyncApplicatorTest, ANullForANotNullColumnCostsOnlyThatMember) {
  addTable("t1");
  Json newRow = tablePayload("t2", "Table 2");
  newRow["name"] = nullptr;
  // t1 exists and gets nulls for two NOT NULL columns plus one real value; t2 is new with a null
  // name; t3 is a whole new row.
  applicator->applyOperations({
      upsert("billiard_tables", Json{{"id", "t1"}, {"name", nullptr}, {"status", nullptr}, {"lightDriver", "mqtt"}}),
      upsert("billiard_tables", newRow),
      upsert("billiard_tables", tablePayload("t3", "Table 3")),
  });
  // Only the null members were dropped: t1 keeps the name and default status it was inserted with,
  // while light_driver takes "mqtt".
  EXPECT_EQ(row("SELECT name, status, light_driver FROM billiard_tables WHERE id='t1'"),
            (Json{{"name", "Table t1"}, {"status", "idle"}, {"light_driver", "mqtt"}}));
  EXPECT_EQ(count("billiard_tables"), 2);  // t1 and t3; t2 has no name
  // One warning per dropped null naming table, column and row; t2's insert then fails on the name
  // it lacks, and t3 still applies after it.
  const std::vector<std::string> expected = {
      "[SyncApplicator] Ignored null for NOT NULL column billiard_tables.name of t1",
      "[SyncApplicator] Ignored null for NOT NULL column billiard_tables.status of t1",
      "[SyncApplicator] Ignored null for NOT NULL column billiard_tables.name of t2",
      "[SyncApplicator] Failed to apply upsert on billiard_tables/t2: error returned from database: (code: 1299) "
      "NOT NULL constraint failed: billiard_tables.name",
  };
  EXPECT_EQ(warnings(), expected);
  // A null key is no key.
  applicator->applyOperations({upsert("billiard_tables", Json{{"id", nullptr}, {"name", "Nobody"}})});
  // A null id gives an empty entityId, so the upsert writes nothing and the count stays 2.
  EXPECT_EQ(count("billiard_tables"), 2);
  expectNoOpenTransaction();
}

// The local changes still queued for a row are written again on top of what
// arrives for it, in queue order and in the same transaction; rows without a
// queued change take what arrives.
TEST_F(SyncApplicatorTest, QueuedChangesAreRebasedOverReceivedOnes) {
  // Both rows exist before the queued changes are written locally.
  applicator->applyOperations({upsert("billiard_tables", tablePayload("t1", "Table 1")),
                               upsert("billiard_tables", tablePayload("t2", "Table 2"))});
  // Queued here: a rename of t1, then a change of its sort order; one of a
  // table the batch does not touch.
  std::vector<SyncOperation> queued = {upsert("billiard_tables", Json{{"id", "t1"}, {"name", "Mine"}}),
                                       upsert("billiard_tables", Json{{"id", "t1"}, {"sort_order", 7}}),
                                       upsert("billiard_tables", Json{{"id", "t9"}, {"name", "Elsewhere"}})};
  // Plays the device's own earlier writes: COALESCE keeps a column the queued change does not
  // carry, and the t9 update matches no row.
  for (const auto& op : queued)
    exec("UPDATE billiard_tables SET name = COALESCE(?, name), sort_order = COALESCE(?, sort_order) WHERE id = ?",
         {op.payload.value("name", Json()), op.payload.value("sort_order", Json()), op.entityId});
  // Applied alone, the t1 change would overwrite the local "Mine" and 7 with "Theirs" and 2.
  const std::vector<SyncOperation> received = {
      upsert("billiard_tables", Json{{"id", "t1"}, {"name", "Theirs"}, {"status", "playing"}, {"sort_order", 2}}),
      upsert("billiard_tables", Json{{"id", "t2"}, {"name", "Theirs too"}}),
  };
  // Only the two t1 entries lie over received rows; the t9 entry touches none, so it is left out.
  EXPECT_EQ(SyncApplicator::queuedOver(received, queued).size(), 2u);
  // Trace for t1: the received change sets "Theirs", "playing", 2; the queued rename then sets
  // "Mine", the queued order sets 7, and status keeps "playing" since no queued change carries it.
  EXPECT_EQ(applicator->applyOperations(received, queued), 2u);
  EXPECT_EQ(row("SELECT name, status, sort_order FROM billiard_tables WHERE id='t1'"),
            (Json{{"name", "Mine"}, {"status", "playing"}, {"sort_order", 7}}));
  EXPECT_EQ(row("SELECT name FROM billiard_tables WHERE id='t2'")["name"], "Theirs too");
  EXPECT_EQ(count("billiard_tables"), 2) << "a queued change of an untouched row is not written again";

  // A received delete goes beneath a queued change too: a queued whole row
  // brings the row back, as the service will when that change reaches it.
  std::vector<SyncOperation> whole = {upsert("billiard_tables", tablePayload("t2", "Kept"))};
  // Order within the transaction: the received delete of t2 runs first, then the queued whole row
  // inserts it again, so one operation is replayed.
  EXPECT_EQ(applicator->applyOperations({remove("billiard_tables", "t2")}, whole), 1u);
  EXPECT_EQ(row("SELECT name FROM billiard_tables WHERE id='t2'")["name"], "Kept");
  EXPECT_TRUE(warnings().empty()) << warnings().front();
  expectNoOpenTransaction();
}

TEST_F(SyncApplicatorTest, OnlyTheKeyChangesNothing) {
  addTable("t1");
  const Json before = row("SELECT * FROM billiard_tables WHERE id='t1'");
  applicator->applyOperations(
      {upsert("billiard_tables", Json{{"id", "t1"}, {"_local", true}}), upsert("billiard_tables", Json{{"id", "t2"}})});
  // A key-only upsert is INSERT OR IGNORE of the id: the existing t1 is untouched, and for the
  // absent t2 SQLite skips the row its NOT NULL columns refuse, so there is neither a row nor a
  // warning.
  EXPECT_TRUE(warnings().empty());
  EXPECT_EQ(row("SELECT * FROM billiard_tables WHERE id='t1'"), before);
  EXPECT_EQ(count("billiard_tables"), 1);
}

TEST_F(SyncApplicatorTest, AFailedOperationRollsBackAloneAndTheBatchCommits) {
  addTable("t1");
  addReservation("r1", "t1");
  Json noBusiness = tablePayload("t2", "Table 2");
  noBusiness.erase("businessId");
  // The four middle operations each fail for a different reason, yet the first and last must land:
  // each failure rolls back only its own savepoint.
  applicator->applyOperations({
      upsert("billiard_tables", tablePayload("t0", "Before")),
      upsert("billiard_tables", noBusiness),                      // new row without business_id
      remove("billiard_tables", "t1"),                            // still referenced by r1
      upsert("billiard_sessions", sessionPayload("s1", "t404")),  // its table is not here
      upsert("billiard_tariffs", Json{{"businessId", "biz-1"}, {"name", "No key"}}),
      upsert("billiard_tables", tablePayload("t3", "After")),
  });
  // The tariff without an id is refused before any SQL, and its entityId is empty, hence nothing
  // after the slash.
  const std::vector<std::string> expected = {
      "[SyncApplicator] Failed to apply upsert on billiard_tables/t2: error returned from database: (code: 1299) "
      "NOT NULL constraint failed: billiard_tables.business_id",
      "[SyncApplicator] Failed to apply delete on billiard_tables/t1: error returned from database: (code: 787) "
      "FOREIGN KEY constraint failed",
      "[SyncApplicator] Failed to apply upsert on billiard_sessions/s1: error returned from database: (code: 787) "
      "FOREIGN KEY constraint failed",
      "[SyncApplicator] Failed to apply upsert on billiard_tariffs/: payload has no id",
  };
  EXPECT_EQ(warnings(), expected);
  // t1 survives because its delete was refused by r1; t2 never landed.
  EXPECT_EQ(rows("SELECT id FROM billiard_tables ORDER BY id").size(), 3u);  // t0, t1, t3
  EXPECT_EQ(count("billiard_sessions"), 0);
  EXPECT_EQ(count("billiard_tariffs"), 0);
  // The whole batch ran in one transaction, from the first recorded statement to the last.
  EXPECT_EQ(recording->sql().front(), "BEGIN");
  EXPECT_EQ(recording->sql().back(), "COMMIT");
  expectNoOpenTransaction();
}

TEST_F(SyncApplicatorTest, NeighbouringWholeRowsStillFailAloneAndApplyInOrder) {
  Json renamed = tablePayload("t1", "Renamed");
  applicator->applyOperations({
      upsert("billiard_tables", tablePayload("t1", "Table 1")),
      upsert("billiard_tables", tablePayload("t2", "Table 2")),
      upsert("billiard_tables", renamed),  // the same row again: the later change wins
      upsert("billiard_sessions", sessionPayload("s1", "t1")),
      upsert("billiard_sessions", sessionPayload("s2", "t404")),
      upsert("billiard_sessions", sessionPayload("s3", "t2")),
  });
  // The three sessions are tried as one statement, which s2's missing table makes fail; written
  // one by one afterwards, only s2 fails, so s1 and s3 land.
  EXPECT_EQ(warnings(), std::vector<std::string>{"[SyncApplicator] Failed to apply upsert on billiard_sessions/s2: "
                                                 "error returned from database: (code: 787) FOREIGN KEY constraint "
                                                 "failed"});
  // t1 comes twice among neighbouring rows and the later "Renamed" wins, so order holds even when
  // rows are written together.
  EXPECT_EQ(row("SELECT name FROM billiard_tables WHERE id='t1'")["name"], "Renamed");
  EXPECT_EQ(rows("SELECT id FROM billiard_sessions ORDER BY id").size(), 2u);  // s1, s3
  // "?), (" appears only in a VALUES list of more than one row.
  EXPECT_TRUE(recording->saw("?), ("));                                        // they were first tried as one statement

  // Many rows at once stay within SQLite's limit on bound values.
  std::vector<SyncOperation> page;
  // 300 whole rows of eight members each would bind 2400 values as a single statement.
  for (int i = 0; i < 300; ++i) page.push_back(upsert("billiard_tables", tablePayload("p" + std::to_string(i), "P")));
  applicator->applyOperations(page);
  // t1, t2 and the 300 page rows; the single warning is still s2's, so no page row failed.
  EXPECT_EQ(count("billiard_tables"), 302);
  EXPECT_EQ(warnings().size(), 1u);
  expectNoOpenTransaction();
}

TEST_F(SyncApplicatorTest, AHostileMemberNameNeverReachesTheSql) {
  Json payload = tablePayload("t1", "Table 1");
  payload[kHostile] = 1;
  SyncOperation other = upsert("billiard_tables", payload);
  // The same payload under "update", so the batch holds one operation that is narrowed and one
  // that is not.
  other.operation = "update";
  applicator->applyOperations({upsert("billiard_tables", payload), other});
  // The member's text shows up in the warning below, but no statement sent to the database carries
  // it.
  for (const auto& sql : recording->sql()) EXPECT_EQ(sql.find("DROP"), std::string::npos) << sql;
  EXPECT_EQ(count("billiard_tables"), 1);  // the upsert applied without the stray member
  // An operation that is not narrowed names only real columns or fails.
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_EQ(warnings()[0], std::string("[SyncApplicator] Failed to apply update on billiard_tables/t1: table "
                                       "billiard_tables has no column named \"") +
                               kHostile + "\"");
}

TEST_F(SyncApplicatorTest, OtherTablesAreIgnoredWithoutAMessage) {
  SyncOperation users = upsert("users", Json{{"id", "u1"}, {"email", "a@b"}});
  SyncOperation master = remove("sqlite_master", "x");
  // A table name with SQL text attached is not a synced table, so it is skipped like users and
  // sqlite_master.
  SyncOperation injected = upsert("billiard_tables; DROP TABLE billiard_tables", tablePayload("t1", "T"));
  applicator->applyOperations({users, master, injected});
  // log.lines holds every level, so not even an Info line was written.
  EXPECT_TRUE(log.lines.empty());
  for (const auto& sql : recording->sql()) {
    EXPECT_EQ(sql.find("users"), std::string::npos) << sql;
    EXPECT_EQ(sql.find("sqlite_master"), std::string::npos) << sql;
    EXPECT_EQ(sql.find("DROP"), std::string::npos) << sql;
  }
  EXPECT_EQ(count("billiard_tables"), 0);
}

TEST_F(SyncApplicatorTest, AMissingTableSkipsTheOperationWithAWarning) {
  exec("DROP TABLE finance_transactions");
  Json payload{{"id", "f1"}, {"businessId", "biz-1"}, {"type", "income"}, {"amount", 10}, {kHostile, 1}};
  // Two identical upserts: both warn "no such table" and neither issues an INSERT, though the
  // payload also holds the hostile member.
  applicator->applyOperations({upsert("finance_transactions", payload), upsert("finance_transactions", payload)});
  EXPECT_EQ(warnings(), std::vector<std::string>(
                            2,
                            "[SyncApplicator] Failed to apply upsert on finance_transactions/f1: no such table: "
                            "finance_transactions"));
  EXPECT_FALSE(recording->saw("INSERT"));
  // The empty column set is read once and kept.
  int pragmas = 0;
  for (const auto& sql : recording->sql()) pragmas += sql.rfind("PRAGMA table_info", 0) == 0;
  EXPECT_EQ(pragmas, 1);
}

TEST_F(SyncApplicatorTest, AFailedCommitWritesTheBatchAgainStatementByStatement) {
  // Every COMMIT is refused, so the batch's transaction cannot finish.
  recording->refuseStartingWith("COMMIT");
  Json noBusiness = tablePayload("t2", "Table 2");
  noBusiness.erase("businessId");
  applicator->applyOperations({upsert("billiard_tables", tablePayload("t1", "Table 1")),
                               upsert("billiard_tables", noBusiness),
                               upsert("billiard_sessions", sessionPayload("s1", "t1"))});
  // The refusal is lifted before the test's own reads.
  recording->acceptAll();
  // Trace: t1 and s1 land in the one-statement-at-a-time rerun, while t2 fails both times.
  EXPECT_EQ(count("billiard_tables"), 1);
  EXPECT_EQ(count("billiard_sessions"), 1);
  auto w = warnings();
  ASSERT_EQ(w.size(), 3u);
  // w[0] is t2's failure inside the transaction, w[1] the refused commit, and w[2] t2 failing
  // again in the rerun.
  EXPECT_EQ(w[1], "[SyncApplicator] Failed to commit received changes: refused: COMMIT");
  EXPECT_EQ(w[2], w[0]);  // the refused row fails again, on its own
  expectNoOpenTransaction();
}

TEST_F(SyncApplicatorTest, InsideAnOpenTransactionTheOperationsStillStandAlone) {
  // With the caller's transaction open, the applicator's BEGIN fails; it warns and still writes
  // each operation.
  exec("BEGIN");
  Json noBusiness = tablePayload("t2", "Table 2");
  noBusiness.erase("businessId");
  applicator->applyOperations(
      {upsert("billiard_tables", tablePayload("t1", "Table 1")), upsert("billiard_tables", noBusiness)});
  exec("COMMIT");
  // After the caller commits, t1 is kept and t2, which gave the second warning, is not.
  EXPECT_EQ(count("billiard_tables"), 1);
  auto w = warnings();
  ASSERT_EQ(w.size(), 2u);
  // A prefix test; the rest of the message is the database's error.
  EXPECT_EQ(w[0].rfind("[SyncApplicator] Could not open a transaction: ", 0), 0u) << w[0];
}

TEST_F(SyncApplicatorTest, AnEmptyTableListStartsThePullOver) {
  struct Case {
    const char* what;
    std::string cursor;
    bool withTable;
    std::string failPrefix;
    std::string expected;
  };
  // "57" with no tables resets to "0"; with a table it stays; a cursor already "0" is left alone;
  // a refused count leaves "57".
  const std::vector<Case> cases = {
      {"emptied database", "57", false, "", "0"},
      {"tables present", "57", true, "", "57"},
      {"already at the start", "0", false, "", "0"},
      {"count fails: left alone", "57", false, "SELECT COUNT", "57"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty billiard_tables so an earlier case's table does not carry
    // over.
    exec("DELETE FROM billiard_tables");
    if (c.withTable) addTable("t1");
    sync.setPullCursor(c.cursor);
    // Clears what was recorded so the check below sees only this case's statements.
    recording->clear();
    recording->refuseStartingWith(c.failPrefix);
    applicator->resetCursorIfEmpty(sync);
    EXPECT_EQ(sync.lastSyncVersion(), c.expected);
    if (c.cursor == "0") {
      // A cursor already "0" is left without even counting the tables.
      EXPECT_TRUE(recording->statements.empty());
    }
  }
  // No case logs anything, the refused count included.
  EXPECT_TRUE(log.lines.empty());
}

struct Reconcile : SyncApplicatorTest {
  // scoped defaults to true, which reconcile requires before it acts on an entry.
  static Json entry(const std::string& entity, std::vector<std::string> ids, bool scoped = true) {
    return Json{{"entity", entity}, {"scoped", scoped}, {"ids", ids}};
  }
  std::vector<std::string> ids(const std::string& table) {
    std::vector<std::string> out;
    for (const auto& r : rows("SELECT id FROM " + table + " ORDER BY id")) out.push_back(r["id"].get<std::string>());
    return out;
  }
  // As one Json value, the order of removals is compared along with their counts.
  static Json removals(const std::vector<SyncApplicator::Removal>& list) {
    Json out = Json::array();
    for (const auto& r : list) out.push_back(Json{{"entity", r.entity}, {"removed", r.removed}});
    return out;
  }
};

TEST_F(Reconcile, RemovesChildrenBeforeTheirParents) {
  addTable("t1");
  addTable("t2");
  addReservation("r1", "t2");
  addReservation("r2", "t1");
  // Parents listed first in the answer; the foreign keys would refuse that order.
  Json checksum{{"entities", Json::array({entry("billiard_tables", {"t1"}), entry("billiard_reservations", {"r2"}),
                                          entry("billiard_sessions", {})})}};
  // Keep t1 and r2; sessions list no ids and hold none, so nothing is removed there and no entry
  // for them appears.
  auto result = applicator->reconcile(checksum);
  // Reservations come first although the answer listed tables first: removing r1 before t2 lets
  // the foreign key allow deleting t2.
  EXPECT_EQ(removals(result), (Json::parse(R"([{"entity":"billiard_reservations","removed":1},
                                               {"entity":"billiard_tables","removed":1}])")));
  EXPECT_EQ(ids("billiard_tables"), std::vector<std::string>{"t1"});
  EXPECT_EQ(ids("billiard_reservations"), std::vector<std::string>{"r2"});
  // Exactly one line, at Info, summarising the removals in the order they happened.
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].first, LogLevel::Info);
  EXPECT_EQ(log.lines[0].second,
            "[reconcile] removed orphaned local rows: "
            R"([{"entity":"billiard_reservations","removed":1},{"entity":"billiard_tables","removed":1}])");
  EXPECT_TRUE(sync.pendingOps().empty());  // removals are local only
}

TEST_F(Reconcile, SkipsUnscopedOtherAndMalformedEntries) {
  addTable("t1");
  addReservation("r1", "t1");
  // Unscoped; scoped but without ids; not a synced table; not an object; scoped given as a string
  // rather than true.
  Json checksum{
      {"entities",
       Json::array({entry("billiard_tables", {}, false), Json{{"entity", "billiard_reservations"}, {"scoped", true}},
                    entry("users", {}), Json("billiard_tables"),
                    Json{{"entity", "billiard_tariffs"}, {"scoped", "yes"}, {"ids", Json::array()}}})}};
  EXPECT_TRUE(applicator->reconcile(checksum).empty());
  EXPECT_EQ(ids("billiard_tables"), std::vector<std::string>{"t1"});
  EXPECT_EQ(ids("billiard_reservations"), std::vector<std::string>{"r1"});
  // Only the entry without ids is warned about; the others are skipped silently.
  EXPECT_EQ(warnings(), std::vector<std::string>{"[reconcile] failed for billiard_reservations: checksum entry has "
                                                 "no ids"});
  // A null answer, an array and a string for entities are all unreadable, so nothing is removed.
  for (const Json& bad : {Json(), Json::array(), Json{{"entities", "all"}}})
    EXPECT_TRUE(applicator->reconcile(bad).empty());
  EXPECT_FALSE(recording->saw("users"));
}

TEST_F(Reconcile, AFailingEntityIsLeftWholeAndTheOthersFollow) {
  addTable("t1");
  addTable("t2");
  addTable("t3");
  addReservation("r1", "t1");
  addReservation("r9", "t3");
  // f9 is a tariff the answer below no longer lists.
  exec(
      "INSERT INTO billiard_tariffs (id, business_id, name, created_at, updated_at) VALUES ('f9', 'biz-1', 'Old', ?, "
      "?)",
      {kAt, kAt});
  // The service still lists r1 but no longer t1, t2 or t3: deleting t1 is
  // refused by r1, so t2 and t3 stay as well.
  Json checksum{{"entities", Json::array({entry("billiard_tables", {}), entry("billiard_tariffs", {}),
                                          entry("billiard_reservations", {"r1"})})}};
  // Reservations lose r9 and tariffs lose f9; tables would lose t1, t2 and t3, but r1 still refers
  // to t1, so the three deletions roll back together.
  auto result = applicator->reconcile(checksum);
  EXPECT_EQ(removals(result), (Json::parse(R"([{"entity":"billiard_reservations","removed":1},
                                               {"entity":"billiard_tariffs","removed":1}])")));
  EXPECT_EQ(ids("billiard_tables"), (std::vector<std::string>{"t1", "t2", "t3"}));
  EXPECT_TRUE(ids("billiard_tariffs").empty());
  EXPECT_EQ(warnings(), std::vector<std::string>{"[reconcile] failed for billiard_tables: error returned from "
                                                 "database: (code: 787) FOREIGN KEY constraint failed"});
  EXPECT_TRUE(log.contains(
      R"([reconcile] removed orphaned local rows: [{"entity":"billiard_reservations","removed":1},{"entity":"billiard_tariffs","removed":1}])"));

  // A failed read of one table is reported the same way.
  log.lines.clear();
  // Refusing the read fails billiard_tables before any delete; r9 and f9 are already gone, so
  // nothing else is removed.
  recording->refuseStartingWith("SELECT id FROM billiard_tables");
  EXPECT_TRUE(applicator->reconcile(checksum).empty());
  EXPECT_EQ(warnings(), std::vector<std::string>{"[reconcile] failed for billiard_tables: refused: SELECT id FROM "
                                                 "billiard_tables"});
  // With nothing removed, no summary line is written.
  EXPECT_FALSE(log.contains("removed orphaned"));
}

}  // namespace
}  // namespace kivora
