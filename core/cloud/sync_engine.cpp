#include "core/cloud/sync_engine.h"

#include <algorithm>
#include <vector>

namespace kivora {

SyncEngine::SyncEngine(SyncEngineDeps deps) : d_(deps) {
  d_.transport.onSyncUpdate([this](const Json& data) { return applyLive(data); });
  d_.transport.onJoined([this] { catchUp(); });
  d_.transport.onPushed([this](const std::optional<std::string>& own) { pushed(own); });
}

SyncEngine::~SyncEngine() {
  *alive_ = false;
  d_.transport.onSyncUpdate(nullptr);
  d_.transport.onJoined(nullptr);
  d_.transport.onPushed(nullptr);
  if (pollTimer_) d_.timers.clear(pollTimer_);
  if (listener_) d_.auth.unsubscribe(listener_);
}

void SyncEngine::start() {
  if (started_) return;
  started_ = true;
  listener_ = d_.auth.subscribe([this](const AuthState& s) {
    if (s.accessToken != seenAccess_ || businessScope(s, true).businessId != seenBusiness_) tokenChanged();
  });
  tokenChanged();
}

void SyncEngine::tokenChanged() {
  seenAccess_ = d_.auth.state().accessToken;
  const std::string business = businessScope(d_.auth.state(), true).businessId;
  const bool otherBusiness = business != seenBusiness_;
  seenBusiness_ = business;
  if (pollTimer_) d_.timers.clear(pollTimer_);
  pollTimer_ = 0;
  if (!seenAccess_ || otherBusiness) {
    // Signed out, or signed in to another business: what runs belongs to the
    // previous account, and the channel was joined for it.
    d_.transport.disconnectWebSocket();
    initialSyncDone_ = false;
    pulling_ = false;
    settle_ = false;
    ownVersion_.reset();
    ++signIn_;
    if (!seenAccess_) return;
  }
  d_.transport.connectWebSocket();
  std::weak_ptr<bool> alive = alive_;
  pollTimer_ = d_.timers.setInterval(kPollIntervalMillis, [this, alive] {
    if (auto a = alive.lock(); a && *a) poll();
  });
  if (initialSyncDone_) return;
  initialSyncDone_ = true;

  pulling_ = true;
  d_.applicator.resetCursorIfEmpty(d_.sync);
  pullPage(signIn_, d_.sync.lastSyncVersion());
  d_.transport.runPush([this, alive](Status s) {
    auto a = alive.lock();
    if (!a || !*a || s || s.error() == kPushInFlightText) return;
    d_.log.warn("[SyncEngine] Initial push flush failed: " + s.error());
  });
}

void SyncEngine::pullPage(uint64_t signIn, const std::string& asked) {
  std::weak_ptr<bool> alive = alive_;
  d_.transport.runPull([this, alive, signIn, asked](Result<PullPage> page) {
    auto a = alive.lock();
    if (!a || !*a || signIn != signIn_) return;
    if (!page) {
      d_.log.warn("[SyncEngine] Initial pull failed: " + page.error());
      return reconcile(signIn);
    }
    const std::vector<SyncOperation>& ops = page->operations;
    apply(ops);
    // Only now, with the page in the database, does the cursor pass it.
    d_.transport.commitPull(page->currentVersion);
    if (!ops.empty()) d_.cache.invalidateAll();
    if (ops.size() >= kPullPageSize || page->more) {
      if (page->currentVersion != asked) return pullPage(signIn, page->currentVersion);
      // Asking again from the same cursor would get the same page forever.
      d_.log.warn("[SyncEngine] Initial pull failed: a full page did not move the version past " + asked);
    }
    reconcile(signIn);
  });
}

void SyncEngine::reconcile(uint64_t signIn) {
  // Local changes not yet pushed are not orphans: no deletes while any wait.
  if (d_.sync.pendingCount() > 0) {
    pulling_ = false;
    return settle();
  }
  std::weak_ptr<bool> alive = alive_;
  d_.api.apiGet("/sync/checksum", {}, [this, alive, signIn](Json checksum) {
    auto a = alive.lock();
    if (!a || !*a || signIn != signIn_) return;
    pulling_ = false;
    // A change queued while the checksum was on its way is not on the
    // service's list either.
    if (checksum.is_null() || d_.sync.pendingCount() > 0) return settle();
    d_.applicator.reconcile(checksum);
    d_.cache.invalidateAll();
    settle();
  });
}

void SyncEngine::poll() {
  if (d_.transport.isWebSocketConnected()) return;
  // A channel that gave up, or that the service ended (its token expired),
  // is tried again here; the pull below renews an expired token on its way.
  d_.transport.connectWebSocket();
  std::weak_ptr<bool> alive = alive_;
  d_.transport.runPull([this, alive](Result<PullPage> page) {
    auto a = alive.lock();
    if (!a || !*a) return;
    if (!page) return d_.log.warn("[SyncEngine] Poll fallback failed: " + page.error());
    apply(page->operations);
    d_.transport.commitPull(page->currentVersion);
    if (!page->operations.empty()) d_.cache.invalidateAll();
    settle();
  });
}

// Updates announced while the channel was down are not sent again, so a
// reconnection pulls what it missed (the initial synchronisation does it the
// first time).
void SyncEngine::catchUp() {
  if (!initialSyncDone_ || pulling_) return;
  pulling_ = true;
  catchUpPage(signIn_, d_.sync.lastSyncVersion());
}

void SyncEngine::catchUpPage(uint64_t signIn, const std::string& asked) {
  std::weak_ptr<bool> alive = alive_;
  d_.transport.runPull([this, alive, signIn, asked](Result<PullPage> page) {
    auto a = alive.lock();
    if (!a || !*a || signIn != signIn_) return;
    if (!page) {
      pulling_ = false;
      return d_.log.warn("[SyncEngine] Catch-up pull failed: " + page.error());
    }
    const std::vector<SyncOperation>& ops = page->operations;
    apply(ops);
    d_.transport.commitPull(page->currentVersion);
    if (!ops.empty()) d_.cache.invalidateAll();
    if ((ops.size() >= kPullPageSize || page->more) && page->currentVersion != asked)
      return catchUpPage(signIn, page->currentVersion);
    pulling_ = false;
    settle();
  });
}

void SyncEngine::apply(const std::vector<SyncOperation>& ops) {
  if (ops.empty()) return;
  // Received changes go beneath the queued ones. When a queued change was
  // written again on top, the service may still order it either way (its
  // push may already be on the wire), so once the queue is empty one more
  // pull replays the service's order for those rows.
  if (d_.applicator.applyOperations(ops, d_.sync.pendingOps()) > 0) settle_ = true;
}

bool SyncEngine::ownChangesAhead() const {
  return ownVersion_ && versionBefore(d_.sync.lastSyncVersion(), *ownVersion_);
}

void SyncEngine::pushed(const std::optional<std::string>& ownVersion) {
  if (ownVersion && (!ownVersion_ || versionBefore(*ownVersion_, *ownVersion))) ownVersion_ = ownVersion;
  settle();
}

void SyncEngine::settle() {
  // Own changes the service ordered above the cursor are replayed by the next
  // pull in their place; nothing to wait for once the cursor has passed them.
  if (ownVersion_ && !ownChangesAhead()) ownVersion_.reset();
  if (!settle_ || !initialSyncDone_ || pulling_) return;
  if (d_.sync.pendingCount() > 0 || d_.transport.pushInFlight()) return;
  settle_ = false;
  catchUp();
}

bool SyncEngine::applyLive(const Json& data) {
  const std::vector<SyncOperation> ops = SyncOperation::listFromJson(data);
  if (ops.empty()) return true;
  // This device's own changes that the service ordered above the cursor are
  // not announced to it: an update that came by them may have landed on top
  // of them out of order. The cursor stays, and a pull replays the range.
  const bool ahead = ownChangesAhead();
  apply(ops);
  if (ahead) settle_ = true;
  // Only the lists of the touched tables read again, in order of first mention.
  std::vector<std::string> touched;
  for (const SyncOperation& op : ops)
    if (std::find(touched.begin(), touched.end(), op.entity) == touched.end()) touched.push_back(op.entity);
  for (const std::string& entity : touched) d_.cache.invalidateTable(entity);
  settle();
  return !ahead;
}

}  // namespace kivora
