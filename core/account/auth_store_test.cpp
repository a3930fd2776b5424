/*
 * Checks AuthStore against an in-memory key-value store, a seeded random source and a captured
 * log: the device id made once and kept, the refresh token surviving a restart while the access
 * token does not, permissions by role, recovery from an unreadable record, and listener calls.
 * Stores built one after another in a test share the fixture's `kv`, so a second store reads what
 * the first wrote.
 */
#include "core/account/auth_store.h"

#include <gtest/gtest.h>

#include "core/platform/testing/fakes.h"

namespace kivora {
namespace {

using testing::CaptureLog;
using testing::MemoryKeyValueStore;
using testing::SeededRandom;

struct AuthFixture : ::testing::Test {
  MemoryKeyValueStore kv;
  SeededRandom random{42};
  CaptureLog log;
};

TEST_F(AuthFixture, FirstStartMakesADeviceIdThatLaterStartsKeep) {
  std::string id;
  {
    AuthStore a(kv, random, log);
    id = a.state().deviceId;
    EXPECT_TRUE(a.state().hasHydrated);
    EXPECT_FALSE(a.isAuthenticated());
    // A length of 36 with '4' at index 14 is the canonical text form of a version-4 UUID.
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
  }
  // A differently seeded source shows the second store's id comes from the stored record, not from
  // repeating the same random draw.
  SeededRandom other(7);
  AuthStore b(kv, other, log);
  EXPECT_EQ(b.state().deviceId, id);
  Json stored = Json::parse(kv.values[kAuthStorageKey]);
  EXPECT_EQ(stored["version"], 0);
  EXPECT_EQ(stored["state"]["deviceId"], id);
  std::vector<std::string> keys;
  for (auto& [k, v] : stored["state"].items()) keys.push_back(k);
  // Checks both which keys persist (no accessToken, no hasHydrated) and the order they are written
  // in.
  EXPECT_EQ(keys, (std::vector<std::string>{"refreshToken", "user", "business", "role", "permissions", "deviceId"}));
}

TEST_F(AuthFixture, RestartKeepsRefreshTokenButNotAccessToken) {
  {
    AuthStore a(kv, random, log);
    a.setAuth("acc", "ref", Json{{"email", "op@hall.kz"}}, Json{{"id", "biz-1"}, {"currency", "KZT"}}, "admin",
              std::vector<std::string>{"tables.edit"});
    // The whole stored text is searched, so "acc" anywhere in the record would fail this.
    EXPECT_EQ(kv.values[kAuthStorageKey].find("acc"), std::string::npos) << "access token must not persist";
  }
  AuthStore b(kv, random, log);
  EXPECT_FALSE(b.state().accessToken.has_value());
  EXPECT_EQ(b.state().refreshToken, "ref");
  // A refresh token alone counts as signed in.
  EXPECT_TRUE(b.isAuthenticated());
  EXPECT_EQ(businessScope(b.state(), true).businessId, "biz-1");
  EXPECT_TRUE(businessScope(b.state(), true).ready);
  // A known business is not enough: ready also needs the database to be ready.
  EXPECT_FALSE(businessScope(b.state(), false).ready);
}

TEST_F(AuthFixture, SignOutAndInKeepTheDevice) {
  AuthStore a(kv, random, log);
  const std::string id = a.state().deviceId;
  a.setAuth("a", "r", nullptr, Json{{"id", "b"}}, "owner");
  a.clearAuth();
  EXPECT_FALSE(a.isAuthenticated());
  EXPECT_EQ(businessScope(a.state(), true).businessId, "");
  EXPECT_FALSE(businessScope(a.state(), true).ready);
  a.setAuth("a2", "r2", nullptr, Json{{"id", "c"}}, "owner");
  EXPECT_EQ(a.state().deviceId, id);
}

TEST_F(AuthFixture, PermissionsFollowRoleAndSetTokensKeepsThem) {
  AuthStore a(kv, random, log);
  a.setAuth("a", "r", nullptr, nullptr, "owner");
  // An owner with no permission list passes any permission name.
  EXPECT_TRUE(a.hasPermission("anything"));
  a.setAuth("a", "r", nullptr, nullptr, "cashier", std::vector<std::string>{"sessions.end"});
  EXPECT_TRUE(a.hasPermission("sessions.end"));
  EXPECT_FALSE(a.hasPermission("tables.delete"));
  // setTokens without a list keeps the earlier permissions; an empty list replaces them with none.
  a.setTokens("a2", "r2");
  EXPECT_TRUE(a.hasPermission("sessions.end"));
  a.setTokens("a3", "r3", std::vector<std::string>{});
  EXPECT_FALSE(a.hasPermission("sessions.end"));
  // The access token alone keeps the store authenticated.
  a.setTokens("a4", std::nullopt);
  EXPECT_TRUE(a.isAuthenticated());
}

TEST_F(AuthFixture, UnreadableRecordStartsSignedOutWithAFreshDevice) {
  kv.values[kAuthStorageKey] = "{not json";
  AuthStore a(kv, random, log);
  EXPECT_FALSE(a.isAuthenticated());
  EXPECT_TRUE(a.state().hasHydrated);
  EXPECT_EQ(a.state().deviceId.size(), 36u);
  EXPECT_TRUE(log.contains("unreadable"));
  // The bad record is replaced by a good one.
  EXPECT_FALSE(Json::parse(kv.values[kAuthStorageKey], nullptr, false).is_discarded());
}

TEST_F(AuthFixture, ListenersSeeEveryChange) {
  AuthStore a(kv, random, log);
  int calls = 0;
  int h = a.subscribe([&](const AuthState&) { ++calls; });
  a.setTokens("x", "y");
  a.clearAuth();
  a.unsubscribe(h);
  a.setTokens("x", "y");
  // setTokens and clearAuth before unsubscribe make 2 calls; the setTokens after it adds none.
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace kivora
