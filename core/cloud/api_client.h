// The one client of the cloud service's REST API, and the account gate that
// renews the access token at start-up.
//
// Every request is decorated from AuthStore: with an access token it carries
// "Authorization: Bearer <token>", "X-Kivora-Device: <deviceId>" and
// "X-Kivora-App: billiard"; without one (sign-in, registration, verification)
// none of the three.
//
// A 401 answer starts one renewal (POST /auth/refresh with the refresh token,
// undecorated, 10 s). While a renewal runs, every other 401 is parked; when it
// succeeds the parked requests are re-sent in parking order, then the request
// that started it, all with the new token. The request that started a renewal
// is marked retried: a second 401 on it reaches the caller. When the renewal
// fails, every parked caller and the starter get the renewal's failure, and the
// operator is signed out only when the service plainly rejected the refresh
// token (isAuthRejection) and that same token is still stored.
//
// Example:
//   ApiClient api(&http, kv, auth, timers, log);
//   api.post("/auth/login", {{"email", e}, {"password", p}}, [](ApiOutcome r) {
//     if (r.ok()) completeSignIn(..., r.body);
//     else show(serviceMessage(r).value_or(generic));
//   });
//
// Everything runs on the core's thread; the at-most-one-renewal rule rests on
// the `refreshing` flag, the park list and the start-up slot, never on locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/account/auth_store.h"
#include "core/platform/http_client.h"
#include "core/platform/key_value_store.h"
#include "core/platform/log.h"
#include "core/platform/timers.h"
#include "core/util/json.h"

namespace kivora {

// Our own service on this machine. Plain HTTP only because it is loopback;
// every other address is given with its scheme (https works everywhere).
inline constexpr const char* kDefaultServiceBaseUrl = "http://127.0.0.1:8787/api/v1";
// A plain URL text that replaces the built-in address verbatim when it holds a
// value. Set from outside the UI (`kivora-billiard config server URL`).
inline constexpr const char* kServerOverrideKey = "kivora-billiard-server";

inline constexpr int64_t kApiTimeoutMillis = 20'000;
inline constexpr int64_t kRefreshTimeoutMillis = 10'000;
inline constexpr int64_t kStartupRefreshTimeoutMillis = 5'000;
inline constexpr int64_t kAuthGateRetryMillis = 15'000;

// The service base URL as it stands now: the override when the key holds a
// non-empty text, else the built-in address.
std::string serviceBaseUrl(KeyValueStore& kv);

// Where our own service listens for a base URL that names this machine over
// plain http ("127.0.0.1:8787" for http://localhost:8787/..., "[::1]:80" for
// http://[::1]/...); nothing for any other address. Such a service is the
// program's built-in one: started by it when nothing answers there.
std::optional<std::string> thisMachineListenAddress(const std::string& baseUrl);

// What one call to the service ended in.
struct ApiOutcome {
  // The HTTP status; 0 when no answer arrived (network failure, time-out).
  int status = 0;
  // The answer's JSON (null when empty or not JSON), on success and failure.
  Json body = nullptr;
  // Empty on success (2xx); otherwise one line of English text without any
  // token ("HTTP 401", "timed out after 20000 ms").
  std::string error;
  bool timedOut = false;

  bool ok() const { return error.empty(); }
  static ApiOutcome failure(std::string error) {
    ApiOutcome o;
    o.error = std::move(error);
    return o;
  }
};

// True only for an HTTP 401 or 403 whose body is a JSON object carrying
// `statusCode` as a number, `code` as a string, or `message` as a string or an
// array: the service itself refused. A proxy's page, another status, a
// time-out or a network failure is not a rejection.
bool isAuthRejection(const ApiOutcome& outcome);

// A renewal's answer: both tokens, and the permissions when the service sent
// them (absent: the stored ones stay). nullopt when the access token is missing.
struct RefreshResult {
  std::string accessToken;
  std::optional<std::string> refreshToken;  // absent: the old one stays
  std::optional<std::vector<std::string>> permissions;
};
std::optional<RefreshResult> parseRefreshResult(const Json& body);

// The service's `message` of a failure: a list joined with ", ", a text as
// is; nullopt when there is none.
std::optional<std::string> serviceMessage(const ApiOutcome& outcome);

// Query parameters of a GET, appended as given ("?a=1&b=2"): the service's
// cursor goes out exactly as it came.
using Query = std::vector<std::pair<std::string, std::string>>;

class ApiClient {
 public:
  using Done = std::function<void(ApiOutcome)>;

