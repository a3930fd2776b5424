// Migrations and the wipe against real SQLite (the host's SQL service).
#include "core/store/store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/platform/testing/fakes.h"
#include "core/platform/testing/recording_database.h"
#include "core/platform/testing/sqlite.h"

namespace kivora {
namespace {

namespace fs = std::filesystem;

struct StoreFixture : ::testing::Test {
  // The directory name carries the process id and the test name, so tests running at the same time
  // never share a database file.
  fs::path dir = fs::temp_directory_path() / ("kivora-store-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::unique_ptr<testing::Sqlite> sql;
  testing::CaptureLog log;
  // Set by the opener to the recording wrapper it hands to the Store; null until a store first
  // opens the database.
  testing::RecordingDatabase* counting = nullptr;
  // The fixture owns the real database the recording wrapper is built from, so it lives as long as
  // the test.
  std::unique_ptr<Database> raw;

  void SetUp() override {
    // Removes anything left by an earlier run before a fresh Sqlite is made on the directory.
    fs::remove_all(dir);
    sql = std::make_unique<testing::Sqlite>(dir.string());
  }
  // Deletes the directory again so no database outlives the test.
  void TearDown() override { fs::remove_all(dir); }

  // The rows of a statement as text, "a:b " a row (a kept total beside the
  // rows' own count reads the same when they agree).
  static std::string rowsText(Database& db, const std::string& sql) {
    std::string out;
    auto rows = db.select(sql);
    // A failed select becomes text too, so the comparison that uses it fails and shows the error.
    if (!rows) return "error: " + rows.error();
    for (const Row& r : *rows) {
      for (size_t i = 0; i < r.size(); ++i) {
        const Json value = r[r.column(i)];
        // Strings are written bare and every other value as JSON, columns are joined by ":" and
        // each row is followed by a space; the row ("b", 2, 958330) gives "b:2:958330 ".
        out += (i ? ":" : "") + (value.is_string() ? value.get<std::string>() : value.dump());
      }
      out += " ";
    }
    return out;
  }
  // Every migration below `version`.
  static std::vector<Migration> migrationsBelow(int version) {
    std::vector<Migration> out;
    // Keeps list order, so the result is a leading part of the migration list when versions rise.
    for (const Migration& m : migrations())
      if (m.version < version) out.push_back(m);
    return out;
  }

  Store makeStore() {
    return Store(
        [this]() -> Result<std::unique_ptr<Database>> {
          auto opened = sql->open();
          if (!opened) return opened.takeError();
          raw = std::move(*opened);
          auto c = std::make_unique<testing::RecordingDatabase>(*raw);
          counting = c.get();
          return std::unique_ptr<Database>(std::move(c));
        },
        log);
  }
};

TEST_F(StoreFixture, FirstStartCreatesTheSchemaAndSecondStartRunsNothing) {
  {
    Store store = makeStore();
    ASSERT_TRUE(store.runMigrations().ok());
    EXPECT_EQ(*store.schemaVersion(), migrations().back().version);
    EXPECT_TRUE(fs::exists(dir / "kivora.db"));
    auto mode = (*store.database())->select("PRAGMA journal_mode");
    // The store must leave the database in SQLite's write-ahead-log journal mode.
    EXPECT_EQ((*mode)[0]["journal_mode"], "wal");
    auto objects = (*store.database())
                       ->select("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid");
    std::vector<std::string> names;
    for (auto& r : *objects) names.push_back(r["name"].get<std::string>());
    EXPECT_EQ(names, (std::vector<std::string>{"schema_version",
                                               "billiard_tables",
                                               "idx_billiard_tables_biz",
                                               "billiard_tariffs",
                                               "idx_billiard_tariffs_biz",
                                               "billiard_sessions",
                                               "idx_billiard_sessions_biz",
                                               "idx_billiard_sessions_table",
                                               "billiard_reservations",
                                               "idx_billiard_reservations_biz",
                                               "idx_billiard_reservations_table",
                                               "finance_transactions",
                                               "idx_finance_tx_business",
                                               "sync_outbox",
                                               "idx_finance_tx_session",
                                               "billiard_rate_rules",
                                               "idx_billiard_rate_rules_biz",
                                               "billiard_hall_settings",
                                               "billiard_history_totals",
                                               "billiard_history_totals_insert",
                                               "billiard_history_totals_update",
                                               "billiard_history_totals_delete",
                                               "idx_billiard_sessions_running",
                                               "finance_session_incomes",
                                               "idx_finance_session_incomes_twice",
                                               "finance_session_incomes_insert",
                                               "finance_session_incomes_update",
                                               "finance_session_incomes_delete",
                                               "billiard_waitlist",
                                               "idx_billiard_waitlist_biz"}));
  }
  // The first store has gone out of scope; a new Sqlite on the same directory stands for the next
  // program start.
  sql = std::make_unique<testing::Sqlite>(dir.string());
  Store again = makeStore();
  ASSERT_TRUE(again.runMigrations().ok());
  // counting now belongs to the second store, so only its statements are recorded: with every
  // version already stored, its only write is the guard table's creation.
  ASSERT_EQ(counting->writes().size(), 1u);  // only the schema_version guard
  EXPECT_EQ(counting->writes()[0], "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER PRIMARY KEY)");
  auto rows = (*again.database())->select("SELECT version FROM schema_version ORDER BY version");
  ASSERT_EQ(rows->size(), migrations().size());
  // One schema_version row per migration, in list order, means no version was recorded twice.
  for (size_t i = 0; i < rows->size(); ++i) EXPECT_EQ((*rows)[i]["version"], migrations()[i].version);
}

TEST_F(StoreFixture, TablesWithoutVersionRowMigrateAgainCleanly) {
  Store store = makeStore();
  ASSERT_TRUE(store.runMigrations().ok());
  // Leaves every table in place with no recorded version, as if the version rows were lost;
  // rerunning the whole list must still succeed.
  ASSERT_TRUE((*store.database())->execute("DELETE FROM schema_version").ok());
  ASSERT_TRUE(store.runMigrations().ok());
  EXPECT_EQ(*store.schemaVersion(), migrations().back().version);
}

TEST_F(StoreFixture, DuplicateColumnIsToleratedAndOtherFailuresStop) {
  Store store = makeStore();
  ASSERT_TRUE(store.runMigrations().ok());
  // The trailing comment makes the statement longer than 80 characters, so the log check confirms
  // that only its first 80 are quoted.
  const std::string alter =
      "ALTER TABLE billiard_tables ADD COLUMN light_config TEXT /* a long comment to pass eighty characters */";
  std::vector<Migration> list = migrations();
  const int next = list.back().version + 1;
  // light_config already exists after the full list, so the ALTER fails as a duplicate column,
  // while the CREATE after it still runs and the version is recorded.
  list.push_back({next, alter + "; CREATE TABLE IF NOT EXISTS extra_thing (id TEXT)"});
  ASSERT_TRUE(store.runMigrations(list).ok());
  EXPECT_EQ(*store.schemaVersion(), next);
  // The skip warning is the only log line of the run.
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].first, LogLevel::Warn);
  EXPECT_EQ(log.lines[0].second, "[migrations] column already exists, skipping: " + alter.substr(0, 80));

