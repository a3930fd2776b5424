// E-mail verification on both storages, on a fake clock: codes expire, a
// registration again of an unverified address waits for its own code and
// takes the account over only with it, and wrong codes are counted in storage
// so that neither many addresses nor a restart get more guesses. A database of
// the schema before is brought forward on either storage.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <memory>
#include <regex>

#include "core/platform/testing/fakes.h"
#include "server/accounts.h"
#include "server/pg_storage.h"
#include "server/sqlite_storage.h"
#include "server/testing/pg_database.h"
#include "tests/peers/temp_dir.h"

namespace kivora::cloud {
namespace {

class Verification : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == testing::kPostgres) {
      database = testing::PgDatabase::create();
      if (!database) GTEST_SKIP() << testing::kNoTestServer;
    }
    restart();
  }
  // A new process on the same data: storage opened again, nothing kept in memory.
  void restart() {
    accounts.reset();
    storage.reset();
    if (database) {
      auto opened = PgStorage::open(database->uri());
      ASSERT_TRUE(opened.ok()) << opened.error();
      storage = std::move(*opened);
    } else {
      auto opened = SqliteStorage::open(dir.file("cloud.db"));
      ASSERT_TRUE(opened.ok()) << opened.error();
      storage = std::move(*opened);
    }
    accounts = std::make_unique<Accounts>(*storage, tokens, clock, random, log, true);
  }
  // Registers and answers the code the log shows for it.
  std::string registerAs(const std::string& email, const std::string& password, const std::string& hall = "Hall",
                         const std::string& from = "192.0.2.1") {
    const Reply r = accounts->registerAccount(
        Json{{"name", "N"}, {"email", email}, {"password", password}, {"businessName", hall}}, from);
    EXPECT_EQ(r.status, 201) << r.body.dump();
    std::smatch m;
    const std::string line = log.lines.empty() ? "" : log.lines.back().second;
    EXPECT_TRUE(std::regex_search(line, m, std::regex("verification code for .*: (\\d{6})$"))) << line;
    return m.size() > 1 ? m[1].str() : "";
  }
  int verify(const std::string& email, const std::string& code, const std::string& from = "192.0.2.2") {
    return accounts->verifyEmail(Json{{"email", email}, {"code", code}}, from).status;
  }
  Reply login(const std::string& email, const std::string& password) {
    return accounts->login(Json{{"email", email}, {"password", password}}, "192.0.2.3");
  }
  static std::string otherThan(const std::string& code) { return code == "123456" ? "654321" : "123456"; }

  peers::TempDir dir;
  std::unique_ptr<testing::PgDatabase> database;
  std::unique_ptr<Storage> storage;
  kivora::testing::FakeClock clock;
  kivora::testing::SeededRandom random;
  kivora::testing::CaptureLog log;
  AccessTokens tokens{std::string(32, 'k')};
  std::unique_ptr<Accounts> accounts;
};

TEST_P(Verification, ACodeHoldsForItsLifetimeAndNotAMomentLonger) {
  struct Case {
    const char* email;
    int64_t after;
    int status;
  };
  const std::vector<Case> cases = {
      {"early@example.test", kVerificationCodeLifetimeMillis - 1, 200},
      {"late@example.test", kVerificationCodeLifetimeMillis, 400},
  };
  for (const auto& c : cases) {
    const std::string code = registerAs(c.email, "correct horse");
    clock.advance(c.after);
    EXPECT_EQ(verify(c.email, code), c.status) << c.email;
  }
  // The late one registers again and gets a code that holds.
  const std::string again = registerAs("late@example.test", "battery staple");
  EXPECT_EQ(verify("late@example.test", again), 200);
  EXPECT_EQ(login("late@example.test", "battery staple").status, 200);
}

TEST_P(Verification, ASquatterNeverKeepsTheOwnerOutNorTakesTheAddress) {
  const std::string squatterCode = registerAs("owner@example.test", "squatter pass", "Squat", "203.0.113.9");
  const std::string ownerCode = registerAs("owner@example.test", "owner password", "Owner's hall", "198.51.100.4");
  // The squatter registers again after the owner: the owner's code still holds.
  const std::string laterSquat = registerAs("owner@example.test", "squatter again", "Squat 2", "203.0.113.9");
  EXPECT_EQ(login("owner@example.test", "squatter pass").status, 403) << "unverified: nobody signs in yet";

  EXPECT_EQ(verify("owner@example.test", ownerCode, "198.51.100.4"), 200);
  const Reply owner = login("owner@example.test", "owner password");
  ASSERT_EQ(owner.status, 200) << owner.body.dump();
  EXPECT_EQ(owner.body["business"]["name"], "Owner's hall");
  EXPECT_EQ(login("owner@example.test", "squatter pass").status, 401);
  EXPECT_EQ(login("owner@example.test", "squatter again").status, 401);
  // Taken now: the squatter's codes verify nothing, a registration is refused.
  for (const auto& code : {squatterCode, laterSquat})
    if (code != ownerCode) EXPECT_EQ(verify("owner@example.test", code, "203.0.113.10"), 400);
  const Reply more = accounts->registerAccount(
      Json{{"name", "N"}, {"email", "owner@example.test"}, {"password", "xxxxxxxx"}, {"businessName", "H"}},
      "203.0.113.11");
  EXPECT_EQ(more.status, 409);
  // The owner's code, sent again because its answer was lost, still answers verified.
  EXPECT_EQ(verify("owner@example.test", ownerCode, "198.51.100.4"), 200);
}

