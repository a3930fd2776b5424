#include "core/cloud/sync_store.h"

namespace kivora {

Json SyncOperation::toJson() const { return Json::object(); }
std::optional<SyncOperation> SyncOperation::fromJson(const Json&) { return std::nullopt; }

SyncStore::SyncStore(KeyValueStore& kv, const AuthStore& auth, const Clock& clock, Random& random, Log& log)
    : kv_(kv), auth_(auth), clock_(clock), random_(random), log_(log) {}

void SyncStore::enqueuePush(SyncOperation op) { pendingOps_.push_back(std::move(op)); }
void SyncStore::queueUpsert(const std::string&, const std::string&, Json, std::optional<std::string>) {}
void SyncStore::queueDelete(const std::string&, const std::string&, std::optional<std::string>) {}
void SyncStore::pushTableRow(Database&, const std::string&, std::optional<std::string>, std::optional<std::string>) {}
void SyncStore::pushSessionRow(Database&, const std::string&, std::optional<std::string>) {}
void SyncStore::completePush(const std::vector<std::string>&, const std::string&, std::vector<SyncErrorEntry>) {}
void SyncStore::setStatus(std::string status) { status_ = std::move(status); }
void SyncStore::setPullCursor(const std::string& version) { lastSyncVersion_ = version; }
void SyncStore::reset() {}
int SyncStore::subscribe(Listener l) {
  listeners_.emplace_back(nextListener_, std::move(l));
  return nextListener_++;
}
void SyncStore::unsubscribe(int) {}
std::string SyncStore::persistedText() const { return {}; }
void SyncStore::load() {}
void SyncStore::persist() {}
void SyncStore::notify() {}
void SyncStore::handOver(SyncOperation) {}

}  // namespace kivora
