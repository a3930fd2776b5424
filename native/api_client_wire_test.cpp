// The service client over the real libcurl client against a loopback HTTP
// server: what reaches the wire for the renewal rules, the headers and the
// pull cursor.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "core/cloud/api_client.h"
#include "core/platform/testing/fakes.h"
#include "native/native_http.h"
#include "tests/peers/http_peer.h"

namespace kivora {
namespace {

using peers::HttpAnswer;
using peers::HttpExchange;
using peers::HttpPeer;

// A JSON answer with the content type the client checks when it decides whether a 401 came from
// the service.
HttpAnswer json(int status, const std::string& body) {
  return HttpAnswer{status, {{"Content-Type", "application/json"}}, body};
}

struct ApiClientWireTest : ::testing::Test {
  boost::asio::io_context io;
  testing::FakeClock clock;
  testing::FakeTimers timers{clock};
  testing::SeededRandom random;
  testing::CaptureLog log;
  testing::MemoryKeyValueStore kv;
  AuthStore auth{kv, random, log};
  // The real libcurl-backed client, bound to this fixture's io_context; its completions run only
  // inside runUntil().
  std::unique_ptr<native::NativeHttpClient> http = std::make_unique<native::NativeHttpClient>(io);

  // Destroys the client in TearDown, before the fixture's io_context and stores go away.
  void TearDown() override { http.reset(); }
  // The server-override key points the client at the peer, with the API prefix that the expected
  // targets use.
  void pointAt(const HttpPeer& peer) { kv.values[kServerOverrideKey] = peer.url() + "/api/v1"; }
  // Signs in with access token "old" and refresh token "R1", which the renewal tests expect on the
  // wire.
  void signIn() {
    auth.setAuth(std::string("old"), std::string("R1"), Json{{"email", "a@b"}}, Json{{"id", "biz"}},
                 std::string("owner"));
  }
  // Runs the core's loop until `done` holds (or 15 s pass).
  bool runUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      // restart() is needed because an io_context that ran out of work returns at once from later
      // run calls.
      io.restart();
      io.run_one_for(std::chrono::milliseconds(50));
    }
    return done();
  }
  // Counts the requests for one exact target, query included.
  static size_t countOf(const std::vector<HttpExchange>& log, const std::string& target) {
    size_t n = 0;
    for (auto& e : log) n += e.target == target;
    return n;
  }
};

// The first 401 starts a renewal, and the other two wait behind it. The peer holds all three 401s
// until the third request arrives, and holds the renewal until the test sees two requests parked.
// This gives exactly three refusals, one renewal, then three retries with the new token.
TEST_F(ApiClientWireTest, ThreeRejectedRequestsMakeOneRenewalOnTheWire) {
  // The three refusals leave together once all three requests are in, so
  // they are answered "at once" as far as the client can tell.
  std::mutex mutex;
  std::condition_variable allIn;
  int refused = 0;
  // The renewal is answered only once the client holds the other two 401s
  // parked, however the machine schedules the peer's threads.
  bool release = false;
  HttpPeer peer([&](const HttpExchange& e) {
    if (e.target == "/api/v1/auth/refresh") {
      std::unique_lock lock(mutex);
      allIn.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
      return json(200, R"({"accessToken":"new","refreshToken":"R2"})");
    }
    // Only retries carry the renewed token; the peer answers those with success.
    if (e.header("authorization") == "Bearer new") return json(200, R"({"ok":true})");
    std::unique_lock lock(mutex);
    ++refused;
    allIn.notify_all();
    // Each refused request waits here until all three have arrived, so none is answered before the
    // client has sent every request.
    allIn.wait_for(lock, std::chrono::seconds(10), [&] { return refused >= 3; });
    return json(401, R"({"statusCode":401,"message":"Unauthorized"})");
  });
  pointAt(peer);
  signIn();
  ApiClient api(http.get(), kv, auth, timers, log);
  int ok = 0;
  for (const char* p : {"/sync/push", "/sync/push", "/sync/push"})
    api.post(p, Json{{"operations", Json::array()}}, [&](ApiOutcome o) { ok += o.ok(); });
  // Two parked requests means the first refusal is renewing and the other two wait for it instead
  // of starting renewals of their own.
  ASSERT_TRUE(runUntil([&] { return api.parkedCount() == 2; }));
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  allIn.notify_all();
  ASSERT_TRUE(runUntil([&] { return ok == 3; }));

  auto seen = peer.requests();
  EXPECT_EQ(countOf(seen, "/api/v1/auth/refresh"), 1u);
  ASSERT_EQ(seen.size(), 7u);  // three refused, one renewal, three re-sent
  size_t renewal = 0;
  for (size_t i = 0; i < seen.size(); ++i)
    if (seen[i].target == "/api/v1/auth/refresh") renewal = i;
  // Index 3 means the renewal went out only after all three refusals.
  EXPECT_EQ(renewal, 3u);
  // The renewal request carries only the old refresh token in its body, with no bearer header.
  EXPECT_FALSE(seen[renewal].has("authorization"));
  EXPECT_EQ(Json::parse(seen[renewal].body), (Json{{"refreshToken", "R1"}}));
  for (size_t i = renewal + 1; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].header("authorization"), "Bearer new");
    EXPECT_EQ(seen[i].header("x-kivora-app"), "billiard");
    EXPECT_EQ(seen[i].header("x-kivora-device"), auth.state().deviceId);
  }
  // The renewal answer's refresh token replaces "R1" in the auth store.
  EXPECT_EQ(auth.state().refreshToken, "R2");
}

