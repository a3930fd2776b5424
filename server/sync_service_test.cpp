// The sync service over each real storage (SQLite, and PostgreSQL when a test
// server is up): validation, versions, paging, the row set and the scoping of
// every call to the token's business.
#include "server/sync_service.h"

#include <gtest/gtest.h>

#include "core/platform/testing/fakes.h"
#include "server/pg_storage.h"
#include "server/sqlite_storage.h"
#include "server/testing/pg_database.h"
#include "tests/peers/temp_dir.h"

namespace kivora::cloud {
namespace {

// Both businesses get accounts in SetUp; the tests check that neither reaches the other's rows.
constexpr const char* kBizA = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr const char* kBizB = "bbbbbbbb-0000-4000-8000-000000000002";

// Builds a valid upsert whose payload id and business_id match the entityId and business; `extra`
// adds or overrides payload fields. The opId comes from the id, so pushing the same id again
// repeats the opId.
Json upsert(const std::string& entity, const std::string& id, Json extra = Json::object(),
            const std::string& business = kBizA) {
  Json payload = {{"id", id}, {"business_id", business}};
  for (auto& [k, v] : extra.items()) payload[k] = v;
  return Json{{"entity", entity},
              {"entityId", id},
              {"operation", "upsert"},
              {"payload", payload},
              {"clientTs", "2026-12-13T10:00:00.000Z"},
              {"opId", "op-" + id}};
}

// A delete whose payload carries the id and no business_id, with an opId of its own prefix.
Json remove(const std::string& entity, const std::string& id) {
  return Json{
      {"entity", entity}, {"entityId", id}, {"operation", "delete"}, {"payload", {{"id", id}}}, {"opId", "del-" + id}};
}

// The parameter picks SQLite or PostgreSQL, so every test runs against each storage.
class SyncServiceTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // PostgreSQL cases skip when no test server can be created; the SQLite run still covers the
    // service.
    if (GetParam() == testing::kPostgres) {
      database = testing::PgDatabase::create();
      if (!database) GTEST_SKIP() << testing::kNoTestServer;
      auto opened = PgStorage::open(database->uri());
      ASSERT_TRUE(opened.ok()) << opened.error();
      storage = std::move(*opened);
    } else {
      // A fresh SQLite file in a temporary directory for each test.
      auto opened = SqliteStorage::open(dir.file("cloud.db"));
      ASSERT_TRUE(opened.ok()) << opened.error();
      storage = std::move(*opened);
    }
    // Only these two businesses exist, so a push for any other business fails in storage, as the
    // group test relies on.
    for (const char* id : {kBizA, kBizB}) {
      Account a;
      a.user = {std::string("user-") + id, std::string(id) + "@example.test", "Owner", "hash", true, "", "now"};
      a.business = {id, "Hall", "KZT", "billiard", "now"};
      a.membership = {a.user.id, id, "owner", {"tables.manage"}};
      ASSERT_TRUE(storage->createAccount(a).ok());
    }
    service = std::make_unique<SyncService>(*storage, clock, log);
    // Announcements are captured in order with their business, so tests can check what would be
    // broadcast and to whom.
    service->setAnnounce([this](const std::string& b, const Json& u) { announced.emplace_back(b, u); });
  }
  Reply push(const char* business, Json ops, const std::string& device = "device-1") {
    return service->push(AccessClaims{"u", business, "owner", 0}, Json{{"deviceId", device}, {"operations", ops}});
  }
  Reply pull(const char* business, std::optional<std::string> since) {
    return service->pull(AccessClaims{"u", business, "owner", 0}, since);
  }
  // Gives null when the checksum does not list the entity.
  Json ids(const char* business, const std::string& entity) {
    Reply sums = service->checksum(AccessClaims{"u", business, "owner", 0});
    for (const auto& e : sums.body["entities"])
      if (e["entity"] == entity) return e["ids"];
    return nullptr;
  }

  peers::TempDir dir;
  std::unique_ptr<testing::PgDatabase> database;
  kivora::testing::FakeClock clock;
  kivora::testing::CaptureLog log;
  std::unique_ptr<Storage> storage;
  std::unique_ptr<SyncService> service;
  std::vector<std::pair<std::string, Json>> announced;
};