  // The first statement succeeds and the second fails, so the run stops with an error and version
  // next + 1 is not recorded.
  list.push_back({next + 1, "CREATE TABLE IF NOT EXISTS ok_one (id TEXT); INSERT INTO missing_table VALUES (1)"});
  auto r = store.runMigrations(list);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "error returned from database: (code: 1) no such table: missing_table");
  EXPECT_EQ(*store.schemaVersion(), next);
}

// Play running when the device learns to keep start prices takes its
// tariff's of that moment, once; ended play and play without a tariff keep
// what they had.
TEST_F(StoreFixture, RunningPlayTakesItsTariffsPriceOnce) {
  Store store = makeStore();
  // Only the first three migrations run, so the sessions are written before the store learns to
  // keep start prices.
  std::vector<Migration> before(migrations().begin(), migrations().begin() + 3);
  ASSERT_TRUE(store.runMigrations(before).ok());
  Database& db = **store.database();
  const char* now = "2026-01-01T10:00:00.000Z";
  ASSERT_TRUE(db.execute("INSERT INTO billiard_tables (id, business_id, name, created_at, updated_at) "
                         "VALUES ('T', 'b', 'T', ?, ?)",
                         {now, now})
                  .ok());
  ASSERT_TRUE(db.execute("INSERT INTO billiard_tariffs (id, business_id, name, duration_minutes, price, created_at, "
                         "updated_at) VALUES ('h', 'b', 'Hour', 30, 750, ?, ?)",
                         {now, now})
                  .ok());
  // Four plays: one running with a tariff, one ended, one without a tariff and one naming a tariff
  // id that has no row.
  for (const char* values : {"('run', 'h', NULL)", "('ended', 'h', '2026-01-01T11:00:00.000Z')", "('none', NULL, NULL)",
                             "('gone', 'deleted', NULL)"})
    ASSERT_TRUE(db.execute(std::string("INSERT INTO billiard_sessions (id, tariff_id, ended_at, business_id, table_id, "
                                       "started_at, rate_per_hour, created_at, updated_at) SELECT v.column1, "
                                       "v.column2, v.column3, 'b', 'T', ?, 0, ?, ? FROM (VALUES ") +
                               values + ") v",
                           {now, now, now})
                    .ok());
  ASSERT_TRUE(store.runMigrations().ok());
  EXPECT_EQ(*store.schemaVersion(), migrations().back().version);
  auto rows =
      db.select("SELECT id, tariff_price, tariff_duration_minutes, rate_per_hour FROM billiard_sessions ORDER BY id");
  ASSERT_EQ(rows->size(), 4u);
  std::vector<std::string> got;
  for (const auto& r : *rows)
    got.push_back(r["id"].get<std::string>() + " " + r["tariff_price"].dump() + " " +
                  r["tariff_duration_minutes"].dump() + " " + r["rate_per_hour"].dump());
  // Only the running play takes the tariff: price 750 and 30 minutes, plus rate_per_hour 1500,
  // which is 750 per 30 minutes scaled to 60.
  EXPECT_EQ(got, (std::vector<std::string>{"ended null null 0.0", "gone null null 0.0", "none null null 0.0",
                                           "run 750.0 30 1500.0"}));
  // A later tariff edit reaches no stored session.
  ASSERT_TRUE(db.execute("UPDATE billiard_tariffs SET price = 900").ok());
  // Running the list again changes nothing, since every version is already recorded, so the
  // session keeps 750.
  ASSERT_TRUE(store.runMigrations().ok());
  EXPECT_EQ((*db.select("SELECT tariff_price FROM billiard_sessions WHERE id='run'"))[0]["tariff_price"], 750.0);
}

