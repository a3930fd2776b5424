// Refresh-token rotation on both storages, on a fake clock: every renewal
// spends its token; the newest token's immediate predecessor sent again within
// the grace period (its answer lost on the way) gets the same successor; any
// other spent token revokes the whole sign-in. A SQLite file of the first
// schema is brought forward with its tokens intact.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>

#include "core/platform/testing/fakes.h"
#include "server/accounts.h"
#include "server/pg_storage.h"
#include "server/sqlite_storage.h"
#include "server/testing/pg_database.h"
#include "tests/peers/temp_dir.h"

namespace kivora::cloud {
namespace {

constexpr const char* kBiz = "dddddddd-0000-4000-8000-000000000004";

class RefreshRotation : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == testing::kPostgres) {
      database = testing::PgDatabase::create();
      if (!database) GTEST_SKIP() << testing::kNoTestServer;
      auto opened = PgStorage::open(database->uri());
      ASSERT_TRUE(opened.ok()) << opened.error();
      storage = std::move(*opened);
    } else {
      auto opened = SqliteStorage::open(dir.file("cloud.db"));
      ASSERT_TRUE(opened.ok()) << opened.error();
      storage = std::move(*opened);
    }
    Account a;
    a.user = {"user-d", "d@example.test", "Owner", "hash", true, "", "now"};
    a.business = {kBiz, "Hall", "KZT", "billiard", "now"};
    a.membership = {a.user.id, kBiz, "owner", {"tables.manage"}};
    ASSERT_TRUE(storage->createAccount(a).ok());
    accounts = std::make_unique<Accounts>(*storage, tokens, clock, random, log, false);
  }

  // A fresh sign-in's refresh token, stored as sign-in stores it.
  std::string signIn(const std::string& family) {
    const std::string token = newRefreshToken(random);
    RefreshTokenRecord r{sha256Hex(token), family, "user-d", kBiz, clock.nowMillis() + kRefreshTokenLifetimeMillis};
    EXPECT_TRUE(storage->storeRefreshToken(r).ok());
    return token;
  }
  Reply renew(const std::string& token) { return accounts->refresh(Json{{"refreshToken", token}}); }
  static std::string next(const Reply& r) { return r.body.value("refreshToken", std::string()); }

  peers::TempDir dir;
  std::unique_ptr<testing::PgDatabase> database;
  std::unique_ptr<Storage> storage;
  kivora::testing::FakeClock clock;
  kivora::testing::SeededRandom random;
  kivora::testing::CaptureLog log;
  AccessTokens tokens{std::string(32, 'k')};
  std::unique_ptr<Accounts> accounts;
};

TEST_P(RefreshRotation, ALostAnswerIsGivenAgainWithinTheGraceAndNeverAfter) {
  struct Case {
    const char* name;
    int64_t resendAfterMillis;
    bool accepted;
  };
  for (const Case& c : {Case{"at once", 0, true}, Case{"at the end of the grace", kRefreshReplayGraceMillis, true},
                        Case{"just after it", kRefreshReplayGraceMillis + 1, false}}) {
    SCOPED_TRACE(c.name);
    const std::string first = signIn(std::string("family-") + c.name);
    const Reply lost = renew(first);  // answered, but the answer never arrives
    ASSERT_EQ(lost.status, 200) << lost.body.dump();
    clock.advance(c.resendAfterMillis);
    const Reply again = renew(first);
    if (c.accepted) {
      ASSERT_EQ(again.status, 200) << again.body.dump();
      EXPECT_EQ(next(again), next(lost)) << "the same successor, so the device and the service agree";
      EXPECT_TRUE(tokens.verify(again.body["accessToken"].get<std::string>(), clock.nowMillis()));
      // The successor is the family's live token: it renews once as usual.
      const Reply onward = renew(next(again));
      ASSERT_EQ(onward.status, 200);
      EXPECT_NE(next(onward), next(again));
      EXPECT_EQ(renew(next(onward)).status, 200);
    } else {
      EXPECT_EQ(again.status, 401);
      EXPECT_EQ(again.body["code"], "refresh_token_reused");
      // The whole sign-in is gone, the successor included.
      EXPECT_EQ(renew(next(lost)).status, 401);
    }
  }
}

