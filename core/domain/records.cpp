/*
 * Turns rows of the hall's records into structs and structs into JSON for the page. The cell
 * readers at the top turn a Cell that holds text, an integer, a double or null into optional text,
 * numbers, integers and flags. Sessions, tables and reservations read through a static table of
 * column setters: `readOne` runs it over one row, and `readRecords` runs it over a whole result.
 * Tariffs and finance transactions read their columns by name instead. Each `toJson` writes
 * camelCase members, with an absent optional as JSON null unless it is left out.
 */
#include "core/domain/records.h"

#include <cmath>

namespace kivora::domain {

namespace {
// One record from a row left as it is.
template <class R>
R readOne(const Row& row, const ColumnSetters<R>& setters) {
  // The setters take `Cell&` and move text out, so they work on a copy and the caller's const row
  // keeps its values.
  Row copy = row;
  // Starts from a default record, so a column the row lacks keeps its default (a table's type
  // stays "standard").
  R record;
  RowReader<R>(setters).read(record, copy);
  return record;
}
}  // namespace

// Text comes back as it is and null comes back as none. Any other cell, such as a number, is
// written out through `cellJson(...).dump()`, so an integer 3 in `status` reads as "3".
OptText textOf(const Cell& v) {
  if (const auto* t = std::get_if<std::string>(&v)) return *t;
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return cellJson(v).dump();  // a number kept in a text column reads as its text
}
// Moves the string out of the cell instead of copying it, which leaves that cell's text
// moved-from. Use it only on a row that is being consumed.
OptText takeText(Cell& v) {
  if (auto* t = std::get_if<std::string>(&v)) return std::move(*t);
  return textOf(v);
}
// An integer is widened to double. Text and null give none, so a number stored as text reads as
// absent here.
std::optional<double> numberOf(const Cell& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&v)) return *d;
  return std::nullopt;
}
// A double is cut toward zero, so 2.9 gives 2 and -2.9 gives -2. NaN and infinities give none, as
// do text and null.
std::optional<int64_t> integerOf(const Cell& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) {
    if (!std::isfinite(*d)) return std::nullopt;
    return static_cast<int64_t>(*d);
  }
  return std::nullopt;
}
// True only for a number equal to 1 (integer 1 or 1.0). The value 2, the text "1" and null are all
// false, because a none compares unequal to 1.0.
bool flagOf(const Cell& v) { return numberOf(v) == 1.0; }

// A column missing from the row and a NULL column both give none.
OptText optText(const Row& row, const char* column) {
  const Cell* v = row.find(column);
  if (!v) return std::nullopt;
  return textOf(*v);
}

// Turns both a missing column and NULL into "", so a caller cannot tell them apart.
std::string text(const Row& row, const char* column) { return optText(row, column).value_or(std::string()); }

std::optional<double> optNumber(const Row& row, const char* column) {
  const Cell* v = row.find(column);
  return v ? numberOf(*v) : std::nullopt;
}

std::optional<int64_t> optInteger(const Row& row, const char* column) {
  const Cell* v = row.find(column);
  return v ? integerOf(*v) : std::nullopt;
}

// A missing column reads as false, like any value other than 1.
bool flag(const Row& row, const char* column) {
  const Cell* v = row.find(column);
  return v && flagOf(*v);
}

// None becomes JSON null, so the member is kept with a null value instead of being dropped.
Json jsonOf(const OptText& v) { return orNull(v); }

// --- sessions

