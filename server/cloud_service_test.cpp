// kivora-cloud as a running program on loopback: accounts, push, pull,
// checksum and the live channel spoken to over real HTTP and WebSocket, and
// the program stopped with SIGTERM and killed with SIGKILL; on SQLite, and on
// PostgreSQL when a test server is up (scripts/pg_cluster.sh).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "core/store/synced_entities.h"
#include "server/testing/cloud_client.h"
#include "server/testing/cloud_process.h"
#include "server/testing/pg_database.h"
#include "tests/peers/temp_dir.h"

namespace kivora::cloud {
namespace {

using testing::CloudClient;
using testing::CloudProcess;
using testing::LiveClient;
using namespace std::chrono_literals;

Json tableOp(const Json& signIn, const std::string& id, const std::string& name, const std::string& opId = {}) {
  return Json{{"entity", "billiard_tables"},
              {"entityId", id},
              {"operation", "upsert"},
              {"payload", {{"id", id}, {"business_id", signIn["business"]["id"]}, {"name", name}, {"sort_order", 1}}},
              {"clientTs", "2026-12-13T10:00:00.000Z"},
              {"opId", opId.empty() ? "op-" + id : opId}};
}

Json pushBody(const std::string& device, Json ops) { return Json{{"deviceId", device}, {"operations", ops}}; }

bool isErrorBody(const Json& j, int status) {
  return j.is_object() && j.value("statusCode", 0) == status && j.contains("code") && j["code"].is_string() &&
         j.contains("message") && j["message"].is_string();
}

// Runs on the storage its parameter names: a fresh database each test.
class CloudStorageTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == testing::kPostgres) {
      database = testing::PgDatabase::create();
      if (!database) GTEST_SKIP() << testing::kNoTestServer;
    }
  }
  // The arguments that put a service on this test's storage, and `more`.
  std::vector<std::string> args(std::vector<std::string> more = {}) const {
    if (database) more.insert(more.begin(), {"--database", database->uri()});
    return more;
  }

  peers::TempDir dir;
  std::unique_ptr<testing::PgDatabase> database;
};

class CloudServiceTest : public CloudStorageTest {
 protected:
  void SetUp() override {
    CloudStorageTest::SetUp();
    if (IsSkipped()) return;
    service = std::make_unique<CloudProcess>(dir.file("data"), args());
  }
  CloudClient client() const { return CloudClient(service->port()); }

  std::unique_ptr<CloudProcess> service;
};

class CloudVerification : public CloudStorageTest {};
class CloudLifecycle : public CloudStorageTest {};
class CloudInstances : public CloudStorageTest {};

