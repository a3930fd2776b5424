#include "core/domain/records.h"

#include <cmath>
#include <string_view>
#include <unordered_map>

namespace kivora::domain {

namespace {
const Json* member(const Row& row, const char* column) {
  auto it = row.find(column);
  return it == row.end() ? nullptr : &*it;
}

OptText textOf(const Json& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) return v.get<std::string>();
  return v.dump();  // a number kept in a text column reads as its text
}
std::optional<double> numberOf(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}
std::optional<int64_t> integerOf(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return v.get<int64_t>();
}
bool flagOf(const Json& v) { return v.is_number() && v.get<double>() == 1.0; }

// Rows are read in one pass over their members, each column dispatched by
// name: lists of hundreds of rows stay cheap to map.
template <class R>
using Setter = void (*)(R&, const Json&);

template <class R>
R fromRowWith(const Row& row, const std::unordered_map<std::string_view, Setter<R>>& setters) {
  R record;
  for (auto it = row.begin(); it != row.end(); ++it) {
    auto s = setters.find(it.key());
    if (s != setters.end()) s->second(record, it.value());
  }
  return record;
}
}  // namespace

OptText optText(const Row& row, const char* column) {
  const Json* v = member(row, column);
  if (!v) return std::nullopt;
  return textOf(*v);
}

std::string text(const Row& row, const char* column) { return optText(row, column).value_or(std::string()); }

std::optional<double> optNumber(const Row& row, const char* column) {
  const Json* v = member(row, column);
  return v ? numberOf(*v) : std::nullopt;
}

std::optional<int64_t> optInteger(const Row& row, const char* column) {
  const Json* v = member(row, column);
  return v ? integerOf(*v) : std::nullopt;
}

bool flag(const Row& row, const char* column) {
  const Json* v = member(row, column);
  return v && flagOf(*v);
}

Json jsonOf(const OptText& v) { return v ? Json(*v) : Json(nullptr); }

namespace {
template <class T>
Json jsonOpt(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}
}  // namespace

// --- sessions

Json BilliardSession::toJson() const {
  Json j = Json::object();
  j["id"] = id;
  j["businessId"] = businessId;
  j["tableId"] = tableId;
  if (tableName) j["tableName"] = *tableName;
  j["tariffId"] = jsonOf(tariffId);
  j["startedAt"] = startedAt;
  j["endedAt"] = jsonOf(endedAt);
  j["durationMinutes"] = jsonOpt(durationMinutes);
  j["ratePerHour"] = ratePerHour;
  j["scheduledEndAt"] = jsonOf(scheduledEndAt);
  j["isUnlimited"] = isUnlimited;
  j["amount"] = jsonOpt(amount);
  j["paymentMethod"] = jsonOf(paymentMethod);
  j["counterpartyId"] = jsonOf(counterpartyId);
  j["note"] = jsonOf(note);
  j["financeTransactionId"] = jsonOf(financeTransactionId);
  if (createdAt) j["createdAt"] = *createdAt;
  if (updatedAt) j["updatedAt"] = *updatedAt;
  return j;
}

BilliardSession BilliardSession::fromRow(const Row& row) {
  using S = BilliardSession;
  static const std::unordered_map<std::string_view, Setter<S>> setters = {
      {"id", [](S& s, const Json& v) { s.id = textOf(v).value_or(""); }},
      {"business_id", [](S& s, const Json& v) { s.businessId = textOf(v).value_or(""); }},
      {"table_id", [](S& s, const Json& v) { s.tableId = textOf(v).value_or(""); }},
      {"table_name", [](S& s, const Json& v) { s.tableName = textOf(v); }},
      {"tariff_id", [](S& s, const Json& v) { s.tariffId = textOf(v); }},
      {"started_at", [](S& s, const Json& v) { s.startedAt = textOf(v).value_or(""); }},
      {"ended_at", [](S& s, const Json& v) { s.endedAt = textOf(v); }},
      {"duration_minutes", [](S& s, const Json& v) { s.durationMinutes = integerOf(v); }},
      {"rate_per_hour", [](S& s, const Json& v) { s.ratePerHour = numberOf(v).value_or(0); }},
      {"scheduled_end_at", [](S& s, const Json& v) { s.scheduledEndAt = textOf(v); }},
      {"is_unlimited", [](S& s, const Json& v) { s.isUnlimited = flagOf(v); }},
      {"amount", [](S& s, const Json& v) { s.amount = numberOf(v); }},
      {"payment_method", [](S& s, const Json& v) { s.paymentMethod = textOf(v); }},
      {"counterparty_id", [](S& s, const Json& v) { s.counterpartyId = textOf(v); }},
      {"note", [](S& s, const Json& v) { s.note = textOf(v); }},
      {"finance_transaction_id", [](S& s, const Json& v) { s.financeTransactionId = textOf(v); }},
      {"created_at", [](S& s, const Json& v) { s.createdAt = textOf(v); }},
      {"updated_at", [](S& s, const Json& v) { s.updatedAt = textOf(v); }},
  };
  return fromRowWith(row, setters);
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
  j["createdAt"] = createdAt;
  j["updatedAt"] = updatedAt;
  if (activeSession) j["activeSession"] = activeSession->toJson();
  return j;
}