Json BilliardSession::toJson() const {
  // `tableName`, `createdAt` and `updatedAt` are left out when absent, while the other optionals
  // are written as null. `bill` is read from the row but is not one of the members written here.
  Json j = Json::object();
  j["id"] = id;
  j["businessId"] = businessId;
  j["tableId"] = tableId;
  if (tableName) j["tableName"] = *tableName;
  j["tariffId"] = jsonOf(tariffId);
  j["startedAt"] = startedAt;
  j["endedAt"] = jsonOf(endedAt);
  j["durationMinutes"] = orNull(durationMinutes);
  // Always a number, because the setter turns a NULL `rate_per_hour` into 0.
  j["ratePerHour"] = ratePerHour;
  j["tariffPrice"] = orNull(tariffPrice);
  j["tariffDurationMinutes"] = orNull(tariffDurationMinutes);
  j["scheduledEndAt"] = jsonOf(scheduledEndAt);
  j["isUnlimited"] = isUnlimited;
  j["amount"] = orNull(amount);
  j["paymentMethod"] = jsonOf(paymentMethod);
  j["counterpartyId"] = jsonOf(counterpartyId);
  j["note"] = jsonOf(note);
  j["financeTransactionId"] = jsonOf(financeTransactionId);
  j["voidedAt"] = jsonOf(voidedAt);
  j["voidReason"] = jsonOf(voidReason);
  j["offeredAmount"] = orNull(offeredAmount);
  j["discountAmount"] = orNull(discountAmount);
  j["discountPercent"] = orNull(discountPercent);
  j["discountReason"] = jsonOf(discountReason);
  j["pausedAt"] = jsonOf(pausedAt);
  j["pauses"] = jsonOf(pauses);
  j["lightOffAt"] = jsonOf(lightOffAt);
  if (createdAt) j["createdAt"] = *createdAt;
  if (updatedAt) j["updatedAt"] = *updatedAt;
  return j;
}

const ColumnSetters<BilliardSession>& BilliardSession::columnSetters() {
  using S = BilliardSession;
  // Built once, on the first call, and shared by every later read. Each entry pairs a column name
  // with a setter, so a result's columns can be matched to setters without naming each field in a
  // reader. Of the numeric columns, only `rate_per_hour` turns NULL into 0; the others keep none.
  static const ColumnSetters<S> setters = {
      {"id", [](S& s, Cell& v) { takeTextInto(s.id, v); }},
      {"business_id", [](S& s, Cell& v) { takeTextInto(s.businessId, v); }},
      {"table_id", [](S& s, Cell& v) { takeTextInto(s.tableId, v); }},
      {"table_name", [](S& s, Cell& v) { takeTextInto(s.tableName, v); }},
      {"tariff_id", [](S& s, Cell& v) { takeTextInto(s.tariffId, v); }},
      {"started_at", [](S& s, Cell& v) { takeTextInto(s.startedAt, v); }},
      {"ended_at", [](S& s, Cell& v) { takeTextInto(s.endedAt, v); }},
      {"duration_minutes", [](S& s, Cell& v) { s.durationMinutes = integerOf(v); }},
      {"rate_per_hour", [](S& s, Cell& v) { s.ratePerHour = numberOf(v).value_or(0); }},
      {"tariff_price", [](S& s, Cell& v) { s.tariffPrice = numberOf(v); }},
      {"tariff_duration_minutes", [](S& s, Cell& v) { s.tariffDurationMinutes = integerOf(v); }},
      {"scheduled_end_at", [](S& s, Cell& v) { takeTextInto(s.scheduledEndAt, v); }},
      {"is_unlimited", [](S& s, Cell& v) { s.isUnlimited = flagOf(v); }},
      {"amount", [](S& s, Cell& v) { s.amount = numberOf(v); }},
      {"payment_method", [](S& s, Cell& v) { takeTextInto(s.paymentMethod, v); }},
      {"counterparty_id", [](S& s, Cell& v) { takeTextInto(s.counterpartyId, v); }},
      {"note", [](S& s, Cell& v) { takeTextInto(s.note, v); }},
      {"finance_transaction_id", [](S& s, Cell& v) { takeTextInto(s.financeTransactionId, v); }},
      {"voided_at", [](S& s, Cell& v) { takeTextInto(s.voidedAt, v); }},
      {"void_reason", [](S& s, Cell& v) { takeTextInto(s.voidReason, v); }},
      {"offered_amount", [](S& s, Cell& v) { s.offeredAmount = numberOf(v); }},
      {"discount_amount", [](S& s, Cell& v) { s.discountAmount = numberOf(v); }},
      {"discount_percent", [](S& s, Cell& v) { s.discountPercent = numberOf(v); }},
      {"discount_reason", [](S& s, Cell& v) { takeTextInto(s.discountReason, v); }},
      {"paused_at", [](S& s, Cell& v) { takeTextInto(s.pausedAt, v); }},
      {"pauses", [](S& s, Cell& v) { takeTextInto(s.pauses, v); }},
      {"bill", [](S& s, Cell& v) { takeTextInto(s.bill, v); }},
      {"light_off_at", [](S& s, Cell& v) { takeTextInto(s.lightOffAt, v); }},
      {"created_at", [](S& s, Cell& v) { takeTextInto(s.createdAt, v); }},
      {"updated_at", [](S& s, Cell& v) { takeTextInto(s.updatedAt, v); }},
  };
  return setters;
}

