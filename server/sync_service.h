// Push, pull and checksum of one business's operation log.
//
// Every request is scoped to the business of its access token: the log, the
// row set and the live announcements of one business are never reached from
// another. Order is arrival order: each accepted operation takes the next
// version of its business, and the last one to arrive wins, as every device
// applies the log in version order. An operation pushed again with an opId
// the log already holds (a push repeated after its answer was lost) is
// answered "applied" without being applied a second time, so a stale repeat
// never overwrites a newer change.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/clock.h"
#include "core/platform/log.h"
#include "core/store/synced_entities.h"
#include "server/reply.h"
#include "server/storage.h"
#include "server/tokens.h"

namespace kivora::cloud {

inline constexpr int kPullPageSize = 500;
// A pull page also ends once its payloads reach this many bytes (the
// operation that crosses it is the page's last); `more` then says so.
inline constexpr size_t kPullPageBytes = 4 * 1024 * 1024;
// The entities the service accepts, in the order the checksum lists them.
inline constexpr auto kSyncedEntities = kSyncedEntitiesParentsFirst;

// Why an operation is refused ("failed" with this text).
inline constexpr const char* kNotAnObject = "operation must be an object";
inline constexpr const char* kUnknownEntity = "unknown entity";
inline constexpr const char* kBadOperation = "operation must be \"upsert\" or \"delete\"";
inline constexpr const char* kBadEntityId = "entityId must be a non-empty string of at most 128 characters";
inline constexpr const char* kBadPayload = "payload must be an object";
inline constexpr const char* kBadColumn = "payload keys must be column names (letters, digits, underscore)";
inline constexpr const char* kOtherBusiness = "business_id belongs to another business";
inline constexpr const char* kBusinessKeySpelling = "the business column is business_id; other spellings are refused";
inline constexpr const char* kIdMismatch = "payload id must equal entityId";
inline constexpr const char* kBadOpMeta = "clientTs and opId must be strings of at most 128 characters";

class SyncService {
 public:
  // Called after every push that appended operations, with the business and
  // the "sync:update" data (`senderDeviceId`, `currentVersion`, `operations`).
  using Announce = std::function<void(const std::string& businessId, const Json& update)>;

  SyncService(Storage& storage, const Clock& clock, Log& log) : storage_(storage), clock_(clock), log_(log) {}
  void setAnnounce(Announce announce) { announce_ = std::move(announce); }

  Reply push(const AccessClaims& who, const Json& body);
  struct PushRequest {
    AccessClaims who;
    Json body;
  };
  // A push read and checked, operation by operation, but not yet stored: all
  // of a push's work that needs no storage. check() may run on any thread
  // (it reads only the clock), so a large push can be checked before it
  // joins the pushes waiting to be stored.
  struct CheckedPush {
    AccessClaims who;
    std::optional<Reply> refused;  // the whole push refused
    AppendRequest append;
    std::vector<size_t> acceptedIndex;  // position in the push of each accepted operation
    Json results = Json::array();
    // The pushing device's pull cursor, when it sends one.
    std::optional<int64_t> deviceCursor;
  };
  // Takes the body apart: its payloads move into the result.
  CheckedPush check(const AccessClaims& who, Json&& body) const;
  // The pushes waiting at one moment, stored with one commit (each hall's
  // in the order given) and answered and announced in the order given, each
  // exactly as push() would alone.
  std::vector<Reply> pushGroup(const std::vector<PushRequest>& pushes);
  std::vector<Reply> pushGroup(std::vector<CheckedPush> pushes);
  // `sinceVersion` as given in the query; nullopt when absent (from the start).
  Reply pull(const AccessClaims& who, const std::optional<std::string>& sinceVersion);
  Reply checksum(const AccessClaims& who);
  // The "sync:update" data of a push another instance stored (versions
  // firstVersion to version of the business), read back from storage;
  // nullopt when there is nothing to announce or it cannot be read.
  std::optional<Json> storedUpdate(const std::string& businessId, int64_t firstVersion, int64_t version);

  // Why `op` may not be kept for `businessId`; nullopt when it may. On
  // success `accepted` holds the operation as it will be logged.
  static std::optional<std::string> refusal(const Json& op, const std::string& businessId, AcceptedOperation* accepted);

 private:
  Storage& storage_;
  const Clock& clock_;
  Log& log_;
  Announce announce_;
};

Json operationJson(const AcceptedOperation& op);
bool isColumnName(std::string_view name);

}  // namespace kivora::cloud
