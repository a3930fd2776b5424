// kivora-cloud as a running program on loopback: accounts, push, pull,
// checksum and the live channel spoken to over real HTTP and WebSocket, and
// the program stopped with SIGTERM and killed with SIGKILL; on SQLite, and on
// PostgreSQL when a test server is up (scripts/pg_cluster.sh).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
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

// A figure from /proc/PID/status ("VmHWM": the peak resident size so far,
// "VmRSS": now), in bytes.
int64_t memoryOf(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1)) * 1024;
  return -1;
}

// A TCP connection to 127.0.0.1:port from `from` (any loopback address) that
// says nothing; closed with the object.
class IdleSocket {
 public:
  IdleSocket(const std::string& from, uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    connected_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                 ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
  }
  ~IdleSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  IdleSocket(const IdleSocket&) = delete;
  IdleSocket& operator=(const IdleSocket&) = delete;
  bool connected() const { return connected_; }
  // Whether the service has closed it (waits up to `timeout` for that).
  bool closedByService(std::chrono::milliseconds timeout) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char byte;
    return ::recv(fd_, &byte, 1, MSG_DONTWAIT) == 0 || (p.revents & (POLLHUP | POLLERR));
  }

 private:
  int fd_;
  bool connected_ = false;
};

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
class CloudLimits : public CloudStorageTest {};
class CloudLifecycle : public CloudStorageTest {};
class CloudInstances : public CloudStorageTest {};

// What the program prints when asked, and with what status: the answer on
// standard output with 0; a wrong option on standard error with 64.
TEST(CloudProgram, VersionAndHelpAnswerOnStandardOutput) {
  auto run = [](const std::string& args) {
    std::string out;
    FILE* p = ::popen((std::string(KIVORA_CLOUD_PATH) + " " + args + " 2>/dev/null").c_str(), "r");
    if (!p) return std::pair<std::string, int>{"", -1};
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    const int status = ::pclose(p);
    return std::pair<std::string, int>{out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
  };
  EXPECT_EQ(run("--version"), (std::pair<std::string, int>{"kivora-cloud 0.1.0\n", 0}));
  const auto help = run("--help");
  EXPECT_EQ(help.second, 0);
  EXPECT_EQ(help.first.rfind("usage: kivora-cloud", 0), 0u) << help.first;
  for (const char* option : {"--trusted-proxy", "--max-connections", "--live-queue-bytes", "--version"})
    EXPECT_NE(help.first.find(option), std::string::npos) << option;
  EXPECT_EQ(run("--no-such-option"), (std::pair<std::string, int>{"", 64}));
}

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
  std::vector<int> statuses;
  for (int i = 0; i < 8; ++i) {
    // A forwarded address from a proxy that is not trusted counts for nothing.
    auto r = testing::httpRequest(service->port(), "POST", "/api/v1/auth/login",
                                  Json{{"email", "a@example.test"}, {"password", "guess " + std::to_string(i)}}.dump(),
                                  {{"X-Forwarded-For", "198.51.100." + std::to_string(i)}});
    statuses.push_back(r.status);
  }
  EXPECT_EQ(statuses, (std::vector<int>{401, 401, 401, 401, 401, 429, 429, 429}));
  // From this address even the right password waits, and says how long.
  auto limited = api.post("/auth/login", Json{{"email", "a@example.test"}, {"password", "correct horse"}});
  EXPECT_EQ(limited.status, 429);
  EXPECT_TRUE(isErrorBody(limited.json(), 429));
  EXPECT_GE(limited.json().value("retryAfterSeconds", 0), 1);
  // The address waits whatever the e-mail.
  EXPECT_EQ(api.post("/auth/login", Json{{"email", "other@example.test"}, {"password", "x"}}).status, 429);
}