BilliardTable BilliardTable::fromRow(const Row& row) {
  using T = BilliardTable;
  static const std::unordered_map<std::string_view, Setter<T>> setters = {
      {"id", [](T& t, const Json& v) { t.id = textOf(v).value_or(""); }},
      {"business_id", [](T& t, const Json& v) { t.businessId = textOf(v).value_or(""); }},
      {"name", [](T& t, const Json& v) { t.name = textOf(v).value_or(""); }},
      {"type", [](T& t, const Json& v) { t.type = textOf(v).value_or(""); }},
      {"status", [](T& t, const Json& v) { t.status = textOf(v).value_or(""); }},
      {"light_is_on", [](T& t, const Json& v) { t.lightIsOn = flagOf(v); }},
      {"light_driver", [](T& t, const Json& v) { t.lightDriver = textOf(v); }},
      {"light_config", [](T& t, const Json& v) { t.lightConfig = textOf(v); }},
      {"sort_order", [](T& t, const Json& v) { t.sortOrder = integerOf(v).value_or(0); }},
      {"is_active", [](T& t, const Json& v) { t.isActive = flagOf(v); }},
      {"created_at", [](T& t, const Json& v) { t.createdAt = textOf(v).value_or(""); }},
      {"updated_at", [](T& t, const Json& v) { t.updatedAt = textOf(v).value_or(""); }},
  };
  return fromRowWith(row, setters);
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

BilliardTariff BilliardTariff::fromRow(const Row& row) {
  BilliardTariff t;
  t.id = text(row, "id");
  t.businessId = text(row, "business_id");
  t.name = text(row, "name");
  t.durationMinutes = optInteger(row, "duration_minutes").value_or(0);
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

BilliardReservation BilliardReservation::fromRow(const Row& row) {
  using R = BilliardReservation;
  static const std::unordered_map<std::string_view, Setter<R>> setters = {
      {"id", [](R& r, const Json& v) { r.id = textOf(v).value_or(""); }},
      {"business_id", [](R& r, const Json& v) { r.businessId = textOf(v).value_or(""); }},
      {"table_id", [](R& r, const Json& v) { r.tableId = textOf(v).value_or(""); }},
      {"table_name", [](R& r, const Json& v) { r.tableName = textOf(v); }},
      {"client_name", [](R& r, const Json& v) { r.clientName = textOf(v).value_or(""); }},
      {"client_phone", [](R& r, const Json& v) { r.clientPhone = textOf(v); }},
      {"reserved_from", [](R& r, const Json& v) { r.reservedFrom = textOf(v).value_or(""); }},
      {"reserved_until", [](R& r, const Json& v) { r.reservedUntil = textOf(v).value_or(""); }},
      {"tariff_id", [](R& r, const Json& v) { r.tariffId = textOf(v); }},
      {"status", [](R& r, const Json& v) { r.status = textOf(v).value_or(""); }},
      {"note", [](R& r, const Json& v) { r.note = textOf(v); }},
      {"created_at", [](R& r, const Json& v) { r.createdAt = textOf(v).value_or(""); }},
      {"updated_at", [](R& r, const Json& v) { r.updatedAt = textOf(v).value_or(""); }},
  };
  return fromRowWith(row, setters);
}

// --- finance

Json FinanceTransaction::toJson() const {
  Json j = Json::object();
  j["id"] = id;
  j["businessId"] = businessId;
  j["type"] = type;
  j["category"] = category;
  j["amount"] = amount;
  j["amountSubunits"] = jsonOpt(amountSubunits);
  j["date"] = date;
  j["description"] = jsonOf(description);
  j["createdAt"] = createdAt;
  j["updatedAt"] = updatedAt;
  return j;
}

FinanceTransaction FinanceTransaction::fromRow(const Row& row) {
  FinanceTransaction f;
  f.id = text(row, "id");
  f.businessId = text(row, "business_id");
  f.type = text(row, "type");
  f.category = text(row, "category");
  f.amount = optNumber(row, "amount").value_or(0);
  f.amountSubunits = optInteger(row, "amount_subunits");
  f.date = text(row, "date");
  f.description = optText(row, "description");
  f.createdAt = text(row, "created_at");
  f.updatedAt = text(row, "updated_at");
  return f;
}

}  // namespace kivora::domain
