/*
 * Reads, validates and writes billiard table rows for a business, and drives each table's light.
 * Every write goes through createTable, updateTable or deleteTable, which run their SQL inside
 * unitOfWork and report the same change to its Changes; moveTable, setTableArchived,
 * markTableReady and both light functions only build a TablePatch for updateTable. listTables
 * builds the floor from one joined query, keeping one open session per table and ordering by sort
 * order, then naturalLess on the name. tableSettingsPatch and readSortOrder turn the settings
 * form's text into a patch under the limits updateTable checks.
 */
#include "core/domain/tables.h"

#include <algorithm>
#include <unordered_set>

#include "core/domain/form_input.h"
#include "core/domain/outbox.h"
#include "core/domain/sessions.h"
#include "core/util/time.h"

namespace kivora::domain {

// Presence counts, not value: a field present with a null value (a clear) makes the patch
// non-empty.
bool TablePatch::empty() const {
  return !name.present && !type.present && !status.present && !lightIsOn.present && !lightDriver.present &&
         !lightConfig.present && !sortOrder.present && !isActive.present && !capacity.present;
}

TablePatch TablePatch::fromJson(const Json& j) {
  TablePatch p;
  p.name = PatchField<std::string>::fromJson(j, "name");
  p.type = PatchField<std::string>::fromJson(j, "type");
  p.status = PatchField<std::string>::fromJson(j, "status");
  p.lightIsOn = PatchField<bool>::fromJson(j, "lightIsOn");
  p.lightDriver = PatchField<std::string>::fromJson(j, "lightDriver");
  p.lightConfig = PatchField<std::string>::fromJson(j, "lightConfig");
  p.sortOrder = PatchField<int64_t>::fromJson(j, "sortOrder");
  p.isActive = PatchField<bool>::fromJson(j, "isActive");
  p.capacity = PatchField<int64_t>::fromJson(j, "capacity");
  return p;
}

namespace {

template <class T>
Json valueOf(const PatchField<T>& f) {
  // A present field without a value yields JSON null, written as NULL; booleans become 1 or 0, the
  // integer form createTable inserts for light_is_on and is_active.
  if (!f.value) return nullptr;
  if constexpr (std::same_as<T, bool>)
    return *f.value ? 1 : 0;
  else
    return *f.value;
}

// The column's wanted value when the patch holds the field (null clears).
template <class T>
void collect(const PatchField<T>& f, const char* column, Json& wanted) {
  // An absent field adds no key, so its column is neither compared nor written.
  if (f.present) wanted[column] = valueOf(f);
}

// The floor list joins the open session under prefixed names.
constexpr const char* kFloorSql =
    "SELECT t.*, s.id AS session_id, s.tariff_id AS session_tariff_id, s.started_at AS session_started_at, "
    "s.rate_per_hour AS session_rate_per_hour, s.tariff_price AS session_tariff_price, "
    "s.tariff_duration_minutes AS session_tariff_duration_minutes, s.scheduled_end_at AS session_scheduled_end_at, "
    "s.is_unlimited AS session_is_unlimited, s.counterparty_id AS session_counterparty_id, "
    "s.note AS session_note, s.paused_at AS session_paused_at, s.pauses AS session_pauses, "
    "s.light_off_at AS session_light_off_at "
    "FROM billiard_tables t LEFT JOIN billiard_sessions s ON s.table_id = t.id AND s.ended_at IS NULL "
    "WHERE t.business_id = ? AND t.is_active = 1 "
    "ORDER BY t.sort_order, t.name, s.started_at, s.id";

// The open session of a floor row, under its prefixed names.
const ColumnSetters<BilliardSession>& floorSessionSetters() {
  using S = BilliardSession;
  static const ColumnSetters<S> setters = {
      {"session_id", [](S& s, Cell& v) { s.id = takeText(v).value_or(""); }},
      {"session_tariff_id", [](S& s, Cell& v) { s.tariffId = takeText(v); }},
      {"session_started_at", [](S& s, Cell& v) { s.startedAt = takeText(v).value_or(""); }},
      {"session_rate_per_hour", [](S& s, Cell& v) { s.ratePerHour = numberOf(v).value_or(0); }},
      {"session_tariff_price", [](S& s, Cell& v) { s.tariffPrice = numberOf(v); }},
      {"session_tariff_duration_minutes", [](S& s, Cell& v) { s.tariffDurationMinutes = integerOf(v); }},
      {"session_scheduled_end_at", [](S& s, Cell& v) { s.scheduledEndAt = takeText(v); }},
      {"session_is_unlimited", [](S& s, Cell& v) { s.isUnlimited = flagOf(v); }},
      {"session_counterparty_id", [](S& s, Cell& v) { s.counterpartyId = takeText(v); }},
      {"session_note", [](S& s, Cell& v) { s.note = takeText(v); }},
      {"session_paused_at", [](S& s, Cell& v) { s.pausedAt = takeText(v); }},
      {"session_pauses", [](S& s, Cell& v) { s.pauses = takeText(v); }},
      {"session_light_off_at", [](S& s, Cell& v) { s.lightOffAt = takeText(v); }},
  };
  return setters;
}

}  // namespace

// Walks both strings in step; where both hold a digit, the whole digit runs are compared and
// skipped together, otherwise one byte each.
bool naturalLess(std::string_view a, std::string_view b) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      size_t ei = i, ej = j;
      while (ei < a.size() && digit(a[ei])) ++ei;
      while (ej < b.size() && digit(b[ej])) ++ej;
      // Compared as numbers: without leading zeros, the longer is larger.
      size_t zi = i, zj = j;
      while (zi + 1 < ei && a[zi] == '0') ++zi;
      while (zj + 1 < ej && b[zj] == '0') ++zj;
      // Stripping stops one short of the run's end, so "000" keeps "0" and still compares as zero.
      const std::string_view na = a.substr(zi, ei - zi), nb = b.substr(zj, ej - zj);
      // Example: "Table 2" against "Table 10" reaches runs "2" and "10"; lengths 1 and 2 decide
      // it, so "Table 2" is less.
      if (na.size() != nb.size()) return na.size() < nb.size();
      // For "Table 2" against "Table 02" both runs strip to "2"; the equal numbers fall through to
      // the raw run lengths, 1 before 2, so "Table 2" comes first.
      if (na != nb) return na < nb;
      // The same number: fewer leading zeros first.
      if (ei - i != ej - j) return ei - i < ej - j;
      i = ei;
      j = ej;
      continue;
    }
    // Compared unsigned, so non-ASCII bytes sort after ASCII ones; a digit facing a non-digit also
    // lands here.
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    ++i;
    ++j;
  }
  // One string ran out: the one with fewer bytes left is less, so a prefix sorts first and
  // identical strings give false.
  return a.size() - i < b.size() - j;
}

