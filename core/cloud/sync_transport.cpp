#include "core/cloud/sync_transport.h"

#include <algorithm>

namespace kivora {

namespace {

// The service's versions are opaque: kept as text whether they come as text
// or as a number.
std::optional<std::string> versionOf(const Json& body, const char* key) {
  if (!body.is_object() || !body.contains(key)) return std::nullopt;
  const Json& v = body[key];
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  return std::nullopt;
}

std::string textOf(const Json& j, const char* key) { return stringMember(j, key).value_or(""); }

}  // namespace

bool versionBefore(const std::string& a, const std::string& b) {
  auto number = [](const std::string& t) -> std::optional<uint64_t> {
    if (t.empty() || t.size() > 19) return std::nullopt;
    uint64_t v = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
  };
  const auto x = number(a), y = number(b);
  if (x && y) return *x < *y;
  return a != b;  // opaque versions: only "the same" is known, so anything else may lie ahead
}

std::string liveChannelAddress(const std::string& baseUrl) {
  std::string out = baseUrl;
  if (auto at = out.find("/api/v1"); at != std::string::npos) out.erase(at, 7);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out + "/sync";
}

SyncTransport::SyncTransport(SyncStore& sync, ApiClient& api, AuthStore& auth, KeyValueStore& kv, WebSocket* ws,
                             Timers& timers, Random& random, Log& log)
    : sync_(sync), api_(api), auth_(auth), kv_(kv), timers_(timers), log_(log) {
  if (ws) channel_ = std::make_unique<LiveChannel>(*ws, timers, random, log);
}

SyncTransport::~SyncTransport() {
  *alive_ = false;
  if (retryTimer_) timers_.clear(retryTimer_);
  channel_.reset();
}

void SyncTransport::runPush(std::function<void(Status)> done) {
  auto finish = [done](Status s) {
    if (done) done(std::move(s));
  };
  if (pushInFlight_) return finish(fail(kPushInFlightText));
  // Signed out nothing is sent; the next sign-in flushes the queue.
  if (!auth_.isAuthenticated()) return finish(fail("signed out"));
  const std::vector<SyncOperation>& queue = sync_.pendingOps();
  if (queue.empty()) return finish(okStatus());
  // The oldest page of the queue; what follows goes in the next push.
  const std::vector<SyncOperation> snapshot(
      queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(std::min(queue.size(), kMaxPushOperations)));

  sync_.setStatus("syncing");
  pushInFlight_ = true;
  Json ops = Json::array();
  std::vector<std::string> sent;
  std::vector<std::pair<std::string, std::string>> sentRows;  // entity and id of each, in order
  for (const SyncOperation& op : snapshot) {
    ops.push_back(op.toJson());
    sent.push_back(op.opId);
    sentRows.emplace_back(op.entity, op.entityId);
  }
  // The cursor lets the service keep it when other devices' changes lie
  // between it and this push, rather than have this device skip them.
  Json body{{"deviceId", auth_.state().deviceId},
            {"sinceVersion", sync_.lastSyncVersion()},
            {"operations", std::move(ops)}};
  std::weak_ptr<bool> alive = alive_;
  api_.post("/sync/push", std::move(body),
            [this, alive, sent = std::move(sent), sentRows = std::move(sentRows), finish](ApiOutcome o) {
    auto a = alive.lock();
    if (!a || !*a) return;
    // A 2xx that is not the service's answer (a proxy's page) proves nothing
    // was stored: the queue stays for the retry.
    if (o.ok() && !o.body.is_object()) o.error = "push answered without a JSON object";
    if (!o.ok()) {
      pushInFlight_ = false;
      sync_.setStatus("error");
      scheduleRetry();
      return finish(fail(o.error));
    }
    // The service answers one result per sent operation, in order, naming
    // only its entity and row; each refused one is matched to the first sent
    // operation on that row not matched yet, so the store keeps the operation
    // itself for sending again.
    std::vector<SyncErrorEntry> refused;
    std::optional<std::string> ownVersion;
    std::vector<bool> matched(sentRows.size(), false);
    if (o.body.contains("results") && o.body["results"].is_array()) {
      size_t position = 0;
      for (const Json& r : o.body["results"]) {
        if (auto v = versionOf(r, "version"); v && (!ownVersion || versionBefore(*ownVersion, *v))) ownVersion = v;
        const size_t here = position++;
        const std::string status = textOf(r, "status");
        const std::string entity = textOf(r, "entity");
        const std::string entityId = textOf(r, "entityId");
        auto same = [&](size_t i) { return !matched[i] && sentRows[i].first == entity && sentRows[i].second == entityId; };
        size_t which = sentRows.size();
        if (here < sentRows.size() && same(here))
          which = here;
        else
          for (size_t i = 0; i < sentRows.size() && which == sentRows.size(); ++i)
            if (same(i)) which = i;
        if (which < sentRows.size()) matched[which] = true;
        if (status != "failed" && status != "orphan") continue;
        std::string error = textOf(r, "error");
        refused.push_back({entity, entityId, error.empty() ? kRefusedWithoutText : error, "",
                           which < sent.size() ? sent[which] : std::string()});
      }
    }
    sync_.completePush(sent, versionOf(o.body, "serverVersion").value_or(sync_.lastSyncVersion()), std::move(refused));
    retryAttempts_ = 0;
    if (retryTimer_) timers_.clear(retryTimer_);
    retryTimer_ = 0;
    pushInFlight_ = false;
    // Changes queued during the request go out at once.
    if (sync_.pendingCount() > 0) runPush();
    if (onPushed_) onPushed_(ownVersion);
    finish(okStatus());
  });
}

void SyncTransport::scheduleRetry() {
  if (retryTimer_) return;
  int64_t delay = kPushBackoffBaseMillis;
  for (int i = 0; i < retryAttempts_ && delay < kPushBackoffCeilingMillis; ++i) delay *= 2;
  delay = std::min(delay, kPushBackoffCeilingMillis);
  ++retryAttempts_;
  std::weak_ptr<bool> alive = alive_;
  retryTimer_ = timers_.setTimeout(delay, [this, alive] {
    auto a = alive.lock();
    if (!a || !*a) return;
    retryTimer_ = 0;
    runPush();
  });
}

void SyncTransport::runPull(std::function<void(Result<PullPage>)> done) {
  sync_.setStatus("syncing");
  const std::string since = sync_.lastSyncVersion();
  std::weak_ptr<bool> alive = alive_;
  api_.get("/sync/pull", {{"since_version", since}}, [this, alive, since, done](ApiOutcome o) {
    auto a = alive.lock();
    if (!a || !*a) return;
    if (o.ok() && !o.body.is_object()) o.error = "pull answered without a JSON object";
    if (!o.ok()) {
      sync_.setStatus("error");
      return done(fail(o.error));
    }
    PullPage page;
    page.operations = SyncOperation::listFromJson(o.body);
    page.currentVersion = versionOf(o.body, "currentVersion").value_or(since);
    const auto more = o.body.find("more");
    page.more = more != o.body.end() && more->is_boolean() && more->get<bool>();
    sync_.setStatus("online");
    done(std::move(page));
  });
}

void SyncTransport::connectWebSocket() {
  if (!channel_) return;
  const auto current = auth_.state().accessToken;
  if (!current) return;
  if (channel_->connected()) {
    // A renewed token joins again on the same connection: the service ends a
    // session when the token it joined with expires.
    channel_->emit("join_business", Json{{"token", *current}});
    return;
  }
  // A connection or reconnection under way joins with the token current then.
  if (channel_->active()) return;
  // The address is read again on each use, like the renewals.
  const std::string address = liveChannelAddress(serviceBaseUrl(kv_));
  LiveChannel::Handlers h;
  h.onConnect = [this] {
    // Every connect (also a reconnection) tells the service whose channel this is.
    if (auto token = auth_.state().accessToken) {
      channel_->emit("join_business", Json{{"token", *token}});
      sync_.setStatus("online");
      if (onJoined_) onJoined_();
    }
  };
  h.onDisconnect = [this] { sync_.setStatus("offline"); };
  h.onConnectError = [this](const std::string&) { sync_.setStatus("error"); };
  h.onEvent = [this](const std::string& event, const Json& data) { liveEvent(event, data); };
  channel_->open(address, std::move(h));
}

void SyncTransport::liveEvent(const std::string& event, const Json& data) {
  if (event != "sync:update" || !data.is_object()) return;
  // The service echoes this device's own pushes; they are already here.
  if (textOf(data, "senderDeviceId") == auth_.state().deviceId) return;
  const bool advance = onUpdate_ ? onUpdate_(data) : true;
  // After the handler applied the operations, so a crash between the two
  // leaves the cursor behind them rather than past them.
  sync_.recordLiveUpdate(advance ? versionOf(data, "currentVersion") : std::nullopt);
}

void SyncTransport::disconnectWebSocket() {
  if (channel_) channel_->close();
  sync_.setStatus("offline");
}

bool SyncTransport::isWebSocketConnected() const { return channel_ && channel_->connected(); }

}  // namespace kivora