TEST_P(CloudServiceTest, RegisterLoginAndRefreshRotationWithReuseRefused) {
  auto api = client();
  Json hall = api.registerHall("Owner@Example.test ", "correct horse", "Green Room");
  ASSERT_TRUE(hall.contains("accessToken")) << hall.dump();
  EXPECT_EQ(hall["user"]["email"], "owner@example.test");
  EXPECT_EQ(hall["business"]["name"], "Green Room");
  EXPECT_EQ(hall["business"]["currency"], "KZT");
  EXPECT_EQ(hall["role"], "owner");
  EXPECT_FALSE(hall["permissions"].empty());

  auto taken = api.post("/auth/register", Json{{"name", "X"},
                                               {"email", "owner@example.test"},
                                               {"password", "12345678"},
                                               {"businessName", "Y"},
                                               {"currency", "KZT"},
                                               {"businessType", "billiard"}});
  EXPECT_EQ(taken.status, 409);
  EXPECT_TRUE(isErrorBody(taken.json(), 409));
  auto shortPassword =
      api.post("/auth/register",
               Json{{"name", "X"}, {"email", "x@example.test"}, {"password", "1234567"}, {"businessName", "Y"}});
  EXPECT_EQ(shortPassword.status, 400);

  auto wrong = api.post("/auth/login", Json{{"email", "owner@example.test"}, {"password", "wrong horse"}});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_TRUE(isErrorBody(wrong.json(), 401));
  auto login = api.post("/auth/login", Json{{"email", "owner@example.test"}, {"password", "correct horse"}});
  ASSERT_EQ(login.status, 200) << login.body;
  Json signIn = login.json();
  EXPECT_EQ(signIn["business"]["id"], hall["business"]["id"]);
  EXPECT_EQ(api.get("/sync/checksum", signIn["accessToken"]).status, 200);

  const std::string first = signIn["refreshToken"];
  auto renewed = api.post("/auth/refresh", Json{{"refreshToken", first}});
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  const std::string second = renewed.json()["refreshToken"];
  EXPECT_NE(second, first);
  EXPECT_TRUE(renewed.json()["permissions"].is_array());
  EXPECT_EQ(api.get("/sync/pull?since_version=0", renewed.json()["accessToken"]).status, 200);

  // The same renewal sent again at once (its answer lost): the same successor.
  auto resent = api.post("/auth/refresh", Json{{"refreshToken", first}});
  ASSERT_EQ(resent.status, 200) << resent.body;
  EXPECT_EQ(resent.json()["refreshToken"], second);
  auto onward = api.post("/auth/refresh", Json{{"refreshToken", second}});
  ASSERT_EQ(onward.status, 200) << onward.body;
  const std::string third = onward.json()["refreshToken"];

  // A token older than the newest one's predecessor comes back: refused, and
  // the whole sign-in with it.
  auto reused = api.post("/auth/refresh", Json{{"refreshToken", first}});
  EXPECT_EQ(reused.status, 401);
  EXPECT_TRUE(isErrorBody(reused.json(), 401));
  EXPECT_EQ(api.post("/auth/refresh", Json{{"refreshToken", third}}).status, 401);
  EXPECT_EQ(api.post("/auth/refresh", Json{{"refreshToken", "made-up"}}).status, 401);
  // The other sign-in (at registration) is untouched.
  EXPECT_EQ(api.post("/auth/refresh", Json{{"refreshToken", hall["refreshToken"]}}).status, 200);

  const std::string log = service->log();
  for (const std::string secret : {first, second, third, std::string("correct horse")})
    EXPECT_EQ(log.find(secret), std::string::npos) << "a secret reached the log";
}

TEST_P(CloudServiceTest, SyncNeedsAValidBearerToken) {
  auto api = client();
  Json hall = api.registerHall("a@example.test");
  std::string forged = hall["accessToken"];
  forged[forged.size() - 2] = forged[forged.size() - 2] == 'A' ? 'B' : 'A';
  for (const std::vector<std::pair<std::string, std::string>>& headers :
       {std::vector<std::pair<std::string, std::string>>{},
        {{"Authorization", "Bearer " + forged}},
        {{"Authorization", "Basic " + hall["accessToken"].get<std::string>()}},
        {{"Authorization", hall["refreshToken"].get<std::string>()}}}) {
    auto r = testing::httpRequest(service->port(), "GET", "/api/v1/sync/checksum", "", headers);
    EXPECT_EQ(r.status, 401);
    EXPECT_TRUE(isErrorBody(r.json(), 401)) << r.body;
  }
}

