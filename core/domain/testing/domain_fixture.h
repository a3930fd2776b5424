// Test-only: the sync fixture (a migrated in-memory SQLite database, a fake
// clock, an account that can be signed in, the sync queue) with a light bridge
// that answers as told, for the domain tests. Only *_test.cpp files that
// themselves include core/platform/testing/sqlite.h may use it (they stay
// native).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/cloud/testing/sync_fixture.h"
#include "core/domain/context.h"
#include "core/domain/sync_outbox.h"
#include "core/platform/testing/fake_light_bridge.h"

namespace kivora::domain::testing {

using kivora::testing::FakeLightBridge;

// The sync fixture's database, clock and stores, with a light bridge that
// answers as told, and the domain context over them.
struct DomainFixture : kivora::testing::SyncFixture {
  SyncOutbox outbox{sync, random, log};
  FakeLightBridge light;
  std::vector<std::pair<std::string, std::string>> lightErrors;

  DomainContext ctx() {
    DomainContext c{*db, clock, random, log};
    c.outbox = &outbox;
    c.light = &light;
    c.auth = &auth;
    c.onLightError = [this](const std::string& table, const Error& error) {
      lightErrors.emplace_back(table, error.message);
    };
    return c;
  }
};

}  // namespace kivora::domain::testing
