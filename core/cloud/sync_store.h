// The queue of local changes waiting for the cloud service, persisted under
// "kivora-billiard-sync" as {state, version: 0} so a restart resumes with its
// queue and pull cursor. The domain's outbox hands every committed change over
// here (handOverBatch); it records nothing while nobody is signed in, so
// signed-out changes stay local for good.
//
// A hand-over writes only the new change, as one small journal record
// ("kivora-billiard-sync-op-<n>"), so its cost does not grow with the queue.
// The main record names the journal it continues with (`_journal`: an id and
// the first number); its `_pendingOps` plus the journal records that carry
// that id, numbered on without a gap, are the queue. Every other store change
// folds the journal into the main record and then removes its records. Each
// record is written atomically, so a crash between any two writes leaves
// every queued change readable.
//
// Sending is not this class's job: the transport installs a push runner
// (setPushRunner) which each hand-over starts without waiting, and reports
// back through completePush / setStatus / setPullCursor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/account/auth_store.h"
#include "core/platform/clock.h"
#include "core/platform/database.h"
#include "core/platform/key_value_store.h"
#include "core/platform/log.h"
#include "core/platform/random.h"
#include "core/util/json.h"
#include "core/util/listeners.h"

namespace kivora {

inline constexpr const char* kSyncStorageKey = "kivora-billiard-sync";
// Journal records: this prefix and the record's number.
inline constexpr const char* kSyncJournalKeyPrefix = "kivora-billiard-sync-op-";
inline constexpr size_t kSyncErrorListLength = 50;
// The reason kept for a refused change whose refusal carried none.
inline constexpr const char* kRefusedWithoutReason = "apply failed";

// One change as queued, pushed, pulled and received live.
struct SyncOperation {
  std::string entity;     // SQL table name
  std::string entityId;   // the row's id
  std::string operation;  // "upsert" or "delete"
  Json payload = Json::object();
  std::string clientTs;  // ISO 8601 UTC with milliseconds
  std::string opId;      // assigned when queued if empty

  Json toJson() const;
  // Reads entity, entityId, operation, payload (required) and clientTs, opId
  // (optional); nullopt when a required member is missing or of the wrong kind.
  static std::optional<SyncOperation> fromJson(const Json& j);
  // The readable entries of `body`'s "operations" array (a pull page or a
  // live update), in order; anything else gives none.
  static std::vector<SyncOperation> listFromJson(const Json& body);
};

struct SyncErrorEntry {
  std::string entity;
  std::string entityId;
  std::string error;
  std::string at;
  // The refused operation's own id, when the transport could tell which of
  // the sent operations the service's answer names (empty otherwise).
  std::string opId;
};

// A change the service refused, kept (and persisted, as `_refused` in the
// main record) until the operator sends it again or discards it: nothing
// leaves the device unsent without their word.
struct RefusedChange {
  SyncOperation op;   // as it was sent
  std::string error;  // the service's reason, or "apply failed"
  std::string at;     // ISO 8601 time the push that was refused completed
};

class SyncStore {
 public:
  using Listener = std::function<void()>;

  // Loads the persisted queue and cursor; an unreadable record is treated as
  // absent (logged).
  SyncStore(KeyValueStore& kv, const AuthStore& auth, const Clock& clock, Random& random, Log& log);

  // --- state
  const std::string& status() const { return status_; }  // "offline", "syncing", "online", "error"
  size_t pendingCount() const { return pendingOps_.size(); }
  const std::optional<std::string>& lastSyncAt() const { return lastSyncAt_; }
  const std::string& lastSyncVersion() const { return lastSyncVersion_; }
  const std::vector<SyncErrorEntry>& syncErrors() const { return syncErrors_; }
  const std::vector<SyncOperation>& pendingOps() const { return pendingOps_; }
  // Refused changes, oldest first; none is dropped except by discardRefused,
  // a change of business (reset) or a sign-in that empties the device.
  const std::vector<RefusedChange>& refused() const { return refused_; }
  // What this device holds that the service has not taken: queued plus refused.
  size_t unsentCount() const { return pendingOps_.size() + refused_.size(); }