  // `http` may be null (a host without network): every call then fails with
  // kNoNetworkText. The base URL is read now, once, for ordinary requests.
  // `timers` only defers completions that are known at once.
  ApiClient(HttpClient* http, KeyValueStore& kv, AuthStore& auth, Timers& timers, Log& log);
  ~ApiClient();
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  static constexpr const char* kNoNetworkText = "no network in this host";

  const std::string& baseUrl() const { return baseUrl_; }

  // Decorated requests with 401 handling. `done` runs once, later, on the
  // core's thread (never from inside the call).
  void get(const std::string& path, const Query& query, Done done);
  void post(const std::string& path, Json body, Done done);

  // Sign-out on the service: POST /auth/logout with the refresh token held
  // now, which revokes it and every token renewed from it, so a copy of it
  // stops working too. Sent before the device forgets its tokens and not
  // waited for: the device signs out whatever the answer (a failure is
  // logged; the token then still ends at its expiry).
  void revokeSignIn();

  // GET that never fails: the body, or null after the warning
  // "[api] GET {path} failed: {error}".
  void apiGet(const std::string& path, const Query& query, std::function<void(Json)> done);

  // Start-up renewal: POST /auth/refresh with `refreshToken`, undecorated,
  // 5 s. A second call with the same token while the first is pending joins
  // it instead of sending again.
  void refreshOnce(const std::string& refreshToken, Done done);

  // --- shared with AuthGate: one renewal at a time across both paths.
  bool refreshing() const { return refreshing_; }
  void setRefreshing(bool on) { refreshing_ = on; }
  // Re-sends every parked request in parking order with `accessToken`, or,
  // without one, completes each with `failure`. Empties the list.
  void releaseParked(const std::optional<std::string>& accessToken, const ApiOutcome& failure);
  size_t parkedCount() const { return parked_.size(); }

 private:
  struct Call {
    std::string method;
    std::string path;  // query included
    std::string body;
    bool retried = false;
    Done done;
  };
  struct Slot;

  void send(Call call, const std::optional<std::string>& tokenOverride);
  void answered(Call call, ApiOutcome outcome);
  void renew(Call starter);
  // POST /auth/refresh without decoration, to the base URL as it is now.
  void bareRefresh(const std::string& refreshToken, int64_t timeoutMillis, Done done);

  HttpClient* http_;
  KeyValueStore& kv_;
  AuthStore& auth_;
  Timers& timers_;
  Log& log_;
  std::string baseUrl_;
  bool refreshing_ = false;
  std::vector<Call> parked_;
  std::shared_ptr<Slot> slot_;
  // Completions that outlive the client find this expired.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Holds the UI's gate until the stored account is restored: ready at once
// when an access token is held or nobody is signed in; with only a refresh
// token, ready when the first renewal settled, whatever its outcome. A failed
// renewal that was not a rejection is tried again every 15 s (and on
// trigger()) until an access token is held or the refresh token changes.
class AuthGate {
 public:
  AuthGate(ApiClient& api, AuthStore& auth, Timers& timers, Log& log);
  ~AuthGate();
  AuthGate(const AuthGate&) = delete;
  AuthGate& operator=(const AuthGate&) = delete;

  // Starts following the account (the first run happens now).
  void start();
  bool ready() const { return ready_; }

  // Called when the gate opens (once).
  void onReady(std::function<void()> fn) { onReady_ = std::move(fn); }
  // Whether the platform reports itself offline. Natively the network is
  // never known to be absent, so the default answers false.
  void setOfflineProbe(std::function<bool()> probe) { offline_ = std::move(probe); }
  // The network came back or the page became visible: try at once.
  void trigger();

 private:
  void run();
  void attempt(uint64_t runId);
  void scheduleRetry(uint64_t runId);
  void setReady();
  bool offline() const { return offline_ && offline_(); }

  ApiClient& api_;
  AuthStore& auth_;
  Timers& timers_;
  Log& log_;
  bool started_ = false;
  bool ready_ = false;
  int listener_ = 0;
  uint64_t runId_ = 0;
  TimerId retryTimer_ = 0;
  // What the current run watches for a change.
  bool seenHydrated_ = false;
  std::optional<std::string> seenAccess_;
  std::optional<std::string> seenRefresh_;
  std::function<void()> onReady_;
  std::function<bool()> offline_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kivora