// Reads one row through a copy, so the row stays usable.
BilliardSession BilliardSession::fromRow(const Row& row) { return readOne(row, columnSetters()); }

std::vector<BilliardSession> BilliardSession::fromRows(Rows&& rows) {
  // Takes the result by rvalue, so the setters can move each text out of its cell rather than copy
  // it.
  return readRecords(std::move(rows), columnSetters());
}

// --- tables

Json BilliardTable::toJson() const {
  Json j = Json::object();
  j["id"] = id;
  j["businessId"] = businessId;
  j["name"] = name;
  j["type"] = type;
  j["status"] = status;
  j["lightIsOn"] = lightIsOn;
  j["lightDriver"] = jsonOf(lightDriver);
  j["lightConfig"] = jsonOf(lightConfig);
  j["sortOrder"] = sortOrder;
  j["isActive"] = isActive;
  // An absent capacity is written as null (any party fits) rather than left out.
  j["capacity"] = capacity ? Json(*capacity) : Json(nullptr);
  j["createdAt"] = createdAt;
  j["updatedAt"] = updatedAt;
  // Nested only when the table list joined a running session; otherwise the member is left out.
  if (activeSession) j["activeSession"] = activeSession->toJson();
  return j;
}

const ColumnSetters<BilliardTable>& BilliardTable::columnSetters() {
  using T = BilliardTable;
  // A NULL `sort_order` reads as 0. `capacity` goes through `integerOf`, so a stored 4.5 reads as
  // 4, and a NULL stays none.
  static const ColumnSetters<T> setters = {
      {"id", [](T& t, Cell& v) { takeTextInto(t.id, v); }},
      {"business_id", [](T& t, Cell& v) { takeTextInto(t.businessId, v); }},
      {"name", [](T& t, Cell& v) { takeTextInto(t.name, v); }},
      {"type", [](T& t, Cell& v) { takeTextInto(t.type, v); }},
      {"status", [](T& t, Cell& v) { takeTextInto(t.status, v); }},
      {"light_is_on", [](T& t, Cell& v) { t.lightIsOn = flagOf(v); }},
      {"light_driver", [](T& t, Cell& v) { takeTextInto(t.lightDriver, v); }},
      {"light_config", [](T& t, Cell& v) { takeTextInto(t.lightConfig, v); }},
      {"sort_order", [](T& t, Cell& v) { t.sortOrder = integerOf(v).value_or(0); }},
      {"is_active", [](T& t, Cell& v) { t.isActive = flagOf(v); }},
      {"capacity", [](T& t, Cell& v) { t.capacity = integerOf(v); }},
      {"created_at", [](T& t, Cell& v) { takeTextInto(t.createdAt, v); }},
      {"updated_at", [](T& t, Cell& v) { takeTextInto(t.updatedAt, v); }},
  };
  return setters;
}

BilliardTable BilliardTable::fromRow(const Row& row) { return readOne(row, columnSetters()); }

std::vector<BilliardTable> BilliardTable::fromRows(Rows&& rows) {
  return readRecords(std::move(rows), columnSetters());
}

// --- tariffs

Json BilliardTariff::toJson() const {
  Json j = Json::object();
  j["id"] = id;
  j["businessId"] = businessId;
  j["name"] = name;
  j["durationMinutes"] = durationMinutes;
  j["price"] = price;
  j["sortOrder"] = sortOrder;
  j["createdAt"] = createdAt;
  j["updatedAt"] = updatedAt;
  return j;
}

