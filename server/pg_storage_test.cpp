// The PostgreSQL storage on the throw-away test server: its schema steps,
// versions taken by several connections at once (as several instances do),
// the notification each push sends, and connection URIs kept out of the log.
#include "server/pg_storage.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <poll.h>

#include <set>
#include <thread>

#include "server/testing/pg_database.h"

namespace kivora::cloud {
namespace {

constexpr const char* kBiz = "cccccccc-0000-4000-8000-000000000003";

TEST(PgUri, PasswordsNeverReachMessages) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"postgresql://kivora@127.0.0.1:5432/cloud", "postgresql://kivora@127.0.0.1:5432/cloud"},
      {"postgresql://kivora:s3cret@db.example/cloud", "postgresql://kivora:***@db.example/cloud"},
      {"postgres://u:p@ss@host/db?sslmode=require", "postgres://u:***@host/db?sslmode=require"},
      {"postgresql://host/db?user=u&password=s3cret&sslmode=require",
       "postgresql://host/db?user=u&password=***&sslmode=require"},
  };
  for (const auto& [uri, shown] : cases) EXPECT_EQ(redactedUri(uri), shown) << uri;
  EXPECT_TRUE(isPostgresUri("postgresql://h/d"));
  EXPECT_TRUE(isPostgresUri("postgres://h/d"));
  EXPECT_FALSE(isPostgresUri("/var/lib/kivora-cloud/kivora-cloud.db"));
  EXPECT_FALSE(isPostgresUri("mysql://h/d"));
}

class PgStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    database = testing::PgDatabase::create();
    if (!database) GTEST_SKIP() << testing::kNoTestServer;
    storage = open();
    ASSERT_TRUE(storage);
    Account a;
    a.user = {"user-c", "c@example.test", "Owner", "hash", true, "", "now"};
    a.business = {kBiz, "Hall", "KZT", "billiard", "now"};
    a.membership = {a.user.id, kBiz, "owner", {"tables.manage"}};
    ASSERT_TRUE(storage->createAccount(a).ok());
  }
  std::unique_ptr<PgStorage> open() const {
    auto opened = PgStorage::open(database->uri());
    EXPECT_TRUE(opened.ok()) << opened.error();
    return opened ? std::move(*opened) : nullptr;
  }
  static AcceptedOperation op(const std::string& id, const std::string& opId, const char* kind = "upsert") {
    return {"billiard_tables", id, kind, Json{{"id", id}}, "2026-12-13T10:00:00.000Z", opId};
  }
  void sql(const std::string& command) const {
    PGconn* c = PQconnectdb(database->uri().c_str());
    PGresult* r = PQexec(c, command.c_str());
    EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(c);
    PQclear(r);
    PQfinish(c);
  }

  std::unique_ptr<testing::PgDatabase> database;
  std::unique_ptr<PgStorage> storage;
};

TEST_F(PgStorageTest, ReopeningKeepsTheDataAndANewerSchemaIsRefused) {
  ASSERT_TRUE(storage->appendOperations(kBiz, "d", {op("t-1", "o-1")}, "now").ok());
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again->currentVersion(kBiz), 1);
  auto taken = again->createAccount(Account{{"user-x", "c@example.test", "X", "h", true, "", "now"},
                                            {"biz-x", "X", "KZT", "billiard", "now"},
                                            {"user-x", "biz-x", "owner", {}}});
  EXPECT_EQ(taken.error(), kEmailTaken);
  sql("INSERT INTO kivora_schema (version) VALUES (99)");
  auto newer = PgStorage::open(database->uri());
  ASSERT_FALSE(newer.ok());
  EXPECT_NE(newer.error().find("newer"), std::string::npos) << newer.error();
}

