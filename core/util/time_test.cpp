#include "core/util/time.h"

#include <gtest/gtest.h>

namespace kivora {

TEST(Time, IsoRoundTripsAndKeepsMilliseconds) {
  struct Case {
    const char* iso;
    int64_t ms;
  } cases[] = {
      {"1970-01-01T00:00:00.000Z", 0},
      {"2026-12-13T08:07:03.045Z", 1797149223045},
      {"2000-02-29T23:59:59.999Z", 951868799999},
      {"1969-12-31T23:59:59.999Z", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isoFromMillis(c.ms), c.iso);
    EXPECT_EQ(millisFromIso(c.iso), c.ms) << c.iso;
  }
}

TEST(Time, ParsesOffsetsAndRejectsJunk) {
  EXPECT_EQ(millisFromIso("2026-01-01T05:00:00+05:00"), millisFromIso("2026-01-01T00:00:00.000Z"));
  EXPECT_EQ(millisFromIso("2026-01-01T00:00Z"), millisFromIso("2026-01-01T00:00:00.000Z"));
  for (const char* bad : {"", "2026-01-01", "2026-13-01T00:00:00Z", "2026-01-01T00:00:00", "x026-01-01T00:00:00Z",
                          "2026-01-01T00:00:00.Z", "2026-01-01T00:00:00Zjunk"})
    EXPECT_FALSE(millisFromIso(bad).has_value()) << bad;
}

TEST(Time, OnlyTheStoredFormIsCanonical) {
  EXPECT_TRUE(isCanonicalInstant("2026-12-13T08:07:03.045Z"));
  for (const char* other : {"2026-12-13T08:07:03Z", "2026-12-13T13:07:03.045+05:00", "2026-12-13T08:07:03.0450Z",
                            "2026-02-30T08:07:03.045Z", "2026-12-13 08:07:03.045Z", "2026-12-13T08:07:03.045z", ""})
    EXPECT_FALSE(isCanonicalInstant(other)) << other;
}

TEST(Time, LocalDateUsesTheOffset) {
  const int64_t ms = *millisFromIso("2026-03-01T20:30:00.000Z");
  EXPECT_EQ(dateFromMillis(ms), "2026-03-01");
  EXPECT_EQ(dateFromMillis(ms, 5 * 60), "2026-03-02");
  EXPECT_EQ(dateFromMillis(*millisFromIso("2026-03-01T02:00:00.000Z"), -3 * 60), "2026-02-28");
}

}  // namespace kivora
