/*
 * Keeps the queue of local changes waiting for the cloud service in a key-value store, as one main
 * record plus numbered journal records that each hold one change. The constructor's load rebuilds
 * the queue: first the main record's `_pendingOps`, then the journal records that carry the named
 * id and run on from `first` without a gap. A hand-over appends one journal record, and falls back
 * to persist when no journal is named or that write fails. Completed pushes, cursor moves,
 * refused-change edits and reset call persist, which writes the main record under a fresh journal
 * id before removing the old journal's records.
 */
#include "core/cloud/sync_store.h"

#include <algorithm>

#include "core/util/time.h"

namespace kivora {

namespace {
// True only when the key is present and holds a string; null, numbers and other kinds count as
// absent.
bool isString(const Json& j, const char* key) { return j.contains(key) && j[key].is_string(); }
}  // namespace

// A non-object body or a missing array gives an empty list, and entries that fromJson rejects are
// skipped rather than failing the page.
std::vector<SyncOperation> SyncOperation::listFromJson(const Json& body) {
  std::vector<SyncOperation> ops;
  if (!body.is_object() || !body.contains("operations") || !body["operations"].is_array()) return ops;
  for (const Json& o : body["operations"])
    if (auto op = fromJson(o)) ops.push_back(std::move(*op));
  return ops;
}

// All six members are written, empty strings included, so fromJson reads the result back
// unchanged.
Json SyncOperation::toJson() const {
  Json j = Json::object();
  j["entity"] = entity;
  j["entityId"] = entityId;
  j["operation"] = operation;
  j["payload"] = payload;
  j["clientTs"] = clientTs;
  j["opId"] = opId;
  return j;
}

// Only entity, entityId and operation are checked. An absent or non-object payload keeps the
// default empty object, and clientTs and opId stay empty unless they are strings.
std::optional<SyncOperation> SyncOperation::fromJson(const Json& j) {
  if (!j.is_object() || !isString(j, "entity") || !isString(j, "entityId") || !isString(j, "operation"))
    return std::nullopt;
  SyncOperation op;
  op.entity = j["entity"].get<std::string>();
  op.entityId = j["entityId"].get<std::string>();
  op.operation = j["operation"].get<std::string>();
  if (j.contains("payload") && j["payload"].is_object()) op.payload = j["payload"];
  if (isString(j, "clientTs")) op.clientTs = j["clientTs"].get<std::string>();
  if (isString(j, "opId")) op.opId = j["opId"].get<std::string>();
  return op;
}

SyncStore::SyncStore(KeyValueStore& kv, const AuthStore& auth, const Clock& clock, Random& random, Log& log)
    : kv_(kv), auth_(auth), clock_(clock), random_(random), log_(log) {
  // Loading happens before any hand-over can run, so a journal record is never written before the
  // journal numbering has been read back.
  load();
}

void SyncStore::load() {
  auto text = kv_.get(kSyncStorageKey);
  if (!text) return;
  // Parsing with exceptions off turns bad text into a discarded value instead of a throw.
  Json doc = Json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("state") || !doc["state"].is_object()) {
    log_.warn("[SyncStore] stored sync record unreadable, starting with an empty queue");
    return;
  }
  const Json& st = doc["state"];
  if (st.contains("lastSyncVersion")) {
    if (st["lastSyncVersion"].is_string())
      lastSyncVersion_ = st["lastSyncVersion"].get<std::string>();
    else if (st["lastSyncVersion"].is_number())
      lastSyncVersion_ = st["lastSyncVersion"].dump();
  }
  if (isString(st, "lastSyncAt")) lastSyncAt_ = st["lastSyncAt"].get<std::string>();
  // Gives an opId to each op read without one, so holds and completePush can match it; the new id
  // is stored only at the next persist.
  auto take = [&](std::optional<SyncOperation> op) {
    if (!op) return;
    if (op->opId.empty()) op->opId = random_.uuidV4();
    pendingOps_.push_back(std::move(*op));
  };
  if (st.contains("_pendingOps") && st["_pendingOps"].is_array())
    for (const Json& o : st["_pendingOps"]) take(SyncOperation::fromJson(o));
  if (st.contains("_refused") && st["_refused"].is_array())
    for (const Json& r : st["_refused"]) {
      // A refused entry without a readable op is dropped. A missing reason becomes
      // kRefusedWithoutReason, and a missing time becomes empty.
      if (!r.is_object() || !r.contains("op")) continue;
      auto op = SyncOperation::fromJson(r["op"]);
      if (!op) continue;
      if (op->opId.empty()) op->opId = random_.uuidV4();
      refused_.push_back({std::move(*op), isString(r, "error") ? r["error"].get<std::string>() : kRefusedWithoutReason,
                          isString(r, "at") ? r["at"].get<std::string>() : ""});
    }

