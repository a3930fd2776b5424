// The hall's day: which calendar date an instant belongs to for the hall's
// books. A hall keeps a time zone (an IANA name; empty = the device's own
// zone) and the hour its day starts (0 by default; a hall that closes at
// 04:00 counts the night to the evening's day with 4). Income dates, today's
// revenue, the history filter, the daily bars and the export all use it;
// stored instants stay UTC.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/platform/clock.h"
#include "core/platform/key_value_store.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace kivora::domain {

struct HallDaySettings {
  std::string timeZone;  // IANA name; empty = the device's zone
  int dayStartHour = 0;  // 0..23

  Json toJson() const;
  // Missing or unusable members keep their defaults.
  static HallDaySettings fromJson(const Json& j);
  bool operator==(const HallDaySettings&) const = default;
};

inline constexpr const char* kHallDayStorageKey = "hall-day";

// Stored settings, or the defaults when none (or unreadable) are stored.
HallDaySettings loadHallDay(KeyValueStore& kv);
Status saveHallDay(KeyValueStore& kv, const HallDaySettings& settings);

// Whether `zone` reads as an IANA zone name ("Area/City", "UTC", "Etc/GMT+5"):
// letters, digits, "_", "-", "+" and "/" between non-empty parts, no "..".
bool validZoneName(const std::string& zone);

class HallDay {
 public:
  HallDay(const Clock& clock, HallDaySettings settings) : clock_(clock), settings_(std::move(settings)) {}

  const HallDaySettings& settings() const { return settings_; }
  // The hall zone's offset from UTC at that instant, in minutes (the device's
  // when the zone is empty or unknown to the platform).
  int offsetMinutes(int64_t unixMillis) const;
  // YYYY-MM-DD of the hall day that contains the instant.
  std::string dateOf(int64_t unixMillis) const;
  // The instant hall day `date` (YYYY-MM-DD) begins; none for a malformed date.
  std::optional<int64_t> startOf(const std::string& date) const;
  // The day after `date` (calendar arithmetic).
  static std::string nextDate(const std::string& date);
  // The instant in ISO 8601 with the hall's offset: "2026-05-01T01:30:00+05:00".
  std::string isoWithOffset(int64_t unixMillis) const;
  // The hall's local wall-clock time of the instant, as Unix milliseconds
  // counted as if it were UTC (for hour-of-day arithmetic).
  int64_t localMillis(int64_t unixMillis) const { return unixMillis + offsetMinutes(unixMillis) * int64_t{60'000}; }

 private:
  const Clock& clock_;
  HallDaySettings settings_;
};

}  // namespace kivora::domain
