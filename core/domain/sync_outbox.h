// The outbox over the sync queue: changes are staged in the device-only table
// `sync_outbox` inside the operation's transaction and handed to `SyncStore`
// after the commit. The only place in the domain that talks to the queue.
#pragma once

#include "core/cloud/sync_store.h"
#include "core/domain/outbox.h"
#include "core/platform/log.h"
#include "core/platform/random.h"

namespace kivora::domain {

class SyncOutbox : public Outbox {
 public:
  // `sync` decides whether changes are recorded (signed in) and takes them.
  SyncOutbox(SyncStore& sync, Random& random, Log& log) : sync_(sync), random_(random), log_(log) {}

  bool recording() const override { return sync_.signedIn(); }
  Status stage(Database& db, const OutgoingChange& change, const std::string& clientTs) override;
  void handOver(Database& db) override;

 private:
  SyncStore& sync_;
  Random& random_;
  Log& log_;
};

// What is staged, in staging order (for start-up and tests).
Result<std::vector<SyncOperation>> stagedChanges(Database& db);

// Hands over whatever a crash left staged, once, at start-up (before any
// operation runs). Logs and keeps the rows when it cannot.
void handOverStagedChanges(Database& db, SyncStore& sync, Log& log);

}  // namespace kivora::domain
