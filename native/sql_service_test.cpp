/*
 * Tests SqlService against a real SQLite file in a per-process temporary folder. The tests cover
 * loading a connection URL, the folder's and files' permissions, where savepoint journals go, the
 * exact error texts, binding by JSON type and the shape of the rows, the cache of kept statements
 * (reset, schema changes, least-recently-used eviction, size zero) and closing. Each test builds
 * its own SqlService on the fixture's folder, and the fixture deletes that folder's grandparent
 * afterwards. The checks rely on POSIX stat and chmod, and on Linux's /proc/self/fd.
 */
#include "native/sql_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "native/native_platform.h"

namespace kivora::native {
namespace {

namespace fs = std::filesystem;

struct SqlFixture : ::testing::Test {
  // The process id keeps concurrent test processes apart. The two levels "deep/app" do not exist
  // yet, so load has to create the parents itself.
  fs::path dir = fs::temp_directory_path() / ("kivora-sql-" + std::to_string(::getpid())) / "deep" / "app";
  // Removes the per-process folder, two levels above dir, so the parents that load created go too.
  void TearDown() override { fs::remove_all(dir.parent_path().parent_path()); }
};

TEST_F(SqlFixture, LoadCreatesMissingParentsAndAnswersTheName) {
  SqlService sql(dir.string());
  auto name = sql.load(kConnectionName);
  ASSERT_TRUE(name.ok()) << name.error();
  // load answers the name that the later calls address the database by.
  EXPECT_EQ(*name, "sqlite:kivora.db");
  EXPECT_TRUE(fs::exists(dir / "kivora.db"));
  auto fk = sql.select(*name, "PRAGMA foreign_keys", {});
  // Foreign-key enforcement is switched on for every loaded connection.
  EXPECT_EQ((*fk)[0]["foreign_keys"], 1);
}

// The folder and the database are the user's alone, also where an older
// version left them readable to everyone.
TEST_F(SqlFixture, TheFolderAndTheDatabaseAreTheUsersAlone) {
  // Answers the permission bits, or 01000 when stat fails. That value lies outside 0777, so a
  // missing file never matches an expected mode.
  auto mode = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 01000u;
  };
  {
    SqlService sql(dir.string());
    auto name = sql.load(kConnectionName);
    ASSERT_TRUE(name.ok()) << name.error();
    // A write first, so that the -wal file exists when its mode is checked.
    ASSERT_TRUE(sql.execute(*name, "CREATE TABLE t (v TEXT)", {}).ok());
    EXPECT_EQ(mode(dir), 0700u);
    EXPECT_EQ(mode(dir / "kivora.db"), 0600u);
    EXPECT_EQ(mode(dir / "kivora.db-wal"), 0600u);
  }
  ::chmod(dir.c_str(), 0755);
  ::chmod((dir / "kivora.db").c_str(), 0644);
  // The first service was destroyed at the end of the block. This one loads files that were
  // loosened in between and must tighten them again.
  SqlService again(dir.string());
  ASSERT_TRUE(again.load(kConnectionName).ok());
  EXPECT_EQ(mode(dir), 0700u);
  EXPECT_EQ(mode(dir / "kivora.db"), 0600u);
}

// The journal that lets a savepoint undo itself stays in memory however large
// it grows: no temporary file is opened for it (SQLite would move it to one
// past 64 KiB).
TEST_F(SqlFixture, SavepointJournalsStayInMemory) {
  // Counts this process's open descriptors. The iterator's own descriptor is counted in both calls
  // alike, so comparing two counts stays exact.
  auto openFiles = [] {
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  SqlService sql(dir.string());
  ASSERT_TRUE(sql.load(kConnectionName).ok());
  ASSERT_TRUE(sql.execute(kConnectionName, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)", {}).ok());
  // Fills 400 rows, each with a 1000-character text, so that the update below journals far more
  // than the 64 KiB threshold.
  ASSERT_TRUE(sql.execute(kConnectionName,
                          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
                          "INSERT INTO t SELECT i, printf('%.1000c', 'a') FROM n",
                          {})
                  .ok());
  // Counted after the fill, so only descriptors that the savepoint itself opens would change the
  // number.
  const int before = openFiles();
  ASSERT_TRUE(sql.execute(kConnectionName, "BEGIN", {}).ok());
  ASSERT_TRUE(sql.execute(kConnectionName, "SAVEPOINT s", {}).ok());
  ASSERT_TRUE(sql.execute(kConnectionName, "UPDATE t SET v = v || 'x'", {}).ok());  // about 400 KiB journaled
  // Checked while the savepoint is still open, which is when its journal exists.
  EXPECT_EQ(openFiles(), before);
  ASSERT_TRUE(sql.execute(kConnectionName, "ROLLBACK TO s", {}).ok());
  ASSERT_TRUE(sql.execute(kConnectionName, "COMMIT", {}).ok());
  // The rollback to s undid every appended 'x', and the commit kept nothing of the update.
  EXPECT_EQ(sql.select(kConnectionName, "SELECT COUNT(*) AS n FROM t WHERE v LIKE '%x'", {})->front()["n"], 0);
}

// Callers match these texts verbatim, so each one is compared whole.
TEST_F(SqlFixture, ErrorTextsAreTheContract) {
  SqlService sql(dir.string());
  // Neither a bare file name nor another URL scheme is accepted; only "sqlite:" URLs load.
  EXPECT_EQ(sql.load("kivora.db").error(), "invalid connection url: kivora.db");
  EXPECT_EQ(sql.load("postgres:x").error(), "invalid connection url: postgres:x");
  // A name that was never loaded fails on both execute and select, with the same text.
  EXPECT_EQ(sql.execute("sqlite:other.db", "SELECT 1", {}).error(), "database sqlite:other.db not loaded");
  EXPECT_EQ(sql.select("sqlite:other.db", "SELECT 1", {}).error(), "database sqlite:other.db not loaded");
  ASSERT_TRUE(sql.load(kConnectionName).ok());
  // x'00ff' is a BLOB, which rows cannot carry.
  EXPECT_EQ(sql.select(kConnectionName, "SELECT x'00ff' AS b", {}).error(), "unsupported datatype: BLOB");
  EXPECT_EQ(sql.execute(kConnectionName, "SELEC 1", {}).error(),
            "error returned from database: (code: 1) near \"SELEC\": syntax error");
}

TEST_F(SqlFixture, ValuesBindByJsonTypeAndRowsKeepColumnOrder) {
  SqlService sql(dir.string());
  ASSERT_TRUE(sql.load(kConnectionName).ok());
  auto rows = sql.select(kConnectionName, "SELECT ? AS z, ? AS a, ? AS m, ? AS n, typeof(?) AS t",
                         {Json("text"), Json(42), Json(1.5), Json(nullptr), Json(7)});
  ASSERT_TRUE(rows.ok()) << rows.error();
  EXPECT_EQ((*rows)[0].toJson().dump(), R"({"z":"text","a":42,"m":1.5,"n":null,"t":"integer"})");
  // A repeated column name keeps the place of its first use, and the later value wins: 1, 2, 3
  // becomes {"a":3,"b":2}.
  auto dup = sql.select(kConnectionName, "SELECT 1 AS a, 2 AS b, 3 AS a UNION ALL SELECT 4, NULL, 'six'", {});
  ASSERT_EQ(dup->size(), 2u);
  EXPECT_EQ((*dup)[0].toJson().dump(), R"({"a":3,"b":2})");
  // The second row of a UNION takes its names from the first select.
  EXPECT_EQ((*dup)[1].toJson().dump(), R"({"a":"six","b":null})");
  auto ex = sql.execute(kConnectionName, "CREATE TABLE t (v)", {});
  ASSERT_TRUE(ex.ok());
  auto ins = sql.execute(kConnectionName, "INSERT INTO t VALUES (?), (?)", {Json("a"), Json("b")});
  // Two rows in one statement: rowsAffected counts both, and lastInsertId is the rowid of the last
  // one.
  EXPECT_EQ(ins->rowsAffected, 2);
  EXPECT_EQ(ins->lastInsertId, 2);
}

TEST_F(SqlFixture, KeptStatementsAreResetAndClearedAfterEveryUse) {
  SqlService sql(dir.string());
  ASSERT_TRUE(sql.load(kConnectionName).ok());
  const std::string insert = "INSERT INTO t (id, v) VALUES (?, ?)";
  ASSERT_TRUE(sql.execute(kConnectionName, "CREATE TABLE t (id INTEGER PRIMARY KEY, v)", {}).ok());
  ASSERT_TRUE(sql.execute(kConnectionName, insert, {Json(1), Json("one")}).ok());
  // A failed step leaves the kept statement usable, with the same error text
  // a freshly prepared one gives.
  EXPECT_EQ(sql.execute(kConnectionName, insert, {Json(1), Json("again")}).error(),
            "error returned from database: (code: 1555) UNIQUE constraint failed: t.id");
  // Fewer values than the last call: the missing one is NULL, not the last value.
  ASSERT_TRUE(sql.execute(kConnectionName, insert, {Json(2)}).ok());
  // The BLOB row has id 3, so the id < 3 select never reads it, while the unfiltered select below
  // does.
  ASSERT_TRUE(sql.execute(kConnectionName, "INSERT INTO t (id, v) VALUES (3, x'00')", {}).ok());
  auto rows = sql.select(kConnectionName, "SELECT id, v FROM t WHERE id < 3 ORDER BY id", {});
  ASSERT_TRUE(rows.ok()) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[1].toJson().dump(), R"({"id":2,"v":null})");
  // front() is the most recently used kept statement.
  EXPECT_EQ(sql.cachedStatements(kConnectionName).front(), "SELECT id, v FROM t WHERE id < 3 ORDER BY id");

  // A select that fails halfway through its rows fails the same way again
  // and leaves no read open: the table can be dropped right after, which an
  // unfinished read would block.
  const std::string all = "SELECT v FROM t ORDER BY id";
  // Rows 1 and 2 read fine and row 3 fails. The second identical call shows the kept statement was
  // reset after the failure.
  EXPECT_EQ(sql.select(kConnectionName, all, {}).error(), "unsupported datatype: BLOB");
  EXPECT_EQ(sql.select(kConnectionName, all, {}).error(), "unsupported datatype: BLOB");
  // DROP TABLE succeeds only when no unfinished read holds the table.
  EXPECT_TRUE(sql.execute(kConnectionName, "DROP TABLE t", {}).ok());
}

TEST_F(SqlFixture, KeptStatementsFollowSchemaChanges) {
  SqlService sql(dir.string());
  ASSERT_TRUE(sql.load(kConnectionName).ok());
  const std::string all = "SELECT * FROM t";
  ASSERT_TRUE(sql.execute(kConnectionName, "CREATE TABLE t (a)", {}).ok());
  ASSERT_TRUE(sql.execute(kConnectionName, "INSERT INTO t VALUES (1)", {}).ok());
  EXPECT_EQ(sql.select(kConnectionName, all, {})->front().toJson().dump(), R"({"a":1})");
  ASSERT_TRUE(sql.execute(kConnectionName, "ALTER TABLE t ADD COLUMN b DEFAULT 'x'", {}).ok());
  EXPECT_EQ(sql.select(kConnectionName, all, {})->front().toJson().dump(), R"({"a":1,"b":"x"})");

  // Once the table is gone the kept statements fail as new ones would, and
  // work again once it is back.
  ASSERT_TRUE(sql.execute(kConnectionName, "DROP TABLE t", {}).ok());
  // The kept "SELECT *" fails with the text a fresh prepare gives.
  EXPECT_EQ(sql.select(kConnectionName, all, {}).error(), "error returned from database: (code: 1) no such table: t");
  EXPECT_EQ(sql.execute(kConnectionName, "INSERT INTO t VALUES (1)", {}).error(),
            "error returned from database: (code: 1) no such table: t");
  ASSERT_TRUE(sql.execute(kConnectionName, "CREATE TABLE t (c, d)", {}).ok());
  // The kept CREATE statement runs again rather than answering its earlier success.
  EXPECT_EQ(sql.execute(kConnectionName, "CREATE TABLE t (c, d)", {}).error(),
            "error returned from database: (code: 1) table t already exists");
  ASSERT_TRUE(sql.execute(kConnectionName, "INSERT INTO t VALUES (?, ?)", {Json(5), Json(6)}).ok());
  // The kept "SELECT *" now expands to the new columns c and d, not to a and b.
  EXPECT_EQ(sql.select(kConnectionName, all, {})->front().toJson().dump(), R"({"c":5,"d":6})");
}

TEST_F(SqlFixture, TheLeastRecentlyUsedStatementMakesRoom) {
  // Room for two kept statements.
  SqlService sql(dir.string(), 2);
  ASSERT_TRUE(sql.load(kConnectionName).ok());
  ASSERT_TRUE(sql.select(kConnectionName, "SELECT 1", {}).ok());
  ASSERT_TRUE(sql.select(kConnectionName, "SELECT 2", {}).ok());
  // Using "SELECT 1" again makes it the most recent. "SELECT 3" therefore evicts "SELECT 2",
  // leaving {"SELECT 3", "SELECT 1"}.
  ASSERT_TRUE(sql.select(kConnectionName, "SELECT 1", {}).ok());
  ASSERT_TRUE(sql.select(kConnectionName, "SELECT 3", {}).ok());
  EXPECT_EQ(sql.cachedStatements(kConnectionName), (std::vector<std::string>{"SELECT 3", "SELECT 1"}));
  // Neither failed nor empty statements take a place.
  EXPECT_FALSE(sql.execute(kConnectionName, "SELEC 1", {}).ok());
  // Text with no statement in it succeeds without preparing anything.
  EXPECT_TRUE(sql.execute(kConnectionName, "  ", {}).ok());
  EXPECT_EQ(sql.cachedStatements(kConnectionName), (std::vector<std::string>{"SELECT 3", "SELECT 1"}));
  // This text differs from the evicted "SELECT 2", so it is prepared anew and still runs.
  auto again = sql.select(kConnectionName, "SELECT 2 AS n", {});
  EXPECT_EQ((*again)[0]["n"], 2);

  // A capacity of zero keeps nothing, but statements still run.
  SqlService none(dir.string(), 0);
  ASSERT_TRUE(none.load(kConnectionName).ok());
  EXPECT_EQ(none.select(kConnectionName, "SELECT 7 AS n", {})->front()["n"], 7);
  EXPECT_TRUE(none.cachedStatements(kConnectionName).empty());
}

TEST_F(SqlFixture, ClosingFinalizesKeptStatementsAndClosesTheFile) {
  SqlService sql(dir.string());
  ASSERT_TRUE(sql.load(kConnectionName).ok());
  ASSERT_TRUE(sql.execute(kConnectionName, "CREATE TABLE t (v)", {}).ok());
  ASSERT_TRUE(sql.execute(kConnectionName, "INSERT INTO t VALUES (?)", {Json("kept")}).ok());
  ASSERT_TRUE(sql.select(kConnectionName, "SELECT v FROM t", {}).ok());
  // The write-ahead log exists while the connection is open.
  EXPECT_TRUE(fs::exists(dir / "kivora.db-wal"));
  ASSERT_TRUE(sql.close(kConnectionName).ok());
  // The write-ahead log goes only when the last connection really closes,
  // which an unfinalized statement would hold open.
  EXPECT_FALSE(fs::exists(dir / "kivora.db-wal"));
  // Closing also empties the cache that cachedStatements reports.
  EXPECT_TRUE(sql.cachedStatements(kConnectionName).empty());
  // The same name loads again after a close, and the committed row is still there.
  ASSERT_TRUE(sql.load(kConnectionName).ok());
  EXPECT_EQ(sql.select(kConnectionName, "SELECT v FROM t", {})->front()["v"], "kept");
}

// The store answers none for an absent key and writes a file that only its owner can read and
// write. No ".tmp" file is left behind, and a key that climbs out of the folder is refused.
TEST(FileKeyValueStore, WritesAtomicallyForTheUserOnly) {
  fs::path dir = fs::temp_directory_path() / ("kivora-kv-" + std::to_string(::getpid()));
  FileKeyValueStore kv(dir.string());
  EXPECT_FALSE(kv.get("kivora-billiard-auth").has_value());
  ASSERT_TRUE(kv.set("kivora-billiard-auth", "{\"state\":{},\"version\":0}").ok());
  EXPECT_EQ(kv.get("kivora-billiard-auth"), "{\"state\":{},\"version\":0}");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "kivora-billiard-auth").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir / "kivora-billiard-auth.tmp"));
  EXPECT_FALSE(kv.set("../escape", "x").ok());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kivora::native