  // A record written before the journal existed (or by a build without it)
  // names none: the first hand-over then rewrites it and starts one.
  if (!st.contains("_journal") || !st["_journal"].is_object()) return;
  const Json& journal = st["_journal"];
  // Without a string id and an unsigned `first`, journalNamed_ stays false, so the next hand-over
  // rewrites the main record.
  if (!isString(journal, "id") || !journal.contains("first") || !journal["first"].is_number_unsigned()) return;
  journalId_ = journal["id"].get<std::string>();
  journalFirst_ = journal["first"].get<uint64_t>();
  journalNamed_ = true;
  // The journal's records, numbered on from `first`; the first one missing,
  // unreadable or of another journal ends it.
  journalNext_ = journalFirst_;
  while (auto record = kv_.get(journalKey(journalNext_))) {
    Json r = Json::parse(*record, nullptr, false);
    // Example: with `first` 3 and records 3 and 4 carrying this id, a missing record 5 stops the
    // loop with journalNext_ at 5 and two ops added. A stale id or a wrong `n` also stops it.
    if (r.is_discarded() || !r.is_object() || !isString(r, "journal") || r["journal"] != journalId_ ||
        !r.contains("n") || !r["n"].is_number_unsigned() || r["n"].get<uint64_t>() != journalNext_ || !r.contains("op"))
      break;
    take(SyncOperation::fromJson(r["op"]));
    ++journalNext_;
  }
  // Records of an earlier journal left behind by a crash while it was being
  // removed: they sit just below `first`.
  // One that cannot be removed does no harm: nothing below `first` is read.
  for (uint64_t n = journalFirst_; n > 0 && kv_.get(journalKey(n - 1)); --n) (void)kv_.remove(journalKey(n - 1));
}

// For example, number 7 gives the prefix followed by "7".
std::string SyncStore::journalKey(uint64_t number) { return kSyncJournalKeyPrefix + std::to_string(number); }

// Uses journalNext_ as `first`, so the text names the current journal id starting past every
// record already folded into `_pendingOps`.
std::string SyncStore::persistedText() const { return mainText(journalId_, journalNext_); }

// The main record is rebuilt from the in-memory state each time. `_refused` is left out when
// empty, and syncErrors_ and status_ are never written.
std::string SyncStore::mainText(const std::string& journalId, uint64_t journalFirst) const {
  Json ops = Json::array();
  for (const auto& op : pendingOps_) ops.push_back(op.toJson());
  Json state = Json::object();
  state["lastSyncVersion"] = lastSyncVersion_;
  state["lastSyncAt"] = lastSyncAt_ ? Json(*lastSyncAt_) : Json(nullptr);
  state["_pendingOps"] = std::move(ops);
  state["pendingCount"] = pendingOps_.size();
  if (!refused_.empty()) {
    Json refused = Json::array();
    for (const auto& r : refused_) refused.push_back(Json{{"op", r.op.toJson()}, {"error", r.error}, {"at", r.at}});
    state["_refused"] = std::move(refused);
  }
  // The journal continues after the operations above.
  state["_journal"] = Json{{"id", journalId}, {"first", journalFirst}};
  Json doc = Json::object();
  doc["state"] = std::move(state);
  doc["version"] = 0;
  return doc.dump();
}

