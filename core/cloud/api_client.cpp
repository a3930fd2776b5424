/*
 * Talks to the cloud service through the platform HttpClient and keeps its access token usable.
 * Each get or post goes through send, which decorates the request and passes the answer to
 * answered. There an unretried 401 either starts renew or, while refreshing_ is set, waits in
 * parked_ until releaseParked re-sends or fails it. AuthGate drives the start-up renewal through
 * refreshOnce and bareRefresh and sets the same refreshing_ flag, so 401s arriving meanwhile wait
 * for that renewal too. Every callback holds a weak copy of alive_, so answers that arrive after
 * destruction do nothing.
 */
#include "core/cloud/api_client.h"

#include <cctype>

namespace kivora {

namespace {

// The body is parsed without exceptions, so a non-JSON body leaves body null instead of failing
// the call. A transport error text takes precedence; otherwise any non-2xx status becomes the
// error, e.g. a 404 gives "HTTP 404", while a 204 with an empty body is ok with a null body.
ApiOutcome outcomeOf(const HttpResponse& r) {
  ApiOutcome o;
  o.status = r.status;
  o.timedOut = r.timedOut;
  if (!r.body.empty()) {
    Json parsed = Json::parse(r.body, nullptr, false);
    if (!parsed.is_discarded()) o.body = std::move(parsed);
  }
  if (!r.error.empty())
    o.error = r.error;
  else if (r.status < 200 || r.status >= 300)
    o.error = "HTTP " + std::to_string(r.status);
  return o;
}

// Keys and values are appended without encoding, e.g. "/sync" with {{"a","1"},{"b","2"}} gives
// "/sync?a=1&b=2". An empty query leaves the path unchanged.
std::string withQuery(const std::string& path, const Query& query) {
  std::string out = path;
  char sep = '?';
  for (const auto& [k, v] : query) {
    out += sep;
    out += k;
    out += '=';
    out += v;
    sep = '&';
  }
  return out;
}

void decorate(HttpRequest& req, const std::optional<std::string>& accessToken, const std::string& deviceId) {
  // Without an access token none of the three headers are added, not even the device and app ones.
  if (!accessToken) return;
  req.headers.emplace_back("Authorization", "Bearer " + *accessToken);
  req.headers.emplace_back("X-Kivora-Device", deviceId);
  req.headers.emplace_back("X-Kivora-App", "billiard");
}

}  // namespace

std::string serviceBaseUrl(KeyValueStore& kv) {
  auto v = kv.get(kServerOverrideKey);
  // An override holding an empty text counts as absent.
  if (v && !v->empty()) return *v;
  return kDefaultServiceBaseUrl;
}

std::optional<std::string> thisMachineListenAddress(const std::string& baseUrl) {
  std::string lower = baseUrl;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string scheme = "http://";
  if (lower.rfind(scheme, 0) != 0) return std::nullopt;
  const size_t end = lower.find('/', scheme.size());
  const std::string authority =
      lower.substr(scheme.size(), end == std::string::npos ? std::string::npos : end - scheme.size());
  std::string host;
  std::string rest;
  // A bracketed host is an IPv6 literal: "[::1]:80" gives host "::1" and rest ":80". An unclosed
  // bracket is rejected.
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    rest = authority.substr(close + 1);
  } else {
    const size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    rest = colon == std::string::npos ? "" : authority.substr(colon);
  }
  unsigned long port = 80;
  if (!rest.empty()) {
    const std::string digits = rest.substr(1);
    // Checking for at most five digits before stoul keeps it from throwing or overflowing. Texts
    // like ":", ":x1" or "8787" without a colon are rejected, as are ports 0 and anything above
    // 65535.
    if (rest[0] != ':' || digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    port = std::stoul(digits);
    if (port == 0 || port > 65535) return std::nullopt;
  }
  if (host == "localhost" || host == "127.0.0.1") return "127.0.0.1:" + std::to_string(port);
  if (host == "::1") return "[::1]:" + std::to_string(port);
  return std::nullopt;
}

bool isAuthRejection(const ApiOutcome& o) {
  // A 401 or 403 without one of these typed fields, such as a proxy's HTML page with a null body,
  // is not treated as the service refusing.
  if (o.status != 401 && o.status != 403) return false;
  const Json& b = o.body;
  if (!b.is_object()) return false;
  if (b.contains("statusCode") && b["statusCode"].is_number()) return true;
  if (b.contains("code") && b["code"].is_string()) return true;
  if (b.contains("message") && (b["message"].is_string() || b["message"].is_array())) return true;
  return false;
}

// A message array is joined from its string items only, e.g. ["a", 3, "b"] gives "a, b". An array
// without strings yields nothing.
std::optional<std::string> serviceMessage(const ApiOutcome& o) {
  if (!o.body.is_object() || !o.body.contains("message")) return std::nullopt;
  const Json& m = o.body["message"];
  if (m.is_string()) return m.get<std::string>();
  if (!m.is_array()) return std::nullopt;
  std::string out;
  for (const Json& part : m) {
    if (!part.is_string()) continue;
    if (!out.empty()) out += ", ";
    out += part.get<std::string>();
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<RefreshResult> parseRefreshResult(const Json& body) {
  if (!body.is_object() || !body.contains("accessToken") || !body["accessToken"].is_string()) return std::nullopt;
  RefreshResult r;
  r.accessToken = body["accessToken"].get<std::string>();
  if (r.accessToken.empty()) return std::nullopt;
  // A non-string refreshToken is treated as absent. An empty "permissions" array still yields an
  // empty list, which differs from leaving it absent.
  if (body.contains("refreshToken") && body["refreshToken"].is_string())
    r.refreshToken = body["refreshToken"].get<std::string>();
  if (body.contains("permissions") && body["permissions"].is_array()) {
    std::vector<std::string> p;
    for (const Json& v : body["permissions"])
      if (v.is_string()) p.push_back(v.get<std::string>());
    r.permissions = std::move(p);
  }
  return r;
}

// Holds the refresh token of the pending start-up renewal and every callback waiting for its
// answer.
struct ApiClient::Slot {
  std::string token;
  std::vector<Done> waiters;
};

ApiClient::ApiClient(HttpClient* http, KeyValueStore& kv, AuthStore& auth, Timers& timers, Log& log)
    : http_(http), kv_(kv), auth_(auth), timers_(timers), log_(log), baseUrl_(serviceBaseUrl(kv)) {}

// Flipping the shared flag makes callbacks still held by HttpClient or Timers return without
// touching this object.
ApiClient::~ApiClient() { *alive_ = false; }

void ApiClient::get(const std::string& path, const Query& query, Done done) {
  send(Call{"GET", withQuery(path, query), "", false, std::move(done)}, std::nullopt);
}

void ApiClient::post(const std::string& path, Json body, Done done) {
  send(Call{"POST", path, body.dump(), false, std::move(done)}, std::nullopt);
}

void ApiClient::revokeSignIn() {
  // Without a stored refresh token nothing is sent.
  const auto refresh = auth_.state().refreshToken;
  if (!refresh) return;
  post("/auth/logout", Json{{"refreshToken", *refresh}}, [this](ApiOutcome o) {
    if (!o.ok()) log_.warn("[api] sign-out on the service failed: " + o.error);
  });
}

void ApiClient::apiGet(const std::string& path, const Query& query, std::function<void(Json)> done) {
  get(path, query, [this, path, done = std::move(done)](ApiOutcome o) {
    if (o.ok()) return done(std::move(o.body));
    log_.warn("[api] GET " + path + " failed: " + o.error);
    done(nullptr);
  });
}

// tokenOverride carries the renewed token for re-sent calls. Ordinary requests use baseUrl_ as
// read at construction.
void ApiClient::send(Call call, const std::optional<std::string>& tokenOverride) {
  std::weak_ptr<bool> alive = alive_;
  if (!http_) {
    // Never complete from inside the call: the caller may not be ready for it.
    timers_.setTimeout(0, [alive, done = std::move(call.done)] {
      if (auto a = alive.lock(); a && *a) done(ApiOutcome::failure(kNoNetworkText));
    });
    return;
  }
  HttpRequest req;
  req.method = call.method;
  req.url = baseUrl_ + call.path;
  req.body = call.body;
  req.timeoutMillis = kApiTimeoutMillis;
  const AuthState& a = auth_.state();
  decorate(req, tokenOverride ? tokenOverride : a.accessToken, a.deviceId);
  http_->send(std::move(req), [this, alive, call = std::move(call)](HttpResponse r) mutable {
    auto a = alive.lock();
    if (!a || !*a) return;
    answered(std::move(call), outcomeOf(r));
  });
}

void ApiClient::answered(Call call, ApiOutcome outcome) {
  // Only a 401 on a call not yet retried goes further; 403s, other failures and successes reach
  // the caller unchanged.
  if (outcome.status != 401 || outcome.ok() || call.retried) return call.done(std::move(outcome));
  // With no refresh token the account is cleared before the caller receives the 401.
  if (!auth_.state().refreshToken) {
    // Nothing to renew with: the account is over.
    auth_.clearAuth();
    return call.done(std::move(outcome));
  }
  if (refreshing_) {
    parked_.push_back(std::move(call));
    return;
  }
  renew(std::move(call));
}

void ApiClient::renew(Call starter) {
  // The starter is marked retried before renewing, so a 401 on its re-send reaches the caller
  // instead of starting another renewal. sent remembers which token was renewed, so later code can
  // compare it with the stored one.
  starter.retried = true;
  refreshing_ = true;
  const std::string sent = *auth_.state().refreshToken;
  bareRefresh(sent, kRefreshTimeoutMillis, [this, starter = std::move(starter), sent](ApiOutcome r) mutable {
    auto tokens = r.ok() ? parseRefreshResult(r.body) : std::nullopt;
    if (r.ok() && !tokens) r = ApiOutcome::failure("token renewal answered without an access token");
    refreshing_ = false;
    if (tokens) {
      // A sign-out or another sign-in while the renewal ran wins: its answer
      // belongs to an account that is no longer here.
      if (auth_.state().refreshToken == sent)
        auth_.setTokens(tokens->accessToken, tokens->refreshToken ? tokens->refreshToken : sent, tokens->permissions);
      // The token re-read from the store may be missing after a sign-out during the renewal. Then
      // the parked calls and the starter all fail with gone, the parked ones first.
      const std::optional<std::string> use = auth_.state().accessToken;
      const ApiOutcome gone = ApiOutcome::failure("signed out while the token was renewed");
      releaseParked(use, gone);
      if (use)
        send(std::move(starter), use);
      else
        starter.done(gone);
      return;
    }
    log_.warn("[api] token renewal failed: " + r.error);
    releaseParked(std::nullopt, r);
    // Time-outs and network failures keep the account; only a plain rejection of the still-stored
    // token signs out.
    if (isAuthRejection(r) && auth_.state().refreshToken == sent) auth_.clearAuth();
    starter.done(std::move(r));
  });
}

void ApiClient::releaseParked(const std::optional<std::string>& accessToken, const ApiOutcome& failure) {
  // Moving the list out first means requests that park again during this loop go into a fresh
  // parked_ instead of this one.
  std::vector<Call> parked = std::move(parked_);
  parked_.clear();
  for (Call& c : parked) {
    if (accessToken)
      send(std::move(c), accessToken);
    else
      c.done(failure);
  }
}

void ApiClient::bareRefresh(const std::string& refreshToken, int64_t timeoutMillis, Done done) {
  std::weak_ptr<bool> alive = alive_;
  if (!http_) {
    timers_.setTimeout(0, [alive, done = std::move(done)] {
      if (auto a = alive.lock(); a && *a) done(ApiOutcome::failure(kNoNetworkText));
    });
    return;
  }
  HttpRequest req;
  req.method = "POST";
  // Renewals follow a changed address at once, unlike ordinary requests.
  req.url = serviceBaseUrl(kv_) + "/auth/refresh";
  req.body = Json{{"refreshToken", refreshToken}}.dump();
  req.timeoutMillis = timeoutMillis;
  http_->send(std::move(req), [alive, done = std::move(done)](HttpResponse r) {
    auto a = alive.lock();
    if (!a || !*a) return;
    done(outcomeOf(r));
  });
}

void ApiClient::refreshOnce(const std::string& refreshToken, Done done) {
  if (slot_ && slot_->token == refreshToken) {
    slot_->waiters.push_back(std::move(done));
    return;
  }
  auto slot = std::make_shared<Slot>();
  slot->token = refreshToken;
  slot->waiters.push_back(std::move(done));
  slot_ = slot;
  bareRefresh(refreshToken, kStartupRefreshTimeoutMillis, [this, slot](ApiOutcome r) {
    if (slot_ == slot) slot_.reset();
    // Waiters are moved out before running, so a waiter that calls refreshOnce starts a fresh
    // list.
    auto waiters = std::move(slot->waiters);
    for (auto& w : waiters) w(r);
  });
}

// ---------------------------------------------------------------- AuthGate

AuthGate::AuthGate(ApiClient& api, AuthStore& auth, Timers& timers, Log& log)
    : api_(api), auth_(auth), timers_(timers), log_(log) {}

AuthGate::~AuthGate() {
  *alive_ = false;
  // Cancels the pending retry and stops following the store, so neither calls into a destroyed
  // gate.
  if (retryTimer_) timers_.clear(retryTimer_);
  if (listener_) auth_.unsubscribe(listener_);
}

void AuthGate::start() {
  if (started_) return;
  started_ = true;
  listener_ = auth_.subscribe([this](const AuthState& s) {
    // Only a change in hydration or either token starts a new run; other state changes, such as
    // permissions, do not.
    if (s.hasHydrated != seenHydrated_ || s.accessToken != seenAccess_ || s.refreshToken != seenRefresh_) run();
  });
  run();
}

void AuthGate::setReady() {
  // Repeated calls are ignored, so onReady_ runs at most once.
  if (ready_) return;
  ready_ = true;
  if (onReady_) onReady_();
}

void AuthGate::run() {
  // A new run cancels the previous one: its retry is dropped and its late
  // answers no longer open or retry anything.
  ++runId_;
  if (retryTimer_) timers_.clear(retryTimer_);
  retryTimer_ = 0;
  const AuthState& s = auth_.state();
  seenHydrated_ = s.hasHydrated;
  seenAccess_ = s.accessToken;
  seenRefresh_ = s.refreshToken;
  // Before hydration the gate stays closed and nothing is attempted; the hydration change reruns
  // this.
  if (!s.hasHydrated) return;
  // The gate opens at once with an access token, with no refresh token, or offline; only a lone
  // refresh token leads to a renewal.
  if (s.accessToken || !s.refreshToken || offline()) return setReady();
  attempt(runId_);
}

void AuthGate::attempt(uint64_t runId) {
  // Every caller checks that a refresh token is stored before calling this.
  const std::string token = *auth_.state().refreshToken;
  api_.setRefreshing(true);  // 401s meanwhile wait for this renewal
  std::weak_ptr<bool> alive = alive_;
  api_.refreshOnce(token, [this, alive, runId, token](ApiOutcome r) {
    auto a = alive.lock();
    if (!a || !*a) return;
    auto tokens = r.ok() ? parseRefreshResult(r.body) : std::nullopt;
    if (r.ok() && !tokens) r = ApiOutcome::failure("token renewal answered without an access token");
    // The answer is stored only while the same refresh token is still held; an answer for a
    // replaced account is dropped.
    if (tokens && auth_.state().refreshToken == token) {
      api_.setRefreshing(false);
      // Storing the tokens starts a new run, which opens the gate.
      auth_.setTokens(tokens->accessToken, tokens->refreshToken ? tokens->refreshToken : token, tokens->permissions);
      // Parked 401s are re-sent with the token just stored.
      api_.releaseParked(auth_.state().accessToken, r);
    } else {
      if (!r.ok()) log_.warn("[api] token renewal failed: " + r.error);
      const AuthState& s = auth_.state();
      api_.setRefreshing(false);
      // A successful answer for a changed account fails the parked calls unless an access token is
      // held now.
      api_.releaseParked(s.accessToken, r.ok() ? ApiOutcome::failure("account changed during token renewal") : r);
      const bool unchanged = !auth_.state().accessToken && auth_.state().refreshToken == token;
      // Only a plain rejection of the unchanged token signs out, and the gate is not opened here.
      if (!r.ok() && isAuthRejection(r) && unchanged) {
        auth_.clearAuth();
        return;
      }
      // Time-outs and network failures are retried later while the account is unchanged.
      if (unchanged) scheduleRetry(runId);
    }
    // An answer from an older run does not open the gate. After setTokens a newer run may already
    // have opened it, and setReady ignores the repeat.
    if (runId == runId_) setReady();
  });
}

void AuthGate::scheduleRetry(uint64_t runId) {
  // At most one retry timer exists, and only for the current run.
  if (runId != runId_ || retryTimer_) return;
  std::weak_ptr<bool> alive = alive_;
  retryTimer_ = timers_.setTimeout(kAuthGateRetryMillis, [this, alive, runId] {
    auto a = alive.lock();
    if (!a || !*a) return;
    retryTimer_ = 0;
    if (runId != runId_) return;
    const AuthState& s = auth_.state();
    // Retries only while there is still no access token, the refresh token is the one this run
    // saw, and the platform is not offline.
    if (!s.accessToken && s.refreshToken && s.refreshToken == seenRefresh_ && !offline()) attempt(runId);
  });
}

void AuthGate::trigger() {
  if (!started_) return;
  const AuthState& s = auth_.state();
  if (!s.hasHydrated || s.accessToken || !s.refreshToken || s.refreshToken != seenRefresh_ || offline()) return;
  // Skips the 15 s wait: the pending retry is dropped and an attempt starts now under the current
  // run.
  if (retryTimer_) timers_.clear(retryTimer_);
  retryTimer_ = 0;
  attempt(runId_);
}

}  // namespace kivora
