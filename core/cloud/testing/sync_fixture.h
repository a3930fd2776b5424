// Test-only: a migrated in-memory SQLite database (core/platform/testing/sqlite.h),
// a fake clock, the account's and the sync queue's stores over an in-memory
// key-value store, and reads of the database as rows, for the tests of what
// runs over the database and the queue (the sync's pages, the domain's
// operations). Only *_test.cpp files that themselves include
// core/platform/testing/sqlite.h may use it (they stay native).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/account/auth_store.h"
#include "core/cloud/sync_store.h"
#include "core/platform/testing/fakes.h"
#include "core/platform/testing/sqlite.h"
#include "core/store/store.h"

namespace kivora::testing {

struct SyncFixture : ::testing::Test {
  static constexpr const char* kBusiness = "biz-1";

  Sqlite sql;
  CaptureLog log;
  Store store{[this]() -> Result<std::unique_ptr<Database>> { return sql.open(); }, log};
  FakeClock clock{1'767'225'600'000 /* 2026-01-01T00:00:00Z */};
  SeededRandom random;
  MemoryKeyValueStore kv;
  AuthStore auth{kv, random, log};
  SyncStore sync{kv, auth, clock, random, log};
  Database* db = nullptr;

  void SetUp() override {
    auto migrated = store.runMigrations();
    ASSERT_TRUE(migrated.ok()) << migrated.error();
    db = *store.database();
  }

  void signIn(const std::string& currency = "KZT") {
    auth.setAuth(std::string("access"), std::string("refresh"), Json{{"email", "op@example.com"}},
                 Json{{"id", kBusiness}, {"name", "Hall"}, {"currency", currency}}, std::string("owner"));
  }

  Rows rows(const std::string& sql, const Values& values = {}) {
    auto r = db->select(sql, values);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? *r : Rows{};
  }
  // The one row of a read, as a JSON object.
  Json row(const std::string& sql, const Values& values = {}) {
    auto r = rows(sql, values);
    EXPECT_EQ(r.size(), 1u) << sql;
    return r.empty() ? Json::object() : r.front().toJson();
  }
  void exec(const std::string& sql, const Values& values = {}) {
    auto r = db->execute(sql, values);
    ASSERT_TRUE(r.ok()) << r.error();
  }

  // Keys of the queued payloads, by operation, for comparing hand-overs.
  std::vector<std::string> queued() const {
    std::vector<std::string> out;
    for (const auto& op : sync.pendingOps()) out.push_back(op.operation + " " + op.entity);
    return out;
  }
};

}  // namespace kivora::testing