TEST_P(CloudServiceTest, PushOfThreeIsAnsweredPerOperationAndPulledBack) {
  auto api = client();
  Json hall = api.registerHall("a@example.test");
  Json bad = tableOp(hall, "t-3", "Three");
  bad["payload"]["business_id"] = "another-business";
  auto pushed = api.post(
      "/sync/push", pushBody("device-a", Json::array({tableOp(hall, "t-1", "One"), tableOp(hall, "t-2", "Two"), bad})),
      hall["accessToken"]);
  ASSERT_EQ(pushed.status, 200) << pushed.body;
  Json answer = pushed.json();
  EXPECT_EQ(answer["serverVersion"], "2");
  ASSERT_EQ(answer["results"].size(), 3u);
  EXPECT_EQ(answer["results"][0]["status"], "applied");
  EXPECT_EQ(answer["results"][1]["status"], "applied");
  EXPECT_EQ(answer["results"][2]["status"], "failed");
  EXPECT_TRUE(answer["results"][2]["error"].is_string());

  Json pulled = api.get("/sync/pull?since_version=0", hall["accessToken"]).json();
  ASSERT_EQ(pulled["operations"].size(), 2u);
  EXPECT_EQ(pulled["operations"][0]["payload"]["name"], "One");
  EXPECT_EQ(pulled["currentVersion"], "2");
  EXPECT_EQ(api.get("/sync/pull?since_version=2", hall["accessToken"]).json()["operations"].size(), 0u);
  EXPECT_EQ(api.get("/sync/pull?since_version=x", hall["accessToken"]).status, 400);

  Json sums = api.get("/sync/checksum", hall["accessToken"]).json();
  ASSERT_EQ(sums["entities"].size(), kSyncedEntitiesParentsFirst.size());
  EXPECT_EQ(sums["entities"][0]["entity"], "billiard_tables");
  EXPECT_EQ(sums["entities"][0]["ids"], Json::array({"t-1", "t-2"}));
}

TEST_P(CloudServiceTest, PullPagesAtFiveHundred) {
  auto api = client();
  Json hall = api.registerHall("a@example.test");
  Json ops = Json::array();
  for (int i = 0; i < 1000; ++i) ops.push_back(tableOp(hall, "t-" + std::to_string(i), "T"));
  ASSERT_EQ(api.post("/sync/push", pushBody("d", ops), hall["accessToken"]).json()["serverVersion"], "1000");
  Json first = api.get("/sync/pull?since_version=0", hall["accessToken"]).json();
  EXPECT_EQ(first["operations"].size(), 500u);
  EXPECT_EQ(first["currentVersion"], "500");
  Json second = api.get("/sync/pull?since_version=500", hall["accessToken"]).json();
  EXPECT_EQ(second["operations"].size(), 500u);
  EXPECT_EQ(second["currentVersion"], "1000");
  Json last = api.get("/sync/pull?since_version=1000", hall["accessToken"]).json();
  EXPECT_EQ(last["operations"].size(), 0u);
  EXPECT_EQ(last["currentVersion"], "1000");
}

TEST_P(CloudServiceTest, ASecondBusinessNeverSeesTheFirstsRows) {
  auto api = client();
  Json a = api.registerHall("a@example.test");
  Json b = api.registerHall("b@example.test");
  LiveClient liveA(service->port()), liveB(service->port());
  ASSERT_TRUE(liveA.join(a["accessToken"]));
  ASSERT_TRUE(liveB.join(b["accessToken"]));
  // B asks to join A's room with A's business id but its own token: still B's room.
  liveB.sendRaw(R"(42/sync,["join_business",{"token":")" + b["accessToken"].get<std::string>() + R"(","businessId":")" +
                a["business"]["id"].get<std::string>() + R"("}])");

  ASSERT_EQ(
      api.post("/sync/push", pushBody("device-a", Json::array({tableOp(a, "t-a", "A's table")})), a["accessToken"])
          .status,
      200);
  // B pushes a row under A's business id: refused, nothing kept.
  Json intruder = tableOp(a, "t-b", "B's intrusion");
  auto refused = api.post("/sync/push", pushBody("device-b", Json::array({intruder})), b["accessToken"]).json();
  EXPECT_EQ(refused["results"][0]["status"], "failed");

  auto update = liveA.nextUpdate(10s);
  ASSERT_TRUE(update.has_value());
  EXPECT_EQ((*update)["senderDeviceId"], "device-a");
  EXPECT_EQ((*update)["operations"][0]["entityId"], "t-a");

  EXPECT_TRUE(api.get("/sync/pull?since_version=0", b["accessToken"]).json()["operations"].empty());
  Json sumsB = api.get("/sync/checksum", b["accessToken"]).json();
  for (const auto& e : sumsB["entities"]) EXPECT_TRUE(e["ids"].empty());
  EXPECT_EQ(api.get("/sync/pull?since_version=0", a["accessToken"]).json()["operations"].size(), 1u);
  // B's socket hears nothing: a push of B's own follows, and it is the first update B sees.
  ASSERT_EQ(api.post("/sync/push", pushBody("device-b", Json::array({tableOp(b, "t-b2", "B's own")})), b["accessToken"])
                .status,
            200);
  auto forB = liveB.nextUpdate(10s);
  ASSERT_TRUE(forB.has_value());
  EXPECT_EQ((*forB)["operations"][0]["entityId"], "t-b2");
}

