// Drives synchronisation while an access token is held:
//  - on the first access token of a sign-in (or of a restart): the live
//    channel opens, and at once, without waiting for each other, the initial
//    pull and a push flush start. The initial pull resets the cursor when
//    billiard_tables is empty, pulls page after page (pages of 500 or more,
//    or a page the service marks `more`, mean more follow), applies each page and only then moves the cursor, and
//    ends with reconciliation, which runs only when no local change waits in
//    the queue;
//  - every 60 s while the token is held and the live channel is down: one
//    pull, applied;
//  - each "sync:update" from another device: applied, and the screens'
//    reads of each touched table marked stale;
//  - every apply writes this device's queued changes to the touched rows
//    again on top (rebase); when it did, or when an update came by own
//    changes the service ordered above the cursor, one catch-up pull runs
//    once the queue is empty and replays the service's order (settle), so
//    the device ends with every row as the service orders it;
//  - token gone (sign-out): channel closed, the next sign-in syncs afresh;
//  - a sign-in to another business while signed in (the sign-in screen
//    reached without signing out) counts as a new sign-in: the channel joins
//    again for it and its initial synchronisation runs.
// Failures are logged ("[SyncEngine] Initial pull failed: ", "... Poll
// fallback failed: ", "... Initial push flush failed: ") and swallowed.
//
// Everything runs on the core's thread. One initial synchronisation at a
// time: a sign-out ends the one under way at its next step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/account/auth_store.h"
#include "core/cloud/api_client.h"
#include "core/cloud/sync_applicator.h"
#include "core/cloud/sync_store.h"
#include "core/cloud/sync_transport.h"
#include "core/platform/log.h"
#include "core/platform/timers.h"
#include "core/store/read_cache.h"

namespace kivora {

inline constexpr size_t kPullPageSize = 500;
inline constexpr int64_t kPollIntervalMillis = 60'000;

struct SyncEngineDeps {
  AuthStore& auth;
  SyncStore& sync;
  SyncTransport& transport;
  SyncApplicator& applicator;
  ApiClient& api;
  ReadCache& cache;
  Timers& timers;
  Log& log;
};

class SyncEngine {
 public:
  explicit SyncEngine(SyncEngineDeps deps);
  ~SyncEngine();
  SyncEngine(const SyncEngine&) = delete;
  SyncEngine& operator=(const SyncEngine&) = delete;

  // Follows the access token from now on (acts at once on the current one).
  void start();

  bool initialSyncDone() const { return initialSyncDone_; }
  // Whether an initial pull (pages and reconciliation) is under way.
  bool initialPullRunning() const { return pulling_; }

 private:
  void tokenChanged();
  void pullPage(uint64_t signIn, const std::string& asked);
  void reconcile(uint64_t signIn);
  void poll();
  void catchUp();
  void catchUpPage(uint64_t signIn, const std::string& asked);
  bool applyLive(const Json& data);
  // Applies received operations with this device's queued changes on top.
  void apply(const std::vector<SyncOperation>& ops);
  void pushed(const std::optional<std::string>& ownVersion);
  // Runs the catch-up pull that settles rows once the queue is empty, when
  // one is due (settle_).
  void settle();
  bool ownChangesAhead() const;

  SyncEngineDeps d_;
  bool started_ = false;
  int listener_ = 0;
  std::optional<std::string> seenAccess_;
  std::string seenBusiness_;
  bool initialSyncDone_ = false;
  bool pulling_ = false;
  uint64_t signIn_ = 0;  // bumped when the token goes: late steps of an old sign-in stop
  // A pull is due once the queue is empty: received changes were applied
  // beneath queued ones, or came by own changes not yet pulled back.
  bool settle_ = false;
  // The highest version the service gave this device's pushed changes, while
  // the cursor is below it.
  std::optional<std::string> ownVersion_;
  TimerId pollTimer_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kivora
