#include "core/domain/records.h"

#include <cmath>

namespace kivora::domain {

namespace {
const Json* member(const Row& row, const char* column) {
  auto it = row.find(column);
  return it == row.end() ? nullptr : &*it;
}
}  // namespace

OptText optText(const Row& row, const char* column) {
  const Json* v = member(row, column);
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  return v->dump();  // a number kept in a text column reads as its text
}

std::string text(const Row& row, const char* column) { return optText(row, column).value_or(std::string()); }

std::optional<double> optNumber(const Row& row, const char* column) {
  const Json* v = member(row, column);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<int64_t> optInteger(const Row& row, const char* column) {
  const Json* v = member(row, column);
  if (!v || !v->is_number()) return std::nullopt;
  if (v->is_number_float()) {
    const double d = v->get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return v->get<int64_t>();
}

bool flag(const Row& row, const char* column) {
  const Json* v = member(row, column);
  return v && v->is_number() && v->get<double>() == 1.0;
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
  BilliardSession s;
  s.id = text(row, "id");
  s.businessId = text(row, "business_id");
  s.tableId = text(row, "table_id");
  s.tableName = optText(row, "table_name");
  s.tariffId = optText(row, "tariff_id");
  s.startedAt = text(row, "started_at");
  s.endedAt = optText(row, "ended_at");
  s.durationMinutes = optInteger(row, "duration_minutes");
  s.ratePerHour = optNumber(row, "rate_per_hour").value_or(0);
  s.scheduledEndAt = optText(row, "scheduled_end_at");
  s.isUnlimited = flag(row, "is_unlimited");
  s.amount = optNumber(row, "amount");
  s.paymentMethod = optText(row, "payment_method");
  s.counterpartyId = optText(row, "counterparty_id");
  s.note = optText(row, "note");
  s.financeTransactionId = optText(row, "finance_transaction_id");
  s.createdAt = optText(row, "created_at");
  s.updatedAt = optText(row, "updated_at");
  return s;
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
  BilliardTable t;
  t.id = text(row, "id");
  t.businessId = text(row, "business_id");
  t.name = text(row, "name");
  t.type = text(row, "type");
  t.status = text(row, "status");
  t.lightIsOn = flag(row, "light_is_on");
  t.lightDriver = optText(row, "light_driver");
  t.lightConfig = optText(row, "light_config");
  t.sortOrder = optInteger(row, "sort_order").value_or(0);
  t.isActive = flag(row, "is_active");
  t.createdAt = text(row, "created_at");
  t.updatedAt = text(row, "updated_at");
  return t;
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
  BilliardReservation r;
  r.id = text(row, "id");
  r.businessId = text(row, "business_id");
  r.tableId = text(row, "table_id");
  r.tableName = optText(row, "table_name");
  r.clientName = text(row, "client_name");
  r.clientPhone = optText(row, "client_phone");
  r.reservedFrom = text(row, "reserved_from");
  r.reservedUntil = text(row, "reserved_until");
  r.tariffId = optText(row, "tariff_id");
  r.status = text(row, "status");
  r.note = optText(row, "note");
  r.createdAt = text(row, "created_at");
  r.updatedAt = text(row, "updated_at");
  return r;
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
