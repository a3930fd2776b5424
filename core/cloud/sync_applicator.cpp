#include "core/cloud/sync_applicator.h"

#include <algorithm>
#include <unordered_set>

namespace kivora {

namespace {

constexpr const char* kOpSavepoint = "sync_apply_op";
constexpr const char* kReconcileSavepoint = "sync_reconcile";
// SQLite's smallest limit on bound values per statement (before 3.32).
constexpr size_t kMaxBoundValues = 999;

// A received value as SQL takes it: flags as 1/0, objects and arrays as their
// JSON text; strings and numbers unchanged.
Json sqlValue(const Json& v) {
  if (v.is_boolean()) return Json(v.get<bool>() ? 1 : 0);
  if (v.is_object() || v.is_array()) return Json(v.dump());
  return v;
}

// An id as text, the way both sides compare them; nullopt for null.
std::optional<std::string> idText(const Json& id) {
  if (id.is_null()) return std::nullopt;
  if (id.is_string()) return id.get<std::string>();
  return id.dump();
}

// Every capital A-Z becomes "_" and its lower case.
void appendColumnName(std::string& out, std::string_view member) {
  for (char c : member) {
    if (c >= 'A' && c <= 'Z') {
      out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
}

bool isHidden(std::string_view member) { return !member.empty() && member.front() == '_'; }

size_t reconcileRank(std::string_view entity) {
  return static_cast<size_t>(std::find(kSyncedEntities.begin(), kSyncedEntities.end(), entity) -
                             kSyncedEntities.begin());
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

struct Fields {
  std::vector<std::string> columns;
  Values values;
};

// The members an upsert writes, in payload order: every one but "_" (the
// sender's own bookkeeping); a null is a value and clears the column. nullopt
// when a member would give a column name that is not a plain identifier.
std::optional<Fields> fieldsOf(const Json& payload) {
  Fields fields;
  if (!payload.is_object()) return fields;
  for (const auto& [member, value] : payload.items()) {
    if (isHidden(member)) continue;
    std::string column = columnNameOf(member);
    if (!isSqlIdentifier(column)) return std::nullopt;
    fields.columns.push_back(std::move(column));
    fields.values.push_back(sqlValue(value));
  }
  return fields;
}

// The upsert of `fields` (at least one; names already checked) into `entity`.
SqlStatement upsertStatement(const std::string& entity, Fields fields) {
  const auto& columns = fields.columns;
  std::string sql;
  sql.reserve(64 + columns.size() * 40);
  const bool onlyKey = std::all_of(columns.begin(), columns.end(), [](const std::string& c) { return c == "id"; });
  // Only the key: the row is neither created (its NOT NULL columns are
  // missing, which OR IGNORE passes over) nor altered.
  sql += onlyKey ? "INSERT OR IGNORE INTO " : "INSERT INTO ";
  sql.append(entity).append(" (");
  for (size_t i = 0; i < columns.size(); ++i) sql.append(i ? ", " : "").append(columns[i]);
  sql += ") VALUES (";
  for (size_t i = 0; i < columns.size(); ++i) sql += i ? ", ?" : "?";
  sql += ")";
  if (!onlyKey) {
    sql += " ON CONFLICT(id) DO UPDATE SET ";
    bool first = true;
    for (const std::string& c : columns) {
      if (c == "id") continue;
      sql.append(first ? "" : ", ").append(c).append("=excluded.").append(c);
      first = false;
    }
  }
  return SqlStatement{std::move(sql), std::move(fields.values)};
}

}  // namespace

bool isSyncedEntity(std::string_view entity) {
  return std::find(kSyncedEntities.begin(), kSyncedEntities.end(), entity) != kSyncedEntities.end();
}

std::string columnNameOf(std::string_view member) {
  std::string out;
  appendColumnName(out, member);
  return out;
}

bool isSqlIdentifier(std::string_view name) {
  if (name.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name.front())) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

std::optional<SqlStatement> SyncApplicator::buildStatement(const SyncOperation& op) const {
  // The table name is written into the SQL, so it comes only from the list.
  if (!isSyncedEntity(op.entity)) return std::nullopt;
  if (op.operation == "delete") return SqlStatement{"DELETE FROM " + op.entity + " WHERE id = ?", {op.entityId}};

  auto fields = fieldsOf(op.payload);
  if (!fields || fields->columns.empty()) return std::nullopt;
  return upsertStatement(op.entity, std::move(*fields));
}

Result<const SyncApplicator::TableColumns*> SyncApplicator::columnsOf(const std::string& entity) {
  if (auto it = columns_.find(entity); it != columns_.end()) return &it->second;
  if (!isSyncedEntity(entity)) return fail("not a synchronised table: " + entity);
  auto rows = db_.select("PRAGMA table_info(" + entity + ")");
  if (!rows) return rows.takeError();
  TableColumns table;
  for (const Row& row : *rows) {
    const Json name = row["name"];
    if (!name.is_string()) continue;
    table.names.insert(name.get<std::string>());
    if (row["notnull"] == 1 && row["pk"] == 0) {
      table.notNull.insert(name.get<std::string>());
      if (row["dflt_value"].is_null()) table.required.push_back(name.get<std::string>());
    }
  }
  // Kept also when empty: the schema does not change while the core runs.
  return &columns_.emplace(entity, std::move(table)).first->second;
}

struct SyncApplicator::Plan {
  enum class Kind {
    Nothing,  // no field to write
    Delete,
    Upsert,   // the whole row, or only its key
    Partial,  // lacks a required column: update the row that is there
  };
  Kind kind = Kind::Nothing;
  Fields fields;
  // A whole-row upsert that can share one statement with its neighbours.
  bool joinable() const { return kind == Kind::Upsert && fields.columns.size() > 1; }
};

Result<SyncApplicator::Plan> SyncApplicator::planOf(const SyncOperation& op) {
  Plan plan;
  if (op.operation == "delete") {
    plan.kind = Plan::Kind::Delete;
    return plan;
  }
  auto found = columnsOf(op.entity);
  if (!found) return found.takeError();
  const TableColumns& table = **found;
  // Without the table's own column list no received name may reach the SQL.
  if (table.names.empty()) return fail("no such table: " + op.entity);

  // An "upsert" keeps only the members that are columns of the table, so a
  // newer sender's extra fields do not fail the row. Any other operation
  // names only existing columns or fails, as the statement itself would.
  // Either way every name written comes from the table's own list.
  Fields& fields = plan.fields;
  if (op.payload.is_object()) {
    const auto& members = op.payload.get_ref<const Json::object_t&>();
    fields.columns.reserve(members.size());
    fields.values.reserve(members.size());
    std::string name;
    for (const auto& [member, value] : members) {
      if (isHidden(member)) continue;
      // Most senders already use the column names: look those up as they are.
      std::string_view key = member;
      if (std::any_of(member.begin(), member.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
        name.clear();
        appendColumnName(name, member);
        key = name;
      }
      auto column = table.names.find(key);
      if (column != table.names.end() && value.is_null() && table.notNull.count(*column)) {
        // A null is a value, but not one this column can hold: that member
        // alone is left out (the column keeps what it has), so one bad
        // member never costs the rest of the change, and every device
        // leaves it out alike.
        log_.warn("[SyncApplicator] Ignored null for NOT NULL column " + op.entity + "." + *column + " of " +
                  op.entityId);
        continue;
      }
      if (column != table.names.end()) {
        fields.columns.push_back(*column);
        fields.values.push_back(sqlValue(value));
      } else if (op.operation != "upsert") {
        return fail("table " + op.entity + " has no column named " + Json(member).dump());
      }
    }
  }
  if (fields.columns.empty()) return plan;  // nothing to write
  // Without a key the row could never be found again: refused, not inserted.
  const auto key = std::find(fields.columns.begin(), fields.columns.end(), "id");
  if (key == fields.columns.end() || fields.values[static_cast<size_t>(key - fields.columns.begin())].is_null())
    return fail("payload has no id");

  // SQLite checks NOT NULL on the row to insert before it looks for the row
  // already there, so a change that leaves out a required column could never
  // reach an existing row through the upsert.
  const bool partial = std::any_of(table.required.begin(), table.required.end(), [&](const std::string& c) {
    return std::find(fields.columns.begin(), fields.columns.end(), c) == fields.columns.end();
  });
  plan.kind = partial && fields.columns.size() > 1 ? Plan::Kind::Partial : Plan::Kind::Upsert;
  return plan;
}

Status SyncApplicator::run(const SyncOperation& op, Plan plan) {
  switch (plan.kind) {
    case Plan::Kind::Nothing: return okStatus();
    case Plan::Kind::Delete: {
      auto r = db_.execute("DELETE FROM " + op.entity + " WHERE id = ?", {op.entityId});
      if (!r) return r.takeError();
      return okStatus();
    }
    case Plan::Kind::Partial: {
      // Updates the row that is there; with no such row the upsert below
      // runs and fails as a new row without its required columns must.
      const Fields& fields = plan.fields;
      std::string sql = "UPDATE " + op.entity + " SET ";
      Values values;
      Json key;
      for (size_t i = 0; i < fields.columns.size(); ++i) {
        if (fields.columns[i] == "id") {
          key = fields.values[i];
          continue;
        }
        sql += (values.empty() ? "" : ", ") + fields.columns[i] + "=?";
        values.push_back(fields.values[i]);
      }
      sql += " WHERE id = ?";
      values.push_back(std::move(key));
      auto r = db_.execute(sql, values);
      if (!r) return r.takeError();
      if (r->rowsAffected > 0) return okStatus();
      break;
    }
    case Plan::Kind::Upsert: break;
  }
  const SqlStatement statement = upsertStatement(op.entity, std::move(plan.fields));
  auto r = db_.execute(statement.sql, statement.values);
  if (!r) return r.takeError();
  return okStatus();
}

bool SyncApplicator::runTogether(const std::vector<SyncOperation>& ops, std::vector<Result<Plan>>& plans, size_t first,
                                 size_t last) {
  // One multi-row upsert: SQLite writes the rows in order, so a later change
  // of the same id wins as it would one by one.
  const size_t width = plans[first]->fields.columns.size();
  const std::string row = "(" + joined(std::vector<std::string>(width, "?"), ", ") + ")";
  SqlStatement together = upsertStatement(ops[first].entity, std::move(plans[first]->fields));
  together.values.reserve(width * (last - first));
  std::string more;
  for (size_t i = first + 1; i < last; ++i) {
    more += ", " + row;
    for (Json& v : plans[i]->fields.values) together.values.push_back(std::move(v));
  }
  together.sql.insert(together.sql.find(" ON CONFLICT"), more);
  bool written = false;
  if (db_.execute(std::string("SAVEPOINT ") + kOpSavepoint)) {
    written = db_.execute(together.sql, together.values).ok();
    if (!written) (void)db_.execute(std::string("ROLLBACK TO ") + kOpSavepoint);
    (void)db_.execute(std::string("RELEASE ") + kOpSavepoint);
  }
  // The values were moved into the statement: plan again for one by one.
  if (!written)
    for (size_t i = first; i < last; ++i) plans[i] = planOf(ops[i]);
  return written;
}

void SyncApplicator::applyEach(const std::vector<SyncOperation>& ops, bool savepoints) {
  // Each operation is planned when the loop reaches it and its plan dropped
  // once written, so a long page is never held twice over in memory.
  std::vector<Result<Plan>> plans(ops.size(), Result<Plan>(Plan{}));
  size_t planned = 0;
  auto planThrough = [&](size_t last) {
    for (; planned <= last; ++planned)
      if (isSyncedEntity(ops[planned].entity)) plans[planned] = planOf(ops[planned]);
  };

  auto warn = [&](const SyncOperation& op, const std::string& error) {
    log_.warn("[SyncApplicator] Failed to apply " + op.operation + " on " + op.entity + "/" + op.entityId + ": " +
              error);
  };
  auto applyOne = [&](size_t i) {
    const SyncOperation& op = ops[i];
    if (!plans[i]) return warn(op, plans[i].error());
    if (!savepoints) {
      if (auto s = run(op, std::move(*plans[i])); !s) warn(op, s.error());
      return;
    }
    if (auto opened = db_.execute(std::string("SAVEPOINT ") + kOpSavepoint); !opened) return warn(op, opened.error());
    auto applied = run(op, std::move(*plans[i]));
    if (!applied) (void)db_.execute(std::string("ROLLBACK TO ") + kOpSavepoint);
    (void)db_.execute(std::string("RELEASE ") + kOpSavepoint);
    if (!applied) warn(op, applied.error());
  };

  for (size_t i = 0; i < ops.size();) {
    if (!isSyncedEntity(ops[i].entity)) {
      ++i;
      continue;
    }
    planThrough(i);
    // Neighbouring whole-row upserts of one table with the same columns go
    // as one statement (within the SQLite's bound-value limit); if it fails
    // they are applied again one by one, so a refused row still fails alone.
    size_t last = i + 1;
    if (savepoints && plans[i] && plans[i]->joinable()) {
      const auto& columns = plans[i]->fields.columns;
      const size_t most = std::max<size_t>(1, kMaxBoundValues / columns.size());
      while (last < ops.size() && last - i < most && ops[last].entity == ops[i].entity) {
        planThrough(last);
        if (!plans[last] || !plans[last]->joinable() || plans[last]->fields.columns != columns) break;
        ++last;
      }
    }
    const size_t first = i;
    if (last - i > 1 && runTogether(ops, plans, i, last))
      i = last;
    else
      for (; i < last; ++i) applyOne(i);
    for (size_t k = first; k < last; ++k) plans[k] = Result<Plan>(Plan{});
  }
}

namespace {

// The row an operation addresses: a delete names it in entityId, an upsert
// writes the row of its payload's id.
std::string rowKeyOf(const SyncOperation& op, bool received) {
  std::string id = op.entityId;
  if (received && op.operation != "delete" && op.payload.is_object()) {
    auto it = op.payload.find("id");
    if (it != op.payload.end() && it->is_string()) id = it->get<std::string>();
  }
  return op.entity + '\n' + id;
}

}  // namespace

std::vector<SyncOperation> SyncApplicator::queuedOver(const std::vector<SyncOperation>& received,
                                                      const std::vector<SyncOperation>& pending) {
  std::vector<SyncOperation> out;
  if (pending.empty()) return out;
  std::unordered_set<std::string> touched;
  for (const SyncOperation& op : received)
    if (isSyncedEntity(op.entity)) touched.insert(rowKeyOf(op, true));
  for (const SyncOperation& op : pending)
    if (touched.count(rowKeyOf(op, false))) out.push_back(op);
  return out;
}

size_t SyncApplicator::applyOperations(const std::vector<SyncOperation>& ops,
                                       const std::vector<SyncOperation>& pending) {
  if (ops.empty()) return 0;
  // The local changes still queued for the rows these operations touch are
  // written again on top, in queue order: the service has not ordered them
  // yet and will order them after everything it has sent so far, so the
  // device shows now what every device will show once they arrive.
  const std::vector<SyncOperation> rebased = queuedOver(ops, pending);
  // One transaction for the batch (received and rebased together): a pulled
  // page lands in one write instead of one per row, the savepoints keep each
  // operation whole, and no reader ever sees a queued change undone.
  if (auto begun = db_.execute("BEGIN"); !begun) {
    // Already inside a transaction: the savepoints still nest in it.
    log_.warn("[SyncApplicator] Could not open a transaction: " + begun.error());
    applyEach(ops, true);
    if (!rebased.empty()) applyEach(rebased, true);
    return rebased.size();
  }
  applyEach(ops, true);
  if (!rebased.empty()) applyEach(rebased, true);
  auto committed = db_.execute("COMMIT");
  if (committed) return rebased.size();
  // The cursor has already moved past these operations, so they are not
  // dropped: they are written again, each statement on its own.
  log_.warn("[SyncApplicator] Failed to commit received changes: " + committed.error());
  (void)db_.execute("ROLLBACK");
  applyEach(ops, false);
  if (!rebased.empty()) applyEach(rebased, false);
  return rebased.size();
}

void SyncApplicator::resetCursorIfEmpty(SyncStore& sync) {
  if (sync.lastSyncVersion() == "0") return;
  auto rows = db_.select("SELECT COUNT(*) AS n FROM billiard_tables");
  if (!rows) return;  // the next pull simply continues from the cursor
  if (rows->empty()) {
    sync.setPullCursor("0");
    return;
  }
  const Json n = rows->front()["n"];
  if (n.is_number() && n.get<double>() == 0) sync.setPullCursor("0");
}

Status SyncApplicator::reconcileEntity(const std::string& entity, const Json& ids, int64_t& removed) {
  // A scoped entry without its id list would make every local row an orphan.
  if (!ids.is_array()) return fail("checksum entry has no ids");
  std::unordered_set<std::string> held;
  held.reserve(ids.size());
  for (const Json& id : ids)
    if (auto text = idText(id)) held.insert(std::move(*text));

  auto rows = db_.select("SELECT id FROM " + entity);
  if (!rows) return rows.takeError();
  std::vector<std::string> orphans;
  for (const Row& row : *rows)
    if (auto text = idText(row["id"]); text && !held.count(*text)) orphans.push_back(std::move(*text));
  if (orphans.empty()) return okStatus();

  // The entity's deletions stand or fall together, so what is reported
  // removed is exactly what is gone.
  if (auto opened = db_.execute(std::string("SAVEPOINT ") + kReconcileSavepoint); !opened) return opened.takeError();
  auto undo = [&](Error e) -> Status {
    (void)db_.execute(std::string("ROLLBACK TO ") + kReconcileSavepoint);
    (void)db_.execute(std::string("RELEASE ") + kReconcileSavepoint);
    return e;
  };
  for (const std::string& id : orphans)
    if (auto d = db_.execute("DELETE FROM " + entity + " WHERE id = ?", {id}); !d) return undo(d.takeError());
  if (auto released = db_.execute(std::string("RELEASE ") + kReconcileSavepoint); !released)
    return undo(released.takeError());
  removed = static_cast<int64_t>(orphans.size());
  return okStatus();
}

std::vector<SyncApplicator::Removal> SyncApplicator::reconcile(const Json& checksum) {
  std::vector<Removal> removals;
  if (!checksum.is_object()) return removals;
  const auto entities = checksum.find("entities");
  if (entities == checksum.end() || !entities->is_array()) return removals;

  std::vector<const Json*> entries;
  for (const Json& e : *entities) {
    if (!e.is_object()) continue;
    const auto entity = e.find("entity");
    if (entity != e.end() && entity->is_string() && isSyncedEntity(entity->get_ref<const std::string&>()))
      entries.push_back(&e);
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Json* a, const Json* b) {
    return reconcileRank(a->at("entity").get_ref<const std::string&>()) <
           reconcileRank(b->at("entity").get_ref<const std::string&>());
  });

  for (const Json* e : entries) {
    const auto scoped = e->find("scoped");
    if (scoped == e->end() || !scoped->is_boolean() || !scoped->get<bool>()) continue;
    const std::string& entity = e->at("entity").get_ref<const std::string&>();
    const auto ids = e->find("ids");
    int64_t removed = 0;
    if (auto s = reconcileEntity(entity, ids == e->end() ? Json() : *ids, removed); !s) {
      log_.warn("[reconcile] failed for " + entity + ": " + s.error());
      continue;
    }
    if (removed > 0) removals.push_back({entity, removed});
  }

  if (!removals.empty()) {
    Json list = Json::array();
    for (const Removal& r : removals) list.push_back(Json{{"entity", r.entity}, {"removed", r.removed}});
    log_.info("[reconcile] removed orphaned local rows: " + list.dump());
  }
  return removals;
}

}  // namespace kivora