// Behind a trusted proxy each client counts on its own: failures from one,
// against the owner's e-mail or against unknown ones, never keep the owner
// out from an address of their own.
TEST_P(CloudLimits, GuessingAtAPasswordNeverLocksItsOwnerOut) {
  CloudProcess service(dir.file("data"), args({"--trusted-proxy", "127.0.0.1", "--registrations-per-hour", "3"}));
  CloudClient api(service.port());
  api.registerHall("owner@example.test", "correct horse");
  auto login = [&](const std::string& from, const std::string& email, const std::string& password) {
    return testing::httpRequest(service.port(), "POST", "/api/v1/auth/login",
                                Json{{"email", email}, {"password", password}}.dump(),
                                {{"X-Forwarded-For", "10.9.9.9, " + from}});
  };
  struct Case {
    const char* what;
    std::string attacker;
    std::string email;
    std::string owner;
  };
  const std::vector<Case> cases = {
      {"guesses at the owner's password", "203.0.113.5", "owner@example.test", "198.51.100.7"},
      {"failures for unknown e-mails", "203.0.113.9", "nobody@example.test", "198.51.100.8"},
  };
  for (const auto& c : cases) {
    int throttled = 0;
    for (int i = 0; i < 12; ++i) throttled += login(c.attacker, c.email, "guess " + std::to_string(i)).status == 429;
    EXPECT_GE(throttled, 6) << c.what;
    EXPECT_EQ(login(c.attacker, "owner@example.test", "correct horse").status, 429) << c.what;
    EXPECT_EQ(login(c.owner, "owner@example.test", "correct horse").status, 200) << c.what;
  }
  // Registrations are counted per address too.
  std::vector<int> registered;
  for (int i = 0; i < 3; ++i) {
    const Json body{{"name", "N"},
                    {"email", "r" + std::to_string(i) + "@example.test"},
                    {"password", "correct horse"},
                    {"businessName", "Hall"}};
    registered.push_back(testing::httpRequest(service.port(), "POST", "/api/v1/auth/register", body.dump(),
                                              {{"X-Forwarded-For", "203.0.113.77"}})
                             .status);
  }
  EXPECT_EQ(registered, (std::vector<int>{201, 201, 201}));
  const Json fourth{{"name", "N"}, {"email", "r4@example.test"}, {"password", "correct horse"}, {"businessName", "H"}};
  EXPECT_EQ(testing::httpRequest(service.port(), "POST", "/api/v1/auth/register", fourth.dump(),
                                 {{"X-Forwarded-For", "203.0.113.77"}})
                .status,
            429);
  EXPECT_EQ(testing::httpRequest(service.port(), "POST", "/api/v1/auth/register", fourth.dump(),
                                 {{"X-Forwarded-For", "203.0.113.78"}})
                .status,
            201);
}

