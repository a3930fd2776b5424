// The service client's rules with scripted answers: decoration, one renewal
// for many 401s with the parked requests re-sent first, when a failed renewal
// signs out, and the start-up gate.
#include "core/cloud/api_client.h"

#include <gtest/gtest.h>

#include "core/platform/testing/fake_network.h"
#include "core/platform/testing/fakes.h"

namespace kivora {
namespace {

using testing::FakeHttpClient;

// A renewal rejection in JSON form, a 401 whose object body carries statusCode and message. The
// same body with status 500 does not sign out.
const Json kJsonRejection = {{"statusCode", 401}, {"message", "Invalid refresh token"}};

struct ApiClientTest : ::testing::Test {
  testing::FakeClock clock;
  testing::FakeTimers timers{clock};
  testing::SeededRandom random;
  testing::CaptureLog log;
  testing::MemoryKeyValueStore kv;
  FakeHttpClient http;
  // auth is declared after kv, random and log because members are built in declaration order and
  // auth is constructed from those three.
  AuthStore auth{kv, random, log};

  void signIn(const char* access = "A1", const char* refresh = "R1") {
    // A null access stores no access token, while the refresh token is always set. Email,
    // business, role and one permission come along with it.
    auth.setAuth(access ? std::optional<std::string>(access) : std::nullopt, std::string(refresh),
                 Json{{"email", "op@hall.test"}}, Json{{"id", "biz"}}, std::string("owner"),
                 std::vector<std::string>{"tables.edit"});
  }
  static std::string path(const HttpRequest& r) {
    auto at = r.url.find("/api/v1");
    return at == std::string::npos ? r.url : r.url.substr(at + 7);
  }
  // The result is empty for a request without Authorization, which is how the tests check that a
  // request went out undecorated.
  static std::string bearer(const HttpRequest& r) { return FakeHttpClient::header(r, "Authorization"); }
};

TEST_F(ApiClientTest, BaseUrlIsTheOverrideVerbatimElseTheBuiltInLoopback) {
  EXPECT_EQ(serviceBaseUrl(kv), "http://127.0.0.1:8787/api/v1");
  // An empty override counts as none, so the built-in loopback address is used.
  kv.values[kServerOverrideKey] = "";
  EXPECT_EQ(serviceBaseUrl(kv), "http://127.0.0.1:8787/api/v1");
  kv.values[kServerOverrideKey] = "https://cloud.example.com/api/v1";
  EXPECT_EQ(serviceBaseUrl(kv), "https://cloud.example.com/api/v1");
  // The client reads its base URL from the same store, so it picks up the override set just above.
  ApiClient api(&http, kv, auth, timers, log);
  EXPECT_EQ(api.baseUrl(), "https://cloud.example.com/api/v1");
}

TEST(ApiClient, TheBuiltInServiceListensWhereAnAddressOfThisMachinePoints) {
  struct Case {
    const char* url;
    std::optional<std::string> listen;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8787/api/v1", "127.0.0.1:8787"},
      {"http://LOCALHOST:9000/api/v1", "127.0.0.1:9000"},
      {"http://localhost/api/v1", "127.0.0.1:80"},
      {"http://[::1]:8787/api/v1", "[::1]:8787"},
      {"http://127.0.0.1:8787", "127.0.0.1:8787"},
      {"https://127.0.0.1:8787/api/v1", std::nullopt},  // a TLS front: not ours to start
      {"http://192.168.1.10:8787/api/v1", std::nullopt},
      {"https://cloud.example.com/api/v1", std::nullopt},
      {"http://127.0.0.1:0/api/v1", std::nullopt},
      {"http://127.0.0.1:70000/api/v1", std::nullopt},
      {"http://127.0.0.1:/api/v1", std::nullopt},
      {"http://[::1/api/v1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(thisMachineListenAddress(c.url), c.listen) << c.url;
}

TEST_F(ApiClientTest, SignedInRequestsCarryTheThreeHeadersAndSignInCarriesNone) {
  ApiClient api(&http, kv, auth, timers, log);
  // Nobody is signed in yet, and these three requests must go out with none of the decoration
  // headers.
  for (const char* p : {"/auth/login", "/auth/register", "/auth/verify-email"})
    api.post(p, Json{{"email", "a@b"}}, [](ApiOutcome) {});
  for (auto& pending : http.pending) {
    EXPECT_EQ(pending.request.method, "POST");
    EXPECT_EQ(pending.request.timeoutMillis, kApiTimeoutMillis);
    for (const char* h : {"Authorization", "X-Kivora-Device", "X-Kivora-App"})
      EXPECT_EQ(FakeHttpClient::header(pending.request, h), "") << h << " on " << pending.request.url;
  }
  // The queue is cleared so that front() below is the pull request.
  http.pending.clear();

  signIn();
  // Query parameters are appended after the base URL and path, as the expected URL shows.
  api.get("/sync/pull", {{"since_version", "0"}}, [](ApiOutcome) {});
  const HttpRequest& r = http.pending.front().request;
  EXPECT_EQ(r.url, "http://127.0.0.1:8787/api/v1/sync/pull?since_version=0");
  EXPECT_EQ(bearer(r), "Bearer A1");
  // The device header carries the id held by the auth store, and the app header a fixed name.
  EXPECT_EQ(FakeHttpClient::header(r, "X-Kivora-Device"), auth.state().deviceId);
  EXPECT_EQ(FakeHttpClient::header(r, "X-Kivora-App"), "billiard");
}

TEST_F(ApiClientTest, SignOutRevokesTheHeldRefreshTokenOnTheServiceWithoutWaiting) {
  ApiClient api(&http, kv, auth, timers, log);
  // With no refresh token held, revokeSignIn sends nothing.
  api.revokeSignIn();  // nobody signed in: nothing to revoke
  EXPECT_TRUE(http.pending.empty());
  signIn("A1", "R1");
  api.revokeSignIn();
  // Clearing at once does not alter the queued request, whose body still carries R1. The token is
  // therefore read when revokeSignIn is called.
  auth.clearAuth();  // the device forgets its tokens at once
  ASSERT_EQ(http.pending.size(), 1u);
  EXPECT_EQ(path(http.pending[0].request), "/auth/logout");
  EXPECT_EQ(Json::parse(http.pending[0].request.body), (Json{{"refreshToken", "R1"}}));
  // A failed revocation is only logged, and the device stays signed out.
  http.fail("connect failed: refused");
  EXPECT_TRUE(log.contains("sign-out on the service failed"));
  EXPECT_FALSE(auth.isAuthenticated());
}

TEST_F(ApiClientTest, ThreeRejectedRequestsShareOneRenewalAndParkedOnesGoFirst) {
  signIn();
  ApiClient api(&http, kv, auth, timers, log);
  std::vector<std::string> answered;
  for (const char* name : {"first", "second", "third"})
    api.post("/sync/push", Json{{"n", name}},
             [&, name](ApiOutcome o) { answered.push_back(std::string(name) + (o.ok() ? ":ok" : ":" + o.error)); });
  ASSERT_EQ(http.pending.size(), 3u);
  // All three pushes are answered 401 in turn. The first starts the renewal and the other two park
  // behind it.
  for (int i = 0; i < 3; ++i) http.respondJson(401, Json{{"statusCode", 401}});

  ASSERT_EQ(http.pending.size(), 1u);  // exactly one renewal
  const HttpRequest& refresh = http.pending.front().request;
  EXPECT_EQ(refresh.url, "http://127.0.0.1:8787/api/v1/auth/refresh");
  EXPECT_EQ(refresh.timeoutMillis, kRefreshTimeoutMillis);
  EXPECT_EQ(Json::parse(refresh.body), (Json{{"refreshToken", "R1"}}));
  // The renewal carries only the refresh token in its body, with no bearer and no device header.
  EXPECT_EQ(bearer(refresh), "");
  EXPECT_EQ(FakeHttpClient::header(refresh, "X-Kivora-Device"), "");
  EXPECT_TRUE(api.refreshing());
  http.respondJson(200, Json{{"accessToken", "A2"}, {"refreshToken", "R2"}});
  EXPECT_FALSE(api.refreshing());
  EXPECT_EQ(auth.state().accessToken, "A2");
  EXPECT_EQ(auth.state().refreshToken, "R2");
  EXPECT_EQ(auth.state().permissions, std::vector<std::string>{"tables.edit"});  // none sent: kept

  ASSERT_EQ(http.pending.size(), 3u);
  std::vector<std::string> order;
  for (auto& p : http.pending) {
    order.push_back(Json::parse(p.request.body)["n"].get<std::string>());
    EXPECT_EQ(bearer(p.request), "Bearer A2");
  }
  // The parked requests are re-sent before the one that started the renewal, and all three carry
  // the new access token.
  EXPECT_EQ(order, (std::vector<std::string>{"second", "third", "first"}));
  // The starter is marked retried: a second 401 reaches its caller; a parked
  // one starts a renewal of its own.
  http.respond(200, "{}");     // second
  // Once second is answered, the queue holds third then first, so index 1 is the starter. Its
  // second 401 reaches its caller as HTTP 401 instead of renewing again.
  http.respond(401, "{}", 1);  // first
  EXPECT_EQ(answered, (std::vector<std::string>{"second:ok", "first:HTTP 401"}));
  // third was parked rather than being the starter, so its own 401 starts a fresh renewal.
  http.respond(401, "{}");  // third
  ASSERT_EQ(http.pending.size(), 1u);
  EXPECT_EQ(path(http.pending.front().request), "/auth/refresh");
}

TEST_F(ApiClientTest, OnlyAJsonRejectionOfTheRenewalSignsOut) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool timeout;
    bool signsOut;
  };
  // Only a 401 or 403 whose body is a JSON object with the members shown signs out. A page that is
  // not JSON, an object without those members, a 500 and a time-out all leave the tokens in place.
  const Case cases[] = {
      {"401 with JSON error body", 401, kJsonRejection.dump(), false, true},
      {"403 with code", 403, R"({"code":"TOKEN_REVOKED"})", false, true},
      {"401 with a proxy page", 401, "<html><body>Unauthorized</body></html>", false, false},
      {"401 with a JSON object of other members", 401, R"({"error":"x"})", false, false},
      {"500 with JSON error body", 500, kJsonRejection.dump(), false, false},
      {"time-out", 0, "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case shares one http and one auth, so each case signs in again and must end with
    // nothing pending.
    signIn();
    ApiClient api(&http, kv, auth, timers, log);
    std::optional<ApiOutcome> got;
    api.get("/sync/checksum", {}, [&](ApiOutcome o) { got = o; });
    // The request's own 401 starts the renewal, which the case then answers or fails.
    http.respondJson(401, Json{{"statusCode", 401}});
    if (c.timeout)
      http.fail("timed out after 10000 ms", true);
    else
      http.respond(c.status, c.body);
    ASSERT_TRUE(got);
    // In the time-out case nothing answered, so the expected status is 0.
    EXPECT_FALSE(got->ok());
    EXPECT_EQ(got->status, c.status);  // the renewal's failure, not the first 401
    EXPECT_EQ(auth.isAuthenticated(), !c.signsOut);
    // A sign-out drops the refresh token too, not only the access token.
    EXPECT_EQ(auth.state().refreshToken.has_value(), !c.signsOut);
    EXPECT_TRUE(http.pending.empty());
  }
}

TEST_F(ApiClientTest, FailedRenewalFailsParkedCallersAndSparesAReplacedToken) {
  signIn();
  ApiClient api(&http, kv, auth, timers, log);
  std::vector<int> statuses;
  api.get("/a", {}, [&](ApiOutcome o) { statuses.push_back(o.status); });
  api.get("/b", {}, [&](ApiOutcome o) { statuses.push_back(o.status); });
  http.respondJson(401, {});
  http.respondJson(401, {});  // parked behind the renewal
  // Meanwhile another sign-in replaced the refresh token.
  auth.setTokens(std::string("A9"), std::string("R9"));
  // The rejection answers a renewal of R1, which is no longer stored, so the newer tokens survive
  // although this body signs out in the test above.
  http.respondJson(401, kJsonRejection);
  // Both the starter and the parked caller are failed with status 401.
  EXPECT_EQ(statuses, (std::vector<int>{401, 401}));
  EXPECT_EQ(auth.state().refreshToken, "R9");
  EXPECT_EQ(auth.state().accessToken, "A9");
  EXPECT_FALSE(api.refreshing());
}

TEST_F(ApiClientTest, A401WithoutRefreshTokenSignsOutAndIsPassedOn) {
  ApiClient api(&http, kv, auth, timers, log);
  // This signs in with an access token but no refresh token, so a 401 cannot be renewed.
  auth.setAuth(std::string("A1"), std::nullopt, Json::object(), Json{{"id", "biz"}}, std::string("owner"));
  std::optional<ApiOutcome> got;
  api.post("/sync/push", Json::object(), [&](ApiOutcome o) { got = o; });
  http.respondJson(401, kJsonRejection);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 401);
  EXPECT_FALSE(auth.isAuthenticated());
  // The empty queue shows that no renewal was attempted.
  EXPECT_TRUE(http.pending.empty());
}

TEST_F(ApiClientTest, ApiGetLogsThePathAndAnswersNull) {
  signIn();
  ApiClient api(&http, kv, auth, timers, log);
  // got starts as a string so that a null afterwards can only come from the callback.
  Json got = "unset";
  api.apiGet("/sync/checksum", {}, [&](Json j) { got = j; });
  http.respond(500, "oops");
  EXPECT_TRUE(got.is_null());
  // The line names the method, path and status. The loop then checks that no line contains the
  // access token A1.
  EXPECT_TRUE(log.contains("[api] GET /sync/checksum failed: HTTP 500"));
  for (auto& l : log.lines) EXPECT_EQ(l.second.find("A1"), std::string::npos);
}

TEST_F(ApiClientTest, WithoutNetworkCallsFailLaterNeverInsideTheCall) {
  ApiClient api(nullptr, kv, auth, timers, log);
  std::optional<ApiOutcome> got;
  api.post("/auth/login", Json::object(), [&](ApiOutcome o) { got = o; });
  // The failure is not delivered inside post; it arrives only when the timers run.
  EXPECT_FALSE(got);
  timers.runDue();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->error, ApiClient::kNoNetworkText);
}

TEST_F(ApiClientTest, RefreshOnceJoinsAPendingRenewalOfTheSameToken) {
  ApiClient api(&http, kv, auth, timers, log);
  int answers = 0;
  // Two calls for R1 share one request, and it carries the start-up time-out.
  api.refreshOnce("R1", [&](ApiOutcome) { ++answers; });
  api.refreshOnce("R1", [&](ApiOutcome) { ++answers; });
  ASSERT_EQ(http.pending.size(), 1u);
  EXPECT_EQ(http.pending.front().request.timeoutMillis, kStartupRefreshTimeoutMillis);
  // A different token gets a request of its own.
  api.refreshOnce("R2", [&](ApiOutcome) { ++answers; });
  EXPECT_EQ(http.pending.size(), 2u);
  // This answers the R1 request and settles both R1 callers, while the R2 request stays pending.
  http.respondJson(200, Json{{"accessToken", "x"}});
  EXPECT_EQ(answers, 2);
  api.refreshOnce("R1", [&](ApiOutcome) { ++answers; });  // settled: a new request
  EXPECT_EQ(http.pending.size(), 2u);
}

// --- AuthGate

struct AuthGateTest : ApiClientTest {
  // These are declared after the base members, and gate after api, because each is built from the
  // ones before it.
  ApiClient api{&http, kv, auth, timers, log};
  AuthGate gate{api, auth, timers, log};
  void restore(const char* refresh = "R1") {
    // A restart: only the refresh token is held.
    auth.setAuth(std::nullopt, std::string(refresh), Json{{"email", "op@hall.test"}}, Json{{"id", "biz"}},
                 std::string("owner"), std::vector<std::string>{"a"});
  }
};

TEST_F(AuthGateTest, SignedOutOrHoldingAnAccessTokenIsReadyAtOnce) {
  // Nobody is signed in here, so start opens the gate without any request.
  gate.start();
  EXPECT_TRUE(gate.ready());
  EXPECT_TRUE(http.pending.empty());
}

TEST_F(AuthGateTest, RestoredAccountOpensWhenTheRenewalSettlesAndParksMeanwhile) {
  restore();
  gate.start();
  EXPECT_FALSE(gate.ready());
  ASSERT_EQ(http.pending.size(), 1u);
  EXPECT_EQ(path(http.pending[0].request), "/auth/refresh");
  // A request answered 401 during the start-up renewal waits for it.
  std::optional<ApiOutcome> pushed;
  api.post("/sync/push", Json::object(), [&](ApiOutcome o) { pushed = o; });
  // Index 1 is the push and index 0 is the start-up renewal. The push's 401 parks it behind that
  // renewal instead of starting another.
  http.respondJson(401, {}, 1);
  EXPECT_EQ(api.parkedCount(), 1u);
  EXPECT_EQ(http.pending.size(), 1u);

  // Permissions in the answer replace the stored ones.
  http.respondJson(200, Json{{"accessToken", "A2"}, {"refreshToken", "R2"}, {"permissions", {"b"}}});
  EXPECT_TRUE(gate.ready());
  EXPECT_EQ(auth.state().accessToken, "A2");
  EXPECT_EQ(auth.state().permissions, std::vector<std::string>{"b"});
  ASSERT_EQ(http.pending.size(), 1u);  // the parked push, no second renewal
  EXPECT_EQ(bearer(http.pending[0].request), "Bearer A2");
  http.respond(200, "{}");
  ASSERT_TRUE(pushed);
  EXPECT_TRUE(pushed->ok());
}

TEST_F(AuthGateTest, AFailedRenewalOpensTheGateAndRetriesEvery15Seconds) {
  restore();
  gate.start();
  http.fail("connect failed: refused");
  // A renewal that cannot connect still opens the gate and keeps the account signed in.
  EXPECT_TRUE(gate.ready());
  EXPECT_TRUE(auth.isAuthenticated());
  EXPECT_TRUE(http.pending.empty());
  // Nothing is sent one millisecond before the interval, and the retry goes out exactly at it.
  timers.advance(kAuthGateRetryMillis - 1);
  EXPECT_TRUE(http.pending.empty());
  timers.advance(1);
  ASSERT_EQ(http.pending.size(), 1u);
  // A 502 with a proxy page is not a rejection, so another retry follows after one more interval.
  http.respond(502, "<html>bad gateway</html>");
  timers.advance(kAuthGateRetryMillis);
  ASSERT_EQ(http.pending.size(), 1u);
  // The service says the token is dead: signed out, no more retries.
  http.respondJson(401, kJsonRejection);
  EXPECT_FALSE(auth.isAuthenticated());
  timers.advance(10 * kAuthGateRetryMillis);
  EXPECT_TRUE(http.pending.empty());
}

TEST_F(AuthGateTest, OfflineOpensAtOnceAndTheTriggerRenewsLater) {
  restore();
  bool offline = true;
  // The lambda reads offline each time it is called, so flipping offline below changes what the
  // next trigger does.
  gate.setOfflineProbe([&] { return offline; });
  gate.start();
  EXPECT_TRUE(gate.ready());
  EXPECT_TRUE(http.pending.empty());
  // While offline, a trigger sends nothing.
  gate.trigger();
  EXPECT_TRUE(http.pending.empty());
  offline = false;
  gate.trigger();
  ASSERT_EQ(http.pending.size(), 1u);
  http.respondJson(200, Json{{"accessToken", "A2"}, {"refreshToken", "R2"}});
  EXPECT_EQ(auth.state().accessToken, "A2");
}

}  // namespace
}  // namespace kivora
