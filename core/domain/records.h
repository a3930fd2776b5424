// The hall's entity records as read from their rows: camelCase fields over the
// snake_case columns. A flag reads as true only when its column holds exactly 1.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/domain/row_reader.h"
#include "core/platform/database.h"
#include "core/util/json.h"

namespace kivora::domain {

// Table status codes.
inline constexpr const char* kStatusIdle = "idle";
inline constexpr const char* kStatusPlaying = "playing";
inline constexpr const char* kStatusMaintenance = "maintenance";
inline constexpr const char* kStatusReserved = "reserved";

inline constexpr const char* kTableNotFound = "Table not found";

struct BilliardSession {
  std::string id;
  std::string businessId;
  std::string tableId;
  OptText tableName;  // only in lists that join the table (history)
  OptText tariffId;
  std::string startedAt;
  OptText endedAt;
  std::optional<int64_t> durationMinutes;
  double ratePerHour = 0;  // the hourly rate play started on
  // The price play started with (its tariff's, or the base hourly rate's for
  // 60 minutes): later tariff edits leave it. None on play older than this
  // record and on rows from devices that do not store it yet.
  std::optional<double> tariffPrice;
  std::optional<int64_t> tariffDurationMinutes;
  OptText scheduledEndAt;
  bool isUnlimited = false;
  std::optional<double> amount;
  OptText paymentMethod;
  OptText counterpartyId;
  OptText note;
  OptText financeTransactionId;
  // Closed without payment: when and why (no amount, no income).
  OptText voidedAt;
  OptText voidReason;
  // The amount the hall offered at the end, kept beside the amount paid.
  std::optional<double> offeredAmount;
  // Taken off at the end: the money, the percentage when given as one, why.
  std::optional<double> discountAmount;
  std::optional<double> discountPercent;
  OptText discountReason;
  // The open pause's start, and the closed pauses as a JSON array of
  // [from, until] instants (sessions.h reads them).
  OptText pausedAt;
  OptText pauses;
  // The bill in lines kept when play ended (bill.h reads it); none on play
  // that is running, voided, or ended before bills were kept.
  OptText bill;
  // Fixed-time play whose light the hall switched off at its end: the
  // scheduled end it went off at (floor_time.h). An extension moves the end
  // away from it, so the next end switches again.
  OptText lightOffAt;
  OptText createdAt;  // absent on the running session of a floor entry
  OptText updatedAt;

  bool running() const { return !endedAt.has_value(); }
  Json toJson() const;
  // From a `billiard_sessions` row; `table_name` fills tableName when present.
  static BilliardSession fromRow(const Row& row);
  // A whole result, consumed: names resolved once, text moved out.
  static std::vector<BilliardSession> fromRows(Rows&& rows);
  static const ColumnSetters<BilliardSession>& columnSetters();
};

struct BilliardTable {
  std::string id;
  std::string businessId;
  std::string name;
  std::string type = "standard";
  std::string status = kStatusIdle;
  bool lightIsOn = false;
  OptText lightDriver;
  OptText lightConfig;
  int64_t sortOrder = 0;
  bool isActive = true;
  // How many players the table takes; none: not said, any party fits.
  std::optional<int64_t> capacity;
  std::string createdAt;
  std::string updatedAt;
  std::optional<BilliardSession> activeSession;  // floor list only

  Json toJson() const;
  static BilliardTable fromRow(const Row& row);
  // A whole result, consumed: names resolved once, text moved out.
  static std::vector<BilliardTable> fromRows(Rows&& rows);
  static const ColumnSetters<BilliardTable>& columnSetters();
};

struct BilliardTariff {
  std::string id;
  std::string businessId;
  std::string name;
  int64_t durationMinutes = 60;
  double price = 0;
  int64_t sortOrder = 0;
  std::string createdAt;
  std::string updatedAt;

  Json toJson() const;
  static BilliardTariff fromRow(const Row& row);
};

struct BilliardReservation {
  std::string id;
  std::string businessId;
  std::string tableId;
  OptText tableName;  // upcoming list only; none when the table no longer exists
  std::string clientName;
  OptText clientPhone;
  std::string reservedFrom;
  std::string reservedUntil;
  OptText tariffId;
  std::string status = "pending";
  OptText note;
  std::string createdAt;
  std::string updatedAt;

  Json toJson() const;
  static BilliardReservation fromRow(const Row& row);
  // A whole result, consumed: names resolved once, text moved out.
  static std::vector<BilliardReservation> fromRows(Rows&& rows);
  static const ColumnSetters<BilliardReservation>& columnSetters();
};

struct FinanceTransaction {
  std::string id;
  std::string businessId;
  std::string type = "income";
  std::string category = "other";
  double amount = 0;
  std::optional<int64_t> amountSubunits;
  std::string date;
  OptText description;
  std::string createdAt;
  std::string updatedAt;

  Json toJson() const;
  static FinanceTransaction fromRow(const Row& row);
};

// One field of a patch: absent (left unchanged), null (writes NULL) or a value.
template <class T>
struct PatchField {
  bool present = false;
  std::optional<T> value;

  PatchField() = default;
  PatchField(std::nullptr_t) : present(true) {}
  template <class U>
  requires(std::constructible_from<T, U> && !std::same_as<std::remove_cvref_t<U>, std::nullptr_t> &&
           !std::same_as<std::remove_cvref_t<U>, PatchField>) PatchField(U&& v)
      : present(true), value(std::forward<U>(v)) {}

  // Reads member `key` of a JSON patch: missing = absent, null = NULL, a value
  // of the wrong kind = absent.
  static PatchField fromJson(const Json& patch, const char* key) {
    PatchField f;
    if (!patch.is_object() || !patch.contains(key)) return f;
    const Json& v = patch[key];
    if (v.is_null()) return PatchField(nullptr);
    if constexpr (std::same_as<T, std::string>) {
      if (v.is_string()) return PatchField(v.template get<std::string>());
    } else if constexpr (std::same_as<T, bool>) {
      if (v.is_boolean()) return PatchField(v.template get<bool>());
      if (v.is_number()) return PatchField(v.template get<double>() == 1);
    } else if constexpr (std::integral<T>) {
      if (v.is_number_integer()) return PatchField(v.template get<T>());
      if (v.is_number_float()) return PatchField(static_cast<T>(v.template get<double>()));
    } else {
      if (v.is_number()) return PatchField(v.template get<T>());
    }
    return f;
  }
};

// Column readers shared by the record mappers and the reports.
OptText optText(const Row& row, const char* column);
std::string text(const Row& row, const char* column);
std::optional<double> optNumber(const Row& row, const char* column);
std::optional<int64_t> optInteger(const Row& row, const char* column);
bool flag(const Row& row, const char* column);  // exactly 1

Json jsonOf(const OptText& v);

}  // namespace kivora::domain
