// Brings the cloud service's changes into the local tables, and removes the
// local rows the service no longer holds.
//
// Each received SyncOperation becomes one statement on its table: a delete by
// id, or an upsert keyed by the payload's `id` that writes only the members it
// carries (a null is a value and clears the column, except a NOT NULL one,
// which keeps its value; "_" members are never written; camelCase names land
// on their snake_case columns). Operations are applied in the order the
// service gave them, and this device's queued changes to the same rows are
// applied again on top (see applyOperations), so every member ends as the
// service's order leaves it. Domain conflicts (play paid twice) are found
// from the rows afterwards (core/domain/conflicts.h), never decided here.
//
// Only the five synced tables are ever written, and a column name reaches SQL
// only when the table itself reports it (`PRAGMA table_info`), so a received
// payload cannot change what a statement does.
//
// Example: the upsert of billiard_tables {id: "t1", sortOrder: 2, lightDriver: null}
// is
//   INSERT INTO billiard_tables (id, sort_order, light_driver) VALUES (?, ?, ?)
//   ON CONFLICT(id) DO UPDATE SET sort_order=excluded.sort_order, light_driver=excluded.light_driver
// with the values "t1", 2, NULL.
//
// REQUIRES: the core's thread; the migrations have run (the column sets are
// read once per table and kept).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/cloud/sync_store.h"
#include "core/platform/database.h"
#include "core/platform/log.h"
#include "core/store/synced_entities.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace kivora {

// The synchronised tables, children before parents: the order in which
// reconciliation deletes, so no row is removed before the rows pointing at it.
inline constexpr auto kSyncedEntities = kSyncedEntitiesChildrenFirst;

bool isSyncedEntity(std::string_view entity);

// A payload member's column: every capital A-Z becomes "_" and its lower case
// ("sortOrder" -> "sort_order"; snake_case passes unchanged).
std::string columnNameOf(std::string_view member);

// True for a plain SQL identifier: a letter or "_", then letters, digits, "_".
bool isSqlIdentifier(std::string_view name);

struct SqlStatement {
  std::string sql;
  Values values;
};

class SyncApplicator {
 public:
  SyncApplicator(Database& db, Log& log) : db_(db), log_(log) {}

  // The statement for one operation with its payload as given (no narrowing
  // to the table's columns). nullopt when the upsert has no field to write,
  // when the entity is not a synced table, or when a member would give a
  // column name that is not a plain identifier (such a statement is refused
  // whole rather than trimmed).
  std::optional<SqlStatement> buildStatement(const SyncOperation& op) const;

  // Applies the operations in order inside one transaction, each under its
  // own savepoint: an operation that fails (constraint, missing NOT NULL
  // column of a new row, unknown table) is rolled back alone, logged as
  // "[SyncApplicator] Failed to apply {operation} on {entity}/{entityId}: "
  // and the error, and the rest still apply. Operations on other tables are
  // skipped without a message. Neighbouring whole rows of one table with the
  // same columns are written by one multi-row statement, and one by one when
  // it fails. Never fails as a whole: when the commit itself fails, the batch
  // is applied again one statement at a time.
  //
  // `pending` is this device's queue (SyncStore::pendingOps()): the queued
  // operations on rows that `ops` touch are applied again after `ops`, in
  // queue order and in the same transaction (rebase), so a received change
  // lands beneath the local changes the service has not ordered yet. Yields
  // how many queued operations were applied again.
  size_t applyOperations(const std::vector<SyncOperation>& ops, const std::vector<SyncOperation>& pending = {});

  // The queued operations (`pending`, in order) on rows that `received` touches.
  static std::vector<SyncOperation> queuedOver(const std::vector<SyncOperation>& received,
                                               const std::vector<SyncOperation>& pending);

  // Sets the pull cursor to "0" when billiard_tables is empty and the cursor
  // is not "0" already, so an emptied local database pulls everything again.
  // A failed count changes nothing.
  void resetCursorIfEmpty(SyncStore& sync);

  struct Removal {
    std::string entity;
    int64_t removed = 0;
  };
  // Removes the local rows the service no longer holds, given the answer of
  // /sync/checksum ({entities: [{entity, scoped, ids}]}). Only scoped entries
  // of synced tables count, children before parents. An entity whose read or
  // deletion fails is logged ("[reconcile] failed for {entity}: ") and left
  // as it was (its deletions roll back together); the others still follow.
  // Removals are local only: nothing is queued. The caller checks first that
  // no local change waits to be pushed. An unreadable answer removes nothing.
  std::vector<Removal> reconcile(const Json& checksum);

 private:
  struct TableColumns {
    std::set<std::string, std::less<>> names;    // empty when the table is missing
    std::set<std::string, std::less<>> notNull;  // NOT NULL (the key aside)
    // NOT NULL without a default (the key aside): a row to insert must carry them.
    std::vector<std::string> required;
  };
  // The table's columns, read once with `PRAGMA table_info` and kept.
  Result<const TableColumns*> columnsOf(const std::string& entity);
  // What one operation writes, checked against its table before any SQL.
  struct Plan;
  Result<Plan> planOf(const SyncOperation& op);
  Status run(const SyncOperation& op, Plan plan);
  // Writes ops [first, last), whole upserts of one column list, as one
  // statement under a savepoint; false (and nothing written) when it fails.
  bool runTogether(const std::vector<SyncOperation>& ops, std::vector<Result<Plan>>& plans, size_t first, size_t last);
  // Runs `ops`; with `savepoints` each one is rolled back alone on failure.
  void applyEach(const std::vector<SyncOperation>& ops, bool savepoints);
  Status reconcileEntity(const std::string& entity, const Json& ids, int64_t& removed);

  Database& db_;
  Log& log_;
  std::map<std::string, TableColumns, std::less<>> columns_;
};

}  // namespace kivora