TEST_P(CloudServiceTest, MalformedOversizedAndHostileBodiesAreRefusedWithNothingStored) {
  auto api = client();
  Json hall = api.registerHall("a@example.test");
  const std::string token = hall["accessToken"];
  const std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", "Bearer " + token}};
  struct Case {
    const char* what;
    std::string target;
    std::string body;
    int status;
  };
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  Json nestedValue = tableOp(hall, "t-deep", "Deep");
  const std::string nestedText = R"({"deviceId":"d","operations":[)" + nestedValue.dump();
  const std::string nested =
      nestedText.substr(0, nestedText.size() - 1) + R"(,"note":)" + std::string(40, '[') + std::string(40, ']') + "}]}";
  const std::vector<Case> cases = {
      {"cut-off JSON", "/api/v1/sync/push", R"({"deviceId":"d","operations":[)", 400},
      {"not JSON", "/api/v1/sync/push", "deviceId=d", 400},
      {"array body", "/api/v1/sync/push", "[]", 400},
      {"deeply nested", "/api/v1/sync/push", R"({"deviceId":"d","operations":)" + deep + "}", 400},
      {"a column value nested 40 deep", "/api/v1/sync/push", nested, 400},
      {"oversized push", "/api/v1/sync/push", std::string(33 * 1024 * 1024, ' '), 413},
      {"oversized login", "/api/v1/auth/login", std::string(100 * 1024, ' '), 413},
      {"unknown path", "/api/v1/sync/everything", "{}", 404},
      {"outside the API", "/etc/passwd", "", 404},
  };
  for (const auto& c : cases) {
    auto r = testing::httpRequest(service->port(), "POST", c.target, c.body, auth);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_TRUE(isErrorBody(r.json(), c.status)) << c.what << ": " << r.body.substr(0, 200);
  }
  EXPECT_EQ(testing::httpRequest(service->port(), "GET", "/socket.io/?EIO=4&transport=polling", "").status, 400);
  EXPECT_EQ(api.get("/sync/push", token).status, 405);
  // Still serving, and nothing was stored.
  Json pulled = api.get("/sync/pull?since_version=0", token).json();
  EXPECT_TRUE(pulled["operations"].empty());
  EXPECT_EQ(pulled["currentVersion"], "0");
}

