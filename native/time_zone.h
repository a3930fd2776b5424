// IANA time zones from the system's zone files (TZif, /usr/share/zoneinfo):
// the offset from UTC of a named zone at an instant, with its daylight-saving
// rules, including the rule string at the end of the file for instants past
// the last listed change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivora::native {

class TimeZoneFile {
 public:
  // Reads a TZif file's bytes; none when they are not one.
  static std::optional<TimeZoneFile> parse(std::string_view bytes);
  // Offset east of UTC, in seconds, at the instant (Unix seconds).
  int32_t offsetSeconds(int64_t unixSeconds) const;

  // A POSIX TZ rule ("EST5EDT,M3.2.0,M11.1.0"), the file's rule for later instants.
  struct Rule {
    int32_t stdOffset = 0;  // east of UTC, seconds
    bool hasDst = false;
    int32_t dstOffset = 0;
    struct When {
      char kind = 'M';  // 'M' (month.week.day), 'J' (day 1..365, no leap day), 'D' (day 0..365)
      int month = 0, week = 0, day = 0;
      int32_t time = 7200;  // local seconds after midnight
    } start, end;
    static std::optional<Rule> parse(std::string_view text);
    int32_t offsetAt(int64_t unixSeconds) const;
  };

 private:
  std::vector<int64_t> times_;    // changes, ascending
  std::vector<uint8_t> indices_;  // type after each change
  std::vector<int32_t> offsets_;  // per type
  std::vector<bool> isDst_;       // per type
  std::optional<Rule> rule_;
};

// The zone directory's file for `zone`, read and kept; none for a name that
// is not a zone there (or could leave the directory).
std::optional<int> zoneOffsetMinutes(const std::string& zoneDir, const std::string& zone, int64_t unixMillis);

// The device's zone name: $TZ when it names a zone, else /etc/timezone, else
// the target of /etc/localtime under a zoneinfo directory; empty when unknown.
std::string localZoneName();

}  // namespace kivora::native