// Builds tables from the joined rows, then re-sorts in memory because SQL orders names byte by
// byte.
Result<std::vector<BilliardTable>> listTables(const DomainContext& ctx, const std::string& businessId) {
  auto rows = ctx.db.select(kFloorSql, {businessId});
  if (!rows) return rows.takeError();
  std::vector<BilliardTable> tables;
  tables.reserve(rows->size());
  RowReader<BilliardTable> tableReader(BilliardTable::columnSetters());
  RowReader<BilliardSession> sessionReader(floorSessionSetters());
  // Records from sync may leave two open sessions on one table: the table is
  // listed once, with the session that started first.
  std::unordered_set<std::string> seen;
  seen.reserve(rows->size());
  for (Row& row : *rows) {
    BilliardTable t;
    tableReader.read(t, row);
    // Each table's rows come ordered by session start, so the first row kept carries the earliest
    // open session.
    if (!seen.insert(t.id).second) continue;
    BilliardSession s;
    sessionReader.read(s, row);
    // A table with no open session gets NULL session columns from the LEFT JOIN, so the id stays
    // empty and activeSession stays unset; business and table ids are not selected and are filled
    // in here.
    if (!s.id.empty()) {
      s.businessId = businessId;
      s.tableId = t.id;
      t.activeSession = std::move(s);
    }
    tables.push_back(std::move(t));
  }
  // The sort order first, then the name as people count.
  std::stable_sort(tables.begin(), tables.end(), [](const BilliardTable& x, const BilliardTable& y) {
    // Ties on both keys, such as equal names, keep the SQL order because the sort is stable.
    if (x.sortOrder != y.sortOrder) return x.sortOrder < y.sortOrder;
    return naturalLess(x.name, y.name);
  });
  return tables;
}