// Sign-out on the service: a refresh token copied before it is refused after
// it. Sign-out everywhere and a password change end every other sign-in.
TEST_P(CloudServiceTest, ARefreshTokenCopiedBeforeSignOutIsRefusedAfterIt) {
  auto api = client();
  Json hall = api.registerHall("a@example.test", "correct horse");
  const std::string copied = hall["refreshToken"];
  ASSERT_EQ(api.post("/auth/logout", Json{{"refreshToken", copied}}).status, 200);
  auto renewed = api.post("/auth/refresh", Json{{"refreshToken", copied}});
  EXPECT_EQ(renewed.status, 401);
  EXPECT_TRUE(isErrorBody(renewed.json(), 401));

  auto signIn = [&] {
    return api.post("/auth/login", Json{{"email", "a@example.test"}, {"password", "correct horse"}}).json();
  };
  Json phone = signIn();
  Json tablet = signIn();
  ASSERT_EQ(api.post("/auth/logout-all", Json::object(), phone["accessToken"]).status, 200);
  EXPECT_EQ(api.post("/auth/refresh", Json{{"refreshToken", phone["refreshToken"]}}).status, 401);
  EXPECT_EQ(api.post("/auth/refresh", Json{{"refreshToken", tablet["refreshToken"]}}).status, 401);
  EXPECT_EQ(api.post("/auth/logout-all", Json::object()).status, 401);

  Json desk = signIn();
  Json other = signIn();
  auto wrong = api.post("/auth/change-password",
                        Json{{"currentPassword", "nope nope"}, {"newPassword", "battery staple"}}, desk["accessToken"]);
  EXPECT_EQ(wrong.status, 401);
  auto changed =
      api.post("/auth/change-password", Json{{"currentPassword", "correct horse"}, {"newPassword", "battery staple"}},
               desk["accessToken"]);
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(api.post("/auth/refresh", Json{{"refreshToken", other["refreshToken"]}}).status, 401);
  EXPECT_EQ(api.post("/auth/refresh", Json{{"refreshToken", desk["refreshToken"]}}).status, 401);
  // The device that changed it carries on with its new sign-in.
  EXPECT_EQ(api.post("/auth/refresh", Json{{"refreshToken", changed.json()["refreshToken"]}}).status, 200);
  EXPECT_EQ(api.post("/auth/login", Json{{"email", "a@example.test"}, {"password", "battery staple"}}).status, 200);
  EXPECT_EQ(api.post("/auth/login", Json{{"email", "a@example.test"}, {"password", "correct horse"}}).status, 401);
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
  // Verified, the address answers any other code as an unknown one does; its
  // own code, sent again, still answers verified.
  auto wrongAfter = api.post("/auth/verify-email", Json{{"email", "v@example.test"}, {"code", wrongCode}});
  auto unknown = api.post("/auth/verify-email", Json{{"email", "nobody@example.test"}, {"code", wrongCode}});
  EXPECT_EQ(wrongAfter.status, 400);
  EXPECT_EQ(wrongAfter.body, unknown.body);
  EXPECT_EQ(api.post("/auth/verify-email", Json{{"email", "v@example.test"}, {"code", code}}).status, 200);

  // Addresses made to forge or hide lines in the log the codes are read from:
  // a line break is refused outright, other control characters are escaped.
  auto registerAs = [&](const std::string& email) {
    return api.post("/auth/register",
                    Json{{"name", "N"}, {"email", email}, {"password", "correct horse"}, {"businessName", "Hall"}});
  };
  EXPECT_EQ(registerAs("x@example.test\r[auth] verification code for v@example.test: 000000").status, 400);
  ASSERT_EQ(registerAs("x\x1b[0m\u0085\u2028@example.test").status, 201);
  const std::string after = service.log();
  EXPECT_NE(after.find("verification code for x\\x1b[0m\\u0085\\u2028@example.test: "), std::string::npos) << after;
  EXPECT_EQ(after.find('\x1b'), std::string::npos);
  EXPECT_EQ(after.find("\u2028"), std::string::npos);
  EXPECT_EQ(after.find("\u0085"), std::string::npos);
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

// A push's operations are counted as the body is read: a million tiny ones
// are refused without a result object, or the operation itself, ever being
// built for them.
TEST_P(CloudServiceTest, APushOfAMillionTinyOperationsIsRefusedBeforeItIsBuilt) {
  auto api = client();
  Json hall = api.registerHall("a@example.test");
  const std::string token = hall["accessToken"];
  std::string body = R"({"deviceId":"d","operations":[0)";
  body.reserve(body.size() + 2'000'010);
  for (int i = 1; i < 1'000'000; ++i) body += ",0";
  body += "]}";
  const int64_t before = memoryOf(service->pid(), "VmHWM");
  ASSERT_GT(before, 0);
  auto r =
      testing::httpRequest(service->port(), "POST", "/api/v1/sync/push", body, {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(r.status, 413);
  EXPECT_TRUE(isErrorBody(r.json(), 413)) << r.body.substr(0, 200);
  EXPECT_NE(r.body.find("1000"), std::string::npos) << r.body;
  // The 2 MB body itself, a copy or two of it, and nothing per element
  // (building the million answered 700 MB).
  EXPECT_LT(memoryOf(service->pid(), "VmHWM") - before, 24 * 1024 * 1024);

  // The limit itself is taken; one more is refused whole.
  Json ops = Json::array();
  for (int i = 0; i < 1000; ++i) ops.push_back(tableOp(hall, "t-" + std::to_string(i), "T"));
  EXPECT_EQ(api.post("/sync/push", pushBody("d", ops), token).status, 200);
  ops.push_back(tableOp(hall, "t-1000", "T"));
  EXPECT_EQ(api.post("/sync/push", pushBody("d", ops), token).status, 413);
  EXPECT_EQ(api.get("/sync/pull?since_version=1000", token).json()["currentVersion"], "1000");
}

// Updates wait for a socket that stopped reading only up to a byte limit
// (held once for all the sockets of the hall); past it the socket is closed
// and its device catches up by pull. The others keep hearing every update.
TEST_P(CloudLimits, ASocketThatStopsReadingIsClosedAtItsByteLimit) {
  // Freed memory goes back at once, so the resident size shows what is held.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string saved = asan ? asan : "";
  ::setenv("ASAN_OPTIONS", (saved + (saved.empty() ? "" : ":") + "quarantine_size_mb=0").c_str(), 1);
  CloudProcess service(dir.file("data"), args({"--live-queue-bytes", std::to_string(1024 * 1024)}));
  if (asan)
    ::setenv("ASAN_OPTIONS", saved.c_str(), 1);
  else
    ::unsetenv("ASAN_OPTIONS");
  CloudClient api(service.port());
  Json hall = api.registerHall("a@example.test");
  const std::string token = hall["accessToken"];
  std::vector<std::unique_ptr<LiveClient>> stalled;
  for (int i = 0; i < 3; ++i) {
    stalled.push_back(std::make_unique<LiveClient>(service.port()));
    ASSERT_TRUE(stalled.back()->join(token));
  }
  LiveClient reader(service.port());
  ASSERT_TRUE(reader.join(token));
  constexpr int kPushes = 24;  // 38 MB of updates for each stalled socket
  const std::string note(80 * 1024, 'n');
  int64_t settled = 0;
  for (int p = 0; p < kPushes; ++p) {
    Json ops = Json::array();
    for (int i = 0; i < 20; ++i) {
      Json op = tableOp(hall, "t-" + std::to_string(p) + "-" + std::to_string(i), "T");
      op["payload"]["note"] = note;
      ops.push_back(op);
    }
    ASSERT_EQ(api.post("/sync/push", pushBody("d", ops), token).status, 200);
    auto update = reader.nextUpdate(30s);
    ASSERT_TRUE(update.has_value()) << "push " << p;
    EXPECT_EQ((*update)["currentVersion"], std::to_string((p + 1) * 20));
    // Past the sockets' kernel buffers and the first pushes' working memory.
    if (p == 7) settled = memoryOf(service.pid(), "VmRSS");
  }
  // Sixteen more pushes (26 MB) left the service no bigger: nothing piles up
  // for the sockets that stopped reading.
  EXPECT_LT(memoryOf(service.pid(), "VmRSS") - settled, 12 * 1024 * 1024);
  for (auto& s : stalled) {
    int heard = 0;
    while (s->nextUpdate(10s)) ++heard;
    EXPECT_TRUE(s->closed());
    EXPECT_LT(heard, kPushes);
  }
  EXPECT_NE(service.log().find("stopped reading"), std::string::npos);
}

// Idle connections that never ask anything cannot keep a hall out: at the
// connection cap the oldest of them makes room, and one address cannot hold
// more than its share.
TEST_P(CloudLimits, IdleUnauthenticatedSocketsDoNotLockOutASigningInUser) {
  CloudProcess service(dir.file("data"), args({"--max-connections", "1000", "--max-connections-per-address", "100"}));
  CloudClient api(service.port());
  api.registerHall("owner@example.test", "correct horse");
  std::vector<std::unique_ptr<IdleSocket>> idle;
  for (int i = 0; i < 2000; ++i) {
    // 40 a loopback address, 50 addresses.
    idle.push_back(std::make_unique<IdleSocket>("127.0.0." + std::to_string(2 + i / 40), service.port()));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  auto signIn = api.post("/auth/login", Json{{"email", "owner@example.test"}, {"password", "correct horse"}});
  ASSERT_EQ(signIn.status, 200) << signIn.body;
  const std::string token = signIn.json()["accessToken"];
  Json hall = signIn.json();
  EXPECT_EQ(api.post("/sync/push", pushBody("d", Json::array({tableOp(hall, "t-1", "One")})), token).status, 200);
  LiveClient live(service.port());
  EXPECT_TRUE(live.join(token));
  // The first to come were closed to make room for the last.
  EXPECT_TRUE(idle.front()->closedByService(5s));

  // One address past its share: the extra connections are closed at once.
  std::vector<std::unique_ptr<IdleSocket>> greedy;
  for (int i = 0; i < 120; ++i) greedy.push_back(std::make_unique<IdleSocket>("127.0.0.200", service.port()));
  // The address's own 100 stay (the cap makes room with older ones).
  auto countRefused = [&] {
    int n = 0;
    for (auto& s : greedy) n += s->closedByService(0ms) ? 1 : 0;
    return n;
  };
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  int refused = countRefused();
  while (refused < 20 && std::chrono::steady_clock::now() < deadline) refused = countRefused();
  EXPECT_EQ(refused, 20);
  EXPECT_EQ(api.post("/auth/login", Json{{"email", "owner@example.test"}, {"password", "correct horse"}}).status, 200);
  EXPECT_NE(service.log().find("connection"), std::string::npos);
}

const auto kStorages = ::testing::Values(testing::kSqlite, testing::kPostgres);
const auto kStorageName = [](const auto& info) { return std::string(info.param); };
INSTANTIATE_TEST_SUITE_P(Storage, CloudServiceTest, kStorages, kStorageName);
INSTANTIATE_TEST_SUITE_P(Storage, CloudVerification, kStorages, kStorageName);
INSTANTIATE_TEST_SUITE_P(Storage, CloudLimits, kStorages, kStorageName);
INSTANTIATE_TEST_SUITE_P(Storage, CloudLifecycle, kStorages, kStorageName);
INSTANTIATE_TEST_SUITE_P(Storage, CloudInstances, ::testing::Values(testing::kPostgres), kStorageName);

}  // namespace
}  // namespace kivora::cloud
