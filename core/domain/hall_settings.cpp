/*
 * Reads, saves and edits the hall's settings row: pricing, hall day and floor timekeeping.
 * readHallSettings starts from the device's day settings and the struct defaults, and takes each
 * column only when it passes its own range check. saveHallSettings builds one JSON of column
 * values, upserts the row and passes the previous row and that JSON to changes.save inside a unit
 * of work. readPricingForm applies a form's fields one by one to the current values, recording a
 * message key for each refused field.
 */
#include "core/domain/hall_settings.h"

#include <cmath>

#include "core/domain/form_input.h"
#include "core/domain/outbox.h"
#include "core/domain/records.h"
#include "core/domain/tariffs.h"
#include "core/util/time.h"

namespace kivora::domain {

namespace {

// Any direction other than Nearest is written as "up".
const char* directionName(RoundingDirection d) { return d == RoundingDirection::Nearest ? "nearest" : "up"; }

// No amount becomes JSON null, which is stored as a null column.
Json optAmountJson(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

// An amount field as typed: empty = none; else a number in [0, kMaxTariffPrice].
std::optional<std::optional<double>> readAmount(const Json& field) {
  // The outer optional empty means refused; present with an empty inner value means the field was
  // cleared.
  if (field.is_null()) return std::optional<double>();
  if (field.is_number()) {
    const double v = field.get<double>();
    // The negated comparison also refuses NaN.
    if (!(v >= 0 && v <= kMaxTariffPrice)) return std::nullopt;
    return std::optional<double>(v);
  }
  if (!field.is_string()) return std::nullopt;
  const std::string typed = trim(field.get<std::string>());
  if (typed.empty()) return std::optional<double>();
  auto v = readDecimal(typed);
  // The whole field must be the number: "12abc" is refused, not read as 12.
  if (!v || !(*v >= 0 && *v <= kMaxTariffPrice) || typed.find_first_not_of("0123456789.") != std::string::npos)
    return std::nullopt;
  return std::optional<double>(*v);
}

}  // namespace

Result<std::optional<HallSettings>> readHallSettings(const DomainContext& ctx, const std::string& businessId,
                                                     const HallDaySettings& deviceDay) {
  auto rows = ctx.db.select("SELECT * FROM billiard_hall_settings WHERE id=?", {businessId});
  if (!rows) return rows.takeError();
  // No stored row gives an empty optional, not an error.
  if (rows->empty()) return std::optional<HallSettings>();
  const Row& row = rows->front();
  HallSettings s;
  // The day starts from the device's settings, so a missing or invalid zone or hour column keeps
  // them.
  s.day = deviceDay;
  // A value another device wrote wrong keeps its default rather than misprice.
  if (auto rate = optNumber(row, "base_hourly_rate"); rate && *rate > 0 && *rate <= kMaxTariffPrice)
    s.pricing.baseHourlyRate = rate;
  if (auto block = optInteger(row, "rounding_minutes"); block && validRoundingMinutes(static_cast<int>(*block)))
    s.pricing.roundingMinutes = static_cast<int>(*block);
  // Any text other than "nearest" leaves the default direction.
  if (text(row, "rounding_direction") == "nearest") s.pricing.roundingDirection = RoundingDirection::Nearest;
  if (auto minimum = optNumber(row, "minimum_charge"); minimum && *minimum >= 0 && *minimum <= kMaxTariffPrice)
    s.pricing.minimumCharge = *minimum;
  // Only a stored 1 turns pro-rata extensions on; null or any other value means off.
  s.pricing.proRataExtensions = optInteger(row, "pro_rata_extensions").value_or(0) == 1;
  if (auto zone = optText(row, "time_zone"); zone && validZoneName(*zone)) s.day.timeZone = *zone;
  if (auto hour = optInteger(row, "day_start_hour"); hour && *hour >= 0 && *hour <= 23)
    s.day.dayStartHour = static_cast<int>(*hour);
  // The floor's timekeeping: a value out of range keeps its default.
  const auto minutes = [&row](const char* column, int low, int high, int& into) {
    if (auto v = optInteger(row, column); v && *v >= low && *v <= high) into = static_cast<int>(*v);
  };
  minutes("booking_show_minutes", 0, kMaxBookingShowMinutes, s.time.bookingShowMinutes);
  minutes("booking_hold_minutes", 0, kMaxHoldMinutes, s.time.holdMinutes);
  minutes("no_show_grace_minutes", 1, kMaxNoShowGraceMinutes, s.time.noShowGraceMinutes);
  minutes("prepaid_warning_minutes", 0, kMaxWarningMinutes, s.time.warningMinutes);
  s.time.prepaidLightOff = optInteger(row, "prepaid_light_off").value_or(0) == 1;
  return std::optional<HallSettings>(s);
}

Status saveHallSettings(const DomainContext& ctx, const std::string& businessId, const HallSettings& settings) {
  // One timestamp serves as created_at, updated_at and the unit of work's time.
  const std::string now = isoFromMillis(ctx.clock.nowMillis());
  // The previous row is read before writing so changes.save receives the old state; a read error
  // stops before any write.
  auto stored = ctx.db.select("SELECT * FROM billiard_hall_settings WHERE id=?", {businessId});
  if (!stored) return stored.takeError();
  const PricingSettings& p = settings.pricing;
  // The same JSON supplies the bound column values and the payload to changes.save, so the two
  // always agree.
  const Json wanted{{"base_hourly_rate", optAmountJson(p.baseHourlyRate)},
                    {"rounding_minutes", p.roundingMinutes},
                    {"rounding_direction", directionName(p.roundingDirection)},
                    {"minimum_charge", p.minimumCharge},
                    {"pro_rata_extensions", p.proRataExtensions ? 1 : 0},
                    {"time_zone", settings.day.timeZone},
                    {"day_start_hour", settings.day.dayStartHour},
                    {"booking_show_minutes", settings.time.bookingShowMinutes},
                    {"booking_hold_minutes", settings.time.holdMinutes},
                    {"no_show_grace_minutes", settings.time.noShowGraceMinutes},
                    {"prepaid_light_off", settings.time.prepaidLightOff ? 1 : 0},
                    {"prepaid_warning_minutes", settings.time.warningMinutes}};
  return unitOfWork(ctx, now, [&](Changes& changes) -> Status {
    // One row per business: the id is the business id. The update list leaves created_at out, so
    // the first insert's value is kept.
    auto w = ctx.db.execute(
        "INSERT INTO billiard_hall_settings (id, business_id, base_hourly_rate, rounding_minutes, rounding_direction, "
        "minimum_charge, pro_rata_extensions, time_zone, day_start_hour, booking_show_minutes, booking_hold_minutes, "
        "no_show_grace_minutes, prepaid_light_off, prepaid_warning_minutes, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
        "base_hourly_rate=excluded.base_hourly_rate, rounding_minutes=excluded.rounding_minutes, "
        "rounding_direction=excluded.rounding_direction, minimum_charge=excluded.minimum_charge, "
        "pro_rata_extensions=excluded.pro_rata_extensions, time_zone=excluded.time_zone, "
        "day_start_hour=excluded.day_start_hour, booking_show_minutes=excluded.booking_show_minutes, "
        "booking_hold_minutes=excluded.booking_hold_minutes, no_show_grace_minutes=excluded.no_show_grace_minutes, "
        "prepaid_light_off=excluded.prepaid_light_off, prepaid_warning_minutes=excluded.prepaid_warning_minutes, "
        "updated_at=excluded.updated_at",
        {businessId, businessId, wanted["base_hourly_rate"], wanted["rounding_minutes"], wanted["rounding_direction"],
         wanted["minimum_charge"], wanted["pro_rata_extensions"], wanted["time_zone"], wanted["day_start_hour"],
         wanted["booking_show_minutes"], wanted["booking_hold_minutes"], wanted["no_show_grace_minutes"],
         wanted["prepaid_light_off"], wanted["prepaid_warning_minutes"], now, now});
    if (!w) return w.takeError();
    return changes.save(kHallSettingsEntity, businessId, businessId, *stored, wanted);
  });
}

PricingSettings readPricingForm(const Json& form, const PricingSettings& current, FieldErrors& errors) {
  PricingSettings next = current;
  if (!form.is_object()) return next;
  // Each field is read only when present; absent fields keep their current values.
  if (auto it = form.find("baseHourlyRate"); it != form.end()) {
    auto rate = readAmount(*it);
    // A cleared rate is accepted as none, but zero is refused.
    if (!rate || (*rate && **rate <= 0))
      errors["baseHourlyRate"] = "billiard.settings.pricing.baseRateInvalid";
    else
      next.baseHourlyRate = *rate;
  }
  if (auto it = form.find("roundingMinutes"); it != form.end()) {
    // A non-integer such as 1.5 is refused; validRoundingMinutes decides which whole numbers are
    // allowed.
    if (!it->is_number_integer() || !validRoundingMinutes(static_cast<int>(it->get<int64_t>())))
      errors["roundingMinutes"] = "billiard.settings.pricing.roundingInvalid";
    else
      next.roundingMinutes = static_cast<int>(it->get<int64_t>());
  }
  if (auto it = form.find("roundingDirection"); it != form.end()) {
    // Compared against JSON strings, so a number or other type never matches and is refused.
    if (*it == "up")
      next.roundingDirection = RoundingDirection::Up;
    else if (*it == "nearest")
      next.roundingDirection = RoundingDirection::Nearest;
    else
      errors["roundingDirection"] = "billiard.settings.pricing.roundingInvalid";
  }
  if (auto it = form.find("minimumCharge"); it != form.end()) {
    auto minimum = readAmount(*it);
    if (!minimum)
      errors["minimumCharge"] = "billiard.settings.pricing.minimumInvalid";
    else
      next.minimumCharge = minimum->value_or(0);
  }
  // A value that is not a boolean is ignored without an error.
  if (auto it = form.find("proRataExtensions"); it != form.end() && it->is_boolean())
    next.proRataExtensions = it->get<bool>();
  return next;
}

Json pricingSettingsJson(const PricingSettings& s) {
  // Uses the same keys readPricingForm reads, so the output can be sent back as a form.
  return Json{{"baseHourlyRate", optAmountJson(s.baseHourlyRate)},
              {"roundingMinutes", s.roundingMinutes},
              {"roundingDirection", directionName(s.roundingDirection)},
              {"minimumCharge", s.minimumCharge},
              {"proRataExtensions", s.proRataExtensions}};
}

}  // namespace kivora::domain