// The whole history's count and sum per hall: counted once from what is
// stored when the device upgrades, then kept by the database through every
// kind of write a play gets (the device's own, upserts of received rows, an
// ignored duplicate, ending, reopening, a move to another hall, a delete).
TEST_F(StoreFixture, HistoryTotalsFollowEveryWriteOfAPlay) {
  Store store = makeStore();
  // Stops short of version 8, so the plays inserted below already exist when the later migrations
  // run and must be picked up by their first count.
  ASSERT_TRUE(store.runMigrations(migrationsBelow(8)).ok());
  Database& db = **store.database();
  const char* now = "2026-01-01T10:00:00.000Z";
  ASSERT_TRUE(db.execute("INSERT INTO billiard_tables (id, business_id, name, created_at, updated_at) "
                         "VALUES ('T', 'b', 'T', ?, ?)",
                         {now, now})
                  .ok());
  auto insert = [&](const std::string& values) {
    return "INSERT INTO billiard_sessions (id, business_id, ended_at, amount, table_id, started_at, rate_per_hour, "
           "created_at, updated_at) SELECT v.column1, v.column2, v.column3, v.column4, 'T', '" +
           std::string(now) + "', 0, '" + now + "', '" + now + "' FROM (VALUES " + values + ") v";
  };
  // old1 and old2 are ended plays of hall b, oldrun is still running, and other belongs to hall c.
  ASSERT_TRUE(db.execute(insert("('old1', 'b', '2026-01-01T11:00:00Z', 700), ('old2', 'b', '2026-01-01T11:00:00Z', "
                                "258.33), ('oldrun', 'b', NULL, NULL), ('other', 'c', '2026-01-01T11:00:00Z', 5)"))
                  .ok());
  ASSERT_TRUE(store.runMigrations().ok());

  // What the rows themselves add up to, beside what the database keeps.
  auto kept = [&] {
    return rowsText(db,
                    "SELECT business_id, sessions, amount_milli FROM billiard_history_totals "
                    "WHERE sessions <> 0 OR amount_milli <> 0 ORDER BY business_id");
  };
  auto counted = [&] {
    return rowsText(db,
                    "SELECT business_id, COUNT(*) AS sessions, SUM(CAST(ROUND(COALESCE(amount, 0) * 1000) AS "
                    "INTEGER)) AS amount_milli FROM billiard_sessions WHERE ended_at IS NOT NULL GROUP BY "
                    "business_id ORDER BY business_id");
  };
  // Hall b has two ended plays, 700 + 258.33 = 958.33, which is 958330 thousandths, and its
  // running play is not counted; hall c has one play of 5, which is 5000.
  EXPECT_EQ(kept(), "b:2:958330 c:1:5000 ");

  // The writes run in this order and each builds on the rows the previous ones left, so the final
  // totals depend on the whole sequence.
  const std::vector<std::pair<const char*, std::string>> writes = {
      {"a new ended play", insert("('n1', 'b', '2026-01-01T12:00:00Z', 116.67)")},
      {"a new running play", insert("('r1', 'b', NULL, NULL)")},
      {"play ends with its amount",
       "UPDATE billiard_sessions SET ended_at='2026-01-01T13:00:00Z', amount=875 "
       "WHERE id='r1'"},
      {"a received amount, as an upsert",
       insert("('n1', 'b', '2026-01-01T12:00:00Z', 120)") +
           " WHERE true ON CONFLICT(id) DO UPDATE SET amount=excluded.amount, ended_at=excluded.ended_at"},
      {"a received duplicate ignored",
       "INSERT OR IGNORE INTO billiard_sessions SELECT * FROM billiard_sessions "
       "WHERE id='old1'"},
      {"ended play reopened", "UPDATE billiard_sessions SET ended_at=NULL, amount=NULL WHERE id='old2'"},
      {"a voided play (no amount)", "UPDATE billiard_sessions SET ended_at='2026-01-01T12:00:00Z' WHERE id='oldrun'"},
      {"a play moved to another hall", "UPDATE billiard_sessions SET business_id='c' WHERE id='old1'"},
      {"a play deleted", "DELETE FROM billiard_sessions WHERE id='n1'"},
      {"every play of a hall deleted", "DELETE FROM billiard_sessions WHERE business_id='c'"},
  };
  for (const auto& [what, sql] : writes) {
    auto done = db.execute(sql);
    ASSERT_TRUE(done.ok()) << what << ": " << done.error();
    // After every write the kept totals must equal a fresh count, so a write that slips past the
    // totals fails at its own step, named by what.
    EXPECT_EQ(kept(), counted()) << what;
  }
  // Hall b ends with r1 at 875 plus oldrun, ended without an amount and counted as 0; n1 was
  // deleted, old2 reopened and old1 moved to c, whose plays were then all deleted.
  EXPECT_EQ(kept(), "b:2:875000 ");
}

