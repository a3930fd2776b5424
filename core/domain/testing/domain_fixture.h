// Test-only: the sync fixture (a migrated in-memory SQLite database, a fake
// clock, an account that can be signed in, the sync queue) with a light bridge
// that answers as told, for the domain tests. Only *_test.cpp files that
// themselves include core/platform/testing/sqlite.h may use it (they stay
// native).
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/cloud/testing/sync_fixture.h"
#include "core/domain/context.h"
#include "core/platform/light_bridge.h"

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

// The sync fixture's database, clock and stores, with a light bridge that
// answers as told, and the domain context over them.
struct DomainFixture : kivora::testing::SyncFixture {
  FakeLightBridge light;
  std::vector<std::pair<std::string, std::string>> lightErrors;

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
};

}  // namespace kivora::domain::testing