// Every case goes in one push, so each refusal is shown to fail only its own operation: the push
// still answers 200 with one failed result per operation, in order.
TEST_P(SyncServiceTest, HostileOperationsFailOneByOneAndNothingOfThemIsKept) {
  struct Case {
    const char* what;
    Json op;
    const char* error;
  };
  Json injected = upsert("billiard_tables", "t-x");
  // A key carrying SQL text fails the column-name check before anything reaches storage.
  injected["payload"]["name) VALUES ('x'); DROP TABLE users; --"] = "x";
  Json dashed = upsert("billiard_tables", "t-y");
  dashed["payload"]["sort-order"] = 1;
  Json wrongId = upsert("billiard_tables", "t-z");
  wrongId["payload"]["id"] = "t-other";
  Json noId = upsert("billiard_tables", "t-w");
  noId["payload"].erase("id");
  Json badKind = upsert("billiard_tables", "t-v");
  badKind["operation"] = "merge";
  Json arrayPayload = upsert("billiard_tables", "t-u");
  arrayPayload["payload"] = Json::array({1});
  Json numericId = upsert("billiard_tables", "t-s");
  numericId["entityId"] = 7;
  Json camelBusiness = upsert("billiard_tables", "t-q");
  // The spelling check runs before the ownership check, so a camelCase key is refused for its
  // spelling even though it names another business.
  camelBusiness["payload"]["businessId"] = kBizB;
  Json shoutedBusiness = upsert("billiard_tables", "t-p");
  // A differently spelled business key is refused even when its value is the caller's own
  // business.
  shoutedBusiness["payload"]["BUSINESS_ID"] = kBizA;
  Json nulOpId = upsert("billiard_tables", "t-r");
  // The length argument keeps the embedded NUL, which a plain C string would end at.
  nulOpId["opId"] = std::string("op-\0-r", 6);
  const std::vector<Case> cases = {
      {"another business", upsert("billiard_tables", "t-1", {}, kBizB), kOtherBusiness},
      {"unknown entity", upsert("users", "t-2"), kUnknownEntity},
      {"entity with SQL in it", upsert("billiard_tables; DROP TABLE x", "t-3"), kUnknownEntity},
      {"column with SQL in it", injected, kBadColumn},
      {"column with a dash", dashed, kBadColumn},
      {"payload id differs", wrongId, kIdMismatch},
      {"upsert without id", noId, kIdMismatch},
      {"unknown operation", badKind, kBadOperation},
      {"payload not an object", arrayPayload, kBadPayload},
      {"entityId not a string", numericId, kBadEntityId},
      {"not an object", Json("upsert"), kNotAnObject},
      {"opId with a NUL in it", nulOpId, kBadOpMeta},
      {"business key in camelCase", camelBusiness, kBusinessKeySpelling},
      {"business key in capitals", shoutedBusiness, kBusinessKeySpelling},
  };
  Json ops = Json::array();
  for (const auto& c : cases) ops.push_back(c.op);
  Reply r = push(kBizA, ops);
  ASSERT_EQ(r.status, 200) << r.body.dump();
  ASSERT_EQ(r.body["results"].size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(r.body["results"][i]["status"], "failed") << cases[i].what;
    EXPECT_EQ(r.body["results"][i]["error"], cases[i].error) << cases[i].what;
  }
  // Nothing was appended: serverVersion stays 0, the pull is empty, no row ids appear and nothing
  // is announced.
  EXPECT_EQ(r.body["serverVersion"], "0");
  EXPECT_TRUE(pull(kBizA, "0").body["operations"].empty());
  EXPECT_TRUE(ids(kBizA, "billiard_tables").empty());
  EXPECT_TRUE(announced.empty());
}

TEST_P(SyncServiceTest, PushAnswersEachOperationAndVersionsRiseByOne) {
  // The third payload's business_id is overridden to kBizB, so it fails while the first two take
  // versions 1 and 2.
  Reply r = push(kBizA, Json::array({upsert("billiard_tables", "t-1", {{"name", "Table 1"}}),
                                     upsert("billiard_tables", "t-2", {{"name", "Table 2"}}),
                                     upsert("finance_transactions", "f-1", {{"business_id", kBizB}})}));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["serverVersion"], "2");
  const auto& results = r.body["results"];
  ASSERT_EQ(results.size(), 3u);
  // Each appended operation says which version it took; a refused one takes none.
  EXPECT_EQ(results[0],
            (Json{{"entity", "billiard_tables"}, {"entityId", "t-1"}, {"status", "applied"}, {"version", "1"}}));
  EXPECT_EQ(results[1]["status"], "applied");
  EXPECT_EQ(results[1]["version"], "2");
  EXPECT_EQ(results[2]["status"], "failed");
  EXPECT_EQ(results[2]["entityId"], "f-1");
  EXPECT_FALSE(results[2].contains("version"));

  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].first, kBizA);
  EXPECT_EQ(announced[0].second["senderDeviceId"], "device-1");
  EXPECT_EQ(announced[0].second["currentVersion"], "2");
  ASSERT_EQ(announced[0].second["operations"].size(), 2u);
  EXPECT_EQ(announced[0].second["operations"][1]["payload"]["name"], "Table 2");
  EXPECT_EQ(announced[0].second["operations"][1]["version"], "2");

  // Deletion leaves the log growing and the row set shrinking.
  r = push(kBizA, Json::array({remove("billiard_tables", "t-1")}));
  EXPECT_EQ(r.body["serverVersion"], "3");
  EXPECT_EQ(ids(kBizA, "billiard_tables"), Json::array({"t-2"}));
  Reply p = pull(kBizA, "0");
  ASSERT_EQ(p.body["operations"].size(), 3u);
  EXPECT_EQ(p.body["operations"][2]["operation"], "delete");
  EXPECT_EQ(p.body["operations"][2]["version"], "3");
  EXPECT_EQ(p.body["currentVersion"], "3");
}