TEST_F(PgStorageTest, RowSetFollowsTheLastOperationOnEachRowWithinAPush) {
  auto r = storage->appendOperations(
      kBiz, "d", {op("t-1", "a"), op("t-2", "b"), op("t-1", "c", "delete"), op("t-3", "d"), op("t-3", "a")}, "now");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->version, 4);
  EXPECT_EQ(r->appended, (std::vector<bool>{true, true, true, true, false})) << "an opId twice in one push";
  auto ids = storage->rowIds(kBiz);
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ((*ids)["billiard_tables"], (std::vector<std::string>{"t-2", "t-3"}));
  auto logged = storage->operationsAfter(kBiz, 0, 10, SIZE_MAX);
  ASSERT_EQ(logged->size(), 4u);
  EXPECT_EQ((*logged)[2].op.operation, "delete");
  EXPECT_EQ((*logged)[2].deviceId, "d");
  // Everything already in the log: nothing appended, the version stays.
  r = storage->appendOperations(kBiz, "d", {op("t-9", "b")}, "now");
  EXPECT_EQ(r->version, 4);
  EXPECT_EQ(r->appended, std::vector<bool>{false});
}

// Four connections push to one business at once, as four instances would:
// the row lock hands out versions with no gap and no repeat.
TEST_F(PgStorageTest, ConnectionsPushingAtOnceGetEveryVersionOnce) {
  constexpr int kConnections = 4, kPushes = 30, kPerPush = 4;
  std::vector<std::thread> pushers;
  std::vector<std::string> errors(kConnections);
  for (int c = 0; c < kConnections; ++c) {
    pushers.emplace_back([&, c] {
      auto own = PgStorage::open(database->uri());
      if (!own) return void(errors[c] = own.error());
      for (int p = 0; p < kPushes; ++p) {
        std::vector<AcceptedOperation> ops;
        for (int i = 0; i < kPerPush; ++i)
          ops.push_back(op("t", std::to_string(c) + "-" + std::to_string(p) + "-" + std::to_string(i)));
        // The same opId from every connection too: kept once, whoever is first.
        ops.push_back(op("t", "shared-" + std::to_string(p)));
        auto r = (*own)->appendOperations(kBiz, "d" + std::to_string(c), ops, "now");
        if (!r) return void(errors[c] = r.error());
      }
    });
  }
  for (auto& t : pushers) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  const int64_t total = kConnections * kPushes * kPerPush + kPushes;
  EXPECT_EQ(*storage->currentVersion(kBiz), total);
  auto logged = storage->operationsAfter(kBiz, 0, 100000, SIZE_MAX);
  ASSERT_EQ(logged->size(), static_cast<size_t>(total));
  std::set<std::string> opIds;
  for (size_t i = 0; i < logged->size(); ++i) {
    EXPECT_EQ((*logged)[i].version, static_cast<int64_t>(i + 1));
    EXPECT_TRUE(opIds.insert((*logged)[i].op.opId).second);
  }
}

TEST_F(PgStorageTest, APushNotifiesListenersWithItsBusinessAndVersions) {
  auto listener = PgListener::open(database->uri());
  ASSERT_TRUE(listener.ok()) << listener.error();
  ASSERT_TRUE(storage->appendOperations(kBiz, "d", {op("t-1", "a")}, "now").ok());
  ASSERT_TRUE(storage->appendOperations(kBiz, "d", {op("t-2", "b"), op("t-3", "c"), op("t-4", "a")}, "now").ok());
  // Nothing new: no notification.
  ASSERT_TRUE(storage->appendOperations(kBiz, "d", {op("t-5", "b")}, "now").ok());
  ASSERT_TRUE(storage->appendOperations(kBiz, "d", {op("t-6", "e")}, "now").ok());
  std::vector<PushNotice> notices;
  while (notices.size() < 3) {
    pollfd p{(*listener)->socket(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10'000), 1) << "no notification came";
    auto got = (*listener)->read();
    ASSERT_TRUE(got.ok()) << got.error();
    notices.insert(notices.end(), got->begin(), got->end());
  }
  ASSERT_EQ(notices.size(), 3u);
  const std::vector<std::pair<int64_t, int64_t>> ranges = {{1, 1}, {2, 3}, {4, 4}};
  for (size_t i = 0; i < notices.size(); ++i) {
    EXPECT_EQ(notices[i].businessId, kBiz);
    EXPECT_EQ(std::make_pair(notices[i].firstVersion, notices[i].version), ranges[i]);
  }
}

}  // namespace
}  // namespace kivora::cloud
