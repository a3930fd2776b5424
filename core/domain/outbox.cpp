/*
 * Changes turns a domain operation's writes into OutgoingChange records and stages each one at
 * once through the context's outbox, under the unit's client timestamp. insert and remove stage a
 * whole row or just the id. patch builds a payload of keys, changed members and updated_at. save
 * chooses between them by whether a stored row exists, with changedMembers supplying the diff.
 */
#include "core/domain/outbox.h"

#include "core/domain/records.h"

namespace kivora::domain {

Status Changes::stage(OutgoingChange change) {
  // With no outbox, or one not recording, staging succeeds without writing anything, so the
  // operation still writes locally.
  if (!ctx_.outbox || !ctx_.outbox->recording()) return okStatus();
  return ctx_.outbox->stage(ctx_.db, change, clientTs_);
}

Status Changes::insert(const std::string& entity, const std::string& id, Json row) {
  return stage(OutgoingChange{entity, id, "upsert", std::move(row)});
}

Status Changes::patch(const std::string& entity, const std::string& id, const std::string& businessId, Json members) {
  // The keys first, then what changed, then the time of the change.
  Json payload = Json::object();
  payload["id"] = id;
  payload["business_id"] = businessId;
  if (members.is_object())
    for (auto& [column, value] : members.items())
      if (column != "id" && column != "business_id" && column != "updated_at") payload[column] = std::move(value);
  payload["updated_at"] = clientTs_;
  return stage(OutgoingChange{entity, id, "upsert", std::move(payload)});
}

Status Changes::remove(const std::string& entity, const std::string& id) {
  return stage(OutgoingChange{entity, id, "delete", Json{{"id", id}}});
}

Status Changes::save(const std::string& entity, const std::string& id, const std::string& businessId,
                     const Rows& stored, const Json& wanted) {
  if (!stored.empty())
    return patch(entity, id, text(stored.front(), "business_id"), changedMembers(stored.front(), wanted));
  Json row{{"id", id}, {"business_id", businessId}};
  for (const auto& [column, value] : wanted.items()) row[column] = value;
  // The timestamps are set after copying wanted, so both always carry the unit's time.
  row["created_at"] = clientTs_;
  row["updated_at"] = clientTs_;
  return insert(entity, id, std::move(row));
}

Json changedMembers(const Row& stored, const Json& wanted) {
  Json out = Json::object();
  // A non-object wanted yields an empty diff, so the patch stages only id, business_id and
  // updated_at.
  if (!wanted.is_object()) return out;
  for (const auto& [column, value] : wanted.items())
    if (stored[column] != value) out[column] = value;
  return out;
}

}  // namespace kivora::domain