TEST_P(SyncServiceTest, APushSentAgainIsNotAppliedTwice) {
  Json first = Json::array({upsert("billiard_tables", "t-1", {{"name", "Old"}})});
  ASSERT_EQ(push(kBizA, first).body["serverVersion"], "1");
  Json newer = upsert("billiard_tables", "t-1", {{"name", "New"}});
  newer["opId"] = "op-newer";
  ASSERT_EQ(push(kBizA, Json::array({newer}), "device-2").body["serverVersion"], "2");
  // The first device's answer was lost; it sends its queue again.
  Reply again = push(kBizA, first);
  EXPECT_EQ(again.body["results"][0]["status"], "applied");
  EXPECT_EQ(again.body["serverVersion"], "2");
  Reply p = pull(kBizA, "0");
  ASSERT_EQ(p.body["operations"].size(), 2u);
  EXPECT_EQ(p.body["operations"].back()["payload"]["name"], "New");
  // Only the two pushes that appended anything were announced.
  EXPECT_EQ(announced.size(), 2u) << "nothing announced for the repeat";
}

TEST_P(SyncServiceTest, PullPagesOfFiveHundredInOrder) {
  Json ops = Json::array();
  // One push of 1203 operations takes versions 1 to 1203.
  for (int i = 0; i < 1203; ++i) ops.push_back(upsert("billiard_sessions", "s-" + std::to_string(i)));
  ASSERT_EQ(push(kBizA, ops).body["serverVersion"], "1203");
  std::string cursor = "0";
  std::vector<size_t> pages;
  int expected = 1;
  while (true) {
    Reply p = pull(kBizA, cursor);
    ASSERT_EQ(p.status, 200);
    pages.push_back(p.body["operations"].size());
    for (const auto& op : p.body["operations"]) EXPECT_EQ(op["version"], std::to_string(expected++));
    cursor = p.body["currentVersion"].get<std::string>();
    // more is true exactly when the page is full here, since no page reaches the byte limit.
    EXPECT_EQ(p.body["more"], p.body["operations"].size() == kPullPageSize);
    if (p.body["operations"].size() < kPullPageSize) break;
  }
  EXPECT_EQ(pages, (std::vector<size_t>{500, 500, 203}));
  EXPECT_EQ(cursor, "1203");
  // Past the end: nothing, and the cursor is the business's version.
  EXPECT_EQ(pull(kBizA, "5000").body["currentVersion"], "1203");
  // Without since_version the pull reads from the start and returns a full first page.
  EXPECT_EQ(pull(kBizA, std::nullopt).body["operations"].size(), 500u);
  // Each of these fails parseVersion: empty, a sign, an exponent, letters, a trailing space, and
  // 20 digits beyond the 18-digit bound.
  for (const char* bad : {"", "-1", "1e3", "abc", "12 ", "99999999999999999999"})
    EXPECT_EQ(pull(kBizA, std::string(bad)).status, 400) << bad;
}