// Each play's standing incomes, counted once at the upgrade and kept through
// every write of an income: a new one, a voided one, one moved to another
// play, one received again as an upsert, one deleted.
TEST_F(StoreFixture, IncomeCountsPerPlayFollowEveryWriteOfAnIncome) {
  Store store = makeStore();
  // Again stops before version 8, so the incomes below exist before the per-play counts are first
  // made.
  ASSERT_TRUE(store.runMigrations(migrationsBelow(8)).ok());
  Database& db = **store.database();
  auto income = [](const std::string& values) {
    return "INSERT INTO finance_transactions (id, business_id, type, session_id, voided_at, amount, date, "
           "created_at, updated_at) SELECT v.column1, 'b', v.column2, v.column3, v.column4, 100, '2026-01-01', "
           "'2026-01-01T10:00:00Z', '2026-01-01T10:00:00Z' FROM (VALUES " +
           values + ") v WHERE true";
  };
  // At first only i1 and i2 stand: i3 is voided, e1 is an expense and i4 has no play, so the first
  // count is p1:2.
  ASSERT_TRUE(db.execute(income("('i1', 'income', 'p1', NULL), ('i2', 'income', 'p1', NULL), "
                                "('i3', 'income', 'p2', '2026-01-01T11:00:00Z'), ('e1', 'expense', 'p2', NULL), "
                                "('i4', 'income', NULL, NULL)"))
                  .ok());
  ASSERT_TRUE(store.runMigrations().ok());
  auto kept = [&] {
    return rowsText(db,
                    "SELECT session_id, standing FROM finance_session_incomes WHERE standing <> 0 "
                    "ORDER BY session_id");
  };
  auto counted = [&] {
    return rowsText(db,
                    "SELECT session_id, COUNT(*) AS standing FROM finance_transactions WHERE session_id IS "
                    "NOT NULL AND type = 'income' AND voided_at IS NULL GROUP BY session_id ORDER BY session_id");
  };
  EXPECT_EQ(kept(), "p1:2 ");
  const std::vector<std::pair<const char*, std::string>> writes = {
      {"a new income", income("('i5', 'income', 'p2', NULL)")},
      {"an income voided", "UPDATE finance_transactions SET voided_at='2026-01-01T12:00:00Z' WHERE id='i1'"},
      {"a voided income restored", "UPDATE finance_transactions SET voided_at=NULL WHERE id='i3'"},
      {"an income moved to another play", "UPDATE finance_transactions SET session_id='p3' WHERE id='i2'"},
      {"an income received again", income("('i5', 'income', 'p2', NULL)") +
                                       " ON CONFLICT(id) DO UPDATE SET session_id=excluded.session_id, "
                                       "voided_at=excluded.voided_at"},
      {"an income received for another play",
       income("('i5', 'income', 'p3', NULL)") + " ON CONFLICT(id) DO UPDATE SET session_id=excluded.session_id"},
      {"an income deleted", "DELETE FROM finance_transactions WHERE id='i3'"},
  };
  for (const auto& [what, sql] : writes) {
    auto done = db.execute(sql);
    ASSERT_TRUE(done.ok()) << what << ": " << done.error();
    EXPECT_EQ(kept(), counted()) << what;
  }
  // Trace: i5 gives p2 1; voiding i1 leaves p1 at 1; restoring i3 makes p2 2; moving i2 empties p1
  // and starts p3; i5 moving to p3 makes it 2; deleting i3 empties p2.
  EXPECT_EQ(kept(), "p3:2 ");
}