void SyncStore::persist() {
  // Each new journal has its own id, so no record left over from an earlier
  // one, wherever it lies, is ever read as part of it.
  if (!journalNamed_) journalFirst_ = journalNext_ = 0;
  std::string id = random_.uuidV4();
  auto w = kv_.set(kSyncStorageKey, mainText(id, journalNext_));
  // On failure the journal fields stay as they were, so the stored main record and its journal
  // records still read back together.
  if (!w) {
    log_.warn("[SyncStore] could not save the sync queue: " + w.error());
    return;
  }
  journalId_ = std::move(id);
  journalNamed_ = true;
  // The main record now holds every operation: the old journal's records go,
  // oldest first, so a crash meanwhile leaves the rest just below `first`.
  for (uint64_t n = journalFirst_; n < journalNext_; ++n) (void)kv_.remove(journalKey(n));
  // For example, old records 3 to 5 with journalNext_ 6 are removed, and the new journal starts at
  // 6.
  journalFirst_ = journalNext_;
}

bool SyncStore::appendToJournal(const SyncOperation& op) {
  if (!journalNamed_) return false;
  Json record = Json::object();
  record["journal"] = journalId_;
  record["n"] = journalNext_;
  record["op"] = op.toJson();
  auto w = kv_.set(journalKey(journalNext_), record.dump());
  if (!w) {
    log_.warn("[SyncStore] could not save a queued change on its own, saving the whole queue: " + w.error());
    return false;
  }
  // The counter advances only after a successful write, so numbering has no gap that would end
  // load's reading early.
  ++journalNext_;
  return true;
}

void SyncStore::notify() { listeners_.notify(); }

int SyncStore::subscribe(Listener listener) { return listeners_.add(std::move(listener)); }

void SyncStore::unsubscribe(int handle) { listeners_.remove(handle); }

void SyncStore::enqueuePush(SyncOperation op) {
  // The id is set before journaling so the stored record and the queued op share it.
  if (op.opId.empty()) op.opId = random_.uuidV4();
  pendingOps_.push_back(std::move(op));
  // As the tests show, a refused journal write puts the whole queue, this change included, into
  // the main record, and later hand-overs journal after it again.
  if (!appendToJournal(pendingOps_.back())) persist();
  notify();
}

void SyncStore::handOver(SyncOperation op) {
  enqueuePush(std::move(op));
  // The push runs without being waited for; its outcome is the transport's.
  if (runPush_) runPush_();
}

void SyncStore::queueUpsert(const std::string& entity, const std::string& id, Json payload,
                            std::optional<std::string> clientTs) {
  // Signed out, nothing is queued, stored or pushed.
  if (!signedIn()) return;
  SyncOperation op;
  op.entity = entity;
  op.entityId = id;
  op.operation = "upsert";
  op.payload = std::move(payload);
  // Without a caller's time stamp, the current clock time in ISO form is used.
  op.clientTs = clientTs ? std::move(*clientTs) : isoFromMillis(clock_.nowMillis());
  handOver(std::move(op));
}

void SyncStore::queueDelete(const std::string& entity, const std::string& id, std::optional<std::string> clientTs) {
  if (!signedIn()) return;
  SyncOperation op;
  op.entity = entity;
  op.entityId = id;
  op.operation = "delete";
  // A delete carries only the row id as its payload.
  op.payload = Json{{"id", id}};
  op.clientTs = clientTs ? std::move(*clientTs) : isoFromMillis(clock_.nowMillis());
  handOver(std::move(op));
}

bool SyncStore::holds(const std::string& opId) const {
  // Newest first: a change offered again is one of the last handed over.
  return std::any_of(pendingOps_.rbegin(), pendingOps_.rend(),
                     [&](const SyncOperation& op) { return op.opId == opId; });
}

void SyncStore::handOverBatch(std::vector<SyncOperation> ops) {
  bool queued = false;
  for (auto& op : ops) {
    // Only the pending queue is searched, and ops with an empty opId are never treated as repeats.
    if (!op.opId.empty() && holds(op.opId)) continue;
    enqueuePush(std::move(op));
    queued = true;
  }
  // One push for the batch; its outcome is the transport's.
  if (queued && runPush_) runPush_();
}