// Large rows end a page early, at the operation that crosses the byte
// limit, and the page says more follow; nothing is skipped or repeated.
TEST_P(SyncServiceTest, APullPageIsBoundedInBytesToo) {
  // Fourteen rows of 700 KiB notes, then one small row.
  const std::string note(700 * 1024, 'n');
  Json ops = Json::array();
  for (int i = 0; i < 14; ++i) ops.push_back(upsert("billiard_tables", "t-" + std::to_string(i), {{"note", note}}));
  ops.push_back(upsert("billiard_tables", "t-small"));
  ASSERT_EQ(push(kBizA, ops).body["serverVersion"], "15");
  std::string cursor = "0";
  std::vector<size_t> pages;
  int expected = 1;
  while (true) {
    Reply p = pull(kBizA, cursor);
    ASSERT_EQ(p.status, 200);
    pages.push_back(p.body["operations"].size());
    for (const auto& op : p.body["operations"]) EXPECT_EQ(op["version"], std::to_string(expected++));
    cursor = p.body["currentVersion"].get<std::string>();
    if (!p.body["more"].get<bool>()) break;
    ASSERT_LT(pages.size(), 10u);
  }
  // 4 MiB is crossed by the sixth 700 KiB row.
  EXPECT_EQ(pages, (std::vector<size_t>{6, 6, 3}));
  EXPECT_EQ(cursor, "15");
  // At cursor 15 nothing follows, so more is false.
  EXPECT_EQ(pull(kBizA, "15").body["more"], false);
}

TEST_P(SyncServiceTest, OneBusinessNeverSeesAnothersRows) {
  ASSERT_EQ(push(kBizA, Json::array({upsert("billiard_tables", "shared-id", {{"name", "A"}})})).status, 200);
  ASSERT_EQ(push(kBizB, Json::array({upsert("billiard_tables", "b-only", {}, kBizB)})).status, 200);
  // B deleting an id that only A holds touches nothing of A's.
  ASSERT_EQ(push(kBizB, Json::array({remove("billiard_tables", "shared-id")})).status, 200);
  EXPECT_EQ(ids(kBizA, "billiard_tables"), Json::array({"shared-id"}));
  EXPECT_EQ(ids(kBizB, "billiard_tables"), Json::array({"b-only"}));
  Reply a = pull(kBizA, "0");
  ASSERT_EQ(a.body["operations"].size(), 1u);
  EXPECT_EQ(a.body["operations"][0]["payload"]["name"], "A");
  EXPECT_EQ(pull(kBizB, "0").body["operations"].size(), 2u);
  // Every announced upsert carries the business it was announced to.
  for (const auto& [business, update] : announced)
    for (const auto& op : update["operations"])
      if (op["operation"] == "upsert") EXPECT_EQ(op["payload"]["business_id"], business);
}

TEST_P(SyncServiceTest, MalformedPushBodiesAre400) {
  // Each body misses or mistypes deviceId or operations, so the whole push is refused with 400.
  for (const Json& body :
       {Json::object(), Json{{"deviceId", "d"}}, Json{{"deviceId", 5}, {"operations", Json::array()}},
        Json{{"deviceId", "d"}, {"operations", Json::object()}}}) {
    Reply r = service->push(AccessClaims{"u", kBizA, "owner", 0}, body);
    EXPECT_EQ(r.status, 400) << body.dump();
    EXPECT_TRUE(r.body["message"].is_string());
    EXPECT_EQ(r.body["statusCode"], 400);
  }
}

TEST_P(SyncServiceTest, ChecksumListsEveryEntityScoped) {
  Reply r = service->checksum(AccessClaims{"u", kBizA, "owner", 0});
  // One entry per synced entity, even though the business has no rows.
  ASSERT_EQ(r.body["entities"].size(), kSyncedEntities.size());
  for (const auto& e : r.body["entities"]) {
    EXPECT_EQ(e["scoped"], true);
    EXPECT_TRUE(e["ids"].is_array());
  }
}

// A device back from offline pushes with its old cursor: another device's
// operation lies between, so the answer keeps the cursor and the device's next
// pull brings that operation instead of skipping it.
TEST_P(SyncServiceTest, APushKeepsTheCursorOfADeviceThatHasNotSeenOthersOperations) {
  // sinceVersion is the pushing device's pull cursor.
  auto pushFrom = [&](const std::string& device, const std::string& since, Json ops) {
    return service->push(AccessClaims{"u", kBizA, "owner", 0},
                         Json{{"deviceId", device}, {"sinceVersion", since}, {"operations", ops}});
  };
  ASSERT_EQ(
      pushFrom("a", "0", Json::array({upsert("billiard_tables", "t-1", {{"name", "One"}})})).body["serverVersion"],
      "1");
  // b last pulled at 1; a pushes 2 while b is away; b pushes from cursor 1.
  ASSERT_EQ(
      pushFrom("a", "1", Json::array({upsert("billiard_tables", "t-2", {{"name", "Two"}})})).body["serverVersion"],
      "2");
  Reply r = pushFrom("b", "1", Json::array({upsert("billiard_tables", "t-3", {{"name", "Three"}})}));
  // b's cursor 1 is below this push's before (2), so the answer keeps 1; the pull from 1 then
  // brings a's t-2 and b's own t-3.
  EXPECT_EQ(r.body["serverVersion"], "1");
  const Json page = pull(kBizA, "1").body;
  ASSERT_EQ(page["operations"].size(), 2u);
  EXPECT_EQ(page["operations"][0]["entityId"], "t-2");
  // The page is not full, so currentVersion comes from storage: 3.
  EXPECT_EQ(page["currentVersion"], "3");
  // Up to date: the answer is the new version.
  EXPECT_EQ(
      pushFrom("b", "3", Json::array({upsert("billiard_tables", "t-4", {{"name", "Four"}})})).body["serverVersion"],
      "4");
}

