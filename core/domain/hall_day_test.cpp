// The hall's day: which date an instant belongs to, where a day begins, the
// offset form of exported instants, and the settings as kept.
#include "core/domain/hall_day.h"

#include <gtest/gtest.h>

#include "core/platform/testing/fakes.h"
#include "core/util/time.h"

namespace kivora::domain {
namespace {

int64_t at(const char* iso) { return *millisFromIso(iso); }

TEST(HallDay, DateOfAnInstant) {
  testing::FakeClock clock;
  clock.addZone("Asia/Tashkent", 300);
  clock.addZone("America/New_York", -300);
  struct Case {
    const char* zone;
    int deviceOffset;
    int dayStart;
    const char* instant;
    const char* date;
  };
  const Case cases[] = {
      {"", 0, 0, "2026-05-09T23:59:59.999Z", "2026-05-09"},  // a UTC hall at 00:00: the UTC date
      {"", 0, 0, "2026-05-10T00:00:00.000Z", "2026-05-10"},
      {"", 300, 0, "2026-05-09T20:30:00.000Z", "2026-05-10"},  // 01:30 local, five hours east
      {"Asia/Tashkent", 0, 0, "2026-05-09T20:30:00.000Z", "2026-05-10"},
      {"Asia/Tashkent", -600, 0, "2026-05-09T18:59:59.999Z", "2026-05-09"},  // the zone wins over the device
      {"America/New_York", 0, 0, "2026-05-10T03:00:00.000Z", "2026-05-09"},  // 22:00 the evening before
      {"Asia/Tashkent", 0, 4, "2026-05-09T22:59:59.999Z", "2026-05-09"},    // 03:59:59 local: still the night
      {"Asia/Tashkent", 0, 4, "2026-05-09T23:00:00.000Z", "2026-05-10"},    // 04:00 local: the new day
      {"Nowhere/Unknown", 120, 0, "2026-05-09T22:30:00.000Z", "2026-05-10"},  // unknown zone: the device's
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.instant);
    clock.setOffsetMinutes(c.deviceOffset);
    const HallDay day(clock, {c.zone, c.dayStart});
    EXPECT_EQ(day.dateOf(at(c.instant)), c.date);
    // The day's start is the first instant of that date.
    const int64_t start = *day.startOf(c.date);
    EXPECT_LE(start, at(c.instant));
    EXPECT_EQ(day.dateOf(start), c.date);
    EXPECT_NE(day.dateOf(start - 1), c.date);
  }
}

// Across a change of offset the day starts at the hall's wall-clock hour and
// lasts 23 or 25 hours.
TEST(HallDay, DaysAcrossAChangeOfOffset) {
  testing::FakeClock clock;
  // Offset +60 until 2026-03-29T01:00Z, then +120 (a spring change in Europe).
  clock.addZone("Europe/Berlin", 60, at("2026-03-29T01:00:00.000Z"), 120);
  const HallDay day(clock, {"Europe/Berlin", 0});
  EXPECT_EQ(isoFromMillis(*day.startOf("2026-03-29")), "2026-03-28T23:00:00.000Z");
  EXPECT_EQ(isoFromMillis(*day.startOf("2026-03-30")), "2026-03-29T22:00:00.000Z");  // a 23-hour day
  EXPECT_EQ(day.isoWithOffset(at("2026-03-29T00:59:59.000Z")), "2026-03-29T01:59:59+01:00");
  EXPECT_EQ(day.isoWithOffset(at("2026-03-29T01:00:00.000Z")), "2026-03-29T03:00:00+02:00");
  const HallDay west(clock, {"", 0});
  clock.setOffsetMinutes(-210);  // Newfoundland: half hours, west
  EXPECT_EQ(west.isoWithOffset(at("2026-01-01T02:00:00.000Z")), "2025-12-31T22:30:00-03:30");
  EXPECT_FALSE(day.startOf("2026-02-30"));
  EXPECT_FALSE(day.startOf("yesterday"));
  EXPECT_EQ(HallDay::nextDate("2028-02-28"), "2028-02-29");
  EXPECT_EQ(HallDay::nextDate("2026-12-31"), "2027-01-01");
}

TEST(HallDay, SettingsAreKeptAndCheckedOnReading) {
  testing::MemoryKeyValueStore kv;
  EXPECT_EQ(loadHallDay(kv), HallDaySettings{});  // the defaults: the device's zone from 00:00
  ASSERT_TRUE(saveHallDay(kv, {"Asia/Almaty", 4}).ok());
  EXPECT_EQ(loadHallDay(kv), (HallDaySettings{"Asia/Almaty", 4}));
  for (const char* stored : {"not json", R"({"timeZone":"../../etc/passwd","dayStartHour":25})",
                             R"({"timeZone":7,"dayStartHour":"4"})", "[]"}) {
    SCOPED_TRACE(stored);
    kv.values[kHallDayStorageKey] = stored;
    EXPECT_EQ(loadHallDay(kv), HallDaySettings{});
  }
  for (const char* good : {"", "UTC", "Asia/Tashkent", "America/Argentina/Buenos_Aires", "Etc/GMT+5", "Etc/GMT-14"})
    EXPECT_TRUE(validZoneName(good)) << good;
  for (const char* bad : {"/etc/passwd", "../x", "Asia/../../x", "Asia//Tashkent", "Asia/", "Asia/Tash kent",
                          "Asia\\Tashkent", "Europe/./Berlin"})
    EXPECT_FALSE(validZoneName(bad)) << bad;
}

}  // namespace
}  // namespace kivora::domain