void SyncStore::completePush(const std::vector<std::string>& sentOpIds, const std::string& serverVersion,
                             std::vector<SyncErrorEntry> refused) {
  // One stamp serves both the refused entries and lastSyncAt.
  const std::string at = isoFromMillis(clock_.nowMillis());
  for (const SyncErrorEntry& e : refused) {
    // An entry with no opId, or one naming an op that was not sent, still goes to syncErrors_ but
    // keeps no operation in refused_.
    if (e.opId.empty() || std::find(sentOpIds.begin(), sentOpIds.end(), e.opId) == sentOpIds.end()) continue;
    auto op = std::find_if(pendingOps_.begin(), pendingOps_.end(),
                           [&](const SyncOperation& o) { return o.opId == e.opId; });
    // The op is copied here because the erase below removes it from the queue.
    if (op != pendingOps_.end()) refused_.push_back({*op, e.error, e.at.empty() ? at : e.at});
  }
  // Every sent op leaves the queue, refused or not; ops queued during the push keep their order.
  std::erase_if(pendingOps_, [&](const SyncOperation& op) {
    return std::find(sentOpIds.begin(), sentOpIds.end(), op.opId) != sentOpIds.end();
  });
  lastSyncVersion_ = serverVersion;
  lastSyncAt_ = at;
  status_ = "online";
  for (auto& e : refused) {
    if (e.at.empty()) e.at = *lastSyncAt_;
    syncErrors_.push_back(std::move(e));
  }
  // Drops the oldest entries; 55 entries lose the first 5, leaving "e5" in front.
  if (syncErrors_.size() > kSyncErrorListLength)
    syncErrors_.erase(syncErrors_.begin(),
                      syncErrors_.begin() + static_cast<std::ptrdiff_t>(syncErrors_.size() - kSyncErrorListLength));
  // syncErrors_ lives only in memory, so a restart starts with an empty list.
  persist();
  notify();
}

void SyncStore::setStatus(std::string status) {
  // An unchanged status neither notifies nor writes anything.
  if (status == status_) return;
  status_ = std::move(status);
  notify();
}

void SyncStore::setPullCursor(const std::string& version) {
  // An unchanged version is neither stamped nor persisted.
  if (version == lastSyncVersion_) return;
  lastSyncVersion_ = version;
  lastSyncAt_ = isoFromMillis(clock_.nowMillis());
  persist();
  notify();
}

void SyncStore::recordLiveUpdate(const std::optional<std::string>& version) {
  // Without a version the cursor stays put, but lastSyncAt is still stamped and saved.
  if (version) lastSyncVersion_ = *version;
  lastSyncAt_ = isoFromMillis(clock_.nowMillis());
  persist();
  notify();
}

bool SyncStore::resendRefused(const std::string& opId) {
  auto it = std::find_if(refused_.begin(), refused_.end(), [&](const RefusedChange& r) { return r.op.opId == opId; });
  if (it == refused_.end()) return false;
  // Payload and clientTs are moved unchanged; only the opId is replaced below.
  SyncOperation op = std::move(it->op);
  refused_.erase(it);
  // A new id: the service must take it as a new attempt, not as the one it refused.
  op.opId = random_.uuidV4();
  pendingOps_.push_back(std::move(op));
  // A full persist is needed because refused_ changed as well, and only the main record holds it.
  persist();
  notify();
  if (runPush_) runPush_();
  return true;
}

bool SyncStore::discardRefused(const std::string& opId) {
  auto it = std::find_if(refused_.begin(), refused_.end(), [&](const RefusedChange& r) { return r.op.opId == opId; });
  if (it == refused_.end()) return false;
  // The log names only the entity and row id, not the payload.
  log_.info("[SyncStore] a refused change was discarded by the operator: " + it->op.entity + " " + it->op.entityId);
  refused_.erase(it);
  persist();
  notify();
  return true;
}

void SyncStore::reset() {
  pendingOps_.clear();
  refused_.clear();
  // status_ and listeners are left as they are; only queue, refused list, cursor, stamp and errors
  // are cleared.
  lastSyncVersion_ = "0";
  lastSyncAt_.reset();
  syncErrors_.clear();
  persist();
  notify();
}

}  // namespace kivora
