// Zone offsets from the system's own zone files: listed changes, the rule at
// the end of the file for later years (both hemispheres), and names that are
// not zones.
#include "native/time_zone.h"

#include <gtest/gtest.h>

#include "core/util/time.h"

namespace kivora::native {
namespace {

constexpr const char* kZoneDir = "/usr/share/zoneinfo";

int64_t at(const char* iso) { return *millisFromIso(iso); }

TEST(TimeZone, OffsetsFromTheSystemZoneFiles) {
  struct Case {
    const char* zone;
    const char* instant;
    int offset;
  };
  const Case cases[] = {
      {"UTC", "2026-05-10T00:00:00.000Z", 0},
      {"Asia/Tashkent", "2026-05-09T20:30:00.000Z", 300},
      {"Asia/Kolkata", "2026-01-01T00:00:00.000Z", 330},
      {"America/New_York", "2026-01-15T12:00:00.000Z", -300},
      {"America/New_York", "2026-07-15T12:00:00.000Z", -240},
      // 8 March 2026, 02:00 EST: the change to daylight time.
      {"America/New_York", "2026-03-08T06:59:59.000Z", -300},
      {"America/New_York", "2026-03-08T07:00:00.000Z", -240},
      // Beyond the changes a file lists: its closing rule.
      {"America/New_York", "2061-07-15T12:00:00.000Z", -240},
      {"America/New_York", "2061-12-15T12:00:00.000Z", -300},
      {"Europe/Berlin", "2055-03-28T00:59:59.000Z", 60},  // last Sunday of March 2055 is the 28th
      {"Europe/Berlin", "2055-03-28T01:00:00.000Z", 120},
      {"Australia/Sydney", "2058-01-15T00:00:00.000Z", 660},  // southern summer
      {"Australia/Sydney", "2058-07-15T00:00:00.000Z", 600},
      {"Asia/Kathmandu", "1980-01-01T00:00:00.000Z", 330},  // before its +05:45 of 1986
      {"Asia/Kathmandu", "2026-01-01T00:00:00.000Z", 345},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.instant);
    EXPECT_EQ(zoneOffsetMinutes(kZoneDir, c.zone, at(c.instant)), c.offset);
  }
}

TEST(TimeZone, NamesThatAreNoZone) {
  for (const char* name : {"", "Mars/Olympus", "../../../etc/passwd", "/etc/localtime", "Asia", "zone.tab",
                           "Asia/Tashkent/", "Europe/../Europe/Berlin"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(zoneOffsetMinutes(kZoneDir, name, 0));
  }
  EXPECT_FALSE(TimeZoneFile::parse(""));
  EXPECT_FALSE(TimeZoneFile::parse("TZif2 but nothing else"));
}

TEST(TimeZone, PosixRules) {
  auto ny = TimeZoneFile::Rule::parse("EST5EDT,M3.2.0,M11.1.0");
  ASSERT_TRUE(ny);
  EXPECT_EQ(ny->stdOffset, -18000);
  EXPECT_EQ(ny->dstOffset, -14400);
  EXPECT_EQ(ny->offsetAt(at("2030-11-03T05:59:59.000Z") / 1000), -14400);  // 01:59:59 EDT
  EXPECT_EQ(ny->offsetAt(at("2030-11-03T06:00:00.000Z") / 1000), -18000);
  auto fixed = TimeZoneFile::Rule::parse("<+0545>-5:45");
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->offsetAt(0), 345 * 60);
  auto dublin = TimeZoneFile::Rule::parse("IST-1GMT0,M10.5.0,M3.5.0/1");  // negative daylight saving
  ASSERT_TRUE(dublin);
  EXPECT_EQ(dublin->offsetAt(at("2040-01-15T12:00:00.000Z") / 1000), 0);
  EXPECT_EQ(dublin->offsetAt(at("2040-07-15T12:00:00.000Z") / 1000), 3600);
  for (const char* bad : {"", "E5", "EST", "EST5EDT,M13.1.0,M11.1.0", "EST5EDT,M3.2.0", "EST5EDT,M3.2.0,M11.1.0x"})
    EXPECT_FALSE(TimeZoneFile::Rule::parse(bad)) << bad;
}

}  // namespace
}  // namespace kivora::native