// The pushes waiting at one moment go to storage together: each hall's
// versions follow the order of its pushes, a repeat inside the group is kept
// once, answers and announcements come in the order the pushes came, and a
// push that cannot be kept (an unknown hall) fails alone while the rest of
// the group is kept.
TEST_P(SyncServiceTest, PushesTakenTogetherKeepEachHallsOrderAndFailOneByOne) {
  // With no `since`, the body carries no cursor and the answer reports the new version as is.
  auto pushOf = [](const char* business, const std::string& device, Json ops, const char* since = nullptr) {
    Json body{{"deviceId", device}, {"operations", std::move(ops)}};
    if (since) body["sinceVersion"] = since;
    return SyncService::PushRequest{AccessClaims{"u", business, "owner", 0}, body};
  };
  // B already holds version 1, so b1's push in the group takes B's version 2.
  ASSERT_EQ(push(kBizB, Json::array({upsert("billiard_tables", "b-0", {}, kBizB)})).body["serverVersion"], "1");
  announced.clear();
  Json later = upsert("billiard_tables", "t-1", {{"name", "Later"}});
  later["opId"] = "op-later";
  const std::vector<SyncService::PushRequest> group = {
      pushOf(kBizA, "a1", Json::array({upsert("billiard_tables", "t-1"), upsert("billiard_tables", "t-2")})),
      pushOf(kBizB, "b1", Json::array({upsert("billiard_tables", "b-1", {}, kBizB)})),
      pushOf("cccccccc-0000-4000-8000-00000000000c", "c1", Json::array({upsert("billiard_tables", "c-1")})),
      pushOf(kBizA, "a2", Json::array({later}), "0"),
      pushOf(kBizA, "a1", Json::array({upsert("billiard_tables", "t-2")})),  // sent again: t-2's opId is in
      pushOf(kBizB, "b1", "not an array"),
  };
  auto replies = service->pushGroup(group);
  ASSERT_EQ(replies.size(), group.size());
  EXPECT_EQ(replies[0].body["serverVersion"], "2");
  EXPECT_EQ(replies[0].body["results"][1]["version"], "2");
  EXPECT_EQ(replies[1].body["serverVersion"], "2");
  EXPECT_EQ(replies[2].status, 500) << replies[2].body.dump();
  EXPECT_EQ(replies[3].body["results"][0]["version"], "3");
  // a2 sent cursor 0, below the before of its push (2), so the answer keeps 0.
  EXPECT_EQ(replies[3].body["serverVersion"], "0") << "a2 had not seen a1's push: it keeps its cursor";
  EXPECT_EQ(replies[4].body["serverVersion"], "3");
  EXPECT_EQ(replies[4].body["results"][0]["status"], "applied");
  // The repeat takes no version, and its answer is A's version after a2, 3.
  EXPECT_FALSE(replies[4].body["results"][0].contains("version"));
  EXPECT_EQ(replies[5].status, 400);

  std::vector<std::pair<std::string, std::string>> order;
  for (const auto& [business, update] : announced)
    order.emplace_back(business,
                       update["senderDeviceId"].get<std::string>() + "@" + update["currentVersion"].get<std::string>());
  // Only pushes that appended something are announced, in group order: the failed hall, the repeat
  // and the refused body are absent.
  const std::vector<std::pair<std::string, std::string>> expected = {{kBizA, "a1@2"}, {kBizB, "b1@2"}, {kBizA, "a2@3"}};
  EXPECT_EQ(order, expected);
  const Json page = pull(kBizA, "0").body;
  ASSERT_EQ(page["operations"].size(), 3u);
  EXPECT_EQ(page["operations"][2]["payload"].value("name", ""), "Later");
  // B's rows include b-1, so the failing third push did not undo the rest of the group.
  EXPECT_EQ(ids(kBizB, "billiard_tables"), Json::array({"b-0", "b-1"}));
}

// Each instantiation is named by its storage parameter.
INSTANTIATE_TEST_SUITE_P(Storage, SyncServiceTest, ::testing::Values(testing::kSqlite, testing::kPostgres),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace kivora::cloud