TEST_P(Verification, WrongCodesAreCountedInStorageAcrossAddressesAndRestarts) {
  struct Case {
    const char* email;
    int wrong;
    int status;  // of the right code after them, on a restarted service
  };
  const std::vector<Case> cases = {
      {"nine@example.test", kMaxVerificationFailures - 1, 200},
      {"ten@example.test", kMaxVerificationFailures, 400},
  };
  std::vector<std::string> codes;
  for (size_t k = 0; k < cases.size(); ++k) {
    codes.push_back(registerAs(cases[k].email, "correct horse"));
    // Each guess from an address of its own: no address waits.
    for (int i = 0; i < cases[k].wrong; ++i)
      EXPECT_EQ(verify(cases[k].email, otherThan(codes.back()), "10.1." + std::to_string(k) + "." + std::to_string(i)),
                400);
  }
  restart();
  for (size_t k = 0; k < cases.size(); ++k)
    EXPECT_EQ(verify(cases[k].email, codes[k], "10.2.0.1"), cases[k].status) << cases[k].email;
  // The window ends: a new code verifies the address.
  clock.advance(kVerificationFailureWindowMillis);
  const std::string fresh = registerAs("ten@example.test", "correct horse");
  EXPECT_EQ(verify("ten@example.test", fresh, "10.2.0.2"), 200);
  EXPECT_EQ(login("ten@example.test", "correct horse").status, 200);
}

TEST_P(Verification, AtMostTheNewestPendingRegistrationsWait) {
  registerAs("crowd@example.test", "first pass");
  std::vector<std::string> codes;
  for (size_t i = 0; i <= kMaxPendingRegistrations; ++i)
    codes.push_back(registerAs("crowd@example.test", "pass number " + std::to_string(i), "Hall",
                               "198.51.100." + std::to_string(i)));
  auto waiting = storage->pendingRegistrations("crowd@example.test");
  ASSERT_TRUE(waiting.ok()) << waiting.error();
  EXPECT_EQ(waiting->size(), kMaxPendingRegistrations);
  if (codes.front() != codes.back()) EXPECT_EQ(verify("crowd@example.test", codes.front()), 400) << "the oldest went";
  EXPECT_EQ(verify("crowd@example.test", codes.back()), 200);
  EXPECT_EQ(login("crowd@example.test", "pass number " + std::to_string(kMaxPendingRegistrations)).status, 200);
  waiting = storage->pendingRegistrations("crowd@example.test");
  ASSERT_TRUE(waiting.ok());
  EXPECT_TRUE(waiting->empty());
}

// A database of the schema before: the unverified account keeps its code
// (with no end recorded, so it counts as expired) and registering again
// verifies the address.
TEST_P(Verification, TheSchemaBeforeIsBroughtForward) {
  const std::string code = registerAs("old@example.test", "correct horse");
  accounts.reset();
  storage.reset();
  if (database) {
    PGconn* c = PQconnectdb(database->uri().c_str());
    PGresult* r = PQexec(c,
                         "DROP TABLE pending_registrations; "
                         "ALTER TABLE users DROP COLUMN verification_expires_at, "
                         "DROP COLUMN verification_failures, DROP COLUMN verification_window_start; "
                         "UPDATE kivora_schema SET version = 2");
    EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(c);
    PQclear(r);
    PQfinish(c);
  } else {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir.file("cloud.db").c_str(), &db), SQLITE_OK);
    const char* back =
        "DROP TABLE pending_registrations; "
        "ALTER TABLE users DROP COLUMN verification_expires_at; "
        "ALTER TABLE users DROP COLUMN verification_failures; "
        "ALTER TABLE users DROP COLUMN verification_window_start; "
        "PRAGMA user_version=2;";
    EXPECT_EQ(sqlite3_exec(db, back, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  restart();
  auto account = storage->findAccount("old@example.test");
  ASSERT_TRUE(account.ok() && account->has_value()) << (account.ok() ? "" : account.error());
  EXPECT_EQ((*account)->verification.codeExpiresAtMillis, 0);
  EXPECT_EQ(verify("old@example.test", code), 400);
  const std::string again = registerAs("old@example.test", "battery staple");
  EXPECT_EQ(verify("old@example.test", again), 200);
  EXPECT_EQ(login("old@example.test", "battery staple").status, 200);
}

INSTANTIATE_TEST_SUITE_P(Storage, Verification, ::testing::Values(testing::kSqlite, testing::kPostgres),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace kivora::cloud