// Example: floor A, B, C, D with D moved to 1: the others form A, B, C, D goes in at index 1,
// giving A, D, B, C numbered 0 to 3.
Status moveTable(const DomainContext& ctx, const std::string& businessId, const std::string& tableId,
                 int64_t position) {
  auto tables = listTables(ctx, businessId);
  if (!tables) return tables.takeError();
  auto it = std::find_if(tables->begin(), tables->end(), [&](const BilliardTable& t) { return t.id == tableId; });
  if (it == tables->end()) return fail(kTableNotFound);
  std::vector<std::string> order;
  for (const auto& t : *tables)
    if (t.id != tableId) order.push_back(t.id);
  // Clamping to 0..order.size() turns -5 into 0 and 99 into the end, so the insert never goes out
  // of range.
  const auto at = static_cast<size_t>(std::clamp<int64_t>(position, 0, static_cast<int64_t>(order.size())));
  order.insert(order.begin() + static_cast<std::ptrdiff_t>(at), tableId);
  return unitOfWork(ctx, isoFromMillis(ctx.clock.nowMillis()), [&](Changes&) -> Status {
    for (size_t i = 0; i < order.size(); ++i) {
      TablePatch p;
      p.sortOrder = static_cast<int64_t>(i);
      // updateTable writes only tables whose number changes; the first failure ends the loop and
      // is returned from the unit of work.
      if (Status s = updateTable(ctx, order[i], p); !s) return s;
    }
    return okStatus();
  });
}

Result<std::optional<BilliardTable>> getTable(const DomainContext& ctx, const std::string& tableId) {
  auto rows = ctx.db.select("SELECT * FROM billiard_tables WHERE id=?", {tableId});
  if (!rows) return rows.takeError();
  if (rows->empty()) return std::optional<BilliardTable>();
  return std::optional<BilliardTable>(BilliardTable::fromRow(rows->front()));
}

Result<std::string> createTable(const DomainContext& ctx, const std::string& businessId, const std::string& name,
                                const std::string& type, std::optional<int64_t> sortOrder) {
  const std::string trimmed = trim(name);
  if (trimmed.empty()) return fail(kTableNameRequired);
  const std::string typeCode = type.empty() ? std::string("standard") : type;
  // The id and timestamp are fixed before unitOfWork so the inserted row and the recorded change
  // carry the same values.
  const std::string id = ctx.random.uuidV4();
  const std::string now = isoFromMillis(ctx.clock.nowMillis());
  const int64_t order = sortOrder.value_or(0);
  return unitOfWork(ctx, now, [&](Changes& changes) -> Result<std::string> {
    auto w = ctx.db.execute(
        "INSERT INTO billiard_tables (id, business_id, name, type, status, light_is_on, sort_order, is_active, "
        "created_at, updated_at) VALUES (?, ?, ?, ?, 'idle', 0, ?, 1, ?, ?)",
        {id, businessId, trimmed, typeCode, order, now, now});
    if (!w) return w.takeError();
    // The new row as inserted (the light columns stay NULL and are not sent).
    Json row = Json::object();
    // The recorded change mirrors the INSERT's columns; a column added there and not here is
    // missing from the change.
    row["id"] = id;
    row["business_id"] = businessId;
    row["name"] = trimmed;
    row["type"] = typeCode;
    row["status"] = "idle";
    row["light_is_on"] = 0;
    row["sort_order"] = order;
    row["is_active"] = 1;
    row["created_at"] = now;
    row["updated_at"] = now;
    if (Status s = changes.insert("billiard_tables", id, std::move(row)); !s) return s.takeError();
    return id;
  });
}