// A database that recorded a later migration before an earlier one was
// written (two lines of work, each with its own number) still gets the
// earlier one, once.
TEST_F(StoreFixture, AMigrationNumberedBelowTheNewestRecordedStillRuns) {
  Store store = makeStore();
  std::vector<Migration> without7;
  for (const Migration& m : migrations())
    if (m.version != 7) without7.push_back(m);
  // Records every version except 7, as a database that got 8 and later first would.
  ASSERT_TRUE(store.runMigrations(without7).ok());
  Database& db = **store.database();
  // The bill column appears only once migration 7 has run.
  EXPECT_FALSE(db.select("SELECT bill FROM billiard_sessions").ok());
  ASSERT_TRUE(store.runMigrations().ok());
  EXPECT_TRUE(db.select("SELECT bill FROM billiard_sessions").ok());
  auto versions = db.select("SELECT COUNT(*) AS n FROM schema_version");
  // One row per migration, so version 7 is recorded once beside the later ones.
  EXPECT_EQ((*versions)[0]["n"], static_cast<int64_t>(migrations().size()));
  // With the recording reset, a third run must issue no ALTER TABLE, so migration 7 does not run a
  // second time.
  counting->clear();
  ASSERT_TRUE(store.runMigrations().ok());
  for (const auto& st : counting->statements) EXPECT_EQ(st.sql.find("ALTER TABLE"), std::string::npos) << st.sql;
}