// PostgreSQL text cannot hold NUL; SQLite could, but both storages answer alike.
TEST_P(CloudServiceTest, TextsWithANulCharacterAreRefusedOnEveryStorage) {
  auto api = client();
  Json hall = api.registerHall("owner@example.test");
  const std::string nul("a\0b", 3);
  const Json good{{"name", "Owner"},        {"email", "new@example.test"}, {"password", "correct horse"},
                  {"businessName", "Hall"}, {"currency", "KZT"},           {"businessType", "billiard"}};
  struct Case {
    const char* path;
    const char* member;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"/auth/register", "name", nul},
      {"/auth/register", "businessName", nul},
      {"/auth/register", "email", "new@example.test" + std::string(1, '\0')},
      {"/auth/register", "businessType", nul},
      {"/auth/login", "email", "owner@example.test" + std::string(1, '\0') + "x"},
      {"/auth/verify-email", "email", "owner@example.test" + std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    Json body = std::string(c.path) == "/auth/register" ? good : Json{{"email", "x"}, {"password", "correct horse"}};
    if (std::string(c.path) == "/auth/verify-email") body = Json{{"email", "x"}, {"code", "123456"}};
    body[c.member] = c.value;
    auto r = api.post(c.path, body);
    EXPECT_EQ(r.status, 400) << c.path << " " << c.member << ": " << r.body;
    EXPECT_TRUE(isErrorBody(r.json(), 400)) << c.path << " " << c.member << ": " << r.body;
    if (r.json().is_object() && r.json()["message"].is_string())
      EXPECT_NE(r.json()["message"].get<std::string>().find(c.member), std::string::npos) << r.body;
  }
  // Nothing was registered on the way, and the service still answers.
  EXPECT_EQ(api.post("/auth/login", Json{{"email", "new@example.test"}, {"password", "correct horse"}}).status, 401);
  EXPECT_EQ(api.post("/auth/login", Json{{"email", "owner@example.test"}, {"password", "correct horse"}}).status, 200);
  EXPECT_EQ(service->log().find("failed:"), std::string::npos) << service->log();
}

TEST_P(CloudServiceTest, RepeatedFailedSignInsAreLimited) {
  auto api = client();
  api.registerHall("a@example.test", "correct horse");
  int lastStatus = 0;
  for (int i = 0; i < 10; ++i)
    lastStatus =
        api.post("/auth/login", Json{{"email", "a@example.test"}, {"password", "guess " + std::to_string(i)}}).status;
  EXPECT_EQ(lastStatus, 401);
  // Past the limit even the right password waits.
  auto limited = api.post("/auth/login", Json{{"email", "a@example.test"}, {"password", "correct horse"}});
  EXPECT_EQ(limited.status, 429);
  EXPECT_TRUE(isErrorBody(limited.json(), 429));
  // The address is limited too, whatever the e-mail.
  EXPECT_EQ(api.post("/auth/login", Json{{"email", "other@example.test"}, {"password", "x"}}).status, 429);
}

TEST_P(CloudVerification, CodeFromTheLogVerifiesTheAddress) {
  CloudProcess service(dir.file("data"), args({"--require-verification"}));
  CloudClient api(service.port());
  Json answer = api.registerHall("v@example.test", "correct horse");
  EXPECT_EQ(answer, (Json{{"verificationRequired", true}}));
  auto early = api.post("/auth/login", Json{{"email", "v@example.test"}, {"password", "correct horse"}});
  EXPECT_EQ(early.status, 403);
  EXPECT_TRUE(isErrorBody(early.json(), 403));
  std::smatch m;
  const std::string log = service.log();
  ASSERT_TRUE(std::regex_search(log, m, std::regex("verification code for v@example.test: (\\d{6})")));
  const std::string code = m[1];
  const std::string wrongCode = code == "123456" ? "654321" : "123456";
  EXPECT_EQ(api.post("/auth/verify-email", Json{{"email", "v@example.test"}, {"code", wrongCode}}).status, 400);
  EXPECT_EQ(api.post("/auth/verify-email", Json{{"email", "v@example.test"}, {"code", " " + code + " "}}).status, 200);
  auto login = api.post("/auth/login", Json{{"email", "v@example.test"}, {"password", "correct horse"}});
  EXPECT_EQ(login.status, 200) << login.body;
}

TEST_P(CloudLifecycle, SigtermStopsCleanlyAndTheDataStays) {
  Json hall;
  {
    CloudProcess service(dir.file("data"), args());
    CloudClient api(service.port());
    hall = api.registerHall("a@example.test");
    ASSERT_EQ(
        api.post("/sync/push", pushBody("d", Json::array({tableOp(hall, "t-1", "One")})), hall["accessToken"]).status,
        200);
    EXPECT_EQ(service.terminate(), 0);
    EXPECT_NE(service.log().find("[cloud] stopped"), std::string::npos);
  }
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  CloudProcess again(dir.file("data"), args());
  CloudClient api(again.port());
  // The signing key survived: the old access token still works.
  Json pulled = api.get("/sync/pull?since_version=0", hall["accessToken"]).json();
  ASSERT_EQ(pulled["operations"].size(), 1u);
}