  // --- refused changes, by the refused operation's opId
  // Puts the change back at the end of the queue under a new opId (its
  // clientTs kept) and starts a push. False when no refused change has that id.
  bool resendRefused(const std::string& opId);
  // Forgets the change for good. False when no refused change has that id.
  bool discardRefused(const std::string& opId);

  // --- queue
  // Appends the operation (giving it an opId when it has none) and persists
  // it as one journal record. Does not send.
  void enqueuePush(SyncOperation op);

  // --- hand-over from the domain; each does nothing while signed out.
  // `clientTs` is the operation's own time stamp; without one the clock is read.
  void queueUpsert(const std::string& entity, const std::string& id, Json payload,
                   std::optional<std::string> clientTs = std::nullopt);
  void queueDelete(const std::string& entity, const std::string& id,
                   std::optional<std::string> clientTs = std::nullopt);
  // The domain's outbox hands the changes of a committed operation over here,
  // in order, each with the opId it was staged with: each one not already
  // held (by opId; a repeat after a crash) is queued and persisted, then one
  // push starts. Queued whether or not anyone is signed in: the outbox only
  // stages changes made while signed in.
  void handOverBatch(std::vector<SyncOperation> ops);
  // Whether an operation with this opId waits in the queue.
  bool holds(const std::string& opId) const;

  bool signedIn() const { return auth_.isAuthenticated(); }

  // --- transport seam
  // Started (without waiting) after every hand-over that queued something.
  void setPushRunner(std::function<void()> runPush) { runPush_ = std::move(runPush); }
  // One store change after a successful push: drops exactly the sent
  // operations (those queued meanwhile stay, in order), moves the cursor,
  // stamps lastSyncAt, status "online", appends the refused entries (last 50;
  // an entry without `at` gets that stamp). A refused entry whose opId names
  // one of the sent operations keeps that operation among refused().
  void completePush(const std::vector<std::string>& sentOpIds, const std::string& serverVersion,
                    std::vector<SyncErrorEntry> refused);
  void setStatus(std::string status);
  // Moves the pull cursor; lastSyncAt is stamped when the version changed.
  void setPullCursor(const std::string& version);
  // A live update from another device was applied: the cursor takes its
  // version (when it carries one) and lastSyncAt is stamped.
  void recordLiveUpdate(const std::optional<std::string>& version);
  // Sign-in to another business: empty queue and refused list, cursor "0", no lastSyncAt.
  void reset();

  int subscribe(Listener listener);
  void unsubscribe(int handle);

  // The main record as JSON text, every pending operation folded in.
  std::string persistedText() const;

 private:
  void load();
  std::string mainText(const std::string& journalId, uint64_t journalFirst) const;
  // Rewrites the main record with the whole queue and starts a new journal.
  void persist();
  // Writes `op` as the next journal record; false when it could not.
  bool appendToJournal(const SyncOperation& op);
  static std::string journalKey(uint64_t number);
  void notify();
  void handOver(SyncOperation op);

  KeyValueStore& kv_;
  const AuthStore& auth_;
  const Clock& clock_;
  Random& random_;
  Log& log_;

  std::string status_ = "offline";
  std::optional<std::string> lastSyncAt_;
  std::string lastSyncVersion_ = "0";
  std::vector<SyncErrorEntry> syncErrors_;
  std::vector<SyncOperation> pendingOps_;
  std::vector<RefusedChange> refused_;

  // The journal the main record names. Until the main record names one
  // (journalNamed_ false) hand-overs rewrite the main record instead.
  std::string journalId_;
  uint64_t journalFirst_ = 0;
  uint64_t journalNext_ = 0;  // the number the next journal record takes
  bool journalNamed_ = false;

  std::function<void()> runPush_;
  Listeners<> listeners_;
};

}  // namespace kivora
