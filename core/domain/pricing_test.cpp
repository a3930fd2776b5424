// Billing by segments: the played minutes split where a rate rule starts or
// ends in the hall's local time, rounding and the minimum applied once.
#include "core/domain/pricing.h"

#include <gtest/gtest.h>

#include "core/domain/sessions.h"
#include "core/platform/testing/fakes.h"
#include "core/util/time.h"

namespace kivora::domain {
namespace {

// Every instant in the cases is written as an ISO UTC string and read through this into epoch
// milliseconds.
int64_t at(const char* iso) { return *millisFromIso(iso); }
// Gives minutes after midnight as RateRule counts them, so hm(18, 0) is 1080 and hm(2, 0) is 120.
int hm(int h, int m) { return h * 60 + m; }

// Day bits follow the RateRule layout: Monday is bit 0, Friday bit 4 and Saturday bit 5, so kMon |
// kSat is 0x21.
constexpr int kMon = 1 << 0, kFri = 1 << 4, kSat = 1 << 5;

// Builds a rule for every table, with no ids and no types, its name the same as its id. Each case
// passes either a rate or a percent and leaves the other none.
RateRule rule(const std::string& id, int from, int to, std::optional<double> rate, std::optional<double> percent,
              int days = kEveryDay, int64_t order = 0) {
  RateRule r;
  r.id = id;
  r.name = id;
  r.days = days;
  r.startMinute = from;
  r.endMinute = to;
  r.hourlyRate = rate;
  r.percent = percent;
  r.sortOrder = order;
  return r;
}

// One expected segment: from and to are the ISO text isoFromMillis gives back, and rule is the
// expected ruleId.
struct Seg {
  const char* from;
  const char* to;
  int64_t minutes;
  const char* rule;  // nullptr = the normal rate
  double amount;
};

// One priced play and its expected bill. When unlimited is false the play is fixed, and its basis
// is the package.
struct Case {
  const char* what;
  const char* start;
  const char* end;
  bool unlimited;
  PriceBasis basis;
  std::vector<RateRule> rules;
  PricingSettings settings;
  std::vector<Seg> segments;
  double total;
  // The zone must be one registered in zonedClock.
  const char* zone = "UTC";
  // [from, until) the clock of play stood still; an open pause runs to the end.
  std::vector<std::pair<const char*, const char*>> pauses = {};
};

// Hall zones: one fixed, one with daylight saving (Central European: +60,
// +120 from the last Sunday of March at 01:00 UTC).
testing::FakeClock zonedClock() {
  // Offsets are minutes east of UTC; a zone with two offsets switches at the UTC instant given.
  testing::FakeClock clock;
  clock.addZone("UTC", 0);
  clock.addZone("Asia/Almaty", 300);
  // Berlin moves from +60 to +120 at 01:00 UTC on 2026-03-29, for the spring case.
  clock.addZone("Europe/Berlin", 60, at("2026-03-29T01:00:00.000Z"), 120);
  // Paris is set only around the autumn change: +120 until 01:00 UTC on 2026-10-25, then +60. So
  // both 00:00-01:00 UTC and 01:00-02:00 UTC read as 02:00-03:00 local.
  clock.addZone("Europe/Paris", 120, at("2026-10-25T01:00:00.000Z"), 60);
  return clock;
}

// Each case is checked for its segments' times, minutes, rule and amount, and for the total. In
// the first case, 1h31m30s played gives 91 whole minutes, and 91/60 × 1000 = 1516.67 rounds up to
// 1517.
TEST(Pricing, SegmentsOfPlay) {
  // 1000 for 60 minutes is a normal rate of 1000 an hour, or 16.67 a minute.
  const PriceBasis hour{1000, 60};
  // In the rounding case up15 makes 61 minutes into 75. The 14 added minutes are priced at the
  // last rate, happy, so the total is 500 + 258.33 + 116.67 = 875.
  PricingSettings up15;
  up15.roundingMinutes = 15;
  PricingSettings nearest15 = up15;
  // Rounding to the nearest 15 takes 67 minutes down to 60, a total of 1000, and 68 up to 75, a
  // total of 1250.
  nearest15.roundingDirection = RoundingDirection::Nearest;
  PricingSettings minimum;
  // Ten minutes come to 166.67, below this minimum, so the total is 500.
  minimum.minimumCharge = 500;
  PricingSettings proRata;
  // With pro rata, a 60-minute package of 1500 played for 80 minutes pays 1500 plus 20/60 × 1500 =
  // 500.
  proRata.proRataExtensions = true;
  PricingSettings proRataUp30 = proRata;
  // Rounding with pro rata touches only the overtime. 20 minutes past a 45-minute package of 1500
  // round up to 30, and 30/45 × 1500 = 1000, a total of 2500. A package ended after 20 minutes
  // still pays 1500 alone.
  proRataUp30.roundingMinutes = 30;
  // Half the normal rate from 18:00 to 20:00 every day, which is 500 an hour on the hour basis.
  const RateRule happy = rule("happy", hm(18, 0), hm(20, 0), std::nullopt, 50);
  // Its end lies before its start, so it runs from 22:00 to 02:00 the next morning.
  const RateRule night = rule("night", hm(22, 0), hm(2, 0), 600, std::nullopt);
  // This rule is for Fridays only. Its hours after midnight fall on Saturday yet still belong to
  // the Friday rule, and it does not start on Saturday night.
  const RateRule friday = rule("friday", hm(22, 0), hm(2, 0), 1200, std::nullopt, kFri);

  // 2026-01-02 is a Friday.
  const Case cases[] = {
      {"no rules: one segment, the hall's old rounding up",
       "2026-01-02T10:00:00.000Z", "2026-01-02T11:31:30.000Z", true, hour, {}, {},
       {{"2026-01-02T10:00:00.000Z", "2026-01-02T11:31:00.000Z", 91, nullptr, 91 / 60.0 * 1000}}, 1517},
      {"a rule starts inside play",
       "2026-01-02T17:30:00.000Z", "2026-01-02T18:30:00.000Z", true, hour, {happy}, {},
       {{"2026-01-02T17:30:00.000Z", "2026-01-02T18:00:00.000Z", 30, nullptr, 500},
        {"2026-01-02T18:00:00.000Z", "2026-01-02T18:30:00.000Z", 30, "happy", 250}}, 750},
      {"a rule starts and ends inside play",
       "2026-01-02T17:00:00.000Z", "2026-01-02T21:00:00.000Z", true, hour, {happy}, {},
       {{"2026-01-02T17:00:00.000Z", "2026-01-02T18:00:00.000Z", 60, nullptr, 1000},
        {"2026-01-02T18:00:00.000Z", "2026-01-02T20:00:00.000Z", 120, "happy", 1000},
        {"2026-01-02T20:00:00.000Z", "2026-01-02T21:00:00.000Z", 60, nullptr, 1000}}, 3000},
      {"seconds into the start: the edge takes the first minute that begins at or after it",
       "2026-01-02T17:59:30.000Z", "2026-01-02T18:02:45.000Z", true, hour, {happy}, {},
       {{"2026-01-02T17:59:30.000Z", "2026-01-02T18:00:30.000Z", 1, nullptr, 1000 / 60.0},
        {"2026-01-02T18:00:30.000Z", "2026-01-02T18:02:30.000Z", 2, "happy", 2 * 500 / 60.0}}, 34},
      {"across midnight under a rule that runs past it",
       "2026-01-03T21:30:00.000Z", "2026-01-04T02:30:00.000Z", true, hour, {night}, {},
       {{"2026-01-03T21:30:00.000Z", "2026-01-03T22:00:00.000Z", 30, nullptr, 500},
        {"2026-01-03T22:00:00.000Z", "2026-01-04T02:00:00.000Z", 240, "night", 2400},
        {"2026-01-04T02:00:00.000Z", "2026-01-04T02:30:00.000Z", 30, nullptr, 500}}, 3400},
      {"the small hours belong to the rule's day: Friday night runs into Saturday",
       "2026-01-03T01:00:00.000Z", "2026-01-03T03:00:00.000Z", true, hour, {friday}, {},
       {{"2026-01-03T01:00:00.000Z", "2026-01-03T02:00:00.000Z", 60, "friday", 1200},
        {"2026-01-03T02:00:00.000Z", "2026-01-03T03:00:00.000Z", 60, nullptr, 1000}}, 2200},
      {"a Friday-night rule does not start on Saturday night",
       "2026-01-03T21:00:00.000Z", "2026-01-04T01:00:00.000Z", true, hour, {friday}, {},
       {{"2026-01-03T21:00:00.000Z", "2026-01-04T01:00:00.000Z", 240, nullptr, 4000}}, 4000},
      {"the first rule in order wins where two overlap",
       "2026-01-02T19:00:00.000Z", "2026-01-02T23:00:00.000Z", true, hour,
       {rule("late", hm(19, 30), hm(23, 0), 800, std::nullopt, kEveryDay, 2), rule("early", hm(19, 0), hm(20, 0), 400, std::nullopt, kEveryDay, 1)}, {},
       {{"2026-01-02T19:00:00.000Z", "2026-01-02T20:00:00.000Z", 60, "early", 400},
        {"2026-01-02T20:00:00.000Z", "2026-01-02T23:00:00.000Z", 180, "late", 2400}}, 2800},
      {"the rule's edges are local: five hours east",
       "2026-01-02T12:30:00.000Z", "2026-01-02T13:30:00.000Z", true, hour, {happy}, {},
       {{"2026-01-02T12:30:00.000Z", "2026-01-02T13:00:00.000Z", 30, nullptr, 500},
        {"2026-01-02T13:00:00.000Z", "2026-01-02T13:30:00.000Z", 30, "happy", 250}}, 750, "Asia/Almaty"},
      {"spring forward: 01:00-03:00 local lasts one real hour",
       "2026-03-28T23:30:00.000Z", "2026-03-29T02:30:00.000Z", true, hour,
       {rule("small", hm(1, 0), hm(3, 0), 0, std::nullopt)}, {},
       {{"2026-03-28T23:30:00.000Z", "2026-03-29T00:00:00.000Z", 30, nullptr, 500},
        {"2026-03-29T00:00:00.000Z", "2026-03-29T01:00:00.000Z", 60, "small", 0},
        {"2026-03-29T01:00:00.000Z", "2026-03-29T02:30:00.000Z", 90, nullptr, 1500}}, 2000, "Europe/Berlin"},
      {"fall back: 02:00-03:00 local comes twice and is priced twice",
       "2026-10-24T23:30:00.000Z", "2026-10-25T02:30:00.000Z", true, hour,
       {rule("small", hm(2, 0), hm(3, 0), 0, std::nullopt)}, {},
       {{"2026-10-24T23:30:00.000Z", "2026-10-25T00:00:00.000Z", 30, nullptr, 500},
        {"2026-10-25T00:00:00.000Z", "2026-10-25T02:00:00.000Z", 120, "small", 0},
        {"2026-10-25T02:00:00.000Z", "2026-10-25T02:30:00.000Z", 30, nullptr, 500}}, 1000, "Europe/Paris"},
      {"a rule for another table or type leaves this one",
       "2026-01-02T17:30:00.000Z", "2026-01-02T18:30:00.000Z", true, hour,
       {[&] { RateRule r = happy; r.tableIds = {"T9"}; r.tableTypes = {"snooker"}; return r; }()}, {},
       {{"2026-01-02T17:30:00.000Z", "2026-01-02T18:30:00.000Z", 60, nullptr, 1000}}, 1000},
      {"rounding up to 15 minutes, priced at the last rate",
       "2026-01-02T17:30:00.000Z", "2026-01-02T18:31:00.000Z", true, hour, {happy}, up15,
       {{"2026-01-02T17:30:00.000Z", "2026-01-02T18:00:00.000Z", 30, nullptr, 500},
        {"2026-01-02T18:00:00.000Z", "2026-01-02T18:31:00.000Z", 31, "happy", 31 / 60.0 * 1000 * 0.5}}, 875},
      {"rounding to the nearest 15 minutes takes off 7",
       "2026-01-02T10:00:00.000Z", "2026-01-02T11:07:59.000Z", true, hour, {}, nearest15,
       {{"2026-01-02T10:00:00.000Z", "2026-01-02T11:07:00.000Z", 67, nullptr, 67 / 60.0 * 1000}}, 1000},
      {"rounding to the nearest 15 minutes adds 7 from the half block on",
       "2026-01-02T10:00:00.000Z", "2026-01-02T11:08:00.000Z", true, hour, {}, nearest15,
       {{"2026-01-02T10:00:00.000Z", "2026-01-02T11:08:00.000Z", 68, nullptr, 68 / 60.0 * 1000}}, 1250},
      {"the minimum charge lifts a short play",
       "2026-01-02T10:00:00.000Z", "2026-01-02T10:10:00.000Z", true, hour, {}, minimum,
       {{"2026-01-02T10:00:00.000Z", "2026-01-02T10:10:00.000Z", 10, nullptr, 10 / 60.0 * 1000}}, 500},
      {"fixed play without pro rata: the tariff's price however long it ran",
       "2026-01-02T10:00:00.000Z", "2026-01-02T12:20:00.000Z", false, PriceBasis{1200.5, 60}, {}, {},
       {{"2026-01-02T10:00:00.000Z", "2026-01-02T11:00:00.000Z", 60, nullptr, 1200.5}}, 1200.5},
      {"fixed play with pro rata: the minutes past its length at its rate",
       "2026-01-02T10:00:00.000Z", "2026-01-02T11:20:00.000Z", false, PriceBasis{1500, 60}, {}, proRata,
       {{"2026-01-02T10:00:00.000Z", "2026-01-02T11:00:00.000Z", 60, nullptr, 1500},
        {"2026-01-02T11:00:00.000Z", "2026-01-02T11:20:00.000Z", 20, nullptr, 500}}, 2000},
      {"fixed play ended early still pays the package",
       "2026-01-02T10:00:00.000Z", "2026-01-02T10:20:00.000Z", false, PriceBasis{1500, 60}, {}, proRataUp30,
       {{"2026-01-02T10:00:00.000Z", "2026-01-02T11:00:00.000Z", 60, nullptr, 1500}}, 1500},
      {"pro rata overtime is rounded, the package is not",
       "2026-01-02T10:00:00.000Z", "2026-01-02T11:05:00.000Z", false, PriceBasis{1500, 45}, {}, proRataUp30,
       {{"2026-01-02T10:00:00.000Z", "2026-01-02T10:45:00.000Z", 45, nullptr, 1500},
        {"2026-01-02T10:45:00.000Z", "2026-01-02T11:05:00.000Z", 20, nullptr, 20 / 45.0 * 1500}}, 2500},
      {"a fixed package under a rule is priced by it",
       "2026-01-02T17:30:00.000Z", "2026-01-02T18:30:00.000Z", false, hour, {happy}, {},
       {{"2026-01-02T17:30:00.000Z", "2026-01-02T18:00:00.000Z", 30, nullptr, 500},
        {"2026-01-02T18:00:00.000Z", "2026-01-02T18:30:00.000Z", 30, "happy", 250}}, 750},
      {"a start that lies ahead counts nothing",
       "2026-01-02T10:00:00.000Z", "2026-01-02T09:00:00.000Z", true, hour, {}, {}, {}, 0},
      {"a pause across a rule edge: the minutes after it are priced by the rule",
       "2026-01-02T17:30:00.000Z", "2026-01-02T18:40:00.000Z", true, hour, {happy}, {},
       {{"2026-01-02T17:30:00.000Z", "2026-01-02T17:50:00.000Z", 20, nullptr, 20 / 60.0 * 1000},
        {"2026-01-02T18:10:00.000Z", "2026-01-02T18:40:00.000Z", 30, "happy", 250}}, 584, "UTC",
       {{"2026-01-02T17:50:00.000Z", "2026-01-02T18:10:00.000Z"}}},
      {"a pause at the start: play begins when it ends",
       "2026-01-02T17:30:00.000Z", "2026-01-02T18:15:00.000Z", true, hour, {happy}, {},
       {{"2026-01-02T17:45:00.000Z", "2026-01-02T18:00:00.000Z", 15, nullptr, 250},
        {"2026-01-02T18:00:00.000Z", "2026-01-02T18:15:00.000Z", 15, "happy", 125}}, 375, "UTC",
       {{"2026-01-02T17:30:00.000Z", "2026-01-02T17:45:00.000Z"}}},
      {"an open pause to the end counts nothing, a rule in it included",
       "2026-01-02T17:00:00.000Z", "2026-01-02T18:30:00.000Z", true, hour, {happy}, {},
       {{"2026-01-02T17:00:00.000Z", "2026-01-02T17:40:00.000Z", 40, nullptr, 40 / 60.0 * 1000}}, 667, "UTC",
       {{"2026-01-02T17:40:00.000Z", "2026-01-02T18:30:00.000Z"}}},
      {"a pause part-way through a minute: that minute ends at the pause",
       "2026-01-02T10:00:00.000Z", "2026-01-02T11:00:00.000Z", true, hour, {}, {},
       {{"2026-01-02T10:00:00.000Z", "2026-01-02T10:20:30.000Z", 21, nullptr, 21 / 60.0 * 1000},
        {"2026-01-02T10:36:00.000Z", "2026-01-02T11:00:00.000Z", 24, nullptr, 24 / 60.0 * 1000}}, 750, "UTC",
       {{"2026-01-02T10:20:30.000Z", "2026-01-02T10:35:30.000Z"}}},
      {"two pauses, one sent twice: joined, each minute played once",
       "2026-01-02T10:00:00.000Z", "2026-01-02T11:00:00.000Z", true, hour, {}, {},
       {{"2026-01-02T10:00:00.000Z", "2026-01-02T10:10:00.000Z", 10, nullptr, 10 / 60.0 * 1000},
        {"2026-01-02T10:20:00.000Z", "2026-01-02T10:30:00.000Z", 10, nullptr, 10 / 60.0 * 1000},
        {"2026-01-02T10:40:00.000Z", "2026-01-02T11:00:00.000Z", 20, nullptr, 20 / 60.0 * 1000}}, 667, "UTC",
       {{"2026-01-02T10:30:00.000Z", "2026-01-02T10:40:00.000Z"}, {"2026-01-02T10:10:00.000Z", "2026-01-02T10:20:00.000Z"},
        {"2026-01-02T10:12:00.000Z", "2026-01-02T10:18:00.000Z"}}},
      {"a fixed package paused across a rule edge",
       "2026-01-02T17:30:00.000Z", "2026-01-02T18:40:00.000Z", false, hour, {happy}, {},
       {{"2026-01-02T17:30:00.000Z", "2026-01-02T17:50:00.000Z", 20, nullptr, 20 / 60.0 * 1000},
        {"2026-01-02T18:10:00.000Z", "2026-01-02T18:50:00.000Z", 40, "happy", 40 / 60.0 * 1000 * 0.5}}, 667, "UTC",
       {{"2026-01-02T17:50:00.000Z", "2026-01-02T18:10:00.000Z"}}},
  };
  // One clock serves every case, and each case reads it in its own zone.
  const testing::FakeClock clock = zonedClock();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // HallDay turns UTC into local wall time, which the rule edges are matched against: in Almaty,
    // 18:00 local is 13:00 UTC.
    const HallDay day(clock, {c.zone, 0});
    PlayToPrice play;
    // Seconds in the start are kept. With a start at 17:59:30 the minute from 17:59:30 is priced
    // normal, and the one from 18:00:30 is the first at happy. 3m15s gives 3 minutes, 33.33,
    // charged 34.
    play.startedAtMillis = at(c.start);
    // An end before the start, as in the case whose start lies ahead, yields a quote with no
    // segments and a total of 0.
    play.nowMillis = at(c.end);
    play.isUnlimited = c.unlimited;
    // For fixed play the basis is the package. In the paused fixed case its 60 minutes are 20
    // before the pause and 40 after it, running to 18:50, past the end at 18:40. That is 333.33 +
    // 333.33, charged 667.
    play.basis = c.basis;
    // The table is T1 of type standard, so a rule limited to T9 or to snooker tables does not
    // reach this play.
    play.tableId = "T1";
    play.tableType = "standard";
    // Pauses go in as written, unsorted and in one case overlapping; priceOf orders, clips and
    // joins them.
    for (const auto& [from, until] : c.pauses) play.pauses.push_back({at(from), at(until)});
    auto quote = priceOf(play, c.rules, c.settings, &day);
    ASSERT_TRUE(quote);
    // Every pause inside play is kept for the bill, the played minutes between them.
    int64_t paused = 0;
    // Sums the joined pauses from the quote, so the 10:12-10:18 pause sent inside 10:10-10:20
    // counts once.
    for (const PauseSpan& p : quote->pauses) paused += p.untilMillis - p.fromMillis;
    // Checked only for unlimited play that ran: fixed play is charged its package minutes however
    // long it ran, and a start that lies ahead has nothing to count.
    if (c.unlimited && play.nowMillis > play.startedAtMillis) {
      int64_t minutes = 0;
      for (const PricedSegment& s : quote->segments) minutes += s.minutes;
      // Segment minutes equal played time cut to whole minutes. With a pause from 10:20:30 to
      // 10:35:30, an hour holds 45 minutes: 21 up to the pause, the 21st having begun at 10:20:00,
      // and 24 from 10:36:00, when the next minute begins.
      EXPECT_EQ(minutes, (play.nowMillis - play.startedAtMillis - paused) / kMillisPerMinute);
    }
    // The size is checked first so the index loop below stays inside both lists.
    ASSERT_EQ(quote->segments.size(), c.segments.size());
    for (size_t i = 0; i < c.segments.size(); ++i) {
      SCOPED_TRACE(i);
      const PricedSegment& s = quote->segments[i];
      EXPECT_EQ(isoFromMillis(s.fromMillis), c.segments[i].from);
      EXPECT_EQ(isoFromMillis(s.toMillis), c.segments[i].to);
      EXPECT_EQ(s.minutes, c.segments[i].minutes);
      // A null expected rule means the normal rate, which has no ruleId.
      EXPECT_EQ(s.ruleId, c.segments[i].rule ? OptText(c.segments[i].rule) : std::nullopt);
      // Amounts are unrounded fractions such as 91/60 × 1000, so they are compared within double
      // precision.
      EXPECT_DOUBLE_EQ(s.amount, c.segments[i].amount);
    }
    // The total is compared exactly, not within a tolerance.
    EXPECT_EQ(quote->total, c.total);
  }
}

// Ten minutes at 1000 an hour are 166.67. Rounding up to 30 adds 20 minutes worth 333.33, making
// 500, and the minimum of 800 then adds 300. Each adjustment is listed once, rounding before
// minimum.
TEST(Pricing, AdjustmentsAreListedOnce) {
  PricingSettings s;
  s.roundingMinutes = 30;
  s.minimumCharge = 800;
  PlayToPrice play;
  play.startedAtMillis = at("2026-01-02T10:00:00.000Z");
  play.nowMillis = at("2026-01-02T10:10:00.000Z");
  play.isUnlimited = true;
  play.basis = {1000, 60};
  // With no hall day, the play is read in UTC.
  auto quote = priceOf(play, {}, s, nullptr);
  ASSERT_TRUE(quote);
  ASSERT_EQ(quote->adjustments.size(), 2u);
  EXPECT_EQ(quote->adjustments[0].kind, AdjustmentKind::Rounding);
  EXPECT_EQ(quote->adjustments[0].minutes, 20);
  EXPECT_DOUBLE_EQ(quote->adjustments[0].amount, 20 / 60.0 * 1000);
  EXPECT_EQ(quote->adjustments[1].kind, AdjustmentKind::Minimum);
  EXPECT_DOUBLE_EQ(quote->adjustments[1].amount, 300);
  EXPECT_EQ(quote->total, 800);

  // Every block size rounds up and to the nearest as the operator counts.
  struct Round {
    int block;
    RoundingDirection dir;
    int64_t played;
    int64_t charged;
  };
  // At one unit per minute the total equals the charged minutes. Nearest 5 turns 62 into 60 and 63
  // into 65, nearest 30 turns 14 into 0 and 15 into 30, and zero minutes stay zero even when
  // rounding up.
  const Round rounds[] = {{0, RoundingDirection::Up, 61, 61},       {1, RoundingDirection::Up, 61, 61},
                          {5, RoundingDirection::Up, 61, 65},       {5, RoundingDirection::Nearest, 62, 60},
                          {5, RoundingDirection::Nearest, 63, 65},  {15, RoundingDirection::Up, 60, 60},
                          {30, RoundingDirection::Up, 0, 0},        {30, RoundingDirection::Nearest, 14, 0},
                          {30, RoundingDirection::Nearest, 15, 30}, {30, RoundingDirection::Up, 91, 120}};
  for (const Round& r : rounds) {
    SCOPED_TRACE(std::to_string(r.block) + " " + std::to_string(r.played));
    PricingSettings rs;
    rs.roundingMinutes = r.block;
    rs.roundingDirection = r.dir;
    // 60 for 60 minutes prices each minute at 1, so the total reads as minutes.
    play.basis = {60, 60};  // one per minute
    // The play object is reused from the first check with only its end moved; it has no pauses,
    // and no rules apply.
    play.nowMillis = play.startedAtMillis + r.played * kMillisPerMinute;
    EXPECT_EQ(priceOf(play, {}, rs, nullptr)->total, r.charged);
  }
}

// A week of edges on a table never played less than its minutes: the
// segments cover the played minutes without gap or overlap.
TEST(Pricing, SegmentsCoverThePlayExactly) {
  // The hall is in Berlin, so the week crosses the spring change on 2026-03-29 and the local edges
  // move by an hour against UTC.
  const testing::FakeClock clock = zonedClock();
  const HallDay day(clock, {"Europe/Berlin", 0});
  // Rule a holds Monday and Saturday mornings, and b runs past midnight each day at 150% of
  // normal. Rule c starts and ends at 11:00 on Fridays with order 5, so a, at order 0, wins
  // wherever both are in force.
  const std::vector<RateRule> rules = {rule("a", hm(9, 0), hm(12, 0), 500, std::nullopt, kMon | kSat),
                                       rule("b", hm(23, 30), hm(0, 15), std::nullopt, 150),
                                       rule("c", hm(11, 0), hm(11, 0), 700, std::nullopt, kFri, 5)};
  PlayToPrice play;
  // The start is 07:13:27 UTC on a Wednesday, so every minute begins 27 seconds past a wall-clock
  // minute.
  play.startedAtMillis = at("2026-03-25T07:13:27.000Z");
  // Seven days and 17 minutes of real time make 10097 minutes; the hour of local time lost to the
  // change is not taken off.
  play.nowMillis = play.startedAtMillis + 7 * kMillisPerDay + 17 * kMillisPerMinute;
  play.isUnlimited = true;
  play.basis = {900, 60};
  auto quote = priceOf(play, rules, {}, &day);
  ASSERT_TRUE(quote);
  // next walks the segments: with no pause, each must start where the last ended, beginning from
  // the exact start.
  int64_t next = play.startedAtMillis, minutes = 0;
  for (const auto& s : quote->segments) {
    EXPECT_EQ(s.fromMillis, next);
    // Each segment's length is whole minutes of real time, with the start's seconds carried
    // through.
    EXPECT_EQ(s.toMillis - s.fromMillis, s.minutes * kMillisPerMinute);
    next = s.toMillis;
    minutes += s.minutes;
  }
  EXPECT_EQ(minutes, 7 * 24 * 60 + 17);
  // Every minute carries the rule in force when it begins.
  for (const auto& s : quote->segments)
    for (int64_t m = 0; m < s.minutes; ++m) {
      // The oracle reads each minute's start in local time and picks the rule in force with the
      // lowest sortOrder, the first listed on a tie; none means the normal rate.
      const int64_t local = day.localMillis(s.fromMillis + m * kMillisPerMinute);
      const RateRule* inForce = nullptr;
      for (const RateRule& r : rules)
        if (r.inForceAtLocal(local) && (!inForce || r.sortOrder < inForce->sortOrder)) inForce = &r;
      ASSERT_EQ(s.ruleId, inForce ? OptText(inForce->id) : std::nullopt) << isoFromMillis(s.fromMillis) << "+" << m;
    }
}

// Tariff a is listed first, but b has the lower sortOrder, so b comes first in display order.
TEST(Pricing, StartingBasis) {
  BilliardTariff a, b;
  a.id = "a";
  a.durationMinutes = 90;
  a.price = 1800;
  a.sortOrder = 1;
  b.id = "b";
  b.durationMinutes = 30;
  b.price = 700;
  b.sortOrder = 0;
  PricingSettings base;
  base.baseHourlyRate = 1300;
  EXPECT_EQ(startingBasis(a, {a, b}, base), (PriceBasis{1800, 90}));  // a tariff of its own wins
  // With no tariff and a base hourly rate set, the basis is that rate for 60 minutes.
  EXPECT_EQ(startingBasis(std::nullopt, {a, b}, base), (PriceBasis{1300, 60}));
  EXPECT_EQ(startingBasis(std::nullopt, {a, b}, {}), (PriceBasis{700, 30}));  // the first in display order
  // With no tariff, no base rate and no tariffs, there is nothing to start on.
  EXPECT_EQ(startingBasis(std::nullopt, {}, {}), std::nullopt);
  const PriceBasis halfHour{700, 30};
  // 700 for 30 minutes is 1400 an hour.
  EXPECT_DOUBLE_EQ(halfHour.hourlyRate(), 1400);
}

// The price a session started with stays its price; older rows without one
// still follow their tariff.
TEST(Pricing, SessionsKeepTheirStartPrice) {
  // offeredAmount comes from sessions.h; here it prices an unlimited session 90 minutes after its
  // start.
  BilliardTariff t;
  t.id = "h";
  t.durationMinutes = 60;
  t.price = 2000;  // edited after the start
  BilliardSession s;
  s.tariffId = "h";
  s.startedAt = "2026-01-01T00:00:00.000Z";
  s.isUnlimited = true;
  const int64_t later = at("2026-01-01T01:30:00.000Z");
  // At 2000 an hour, 90 minutes come to 3000.
  EXPECT_EQ(offeredAmount(s, {t}, later), 3000);  // no start price stored: today's tariff
  s.tariffPrice = 1000;
  s.tariffDurationMinutes = 60;
  // Once the start price is stored, 1000 an hour over 90 minutes gives 1500, whatever the tariff
  // now says.
  EXPECT_EQ(offeredAmount(s, {t}, later), 1500);
  EXPECT_EQ(offeredAmount(s, {}, later), 1500);  // the tariff is gone
  s.isUnlimited = false;
  // Fixed play pays its stored package of 1000, although 90 minutes were played against 60.
  EXPECT_EQ(offeredAmount(s, {}, later), 1000);
}

}  // namespace
}  // namespace kivora::domain