// Pushes stream in from a second thread while the service is killed outright.
// After a restart every answered push is there, in versions without a gap or
// a repeat.
TEST_P(CloudLifecycle, SigkillMidStreamLosesNoAnsweredPush) {
  auto service = std::make_unique<CloudProcess>(dir.file("data"), args());
  const uint16_t port = service->port();
  Json hall = CloudClient(port).registerHall("a@example.test");
  const std::string token = hall["accessToken"];

  std::mutex mutex;
  std::condition_variable progress;
  std::set<std::string> answeredOpIds;
  std::atomic<bool> stop{false};
  std::thread pusher([&] {
    CloudClient api(port);
    for (int batch = 0; !stop; ++batch) {
      Json ops = Json::array();
      std::vector<std::string> ids;
      for (int i = 0; i < 5; ++i) {
        const std::string id = "t-" + std::to_string(batch) + "-" + std::to_string(i);
        ops.push_back(tableOp(hall, id, "T", "op-" + id));
        ids.push_back("op-" + id);
      }
      auto r = api.post("/sync/push", pushBody("d", ops), token);
      if (r.status != 200) break;  // the service is gone
      std::lock_guard lock(mutex);
      answeredOpIds.insert(ids.begin(), ids.end());
      progress.notify_all();
    }
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(progress.wait_for(lock, 60s, [&] { return answeredOpIds.size() >= 100; }));
  }
  service->kill();
  stop = true;
  pusher.join();

  CloudProcess again(dir.file("data"), args());
  CloudClient api(again.port());
  std::set<std::string> stored;
  int64_t expected = 1;
  std::string cursor = "0";
  while (true) {
    Json page = api.get("/sync/pull?since_version=" + cursor, token).json();
    for (const auto& op : page["operations"]) {
      EXPECT_EQ(op["version"], std::to_string(expected++));
      stored.insert(op["opId"].get<std::string>());
    }
    cursor = page["currentVersion"].get<std::string>();
    if (page["operations"].size() < 500) break;
  }
  for (const auto& id : answeredOpIds) EXPECT_TRUE(stored.count(id)) << id << " was answered but is gone";
  // Whole pushes only: the store holds answered pushes plus at most the one in flight.
  EXPECT_EQ(stored.size() % 5, 0u);
  EXPECT_LE(stored.size(), answeredOpIds.size() + 5);
  EXPECT_EQ(cursor, std::to_string(stored.size()));
}

// Two instances on one database, as behind a load balancer: four devices push
// at once, each spreading its pushes over both; every operation is kept once
// under its own version, and each instance's live sockets hear the pushes the
// other one took.
TEST_P(CloudInstances, TwoInstancesShareVersionsAndLiveUpdates) {
  // The second instance shares the first one's data folder for the signing key.
  CloudProcess first(dir.file("data"), args());
  CloudProcess second(dir.file("data"), args());
  const std::array<uint16_t, 2> ports = {first.port(), second.port()};
  Json hall = CloudClient(ports[0]).registerHall("a@example.test");
  const std::string token = hall["accessToken"];
  LiveClient onFirst(ports[0]), onSecond(ports[1]);
  ASSERT_TRUE(onFirst.join(token));
  ASSERT_TRUE(onSecond.join(token));

  // One push each way first: heard on the instance that did not take it.
  ASSERT_EQ(
      CloudClient(ports[0]).post("/sync/push", pushBody("d-a", Json::array({tableOp(hall, "x-1", "X")})), token).status,
      200);
  auto heard = onSecond.nextUpdate(10s);
  ASSERT_TRUE(heard.has_value()) << "the second instance's socket missed the first's push";
  EXPECT_EQ((*heard)["senderDeviceId"], "d-a");
  EXPECT_EQ((*heard)["currentVersion"], "1");
  EXPECT_EQ((*heard)["operations"][0]["payload"]["name"], "X");
  ASSERT_TRUE(onFirst.nextUpdate(10s).has_value()) << "its own instance's socket hears it too";
  ASSERT_EQ(
      CloudClient(ports[1]).post("/sync/push", pushBody("d-b", Json::array({tableOp(hall, "x-2", "Y")})), token).status,
      200);
  heard = onFirst.nextUpdate(10s);
  ASSERT_TRUE(heard.has_value()) << "the first instance's socket missed the second's push";
  EXPECT_EQ((*heard)["senderDeviceId"], "d-b");
  EXPECT_EQ((*heard)["operations"][0]["entityId"], "x-2");

  constexpr int kDevices = 4, kPushes = 25, kPerPush = 5;
  std::vector<std::thread> devices;
  std::atomic<int> refused{0};
  for (int d = 0; d < kDevices; ++d) {
    devices.emplace_back([&, d] {
      for (int p = 0; p < kPushes; ++p) {
        Json ops = Json::array();
        for (int i = 0; i < kPerPush; ++i) {
          const std::string id = "t-" + std::to_string(d) + "-" + std::to_string(p) + "-" + std::to_string(i);
          ops.push_back(tableOp(hall, id, "T"));
        }
        auto r =
            CloudClient(ports[(d + p) % 2]).post("/sync/push", pushBody("device-" + std::to_string(d), ops), token);
        if (r.status != 200) ++refused;
      }
    });
  }
  for (auto& t : devices) t.join();
  EXPECT_EQ(refused, 0);

  const int total = 2 + kDevices * kPushes * kPerPush;
  std::set<std::string> opIds;
  int64_t expected = 1;
  std::string cursor = "0";
  while (true) {
    Json page = CloudClient(ports[1]).get("/sync/pull?since_version=" + cursor, token).json();
    for (const auto& op : page["operations"]) {
      ASSERT_EQ(op["version"], std::to_string(expected++));
      EXPECT_TRUE(opIds.insert(op["opId"].get<std::string>()).second) << op["opId"] << " twice";
    }
    cursor = page["currentVersion"].get<std::string>();
    if (page["operations"].size() < 500) break;
  }
  EXPECT_EQ(opIds.size(), static_cast<size_t>(total));
  EXPECT_EQ(cursor, std::to_string(total));
  // Each socket heard all the devices' operations, from either instance, and
  // in version order: every update continues where the one before ended.
  for (auto [live, last] : {std::pair{&onFirst, 2}, std::pair{&onSecond, 1}}) {
    std::set<std::string> heardIds;
    while (heardIds.size() < static_cast<size_t>(kDevices * kPushes * kPerPush)) {
      auto update = live->nextUpdate(10s);
      ASSERT_TRUE(update.has_value()) << "heard " << heardIds.size() << " operations";
      const int current = std::stoi((*update)["currentVersion"].get<std::string>());
      ASSERT_EQ(current, last + static_cast<int>((*update)["operations"].size())) << "out of order after " << last;
      last = current;
      for (const auto& op : (*update)["operations"])
        if (op["entityId"].get<std::string>().rfind("t-", 0) == 0) heardIds.insert(op["opId"].get<std::string>());
    }
  }
}

const auto kStorages = ::testing::Values(testing::kSqlite, testing::kPostgres);
const auto kStorageName = [](const auto& info) { return std::string(info.param); };
INSTANTIATE_TEST_SUITE_P(Storage, CloudServiceTest, kStorages, kStorageName);
INSTANTIATE_TEST_SUITE_P(Storage, CloudVerification, kStorages, kStorageName);
INSTANTIATE_TEST_SUITE_P(Storage, CloudLifecycle, kStorages, kStorageName);
INSTANTIATE_TEST_SUITE_P(Storage, CloudInstances, ::testing::Values(testing::kPostgres), kStorageName);

}  // namespace
}  // namespace kivora::cloud
