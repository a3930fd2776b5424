/*
 * Tests the floor's timekeeping rules and the writes that act on them. The rule tests build
 * bookings and sessions at whole-minute offsets from kNow. They check the card, hold, reminder and
 * no-show predicates, the prepaid warning and light-off predicates, and the settings form reader.
 * The fixture tests go through the domain functions against the fixture database. They create a
 * table, bookings, a tariff and sessions, advance the fixture clock, then inspect stored rows, the
 * sync outbox, reports and hall settings. They show each no-show or light-off decision is written
 * only once.
 */
#include "core/domain/floor_time.h"

#include <gtest/gtest.h>

#include "core/domain/hall_settings.h"
#include "core/domain/reports.h"
#include "core/domain/reservations.h"
#include "core/domain/sessions.h"
#include "core/domain/tables.h"
#include "core/domain/tariffs.h"
#include "core/domain/testing/domain_fixture.h"
#include "core/platform/testing/sqlite.h"
#include "core/util/time.h"

namespace kivora::domain {
namespace {

constexpr int64_t kNow = 1'767'258'000'000;  // 2026-01-01T09:00:00Z
// One minute in milliseconds; every offset below is a count of minutes multiplied by this.
constexpr int64_t kMin = 60'000;

// A two-hour booking on table "t" starting minutesFromNow minutes after kNow. For example,
// bookingAt(-15) runs from 15 minutes before kNow to 105 minutes after it, so cases differ only by
// start and status.
BilliardReservation bookingAt(int64_t minutesFromNow, const std::string& status = "confirmed") {
  BilliardReservation r;
  r.id = "r";
  r.tableId = "t";
  r.clientName = "Aida";
  r.status = status;
  r.reservedFrom = isoFromMillis(kNow + minutesFromNow * kMin);
  r.reservedUntil = isoFromMillis(kNow + (minutesFromNow + 120) * kMin);
  return r;
}

TEST(FloorTimeRules, ABookingIsShownHeldRemindedAndLateByItsStart) {
  const FloorTimeSettings s;  // window 120, hold 30, grace 15
  struct Case {
    int64_t minutes;
    std::string status;
    bool shown, holds, reminder, noShow;
  };
  // The rows walk each boundary. A booking is shown from 120 minutes ahead but not 121, held from
  // 30 minutes ahead, and reminded from its start. At 15 minutes late it becomes a no-show and
  // stops being shown or held. Arrived, cancelled and no_show bookings give false for all four.
  const Case cases[] = {
      {121, "confirmed", false, false, false, false},  // beyond the window
      {120, "confirmed", true, false, false, false},  {31, "pending", true, false, false, false},
      {30, "confirmed", true, true, false, false},    {0, "confirmed", true, true, true, false},
      {-14, "confirmed", true, true, true, false},   // late, still awaited
      {-15, "confirmed", false, false, true, true},  // the grace has run out
      {10, "arrived", false, false, false, false},    {-20, "cancelled", false, false, false, false},
      {-20, "no_show", false, false, false, false},
  };
  for (const Case& c : cases) {
    const std::vector<BilliardReservation> list{bookingAt(c.minutes, c.status)};
    SCOPED_TRACE(std::to_string(c.minutes) + " " + c.status);
    EXPECT_EQ(bookingShownOnCard(list, "t", kNow, s).has_value(), c.shown);
    EXPECT_EQ(bookingHoldingTable(list, "t", kNow, s).has_value(), c.holds);
    EXPECT_EQ(bookingReminderDue(list[0], kNow), c.reminder);
    EXPECT_EQ(bookingNoShowDue(list[0], kNow, s), c.noShow);
    // The card lookup filters by table id, so asking for table "other" finds nothing in any case.
    EXPECT_FALSE(bookingShownOnCard(list, "other", kNow, s).has_value());
  }
  // Measured from 30 seconds past kNow, a start 25 minutes ahead is 24.5 minutes away and reads as
  // 24, so partial minutes are dropped. A start already passed gives 0, not a negative count.
  EXPECT_EQ(minutesUntilBooking(bookingAt(25), kNow + 30'000), 24);
  EXPECT_EQ(minutesUntilBooking(bookingAt(-5), kNow), 0);
}

TEST(FloorTimeRules, PrepaidPlayIsWarnedAndSwitchedOffOnlyAtItsCurrentEnd) {
  FloorTimeSettings on;
  on.prepaidLightOff = true;
  on.warningMinutes = 5;
  BilliardSession s;
  s.id = "s";
  // The end sits at kNow, so each case's `at` counts minutes relative to the end.
  s.scheduledEndAt = isoFromMillis(kNow);
  struct Case {
    const char* what;
    int64_t at;  // minutes from the end
    FloorTimeSettings settings;
    OptText pausedAt, lightOffAt, scheduledEnd;
    bool warning, lightOff;
  };
  const OptText end = s.scheduledEndAt;
  // The warning is due only inside warningMinutes before the end: yes at -5, no at -6 or at 0.
  // Light-off is due from the end onward, unless the setting is off, play is paused, the light
  // already went off at this same end, or there is no end. An end extended past an earlier
  // light-off is due again.
  const Case cases[] = {
      {"long before", -6, on, {}, {}, end, false, false},
      {"within the warning", -5, on, {}, {}, end, true, false},
      {"at the end", 0, on, {}, {}, end, false, true},
      {"long after", 90, on, {}, {}, end, false, true},
      {"setting off", 0, FloorTimeSettings{}, {}, {}, end, false, false},
      {"paused", 0, on, isoFromMillis(kNow - kMin), {}, end, false, false},
      {"already off at this end", 1, on, {}, end, end, false, false},
      {"off at an earlier end, extended since", 1, on, {}, isoFromMillis(kNow - 30 * kMin), end, false, true},
      {"no end (unlimited)", 1, on, {}, {}, std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh copy of the base session, so overrides never carry into the
    // next case.
    BilliardSession x = s;
    x.pausedAt = c.pausedAt;
    x.lightOffAt = c.lightOffAt;
    x.scheduledEndAt = c.scheduledEnd;
    EXPECT_EQ(playWarningDue(x, kNow + c.at * kMin, c.settings), c.warning);
    EXPECT_EQ(playLightOffDue(x, kNow + c.at * kMin, c.settings), c.lightOff);
  }
  // A warning lead of zero turns the warning off, even one minute before the end.
  FloorTimeSettings silent = on;
  silent.warningMinutes = 0;
  EXPECT_FALSE(playWarningDue(s, kNow - kMin, silent));
}

TEST(FloorTimeRules, TheFormTakesWholeMinutesInTheirRanges) {
  const FloorTimeSettings current;
  struct Case {
    Json form;
    FloorTimeSettings expected;
    std::vector<std::string> refused;
  };
  // The expected result when every field is sent. It shows hold 0, grace 240 and warning 60 are
  // accepted values.
  FloorTimeSettings changed = current;
  changed.bookingShowMinutes = 60;
  changed.holdMinutes = 0;
  changed.noShowGraceMinutes = 240;
  changed.warningMinutes = 60;
  changed.prepaidLightOff = true;
  // An empty form changes nothing. A grace of 0, a hold of 241, a string "5" and a 1.5 are each
  // refused and leave the current values. The last case shows fields are judged separately: the
  // bad one is refused while holdMinutes 10 still applies.
  const Case cases[] = {
      {Json::object(), current, {}},
      {Json{{"bookingShowMinutes", 60},
            {"holdMinutes", 0},
            {"noShowGraceMinutes", 240},
            {"warningMinutes", 60},
            {"prepaidLightOff", true}},
       changed,
       {}},
      {Json{{"noShowGraceMinutes", 0}}, current, {"noShowGraceMinutes"}},
      {Json{{"holdMinutes", 241}}, current, {"holdMinutes"}},
      {Json{{"warningMinutes", "5"}}, current, {"warningMinutes"}},
      {Json{{"bookingShowMinutes", 1.5}}, current, {"bookingShowMinutes"}},
      {Json{{"bookingShowMinutes", -1}, {"holdMinutes", 10}},
       [&] {
         FloorTimeSettings s = current;
         s.holdMinutes = 10;
         return s;
       }(),
       {"bookingShowMinutes"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form.dump());
    std::map<std::string, std::string> errors;
    EXPECT_EQ(readFloorTimeForm(c.form, current, errors), c.expected);
    std::vector<std::string> refused;
    // Every refused field carries the same message key; the std::map yields field names in sorted
    // order.
    for (const auto& [field, key] : errors) {
      refused.push_back(field);
      EXPECT_EQ(key, "billiard.settings.floorTime.minutesInvalid");
    }
    EXPECT_EQ(refused, c.refused);
  }
}

struct FloorTimeWrites : testing::DomainFixture {
  std::string table() { return *createTable(ctx(), kBusiness, "Table 1"); }
  // Books the table for two hours through createReservation, starting minutesFromNow after the
  // fixture clock's current time rather than kNow.
  std::string book(const std::string& tableId, int64_t minutesFromNow) {
    ReservationRequest r;
    r.businessId = kBusiness;
    r.tableId = tableId;
    r.clientName = "Aida";
    r.reservedFrom = isoFromMillis(clock.nowMillis() + minutesFromNow * kMin);
    r.reservedUntil = isoFromMillis(clock.nowMillis() + (minutesFromNow + 120) * kMin);
    return *createReservation(ctx(), r);
  }
  // Reads the booking back from its stored row, so the test sees what was actually written.
  BilliardReservation stored(const std::string& id) {
    return BilliardReservation::fromRow(rows("SELECT * FROM billiard_reservations WHERE id=?", {id}).at(0));
  }
  std::string tableStatus(const std::string& id) {
    return row("SELECT status FROM billiard_tables WHERE id=?", {id})["status"];
  }
};

TEST_F(FloorTimeWrites, ANoShowIsDecidedOnceWhicheverDeviceDecidesIt) {
  signIn();
  const std::string t = table();
  const std::string id = book(t, 5);
  // Moving five minutes brings the booking to its start. The first hold changes the table, and the
  // second finds it already held and reports false.
  clock.advance(5 * kMin);
  ASSERT_TRUE(*holdTableForBooking(ctx(), stored(id)));
  EXPECT_FALSE(*holdTableForBooking(ctx(), stored(id)));  // already held
  EXPECT_EQ(tableStatus(t), "reserved");
  // Fifteen more minutes make the booking exactly as late as the default grace allows. Clearing
  // the outbox first means the counts below cover only the no-show's writes.
  clock.advance(15 * kMin);
  sync.reset();
  ASSERT_TRUE(*markBookingNoShow(ctx(), id, clock.nowMillis(), FloorTimeSettings{}));
  EXPECT_EQ(stored(id).status, "no_show");
  EXPECT_EQ(tableStatus(t), "idle");
  // The no-show writes two operations in order: the booking's status first, then the table going
  // back to idle.
  ASSERT_EQ(sync.pendingCount(), 2u);
  EXPECT_EQ(sync.pendingOps()[0].payload["status"], "no_show");
  EXPECT_EQ(sync.pendingOps()[1].payload["status"], "idle");
  // The second decision, here or after the other device's rows arrived, writes nothing.
  EXPECT_FALSE(*markBookingNoShow(ctx(), id, clock.nowMillis() + kMin, FloorTimeSettings{}));
  // The outbox count is unchanged, so the repeated decision queued nothing.
  EXPECT_EQ(sync.pendingCount(), 2u);
  // Counted in the reports of the period its booking fell in, once.
  const auto report = readAnalyticsReport(ctx(), kBusiness, 7);
  ASSERT_TRUE(report.ok()) << report.error();
  // The no-show is counted once, in the current period and not in the previous one.
  EXPECT_EQ(report->current.noShows, 1);
  EXPECT_EQ(report->previous.noShows, 0);

  // Not late yet, or arrived: nothing.
  const std::string early = book(t, -10);
  EXPECT_FALSE(*markBookingNoShow(ctx(), early, clock.nowMillis(), FloorTimeSettings{}));
  ReservationPatch arrived;
  arrived.status = std::string("arrived");
  // Once marked arrived, the booking is never a no-show, even an hour later.
  ASSERT_TRUE(updateReservation(ctx(), early, arrived).ok());
  EXPECT_FALSE(*markBookingNoShow(ctx(), early, clock.nowMillis() + 60 * kMin, FloorTimeSettings{}));
}

TEST_F(FloorTimeWrites, ANoShowLeavesTheTableHeldForALaterBookingThatHasBegun) {
  const std::string t = table();
  // The first booking is 20 minutes late, past the grace. The second began 2 minutes ago and holds
  // the table, so clearing the first must not free the table.
  const std::string first = book(t, -20);
  const std::string second = book(t, -2);
  ASSERT_TRUE(*holdTableForBooking(ctx(), stored(second)));
  ASSERT_TRUE(*markBookingNoShow(ctx(), first, clock.nowMillis(), FloorTimeSettings{}));
  EXPECT_EQ(tableStatus(t), "reserved");
  // Only the second booking is still due, and its entry carries the table's name.
  const auto due = *listBookingsDue(ctx(), kBusiness, clock.nowMillis());
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].id, second);
  EXPECT_EQ(due[0].tableName, OptText("Table 1"));
}

TEST_F(FloorTimeWrites, PlayKeepsTheEndItsLightWentOffAtOnce) {
  signIn();
  const std::string t = table();
  TariffInput in;
  in.businessId = kBusiness;
  in.name = "30 min";
  // A 30-minute tariff gives the session a scheduled end to switch off at.
  in.durationMinutes = 30;
  in.price = 600;
  const std::string tariff = *upsertTariff(ctx(), in);
  StartSessionRequest r;
  r.businessId = kBusiness;
  r.tableId = t;
  r.tariffId = tariff;
  const std::string sid = *startSession(ctx(), r);
  auto play = *listTimedPlay(ctx(), kBusiness);
  ASSERT_EQ(play.size(), 1u);
  const std::string end = *play[0].scheduledEndAt;
  sync.reset();
  // Only the session's current end is accepted; any other instant, and a repeat at the same end,
  // return false.
  EXPECT_FALSE(*markPlayLightOff(ctx(), sid, "2026-01-01T00:00:00.000Z"));  // not its end
  ASSERT_TRUE(*markPlayLightOff(ctx(), sid, end));
  EXPECT_FALSE(*markPlayLightOff(ctx(), sid, end));
  // One outbox operation, carrying the end as light_off_at, results from the single accepted call.
  ASSERT_EQ(sync.pendingCount(), 1u);
  EXPECT_EQ(sync.pendingOps()[0].payload["light_off_at"], end);
  EXPECT_EQ((*listTimedPlay(ctx(), kBusiness))[0].lightOffAt, OptText(end));
}

TEST_F(FloorTimeWrites, TheHallSettingsKeepTheTimekeepingAndReadBadValuesAsDefaults) {
  HallSettings s;
  s.time.bookingShowMinutes = 90;
  s.time.holdMinutes = 20;
  s.time.noShowGraceMinutes = 10;
  s.time.prepaidLightOff = true;
  s.time.warningMinutes = 3;
  // A save followed by a read returns the same timekeeping values.
  ASSERT_TRUE(saveHallSettings(ctx(), kBusiness, s).ok());
  EXPECT_EQ((*readHallSettings(ctx(), kBusiness, HallDaySettings{}))->time, s.time);
  // Another device's row with values out of range, or none (an older device).
  exec("UPDATE billiard_hall_settings SET booking_hold_minutes=-5, no_show_grace_minutes=NULL WHERE id=?", {kBusiness});
  const FloorTimeSettings read = (*readHallSettings(ctx(), kBusiness, HallDaySettings{}))->time;
  EXPECT_EQ(read.holdMinutes, FloorTimeSettings{}.holdMinutes);
  EXPECT_EQ(read.noShowGraceMinutes, FloorTimeSettings{}.noShowGraceMinutes);
  EXPECT_EQ(read.bookingShowMinutes, 90);
}

TEST_F(FloorTimeWrites, PlayLimitedByABookingEndsAsItStarts) {
  const std::string t = table();
  StartSessionRequest r;
  r.businessId = kBusiness;
  r.tableId = t;
  r.isUnlimited = true;
  // An end-by at the current instant is already passed and refused with kEndByPassed.
  r.endBy = isoFromMillis(clock.nowMillis());
  EXPECT_EQ(startSession(ctx(), r).error(), kEndByPassed);
  // Forty minutes ahead is accepted, and the unlimited session takes endBy as its scheduled end.
  r.endBy = isoFromMillis(clock.nowMillis() + 40 * kMin);
  ASSERT_TRUE(startSession(ctx(), r).ok());
  EXPECT_EQ((*listTimedPlay(ctx(), kBusiness))[0].scheduledEndAt, r.endBy);
}

}  // namespace
}  // namespace kivora::domain