// Reads each column by name rather than through setters. A missing or NULL `duration_minutes`
// gives 0, not the struct's default of 60, because `value_or(0)` replaces the default.
BilliardTariff BilliardTariff::fromRow(const Row& row) {
  BilliardTariff t;
  t.id = text(row, "id");
  t.businessId = text(row, "business_id");
  t.name = text(row, "name");
  t.durationMinutes = optInteger(row, "duration_minutes").value_or(0);
  // A NULL or text price reads as 0.
  t.price = optNumber(row, "price").value_or(0);
  t.sortOrder = optInteger(row, "sort_order").value_or(0);
  t.createdAt = text(row, "created_at");
  t.updatedAt = text(row, "updated_at");
  return t;
}

// --- reservations

Json BilliardReservation::toJson() const {
  Json j = Json::object();
  j["id"] = id;
  j["businessId"] = businessId;
  j["tableId"] = tableId;
  j["tableName"] = jsonOf(tableName);
  j["clientName"] = clientName;
  j["clientPhone"] = jsonOf(clientPhone);
  j["reservedFrom"] = reservedFrom;
  j["reservedUntil"] = reservedUntil;
  j["tariffId"] = jsonOf(tariffId);
  j["status"] = status;
  j["note"] = jsonOf(note);
  j["createdAt"] = createdAt;
  j["updatedAt"] = updatedAt;
  return j;
}

const ColumnSetters<BilliardReservation>& BilliardReservation::columnSetters() {
  using R = BilliardReservation;
  static const ColumnSetters<R> setters = {
      {"id", [](R& r, Cell& v) { takeTextInto(r.id, v); }},
      {"business_id", [](R& r, Cell& v) { takeTextInto(r.businessId, v); }},
      {"table_id", [](R& r, Cell& v) { takeTextInto(r.tableId, v); }},
      {"table_name", [](R& r, Cell& v) { takeTextInto(r.tableName, v); }},
      {"client_name", [](R& r, Cell& v) { takeTextInto(r.clientName, v); }},
      {"client_phone", [](R& r, Cell& v) { takeTextInto(r.clientPhone, v); }},
      {"reserved_from", [](R& r, Cell& v) { takeTextInto(r.reservedFrom, v); }},
      {"reserved_until", [](R& r, Cell& v) { takeTextInto(r.reservedUntil, v); }},
      {"tariff_id", [](R& r, Cell& v) { takeTextInto(r.tariffId, v); }},
      {"status", [](R& r, Cell& v) { takeTextInto(r.status, v); }},
      {"note", [](R& r, Cell& v) { takeTextInto(r.note, v); }},
      {"created_at", [](R& r, Cell& v) { takeTextInto(r.createdAt, v); }},
      {"updated_at", [](R& r, Cell& v) { takeTextInto(r.updatedAt, v); }},
  };
  return setters;
}

BilliardReservation BilliardReservation::fromRow(const Row& row) { return readOne(row, columnSetters()); }

std::vector<BilliardReservation> BilliardReservation::fromRows(Rows&& rows) {
  return readRecords(std::move(rows), columnSetters());
}

// --- finance

Json FinanceTransaction::toJson() const {
  Json j = Json::object();
  j["id"] = id;
  j["businessId"] = businessId;
  j["type"] = type;
  j["category"] = category;
  j["amount"] = amount;
  // Written as null when the row holds no subunit amount; `amount` itself is always a number.
  j["amountSubunits"] = orNull(amountSubunits);
  j["date"] = date;
  j["description"] = jsonOf(description);
  j["createdAt"] = createdAt;
  j["updatedAt"] = updatedAt;
  return j;
}

// Missing text columns become "". For example, a row without `type` gives "" rather than the
// struct's "income". `description` alone stays optional.
FinanceTransaction FinanceTransaction::fromRow(const Row& row) {
  FinanceTransaction f;
  f.id = text(row, "id");
  f.businessId = text(row, "business_id");
  f.type = text(row, "type");
  f.category = text(row, "category");
  // A NULL or non-numeric amount reads as 0.
  f.amount = optNumber(row, "amount").value_or(0);
  f.amountSubunits = optInteger(row, "amount_subunits");
  f.date = text(row, "date");
  f.description = optText(row, "description");
  f.createdAt = text(row, "created_at");
  f.updatedAt = text(row, "updated_at");
  return f;
}

}  // namespace kivora::domain
