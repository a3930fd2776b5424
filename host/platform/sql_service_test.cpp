/*
 * Tests the SQL service and the file key-value store against a real temporary directory. A
 * database is loaded by its connection name and then used through select and execute, and the
 * tests pin the exact error texts, how JSON values bind and how rows come back. The key-value test
 * checks that a value reads back, that its file is readable by its owner alone, and that no
 * temporary file is left behind.
 */
#include "host/platform/sql_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "host/platform/native_platform.h"

namespace kivora::native {
namespace {

namespace fs = std::filesystem;

struct SqlFixture : ::testing::Test {
  // Two levels under a per-process directory, so the first load has to create the missing parents;
  // TearDown removes from that per-process directory down, taking the whole tree.
  fs::path dir = fs::temp_directory_path() / ("kivora-sql-" + std::to_string(::getpid())) / "deep" / "app";
  void TearDown() override { fs::remove_all(dir.parent_path().parent_path()); }
};

TEST_F(SqlFixture, LoadCreatesMissingParentsAndAnswersTheName) {
  SqlService sql(dir.string());
  auto name = sql.load(kConnectionName);
  ASSERT_TRUE(name.ok()) << name.error();
  EXPECT_EQ(*name, "sqlite:kivora.db");
  EXPECT_TRUE(fs::exists(dir / "kivora.db"));
  auto fk = sql.select(*name, "PRAGMA foreign_keys", {});
  EXPECT_EQ((*fk)[0]["foreign_keys"], 1);
}

TEST_F(SqlFixture, ErrorTextsAreTheContract) {
  SqlService sql(dir.string());
  EXPECT_EQ(sql.load("kivora.db").error(), "invalid connection url: kivora.db");
  EXPECT_EQ(sql.load("postgres:x").error(), "invalid connection url: postgres:x");
  EXPECT_EQ(sql.execute("sqlite:other.db", "SELECT 1", {}).error(), "database sqlite:other.db not loaded");
  EXPECT_EQ(sql.select("sqlite:other.db", "SELECT 1", {}).error(), "database sqlite:other.db not loaded");
  ASSERT_TRUE(sql.load(kConnectionName).ok());
  // A blob column is refused by its type name rather than converted.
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
  // A repeated column name keeps the later value in the earlier place: a is 3 and still comes
  // before b.
  auto dup = sql.select(kConnectionName, "SELECT 1 AS a, 2 AS b, 3 AS a", {});
  EXPECT_EQ((*dup)[0].toJson().dump(), R"({"a":3,"b":2})");
  auto ex = sql.execute(kConnectionName, "CREATE TABLE t (v)", {});
  ASSERT_TRUE(ex.ok());
  auto ins = sql.execute(kConnectionName, "INSERT INTO t VALUES (?), (?)", {Json("a"), Json("b")});
  EXPECT_EQ(ins->rowsAffected, 2);
  // Two rows go into a fresh table, so rowsAffected counts both and lastInsertId is the rowid of
  // the second, 2.
  EXPECT_EQ(ins->lastInsertId, 2);
}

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
  // A key that names a path outside the store's directory is refused.
  EXPECT_FALSE(kv.set("../escape", "x").ok());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kivora::native
