// The one clock. An operation reads nowMillis() once and uses that instant for
// every time it writes.
#pragma once

#include <cstdint>

namespace kivora {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since 1970-01-01T00:00:00Z.
  virtual int64_t nowMillis() const = 0;
  // Offset of the device's local time from UTC at that instant, in minutes
  // (east positive: +300 for UTC+5). Used for "today" and local day bounds.
  virtual int localOffsetMinutes(int64_t unixMillis) const = 0;
};

}  // namespace kivora
