/*
 * Stages each outgoing change as a row of sync_outbox with a fresh UUID as its op id, and later
 * moves the staged rows, in seq order, into the SyncStore queue. stage writes through the Database
 * it is given, so the row joins whatever transaction the caller has open. Both hand-over entry
 * points read every row, pass them as one batch, then delete rows up to the highest seq read, so a
 * row staged after the read waits for the next pass. stagedChanges reads the same rows without
 * removing them.
 */
#include "core/domain/sync_outbox.h"

namespace kivora::domain {

namespace {

constexpr const char* kStageSql =
    "INSERT INTO sync_outbox (op_id, entity, entity_id, operation, payload, client_ts) VALUES (?, ?, ?, ?, ?, ?)";
constexpr const char* kStagedSql =
    "SELECT seq, op_id, entity, entity_id, operation, payload, client_ts FROM sync_outbox ORDER BY seq";

std::string textCell(const Row& row, const char* column) {
  const Json v = row[column];
  // A NULL or non-text cell reads as an empty string.
  return v.is_string() ? v.get<std::string>() : std::string();
}

// Staged rows as queue operations, and the highest seq among them.
Result<std::pair<std::vector<SyncOperation>, int64_t>> readStaged(Database& db) {
  auto rows = db.select(kStagedSql);
  if (!rows) return rows.takeError();
  std::vector<SyncOperation> ops;
  int64_t last = 0;
  for (const Row& row : *rows) {
    SyncOperation op;
    op.opId = textCell(row, "op_id");
    op.entity = textCell(row, "entity");
    op.entityId = textCell(row, "entity_id");
    op.operation = textCell(row, "operation");
    // Parsed without exceptions: malformed text yields a discarded value, which is not an object,
    // so the operation carries an empty object instead.
    Json payload = Json::parse(textCell(row, "payload"), nullptr, false);
    op.payload = payload.is_object() ? std::move(payload) : Json::object();
    op.clientTs = textCell(row, "client_ts");
    const Json seq = row["seq"];
    // A row whose seq is not an integer is still handed over but does not raise the deletion
    // bound.
    if (seq.is_number_integer()) last = std::max(last, seq.get<int64_t>());
    ops.push_back(std::move(op));
  }
  return std::pair{std::move(ops), last};
}

void handOverAll(Database& db, SyncStore& sync, Log& log) {
  auto staged = readStaged(db);
  if (!staged) {
    log.warn("[SyncStore] could not read the staged changes, they stay for the next time: " + staged.error());
    return;
  }
  auto& [ops, last] = *staged;
  if (ops.empty()) return;
  // The queue persists each change before this returns, and skips an opId it
  // already holds, so a crash (or a failed removal) below only hands the same
  // changes over again.
  sync.handOverBatch(std::move(ops));
  if (auto removed = db.execute("DELETE FROM sync_outbox WHERE seq <= ?", {last}); !removed)
    log.warn("[SyncStore] could not clear the staged changes, they are offered again later: " + removed.error());
}

}  // namespace

Status SyncOutbox::stage(Database& db, const OutgoingChange& change, const std::string& clientTs) {
  // The payload is dumped compactly, with invalid UTF-8 replaced rather than thrown on, so a bad
  // string cannot fail the staging.
  auto w = db.execute(kStageSql, {random_.uuidV4(), change.entity, change.entityId, change.operation,
                                  change.payload.dump(-1, ' ', false, Json::error_handler_t::replace), clientTs});
  if (!w) return w.takeError();
  return okStatus();
}

void SyncOutbox::handOver(Database& db) { handOverAll(db, sync_, log_); }

Result<std::vector<SyncOperation>> stagedChanges(Database& db) {
  auto staged = readStaged(db);
  if (!staged) return staged.takeError();
  return std::move(staged->first);
}

void handOverStagedChanges(Database& db, SyncStore& sync, Log& log) { handOverAll(db, sync, log); }

}  // namespace kivora::domain
