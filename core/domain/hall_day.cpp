/*
 * Implements the hall-day settings, their JSON storage in a key-value store, and the HallDay
 * calculator. Settings come back through fromJson, which checks each member, so unreadable stored
 * text yields the defaults. HallDay asks the clock for the hall zone's offset, falling back to the
 * device's offset. It shifts instants by that offset and by the day-start hour to find dates and
 * day starts.
 */
#include "core/domain/hall_day.h"

#include <algorithm>
#include <cstdio>

#include "core/util/time.h"

namespace kivora::domain {

Json HallDaySettings::toJson() const { return Json{{"timeZone", timeZone}, {"dayStartHour", dayStartHour}}; }

HallDaySettings HallDaySettings::fromJson(const Json& j) {
  HallDaySettings s;
  if (!j.is_object()) return s;
  if (auto it = j.find("timeZone"); it != j.end() && it->is_string() && validZoneName(it->get<std::string>()))
    s.timeZone = it->get<std::string>();
  if (auto it = j.find("dayStartHour"); it != j.end() && it->is_number_integer()) {
    const int64_t h = it->get<int64_t>();
    if (h >= 0 && h <= 23) s.dayStartHour = static_cast<int>(h);
  }
  return s;
}

HallDaySettings loadHallDay(KeyValueStore& kv) {
  auto text = kv.get(kHallDayStorageKey);
  if (!text) return {};
  // Parsing with exceptions off turns bad text into a discarded value that is not an object, so
  // fromJson returns the defaults.
  return HallDaySettings::fromJson(Json::parse(*text, nullptr, false));
}

Status saveHallDay(KeyValueStore& kv, const HallDaySettings& settings) {
  return kv.set(kHallDayStorageKey, settings.toJson().dump());
}

bool validZoneName(const std::string& zone) {
  // An empty name stands for the device's own zone, so it is accepted.
  if (zone.empty()) return true;
  if (zone.size() > 64 || zone.front() == '/' || zone.back() == '/') return false;
  size_t partStart = 0;
  // The loop runs one past the last character so the final part is checked as well.
  for (size_t i = 0; i <= zone.size(); ++i) {
    if (i == zone.size() || zone[i] == '/') {
      const std::string part = zone.substr(partStart, i - partStart);
      if (part.empty() || part == "." || part == "..") return false;
      partStart = i + 1;
      continue;
    }
    const char c = zone[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '+' || c == '.';
    if (!ok) return false;
  }
  return true;
}

int HallDay::offsetMinutes(int64_t unixMillis) const {
  if (!settings_.timeZone.empty())
    if (auto offset = clock_.zoneOffsetMinutes(settings_.timeZone, unixMillis)) return *offset;
  return clock_.localOffsetMinutes(unixMillis);
}

std::string HallDay::dateOf(int64_t unixMillis) const {
  // With dayStartHour 4, a local time of 03:59 minus four hours lands on the previous date.
  return dateFromMillis(localMillis(unixMillis) - settings_.dayStartHour * int64_t{3'600'000});
}

std::optional<int64_t> HallDay::startOf(const std::string& date) const {
  if (date.size() != 10) return std::nullopt;
  auto midnight = millisFromIso(date + "T00:00:00.000Z");
  // The round trip refuses dates the parser would roll over, such as a 30th of February.
  if (!midnight || dateFromMillis(*midnight) != date) return std::nullopt;
  // The wall-clock start as if it were UTC, moved by the offset in force at
  // that instant (found in two steps, so a start next to a change of offset
  // lands on the hall's wall-clock hour).
  const int64_t wall = *midnight + settings_.dayStartHour * int64_t{3'600'000};
  // For a zone at +300 with dayStartHour 0, local midnight taken as UTC minus 300 minutes is 19:00
  // UTC the day before. The second lookup uses the offset in force at that guessed instant.
  const int64_t guess = wall - offsetMinutes(wall) * kMillisPerMinute;
  return wall - offsetMinutes(guess) * kMillisPerMinute;
}

std::string HallDay::nextDate(const std::string& date) {
  auto midnight = millisFromIso(date + "T00:00:00.000Z");
  // A malformed date comes back unchanged.
  return midnight ? dateFromMillis(*midnight + kMillisPerDay) : date;
}

std::string HallDay::isoWithOffset(int64_t unixMillis) const {
  const int offset = offsetMinutes(unixMillis);
  const std::string local = isoFromMillis(unixMillis + offset * kMillisPerMinute);
  // The clamp keeps the hours to two digits so the text fits the 16-byte buffer.
  const int a = std::min(offset < 0 ? -offset : offset, 99 * 60 + 59);  // zones stay within ±14 h
  char zone[16];
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset < 0 ? '-' : '+', a / 60, a % 60);
  // The first 19 characters are the date and time to the second, dropping the milliseconds and
  // "Z".
  return local.substr(0, 19) + zone;
}

}  // namespace kivora::domain