Status updateTable(const DomainContext& ctx, const std::string& tableId, const TablePatch& patch) {
  // All checks run before any read, so a refused patch touches nothing; a null sort order or
  // capacity skips its range check and clears the column.
  if (patch.name.present && (!patch.name.value || trim(*patch.name.value).empty())) return fail(kTableNameRequired);
  // Example: 1000001 or -1000001 is refused; 1000000 passes.
  if (patch.sortOrder.value && (*patch.sortOrder.value > kMaxSortOrder || *patch.sortOrder.value < -kMaxSortOrder))
    return fail(kSortOrderInvalid);
  if (patch.capacity.value && (*patch.capacity.value < 1 || *patch.capacity.value > kMaxTableCapacity))
    return fail(kCapacityInvalid);
  Json wanted = Json::object();
  collect(patch.name, "name", wanted);
  collect(patch.type, "type", wanted);
  collect(patch.status, "status", wanted);
  collect(patch.lightIsOn, "light_is_on", wanted);
  collect(patch.lightDriver, "light_driver", wanted);
  collect(patch.lightConfig, "light_config", wanted);
  collect(patch.sortOrder, "sort_order", wanted);
  collect(patch.isActive, "is_active", wanted);
  collect(patch.capacity, "capacity", wanted);
  if (wanted.empty()) return okStatus();
  auto stored = ctx.db.select("SELECT * FROM billiard_tables WHERE id=?", {tableId});
  if (!stored) return stored.takeError();
  if (stored->empty()) return fail(kTableNotFound);
  // Only what differs from the row is written and sent, so a save that
  // repeats the other fields does not undo another device's change to them.
  Json changed = changedMembers(stored->front(), wanted);
  // Every present field already matches the stored row: nothing is written or recorded, and
  // updated_at stays.
  if (changed.empty()) return okStatus();
  const std::string businessId = text(stored->front(), "business_id");
  const std::string now = isoFromMillis(ctx.clock.nowMillis());
  std::string sets;
  Values values;
  // Column names come only from the collect literals; values follow their placeholders in order,
  // with updated_at and the id last.
  for (const auto& [column, value] : changed.items()) {
    sets += column + "=?, ";
    values.push_back(value);
  }
  values.push_back(now);
  values.push_back(tableId);
  return unitOfWork(ctx, now, [&](Changes& changes) -> Status {
    auto w = ctx.db.execute("UPDATE billiard_tables SET " + sets + "updated_at=? WHERE id=?", values);
    if (!w) return w.takeError();
    // The SELECT found the row but the UPDATE matched none: reported as kTableNotFound.
    if (w->rowsAffected == 0) return fail(kTableNotFound);
    // The recorded patch holds only the changed columns, with the business id from the stored row;
    // updated_at is not in it.
    return changes.patch("billiard_tables", tableId, businessId, std::move(changed));
  });
}

Status deleteTable(const DomainContext& ctx, const std::string& tableId) {
  // A table in play keeps its session's table: deleting it would strand the
  // running session (the browser store does not enforce the foreign key).
  auto running = hasRunningSession(ctx.db, tableId);
  if (!running) return running.takeError();
  if (*running) return fail("A table with a running session cannot be deleted");
  // Ended sessions and bookings keep naming the table (history, revenue by
  // table): the row stays.
  auto used = ctx.db.select(
      "SELECT 1 FROM billiard_sessions WHERE table_id=? UNION ALL SELECT 1 FROM billiard_reservations WHERE table_id=? "
      "LIMIT 1",
      {tableId, tableId});
  if (!used) return used.takeError();
  // The query stops at the first session or booking naming the table; any one refuses the delete.
  if (!used->empty()) return fail(kTableHasHistory);
  return unitOfWork(ctx, isoFromMillis(ctx.clock.nowMillis()), [&](Changes& changes) -> Status {
    auto w = ctx.db.execute("DELETE FROM billiard_tables WHERE id=?", {tableId});
    if (!w) return w.takeError();
    return changes.remove("billiard_tables", tableId);
  });
}

Result<std::vector<BilliardTable>> listArchivedTables(const DomainContext& ctx, const std::string& businessId) {
  auto rows = ctx.db.select(
      "SELECT * FROM billiard_tables WHERE business_id = ? AND is_active = 0 ORDER BY name, id", {businessId});
  if (!rows) return rows.takeError();
  return BilliardTable::fromRows(std::move(*rows));
}

// Only taking a table off the floor checks for a running session; bringing it back is a plain
// is_active patch.
Status setTableArchived(const DomainContext& ctx, const std::string& tableId, bool archived) {
  if (archived) {
    auto running = hasRunningSession(ctx.db, tableId);
    if (!running) return running.takeError();
    if (*running) return fail(kTableInPlay);
  }
  TablePatch p;
  p.isActive = !archived;
  return updateTable(ctx, tableId, p);
}

Status markTableReady(const DomainContext& ctx, const std::string& tableId) {
  TablePatch p;
  p.status = std::string(kStatusIdle);
  return updateTable(ctx, tableId, p);
}