TEST_P(RefreshRotation, OnlyTheNewestTokensPredecessorIsForgivenAndReuseStillRevokesTheSignIn) {
  const std::string first = signIn("family-a");
  const std::string other = signIn("family-b");
  const std::string second = next(renew(first));
  const std::string third = next(renew(second));
  ASSERT_FALSE(third.empty());
  // `first` is two steps behind: someone else holds a copy. Revoked, all of it.
  const Reply reused = renew(first);
  EXPECT_EQ(reused.status, 401);
  EXPECT_EQ(reused.body["code"], "refresh_token_reused");
  EXPECT_EQ(renew(second).status, 401);
  EXPECT_EQ(renew(third).status, 401);
  // Another sign-in of the same operator is untouched.
  EXPECT_EQ(renew(other).status, 200);
  // A made-up token, and a revoked one, are simply unknown.
  EXPECT_EQ(renew("made-up").body["code"], "invalid_refresh_token");
}

TEST_P(RefreshRotation, SuccessorsAreDerivedFromTheTokenWithTheServicesKeyAndNeverStored) {
  const std::string first = signIn("family-c");
  const std::string second = next(renew(first));
  EXPECT_EQ(second, tokens.successorOf(first));
  EXPECT_NE(second, AccessTokens(std::string(32, 'x')).successorOf(first)) << "another key, another successor";
  EXPECT_EQ(second.size(), 43u);  // 32 bytes, base64url
  for (const auto& [level, line] : log.lines) {
    EXPECT_EQ(line.find(first), std::string::npos);
    EXPECT_EQ(line.find(second), std::string::npos);
  }
}

// Sign-out revokes the family of the token it is given, renewed or not;
// "everywhere" and a password change revoke every family of the user.
TEST_P(RefreshRotation, SignOutRevokesItsSignInAndEverywhereRevokesThemAll) {
  const std::string kept = signIn("family-kept");
  const std::string first = signIn("family-out");
  const std::string copied = next(renew(first));  // copied, then the device renews once more
  const std::string newest = next(renew(copied));
  ASSERT_FALSE(newest.empty());
  EXPECT_EQ(accounts->logout(Json{{"refreshToken", newest}}).status, 200);
  EXPECT_EQ(renew(copied).status, 401);
  EXPECT_EQ(renew(newest).status, 401);
  EXPECT_EQ(accounts->logout(Json{{"refreshToken", "made-up"}}).status, 200) << "answered alike";
  const std::string stillKept = next(renew(kept));
  ASSERT_FALSE(stillKept.empty());

  const std::string another = signIn("family-other");
  EXPECT_EQ(accounts->logoutEverywhere(AccessClaims{"user-d", kBiz, "owner", 0}).status, 200);
  EXPECT_EQ(renew(stillKept).status, 401);
  EXPECT_EQ(renew(another).status, 401);

  const std::string later = signIn("family-later");
  ASSERT_TRUE(storage->changePassword("user-d", "new-hash").ok());
  EXPECT_EQ(renew(later).status, 401);
  auto account = storage->findAccount("d@example.test");
  ASSERT_TRUE(account.ok() && account->has_value());
  EXPECT_EQ((*account)->user.passwordHash, "new-hash");
}

TEST(RefreshRotationMigration, AFirstSchemaFileKeepsItsTokensAndLearnsTheReplay) {
  peers::TempDir dir;
  const std::string path = dir.file("old.db");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const char* old = R"sql(
CREATE TABLE refresh_tokens (token_hash TEXT PRIMARY KEY, family_id TEXT NOT NULL, user_id TEXT NOT NULL,
  business_id TEXT NOT NULL, expires_at INTEGER NOT NULL, spent INTEGER NOT NULL DEFAULT 0,
  revoked INTEGER NOT NULL DEFAULT 0);
INSERT INTO refresh_tokens (token_hash, family_id, user_id, business_id, expires_at)
  VALUES ('aa', 'f', 'u', 'b', 9000000000000);
PRAGMA user_version=1;
)sql";
    ASSERT_EQ(sqlite3_exec(db, old, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  auto opened = SqliteStorage::open(path);
  ASSERT_TRUE(opened.ok()) << opened.error();
  RefreshTokenRecord nextRecord{"bb", "", "", "", 9000000000000};
  RefreshTokenRecord spent;
  auto r = (*opened)->rotateRefreshToken("aa", nextRecord, 1000, kRefreshReplayGraceMillis, &spent);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, RotateOutcome::Rotated);
  EXPECT_EQ(spent.familyId, "f");
  r = (*opened)->rotateRefreshToken("aa", nextRecord, 2000, kRefreshReplayGraceMillis, nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, RotateOutcome::Replayed);
}

INSTANTIATE_TEST_SUITE_P(Storage, RefreshRotation, ::testing::Values(testing::kSqlite, testing::kPostgres),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace kivora::cloud