// Only a 401 with a JSON body counts as the service refusing the refresh token and signs out. A
// 401 page in HTML, or a 500, keeps the session. The request fails either way, with the renewal's
// status.
TEST_F(ApiClientWireTest, OnlyTheServicesOwnRefusalOfTheRenewalSignsOut) {
  struct Case {
    const char* name;
    HttpAnswer refresh;
    bool signsOut;
  };
  const Case cases[] = {
      {"401 with a JSON error body", json(401, R"({"statusCode":401,"message":"Invalid refresh token"})"), true},
      {"401 with a proxy's page", HttpAnswer{401, {{"Content-Type", "text/html"}}, "<html>401</html>"}, false},
      {"500", json(500, R"({"statusCode":500,"message":"boom"})"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpPeer peer([&](const HttpExchange& e) {
      if (e.target == "/api/v1/auth/refresh") return c.refresh;
      return json(401, R"({"statusCode":401})");
    });
    pointAt(peer);
    // Signed in again for each case, since the first case signs out.
    signIn();
    ApiClient api(http.get(), kv, auth, timers, log);
    std::optional<ApiOutcome> got;
    api.get("/sync/checksum", {}, [&](ApiOutcome o) { got = o; });
    ASSERT_TRUE(runUntil([&] { return got.has_value(); }));
    EXPECT_EQ(got->status, c.refresh.status);
    EXPECT_EQ(auth.isAuthenticated(), !c.signsOut);
  }
}

// The login request must go out without the bearer, device or app headers, while still sending a
// JSON content type. The pull cursor must appear in the target as "since_version=0", with nothing
// encoded.
TEST_F(ApiClientWireTest, SignInGoesOutBareAndThePullCursorUnencoded) {
  HttpPeer peer([](const HttpExchange& e) {
    if (e.target == "/api/v1/auth/login")
      return json(200, R"({"accessToken":"a","refreshToken":"r","business":{"id":"b"}})");
    return json(200, R"({"operations":[],"currentVersion":"0"})");
  });
  pointAt(peer);
  ApiClient api(http.get(), kv, auth, timers, log);
  int done = 0;
  api.post("/auth/login", Json{{"email", "a@b"}, {"password", "pw"}}, [&](ApiOutcome o) { done += o.ok(); });
  ASSERT_TRUE(runUntil([&] { return done == 1; }));
  signIn();
  api.get("/sync/pull", {{"since_version", "0"}}, [&](ApiOutcome o) { done += o.ok(); });
  ASSERT_TRUE(runUntil([&] { return done == 2; }));

  auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const char* h : {"authorization", "x-kivora-device", "x-kivora-app"}) EXPECT_FALSE(seen[0].has(h)) << h;
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[1].target, "/api/v1/sync/pull?since_version=0");
  EXPECT_EQ(seen[1].header("authorization"), "Bearer old");
}

}  // namespace
}  // namespace kivora