void toggleLight(const DomainContext& ctx, const BilliardTable& table, std::function<void(Status)> done) {
  // The target is the opposite of the light state in the record passed in, not a fresh read.
  const bool wanted = !table.lightIsOn;
  // The callback keeps its own copy of the context, so it does not depend on ctx after this
  // function returns.
  DomainContext copy = ctx;
  sendLightCommand(ctx.light, table.lightDriver, table.lightConfig, wanted, LightCommandOptions{},
                   [copy, id = table.id, wanted, done = std::move(done)](Status sent) {
                     if (!sent) return done(sent);
                     TablePatch p;
                     p.lightIsOn = wanted;
                     // On success done gets updateTable's status, so a failed write is reported
                     // even though the light switched.
                     done(updateTable(copy, id, p));
                   });
}

void switchLightForPlay(const DomainContext& ctx, const std::optional<BilliardTable>& table, bool on,
                        std::function<void(LightOutcome)> done) {
  // No command is sent, and done (if any) gets Unchanged, when there is no table, no or an empty
  // driver, or the recorded state already equals on.
  if (!table || !table->lightDriver || table->lightDriver->empty() || table->lightIsOn == on) {
    if (done) done(LightOutcome::Unchanged);
    return;
  }
  DomainContext copy = ctx;
  sendLightCommand(ctx.light, table->lightDriver, table->lightConfig, on, LightCommandOptions{},
                   [copy, id = table->id, name = table->name, on, done = std::move(done)](Status sent) {
                     if (sent) {
                       TablePatch p;
                       p.lightIsOn = on;
                       // A failed write is only logged; the outcome stays Switched because the
                       // light itself changed.
                       auto w = updateTable(copy, id, p);
                       if (!w) copy.log.warn("[light] could not record the light state of " + name + ": " + w.error());
                     } else {
                       copy.log.warn("[light] could not switch light (" + name + "): " + sent.error());
                       if (copy.onLightError) copy.onLightError(name, sent.takeError());
                     }
                     if (done) done(sent ? LightOutcome::Switched : LightOutcome::Failed);
                   });
}

// Example: " 42 " gives 42; "abc" and "-" give 0; "1000001" is refused.
Result<int64_t> readSortOrder(const std::string& text) {
  const std::string t = trim(text);
  auto v = readLeadingInteger(t);
  if (!v) {
    // Digits beyond what an integer holds read as none: that is out of range, not 0.
    const size_t digit = !t.empty() && (t[0] == '+' || t[0] == '-') ? 1 : 0;
    // A failed read with a digit right after the optional sign means the number was too large to
    // read, so it is refused rather than read as 0.
    if (digit < t.size() && t[digit] >= '0' && t[digit] <= '9') return fail(kSortOrderInvalid);
    return int64_t{0};
  }
  if (*v > kMaxSortOrder || *v < -kMaxSortOrder) return fail(kSortOrderInvalid);
  return *v;
}

// Name, type and sort order are always set; updateTable drops whichever equal the stored row.
Result<TablePatch> tableSettingsPatch(const BilliardTable& table, const TableSettingsForm& form) {
  TablePatch p;
  const std::string name = trim(form.name);
  if (name.empty()) return fail(kTableNameRequired);
  auto order = readSortOrder(form.sortOrderText);
  if (!order) return order.takeError();
  const std::string capacity = trim(form.capacityText);
  if (capacity.empty()) {
    // A blank capacity clears the column to NULL rather than leaving it as it was.
    p.capacity = nullptr;
  } else {
    auto players = readLeadingInteger(capacity);
    // The round trip through to_string accepts only a plain number: "07", "+3" and "4 players" do
    // not match their reading and are refused, as are 0 and 41.
    if (!players || std::to_string(*players) != capacity || *players < 1 || *players > kMaxTableCapacity)
      return fail(kCapacityInvalid);
    p.capacity = *players;
  }
  p.name = name;
  p.type = form.type;
  // A table in play keeps its status (the switch is disabled then).
  if (table.status != kStatusPlaying) {
    if (form.maintenance)
      p.status = std::string(kStatusMaintenance);
    else if (table.status == kStatusMaintenance)
      p.status = std::string(kStatusIdle);
  }
  p.sortOrder = *order;
  // A non-empty driver is set with its config, or the config cleared when none is given; no driver
  // or an empty one clears both columns.
  if (form.lightDriver && !form.lightDriver->empty()) {
    p.lightDriver = *form.lightDriver;
    p.lightConfig = form.lightConfig ? PatchField<std::string>(*form.lightConfig) : PatchField<std::string>(nullptr);
  } else {
    p.lightDriver = nullptr;
    p.lightConfig = nullptr;
  }
  return p;
}

}  // namespace kivora::domain
