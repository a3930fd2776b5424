// The hall's settings, one synced record per hall (`billiard_hall_settings`,
// its id the business id, so devices that create it unaware of each other
// write the same row): how the hall bills (PricingSettings), the hall's day
// (time zone, the hour its day starts) and how the floor keeps time for
// bookings and prepaid play (FloorTimeSettings). Every device of the hall reads
// the same values, so they price play and count days alike.
//
// Until some device of the hall saves the record, a device reads the
// defaults (today's behaviour) with the hall day it kept on its own before
// (the key-value store's "hall-day"); the first save writes that day into the
// record, after which the record alone counts. A column left null (a row
// from an older device) reads as its default.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "core/domain/context.h"
#include "core/domain/floor_time.h"
#include "core/domain/hall_day.h"
#include "core/domain/pricing.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace kivora::domain {

inline constexpr const char* kHallSettingsEntity = "billiard_hall_settings";

struct HallSettings {
  PricingSettings pricing;
  HallDaySettings day;
  FloorTimeSettings time;
  bool operator==(const HallSettings&) const = default;
};

// A form's refusals: the field's name -> the dictionary key of its text.
using FieldErrors = std::map<std::string, std::string>;

// The record of the business; none when no device of the hall saved one.
Result<std::optional<HallSettings>> readHallSettings(const DomainContext& ctx, const std::string& businessId,
                                                     const HallDaySettings& deviceDay);

// Writes every setting of the record (one unit of work: a new row whole, an
// edit as the members that changed). The settings are not checked here: the
// forms below make them.
Status saveHallSettings(const DomainContext& ctx, const std::string& businessId, const HallSettings& settings);

// The pricing settings' form as the page sends it, every member optional
// (absent = keep `current`): baseHourlyRate (text; empty = none, the first
// tariff's rate), roundingMinutes (0, 1, 5, 15 or 30), roundingDirection
// ("up" | "nearest"), minimumCharge (text; empty = none), proRataExtensions.
// Refusals go into `errors` under the member's name.
PricingSettings readPricingForm(const Json& form, const PricingSettings& current, FieldErrors& errors);

// The settings as the page shows them (members as in the form above, amounts
// as numbers or null).
Json pricingSettingsJson(const PricingSettings& settings);

}  // namespace kivora::domain