// A trigger's body is one statement with the statements inside it.
TEST(SplitStatements, KeepsATriggersBodyTogether) {
  const auto pieces = splitStatements(
      "CREATE TABLE a (x);\nCREATE TRIGGER t AFTER INSERT ON a BEGIN\n  UPDATE a SET x=1;\n  DELETE FROM a;\nEND;"
      "\nCREATE INDEX legend ON a(x);\n");
  // Three pieces: the semicolons inside BEGIN...END do not split the trigger.
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[1], "CREATE TRIGGER t AFTER INSERT ON a BEGIN\n  UPDATE a SET x=1;\nDELETE FROM a;\nEND");
  // The newline after the last ";" leaves an empty piece, which is dropped.
  EXPECT_EQ(pieces[2], "CREATE INDEX legend ON a(x)");
}

TEST_F(StoreFixture, OpeningHappensOnceAndAFailureIsRemembered) {
  int attempts = 0;
  Store store(
      [&]() -> Result<std::unique_ptr<Database>> {
        ++attempts;
        return fail("invalid connection url: kivora.db");
      },
      log);
  EXPECT_EQ(store.database().error(), "invalid connection url: kivora.db");
  EXPECT_EQ(store.runMigrations().error(), "invalid connection url: kivora.db");
  // Both database() and runMigrations() return the remembered error, while the opener runs only
  // once.
  EXPECT_EQ(attempts, 1);
}

TEST_F(StoreFixture, ForeignKeysAndChecksAreEnforcedAndWipeKeepsTheVersion) {
  Store store = makeStore();
  ASSERT_TRUE(store.runMigrations().ok());
  Database& db = **store.database();
  const Values t{"t1", "b1", "Table 1", "2026-01-01T00:00:00.000Z", "2026-01-01T00:00:00.000Z"};
  ASSERT_TRUE(db.execute("INSERT INTO billiard_tables (id, business_id, name, created_at, updated_at) "
                         "VALUES (?, ?, ?, ?, ?)",
                         t)
                  .ok());
  ASSERT_TRUE(db.execute("INSERT INTO billiard_sessions (id, business_id, table_id, started_at, rate_per_hour, "
                         "created_at, updated_at) VALUES ('s1', 'b1', 't1', 'x', 0, 'x', 'x')")
                  .ok());
  auto del = db.execute("DELETE FROM billiard_tables WHERE id = ?", {"t1"});
  // Deleting a table that a session still references is refused, which shows that foreign keys are
  // enforced on this connection.
  ASSERT_FALSE(del.ok());
  EXPECT_EQ(del.error(), "error returned from database: (code: 787) FOREIGN KEY constraint failed");

  // A zero and a negative income amount are both rejected by a CHECK constraint.
  for (double amount : {0.0, -5.0}) {
    auto r = db.execute(
        "INSERT INTO finance_transactions (id, business_id, type, amount, date, created_at, "
        "updated_at) VALUES (?, 'b1', 'income', ?, '2026-01-01', 'x', 'x')",
        {"f" + std::to_string(amount), amount});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("CHECK constraint failed"), std::string::npos) << r.error();
  }

  // An outbox row is staged so the wipe can be seen to empty the sync queue as well.
  ASSERT_TRUE(db.execute("INSERT INTO sync_outbox (op_id, entity, entity_id, operation, payload, client_ts) "
                         "VALUES ('op', 'billiard_tables', 't1', 'delete', '{}', 'x')")
                  .ok());
  ASSERT_TRUE(store.wipeLocalData().ok());
  for (const char* table : {"billiard_tables", "billiard_sessions", "finance_transactions", "sync_outbox"})
    EXPECT_EQ((*db.select(std::string("SELECT COUNT(*) AS n FROM ") + table))[0]["n"], 0);
  // The wipe empties the entity tables and the outbox but leaves schema_version, so the version
  // stays at the newest.
  EXPECT_EQ(*store.schemaVersion(), migrations().back().version);
}

}  // namespace
}  // namespace kivora
