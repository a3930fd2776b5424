// The one clock. An operation reads nowMillis() once and uses that instant for
// every time it writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kivora {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since 1970-01-01T00:00:00Z.
  virtual int64_t nowMillis() const = 0;
  // Offset of the device's local time from UTC at that instant, in minutes
  // (east positive: +300 for UTC+5). Used for "today" and local day bounds.
  virtual int localOffsetMinutes(int64_t unixMillis) const = 0;
  // Offset of the IANA time zone `zone` ("Asia/Tashkent") from UTC at that
  // instant, in minutes, with the zone's daylight-saving rules; none when the
  // platform does not know the zone.
  virtual std::optional<int> zoneOffsetMinutes(const std::string& zone, int64_t unixMillis) const {
    return std::nullopt;
  }
  // The device's own IANA zone name; empty when the platform cannot tell.
  virtual std::string localZoneName() const { return {}; }
};

}  // namespace kivora
