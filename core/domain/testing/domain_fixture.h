// Test-only: a migrated in-memory SQLite database behind the host's SQL
// service, a fake clock, a light bridge that answers as told, and an account
// that can be signed in, for the domain tests. Only *_test.cpp files that
// themselves include host/ headers may use it (they stay native).
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/account/auth_store.h"
#include "core/cloud/sync_store.h"
#include "core/domain/context.h"
#include "core/platform/light_bridge.h"
#include "core/platform/testing/fakes.h"
#include "core/store/store.h"
#include "native/sql_service.h"

namespace kivora::domain::testing {

// Records every command and answers with the next queued outcome (success
// when none is queued), at once, on the caller's thread.
class FakeLightBridge : public LightBridge {
 public:
  struct Command {
    std::string driver;
    std::string config;
    bool on;
  };
  bool available() const override { return true; }
  void toggleLight(const std::string& driver, const std::string& config, bool on,
                   std::function<void(Status)> done) override {
    commands.push_back({driver, config, on});
    Status outcome;
    if (!outcomes.empty()) {
      outcome = outcomes.front();
      outcomes.pop_front();
    }
    done(outcome);
  }
  Result<std::vector<std::string>> listSerialPorts() override { return std::vector<std::string>{}; }

  std::vector<Command> commands;
  std::deque<Status> outcomes;
};

struct DomainFixture : ::testing::Test {
  static constexpr const char* kBusiness = "biz-1";

  native::SqlService sql{""};
  kivora::testing::CaptureLog log;
  Store store{[this]() -> Result<std::unique_ptr<Database>> {
                auto name = sql.load("sqlite::memory:");
                if (!name) return name.takeError();
                return std::unique_ptr<Database>(std::make_unique<native::SqlServiceDatabase>(sql, *name));
              },
              log};
  kivora::testing::FakeClock clock{1'767'225'600'000 /* 2026-01-01T00:00:00Z */};
  kivora::testing::SeededRandom random;
  kivora::testing::MemoryKeyValueStore kv;
  AuthStore auth{kv, random, log};
  SyncStore sync{kv, auth, clock, random, log};
  FakeLightBridge light;
  std::vector<std::pair<std::string, std::string>> lightErrors;
  Database* db = nullptr;

  void SetUp() override {
    auto migrated = store.runMigrations();
    ASSERT_TRUE(migrated.ok()) << migrated.error();
    db = *store.database();
  }

  DomainContext ctx() {
    DomainContext c{*db, clock, random, log};
    c.sync = &sync;
    c.light = &light;
    c.auth = &auth;
    c.onLightError = [this](const std::string& table, const std::string& error) {
      lightErrors.emplace_back(table, error);
    };
    return c;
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

}  // namespace kivora::domain::testing
