/*
 * Validates and stores sync pushes, and serves pulls and checksums, each scoped to the caller's
 * business. A push first runs check(), which vets the body and each operation through refusalOf
 * without touching storage. pushGroup() then appends every push that was not refused with one
 * Storage::appendGroup call, retrying them one by one when that call fails. It builds replies and
 * announcements in the order given. pull() pages the log after a version, storedUpdate() rebuilds
 * the announcement of a stored version range, and checksum() lists row ids per synced entity.
 */
#include "server/sync_service.h"

#include <algorithm>

#include "core/util/time.h"

namespace kivora::cloud {

namespace {

constexpr size_t kMaxIdLength = 128;
constexpr size_t kMaxDeviceIdLength = 128;

bool knownEntity(const std::string& e) {
  return std::any_of(kSyncedEntities.begin(), kSyncedEntities.end(), [&](std::string_view n) { return e == n; });
}

bool plainText(const std::string& s, size_t max) {
  return !s.empty() && s.size() <= max &&
         std::none_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

std::optional<int64_t> parseVersion(const std::string& text) {
  // At most 18 digits keeps the value below 10^18, inside int64_t, so the loop cannot overflow;
  // signs, spaces and exponents fail the digit test, e.g. "-1" and "1e3" give nullopt.
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The storage error goes only to the log; the client gets a generic 500 body.
Reply storageFailure(Log& log, const std::string& what, const std::string& error) {
  log.warn("[sync] " + what + " failed: " + error);
  return errorReply(500, "internal_error", "The service could not complete the request");
}

}  // namespace

// A leading letter or underscore, then letters, digits and underscores, up to 64 characters: keys
// with dashes, spaces, quotes or parentheses all fail.
bool isColumnName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  if (!(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

Json operationJson(const AcceptedOperation& op) {
  return Json{{"entity", op.entity},   {"entityId", op.entityId}, {"operation", op.operation},
              {"payload", op.payload}, {"clientTs", op.clientTs}, {"opId", op.opId}};
}

namespace {

// Why `op` may not be kept; see SyncService::refusal. With `owned` (the same
// operation, which the caller gives up) the payload is moved out, not copied.
std::optional<std::string> refusalOf(const Json& op, Json* owned, const std::string& businessId,
                                     AcceptedOperation* accepted) {
  // The checks run in a fixed order and the first one that fails names the refusal, so an
  // operation with several faults reports only the earliest.
  if (!op.is_object()) return kNotAnObject;
  const auto entity = op.find("entity");
  if (entity == op.end() || !entity->is_string() || !knownEntity(entity->get<std::string>())) return kUnknownEntity;
  const auto kind = op.find("operation");
  if (kind == op.end() || !kind->is_string() || (*kind != "upsert" && *kind != "delete")) return kBadOperation;
  const auto id = op.find("entityId");
  if (id == op.end() || !id->is_string() || !plainText(id->get<std::string>(), kMaxIdLength)) return kBadEntityId;
  const bool isDelete = *kind == "delete";
  Json payload = Json::object();
  if (const auto p = op.find("payload"); p != op.end()) {
    if (!p->is_object()) return kBadPayload;
    // The payload is moved out of the owned operation only when both owned and accepted are given;
    // refusal() passes no owned operation, so there it is copied.
    payload = owned && accepted ? std::move((*owned)["payload"]) : *p;
  } else if (!isDelete) {
    return kBadPayload;
  }
  for (const auto& [key, value] : payload.items()) {
    if (!isColumnName(key)) return kBadColumn;
    // "businessId", "BUSINESS_ID" …: a device that maps names onto columns
    // would take it for business_id, which only the check below may pass.
    if (key != "business_id") {
      // Folding drops underscores and lowercases, so "businessId", "Business_ID" and "BUSINESS_ID"
      // all become "businessid" and are refused; only the exact "business_id" reaches the
      // ownership check.
      std::string folded;
      for (char c : key)
        if (c != '_') folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (folded == "businessid") return kBusinessKeySpelling;
    }
  }
  // A null business_id is let through; any other value must equal the token's business exactly.
  if (const auto b = payload.find("business_id"); b != payload.end() && !b->is_null()) {
    if (!b->is_string() || b->get<std::string>() != businessId) return kOtherBusiness;
  }
  // Devices write an upsert to the row named by the payload's id, and the
  // service keeps the row under entityId: the two must be one.
  if (const auto pid = payload.find("id"); pid != payload.end()) {
    // The payload id is compared with entityId as JSON values, so it must be a string with exactly
    // the same text.
    if (!pid->is_string() || *pid != *id) return kIdMismatch;
  } else if (isDelete) {
    // A delete without a payload id gets entityId as its id, so the logged payload always names
    // its row.
    payload["id"] = *id;
  } else {
    return kIdMismatch;
  }
  std::string clientTs, opId;
  // A missing or null clientTs or opId stays an empty string.
  for (auto [name, out] : {std::pair{"clientTs", &clientTs}, std::pair{"opId", &opId}}) {
    const auto m = op.find(name);
    if (m == op.end() || m->is_null()) continue;
    // No NUL: it cannot be kept as text (PostgreSQL refuses it outright).
    if (!m->is_string() || m->get<std::string>().size() > kMaxIdLength ||
        m->get<std::string>().find('\0') != std::string::npos)
      return kBadOpMeta;
    *out = m->get<std::string>();
  }
  // accepted is written only after every check passed, so a refused operation leaves it as it was.
  if (accepted) {
    *accepted = {entity->get<std::string>(),
                 id->get<std::string>(),
                 kind->get<std::string>(),
                 std::move(payload),
                 clientTs,
                 opId};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> SyncService::refusal(const Json& op, const std::string& businessId,
                                                AcceptedOperation* accepted) {
  // With no owned operation, op is only read.
  return refusalOf(op, nullptr, businessId, accepted);
}

Reply SyncService::push(const AccessClaims& who, const Json& body) {
  // A single push is a group of one, so it takes the same storage, answer and announcement path as
  // pushes taken together.
  return pushGroup({PushRequest{who, body}}).front();
}

SyncService::CheckedPush SyncService::check(const AccessClaims& who, Json&& body) const {
  CheckedPush p;
  p.who = who;
  // A malformed body refuses the whole push with 400 before any operation is looked at; pushGroup
  // skips it and never stores anything for it.
  if (!body.is_object()) {
    p.refused = errorReply(400, "invalid_request", "body must be a JSON object");
    return p;
  }
  const auto device = body.find("deviceId");
  if (device == body.end() || !device->is_string() || !plainText(device->get<std::string>(), kMaxDeviceIdLength)) {
    p.refused = errorReply(400, "invalid_request", "deviceId must be a non-empty string");
    return p;
  }
  const auto ops = body.find("operations");
  if (ops == body.end() || !ops->is_array()) {
    p.refused = errorReply(400, "invalid_request", "operations must be an array");
    return p;
  }
  p.append.businessId = who.businessId;
  p.append.deviceId = device->get<std::string>();
  // The receive time is read once per push and shared by all of its operations.
  p.append.receivedAt = isoFromMillis(clock_.nowMillis());
  p.append.ops.reserve(ops->size());
  p.acceptedIndex.reserve(ops->size());
  for (size_t i = 0; i < ops->size(); ++i) {
    Json& op = (*ops)[i];
    AcceptedOperation a;
    // op is passed both to read and as the owned operation, so its payload moves into `a` instead
    // of being copied.
    auto why = refusalOf(op, &op, who.businessId, &a);
    // Entity and entityId are echoed as sent, or as an empty string when stringMember yields
    // nothing.
    auto text = [&](const char* name) { return stringMember(op, name).value_or(""); };
    // Every operation gets a result, "applied" by default, so result positions match the push's
    // operation positions.
    p.results.push_back(Json{{"entity", text("entity")}, {"entityId", text("entityId")}, {"status", "applied"}});
    if (why) {
      p.results.back()["status"] = "failed";
      p.results.back()["error"] = *why;
      continue;
    }
    p.append.ops.push_back(std::move(a));
    // acceptedIndex maps each kept operation back to its result entry, where pushGroup later adds
    // the version it took.
    p.acceptedIndex.push_back(i);
  }
  // A sinceVersion that is absent, not a string or not a decimal leaves deviceCursor empty, and
  // the reply then reports the new version unchanged.
  if (auto since = body.find("sinceVersion"); since != body.end() && since->is_string())
    p.deviceCursor = parseVersion(since->get<std::string>());
  return p;
}

std::vector<Reply> SyncService::pushGroup(const std::vector<PushRequest>& pushes) {
  std::vector<CheckedPush> checked;
  checked.reserve(pushes.size());
  // The body is copied because check() consumes what it is given, leaving the caller's requests
  // intact.
  for (const auto& push : pushes) checked.push_back(check(push.who, Json(push.body)));
  return pushGroup(std::move(checked));
}

std::vector<Reply> SyncService::pushGroup(std::vector<CheckedPush> pushes) {
  std::vector<AppendRequest> group;
  std::vector<size_t> inGroup;  // the push of each request of the group
  // Entries for refused pushes stay 0 and are never read, because the reply loop handles refused
  // pushes first.
  std::vector<size_t> slot(pushes.size());  // each push's request in the group
  for (size_t i = 0; i < pushes.size(); ++i) {
    if (pushes[i].refused) continue;
    slot[i] = group.size();
    group.push_back(std::move(pushes[i].append));
    inGroup.push_back(i);
  }

  // One transaction for the group. Should it fail, each push is tried alone,
  // so that one push that cannot be kept fails only itself.
  std::vector<std::optional<Result<AppendResult>>> stored(pushes.size());
  if (!group.empty()) {
    auto together = storage_.appendGroup(group);
    if (together) {
      // appendGroup's results come by position in the group; inGroup maps each back to its push.
      for (size_t k = 0; k < group.size(); ++k) stored[inGroup[k]] = std::move((*together)[k]);
    } else if (group.size() == 1) {
      stored[inGroup[0]] = Result<AppendResult>(together.takeError());
    } else {
      log_.warn("[sync] a group of " + std::to_string(group.size()) + " pushes failed (" + together.error() +
                "); storing them one by one");
      // Each push gets its own appendGroup call, in the group's order, so one that storage cannot
      // keep (such as one for a business with no account) gets a 500 while the others are stored.
      for (size_t k = 0; k < group.size(); ++k) {
        auto alone = storage_.appendGroup({group[k]});
        stored[inGroup[k]] =
            alone ? Result<AppendResult>(std::move(alone->front())) : Result<AppendResult>(alone.takeError());
      }
    }
  }

  // Answers and announcements in the order the pushes came.
  std::vector<Reply> replies;
  replies.reserve(pushes.size());
  for (size_t i = 0; i < pushes.size(); ++i) {
    CheckedPush& p = pushes[i];
    if (p.refused) {
      replies.push_back(std::move(*p.refused));
      continue;
    }
    // Every push that was not refused got its stored entry from one of the three branches above,
    // so this dereference has a value.
    auto& appended = *stored[i];
    if (!appended) {
      replies.push_back(storageFailure(log_, "push", appended.error()));
      continue;
    }
    int64_t version = appended->version;
    const AppendRequest& request = group[slot[i]];
    // Appended operations took the versions after `before` in order; each
    // result says which (a device knows then where its own changes stand
    // against its pull cursor).
    int64_t next = appended->before + 1;
    const auto& ops = request.ops;
    Json announced = Json::array();
    for (size_t k = 0; k < ops.size(); ++k) {
      // An operation storage did not append keeps "applied" with no version and is not announced.
      if (!appended->appended[k]) continue;
      p.results[p.acceptedIndex[k]]["version"] = std::to_string(next);
      Json op = operationJson(ops[k]);
      op["version"] = std::to_string(next++);
      announced.push_back(std::move(op));
    }
    // A push whose operations were all repeats announces nothing, as does any push when no
    // callback was set.
    if (!announced.empty() && announce_) {
      announce_(p.who.businessId, Json{{"senderDeviceId", request.deviceId},
                                       {"currentVersion", std::to_string(version)},
                                       {"operations", std::move(announced)}});
    }
    // Operations of other devices between the device's cursor and this push
    // must not be skipped by the device taking our answer as its new cursor,
    // so then the answer keeps its cursor and its next pull brings them (its
    // own operations come back too and apply as no-ops).
    if (p.deviceCursor && *p.deviceCursor < appended->before) version = *p.deviceCursor;
    replies.push_back(Reply{200, Json{{"serverVersion", std::to_string(version)}, {"results", std::move(p.results)}}});
  }
  return replies;
}

Reply SyncService::pull(const AccessClaims& who, const std::optional<std::string>& sinceVersion) {
  // With no since_version the pull starts from the beginning of the log.
  int64_t since = 0;
  if (sinceVersion) {
    auto v = parseVersion(*sinceVersion);
    if (!v) return errorReply(400, "invalid_request", "since_version must be a decimal version");
    since = *v;
  }
  auto page = storage_.operationsAfter(who.businessId, since, kPullPageSize, kPullPageBytes);
  if (!page) return storageFailure(log_, "pull", page.error());
  int64_t current = 0;
  // A page holding kPullPageSize operations counts as having more, and its last version becomes
  // the cursor without asking storage for the current version.
  bool more = page->size() >= static_cast<size_t>(kPullPageSize);
  if (!page->empty() && more) {
    current = page->back().version;
  } else {
    auto v = storage_.currentVersion(who.businessId);
    if (!v) return storageFailure(log_, "pull", v.error());
    current = *v;
    // A page cut short by its size in bytes.
    if (!page->empty() && page->back().version < current) {
      more = true;
      current = page->back().version;
    }
  }
  Json operations = Json::array();
  for (const auto& logged : *page) {
    Json op = operationJson(logged.op);
    op["version"] = std::to_string(logged.version);
    operations.push_back(std::move(op));
  }
  return Reply{
      200, Json{{"operations", std::move(operations)}, {"currentVersion", std::to_string(current)}, {"more", more}}};
}

std::optional<Json> SyncService::storedUpdate(const std::string& businessId, int64_t firstVersion, int64_t version) {
  // An empty range or one starting below 1 gives nullopt without a storage read.
  if (version < firstVersion || firstVersion < 1) return std::nullopt;
  // One push, already bounded in operations and bytes.
  auto stored =
      storage_.operationsAfter(businessId, firstVersion - 1, static_cast<int>(version - firstVersion + 1), SIZE_MAX);
  if (!stored) {
    log_.warn("[sync] reading another instance's push failed: " + stored.error());
    return std::nullopt;
  }
  if (stored->empty()) return std::nullopt;
  Json operations = Json::array();
  for (const auto& logged : *stored) {
    Json op = operationJson(logged.op);
    op["version"] = std::to_string(logged.version);
    operations.push_back(std::move(op));
  }
  // The sender is taken from the first stored operation.
  return Json{{"senderDeviceId", stored->front().deviceId},
              {"currentVersion", std::to_string(version)},
              {"operations", std::move(operations)}};
}

Reply SyncService::checksum(const AccessClaims& who) {
  auto ids = storage_.rowIds(who.businessId);
  if (!ids) return storageFailure(log_, "checksum", ids.error());
  Json entities = Json::array();
  // The loop runs over kSyncedEntities, not the storage's map, so every entity appears in the
  // fixed order, with an empty array when it has no rows.
  for (std::string_view name : kSyncedEntities) {
    const std::string entity(name);
    auto it = ids->find(entity);
    entities.push_back(
        Json{{"entity", entity}, {"scoped", true}, {"ids", it == ids->end() ? Json::array() : Json(it->second)}});
  }
  return Reply{200, Json{{"entities", std::move(entities)}}};
}

}  // namespace kivora::cloud
