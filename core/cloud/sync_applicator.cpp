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

// The members an upsert writes, in payload order: neither null (a null never
// clears a local value) nor "_" (the sender's own bookkeeping). nullopt when a
// member would give a column name that is not a plain identifier.
std::optional<Fields> fieldsOf(const Json& payload) {
  Fields fields;
  if (!payload.is_object()) return fields;
  for (const auto& [member, value] : payload.items()) {
    if (value.is_null() || isHidden(member)) continue;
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
  sql += entity + " (" + joined(columns, ", ") + ") VALUES (";
  for (size_t i = 0; i < columns.size(); ++i) sql += i ? ", ?" : "?";
  sql += ")";
  if (!onlyKey) {
    sql += " ON CONFLICT(id) DO UPDATE SET ";
    bool first = true;
    for (const std::string& c : columns) {
      if (c == "id") continue;
      sql += (first ? "" : ", ") + c + "=excluded." + c;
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
    if (row["notnull"] == 1 && row["dflt_value"].is_null() && row["pk"] == 0)
      table.required.push_back(name.get<std::string>());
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
    std::string name;
    for (const auto& [member, value] : op.payload.items()) {
      if (value.is_null() || isHidden(member)) continue;
      name.clear();
      appendColumnName(name, member);
      auto column = table.names.find(name);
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
  if (std::find(fields.columns.begin(), fields.columns.end(), "id") == fields.columns.end())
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
  std::vector<Result<Plan>> plans;
  plans.reserve(ops.size());
  for (const SyncOperation& op : ops) plans.push_back(isSyncedEntity(op.entity) ? planOf(op) : Result<Plan>(Plan{}));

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
    // Neighbouring whole-row upserts of one table with the same columns go
    // as one statement (within the SQLite's bound-value limit); if it fails
    // they are applied again one by one, so a refused row still fails alone.
    size_t last = i + 1;
    if (savepoints && plans[i] && plans[i]->joinable()) {
      const auto& columns = plans[i]->fields.columns;
      const size_t most = std::max<size_t>(1, kMaxBoundValues / columns.size());
      while (last < ops.size() && last - i < most && ops[last].entity == ops[i].entity && plans[last] &&
             plans[last]->joinable() && plans[last]->fields.columns == columns)
        ++last;
    }
    if (last - i > 1 && runTogether(ops, plans, i, last)) {
      i = last;
      continue;
    }
    for (; i < last; ++i) applyOne(i);
  }
}

void SyncApplicator::applyOperations(const std::vector<SyncOperation>& ops) {
  if (ops.empty()) return;
  // One transaction for the batch: a pulled page lands in one write instead
  // of one per row, and the savepoints keep each operation whole.
  if (auto begun = db_.execute("BEGIN"); !begun) {
    // Already inside a transaction: the savepoints still nest in it.
    log_.warn("[SyncApplicator] Could not open a transaction: " + begun.error());
    applyEach(ops, true);
    return;
  }
  applyEach(ops, true);
  auto committed = db_.execute("COMMIT");
  if (committed) return;
  // The cursor has already moved past these operations, so they are not
  // dropped: they are written again, each statement on its own.
  log_.warn("[SyncApplicator] Failed to commit received changes: " + committed.error());
  (void)db_.execute("ROLLBACK");
  applyEach(ops, false);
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
