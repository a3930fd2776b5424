// History filter, CSV text and analytics figures, with no database.
#include <gtest/gtest.h>

#include "core/domain/reports.h"
#include "core/platform/testing/fakes.h"
#include "core/util/time.h"

namespace kivora::domain {
namespace {

// Builds an ended session whose end equals its start and whose recorded length is 60 minutes; an
// absent amount or method lets the tests reach the zero-amount and empty-column paths.
BilliardSession ended(const std::string& id, const std::string& table, const std::string& startedAt,
                      std::optional<double> amount, std::optional<std::string> method = "cash") {
  BilliardSession s;
  s.id = id;
  s.tableId = table;
  s.startedAt = startedAt;
  s.endedAt = startedAt;
  s.amount = amount;
  s.paymentMethod = method;
  s.durationMinutes = 60;
  return s;
}

// Three sessions over three UTC days: T1 cash 1000 on 3 May, T2 card 500 at 23:30 on 2 May, and T1
// with neither amount nor method on 1 May.
TEST(History, FilterAndTotal) {
  const std::vector<BilliardSession> h = {
      ended("1", "T1", "2025-05-03T10:00:00.000Z", 1000, "cash"),
      ended("2", "T2", "2025-05-02T23:30:00.000Z", 500, "card"),
      ended("3", "T1", "2025-05-01T10:00:00.000Z", std::nullopt, std::nullopt),
  };
  testing::FakeClock clock;
  const HallDay utc(clock, {});
  HistoryFilter all;
  EXPECT_FALSE(all.active());
  // With no criterion set the filter keeps every row, so the total is 1000 + 500 + 0.
  auto r = filterHistory(h, all, utc);
  EXPECT_EQ(r.sessions.size(), 3u);
  EXPECT_EQ(r.total, 1500);  // a missing amount counts 0

  HistoryFilter f;
  f.tableId = "T1";
  EXPECT_TRUE(f.active());
  EXPECT_EQ(filterHistory(h, f, utc).sessions.size(), 2u);

  // Each case starts from a fresh filter so that the previous criterion does not narrow this one
  // as well.
  f = HistoryFilter{};
  f.paymentMethod = "card";
  r = filterHistory(h, f, utc);
  ASSERT_EQ(r.sessions.size(), 1u);
  EXPECT_EQ(r.total, 500);

  // The day is the hall day of the start (here a UTC hall from 00:00); both
  // bounds are inclusive.
  f = HistoryFilter{};
  // Session 2 starts at 23:30Z on 2 May, so in this hall its day is 2 May; sessions 1 and 3 fall
  // on 3 May and 1 May, outside the single-day range.
  f.fromDate = "2025-05-02";
  f.toDate = "2025-05-02";
  r = filterHistory(h, f, utc);
  ASSERT_EQ(r.sessions.size(), 1u);
  EXPECT_EQ(r.sessions[0].id, "2");
}

// Checks the order of choice: the session's own joined name wins over the active table's name, and
// with neither the name is the first 8 characters of the id ("0123456789ab" gives "01234567").
TEST(History, TableNameFallsBack) {
  BilliardTable active;
  active.id = "abcdef12-3456";
  active.name = "Snooker 1";
  auto s = ended("1", "abcdef12-3456", "2025-05-01T10:00:00.000Z", 1);
  EXPECT_EQ(historyTableName(s, {active}), "Snooker 1");
  s.tableName = "Joined";
  EXPECT_EQ(historyTableName(s, {active}), "Joined");
  auto gone = ended("2", "0123456789ab", "2025-05-01T10:00:00.000Z", 1);
  EXPECT_EQ(historyTableName(gone, {active}), "01234567");
}

TEST(Csv, QuotingBomLinesAndName) {
  EXPECT_EQ(csvField("plain"), "plain");
  // A semicolon is only special when it is the separator, and the separator here is the default
  // comma.
  EXPECT_EQ(csvField("a;b"), "a;b");
  // Each inner quote is doubled and the whole field is wrapped, because it holds both quotes and
  // the separator.
  EXPECT_EQ(csvField("say \"hi\", ok"), "\"say \"\"hi\"\", ok\"");
  EXPECT_EQ(csvField("two\nlines"), "\"two\nlines\"");
  // A note typed on another system may end its lines with CR LF or CR alone;
  // a spreadsheet would read a bare CR as the end of the record.
  EXPECT_EQ(csvField("two\r\nlines"), "\"two\r\nlines\"");
  EXPECT_EQ(csvField("old\rmac"), "\"old\rmac\"");
  EXPECT_EQ(plainNumber(1500), "1500");
  EXPECT_EQ(plainNumber(19.99), "19.99");
  // The shortest form that reads back to the same double, so the binary error of 0.1 + 0.2 shows
  // in full.
  EXPECT_EQ(plainNumber(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(plainNumber(-2.5), "-2.5");
  EXPECT_EQ(plainNumber(0.000001), "0.000001");
  // Plain notation down to 0.000001; 1.5e-7 switches to exponent form, as does 1e21 with an
  // explicit "+", while 1.2345...e20 is still written out with zeros.
  EXPECT_EQ(plainNumber(1.5e-7), "1.5e-7");
  EXPECT_EQ(plainNumber(1e21), "1e+21");
  EXPECT_EQ(plainNumber(123456789012345680000.0), "123456789012345680000");

  testing::FakeClock clock;
  clock.setIso("2025-05-01T12:00:00.000Z");
  // An offset of 300 minutes is UTC+5, so 10:05Z prints as 15:05 and 20:00Z on 30 April prints as
  // 01:00 on 1 May.
  clock.setOffsetMinutes(300);
  auto a = ended("1", "T1", "2025-05-01T10:05:00.000Z", 1500, "card");
  a.tableName = "Pool, 2";
  a.note = "said \"later\"";
  // With no amount, method or duration, the Duration, Amount and Payment fields of this row are
  // empty; the note "a;b" stays unquoted under the comma separator.
  auto b = ended("2", "T1", "2025-04-30T20:00:00.000Z", std::nullopt, std::nullopt);
  b.tableName = "T";
  b.durationMinutes.reset();
  b.note = "a;b";

  CsvOptions options;
  options.header = {"Дата", "Table", "Duration", "Amount", "Payment", "Note"};
  // Only "card" gets a label; any other method passes through unchanged.
  options.paymentLabel = [](const std::string& m) { return m == "card" ? std::string("Card") : m; };
  const std::string csv = historyCsv({a, b}, {}, options, clock);
  // The BOM bytes come first, the localised header is kept as given, and the last line has no line
  // break.
  EXPECT_EQ(csv,
            "\xEF\xBB\xBF"
            "Дата,Table,Duration,Amount,Payment,Note\n"
            "2025-05-01 15:05:00,\"Pool, 2\",60,1500,Card,\"said \"\"later\"\"\"\n"
            "2025-05-01 01:00:00,T,,,,a;b");
  // The file name takes the UTC date of now, which is 12:00Z on 1 May.
  EXPECT_EQ(historyCsvFileName(clock.nowMillis()), "billiard-history-2025-05-01.csv");
}

// Totals: 3000 + 100 + 1500 = 4600 over 6 sessions, which gives 766.67 per session; with no days
// the average is 0 rather than a division by zero.
TEST(Analytics, TotalsAndBars) {
  const std::vector<DayRevenue> days = {{"2025-05-01", 2, 3000}, {"2025-05-02", 1, 100}, {"2025-05-03", 3, 1500}};
  auto t = analyticsTotals(days);
  EXPECT_EQ(t.revenue, 4600);
  EXPECT_EQ(t.sessions, 6);
  EXPECT_NEAR(t.averagePerSession, 766.6667, 1e-3);
  EXPECT_EQ(analyticsTotals({}).averagePerSession, 0);
  // The highest is 3000. 100 / 3000 × 100 = 3.3 rounds to 3, which is raised to the floor of 4;
  // 1500 gives 50.
  EXPECT_EQ(dayBarHeights(days), (std::vector<int>{100, 4, 50}));
  EXPECT_EQ(dayBarHeights({{"d", 1, 0}, {"e", 1, 0}}), (std::vector<int>{4, 4}));
  const std::vector<TableRevenue> tables = {{"A", 1, 2000, 60}, {"B", 1, 1000, 30}, {"C", 1, 5, 10}};
  // Widths have no floor: 5 / 2000 × 100 = 0.25 rounds to 0.
  EXPECT_EQ(tableBarWidths(tables), (std::vector<int>{100, 50, 0}));
  EXPECT_EQ(tableBarWidths({{"A", 1, 0, 0}}), (std::vector<int>{0}));
  EXPECT_EQ(tableBarWidthPercent(1, 200), 1);  // 0.5 % rounds half up
}

TEST(Reports, DayBoundsAndPeriods) {
  testing::FakeClock clock;
  // 02:00 on 10 May local in UTC+5 is 21:00 on 9 May UTC.
  clock.setIso("2025-05-09T21:00:00.000Z");
  clock.setOffsetMinutes(300);
  // At UTC+5 the local date is 10 May, and its 00:00 is 19:00Z on 9 May; at UTC-4 the local date
  // is 9 May, whose 00:00 is 04:00Z.
  auto [start, end] = localDayBounds(clock, clock.nowMillis());
  EXPECT_EQ(start, "2025-05-09T19:00:00.000Z");
  EXPECT_EQ(end, "2025-05-10T18:59:59.999Z");
  clock.setOffsetMinutes(-240);
  std::tie(start, end) = localDayBounds(clock, clock.nowMillis());
  EXPECT_EQ(start, "2025-05-09T04:00:00.000Z");
  EXPECT_EQ(end, "2025-05-10T03:59:59.999Z");

  auto tenMay = millisFromIso("2025-05-10T08:00:00.000Z");
  // Ninety days back from 10 May passes 30 days to 10 April, 61 to 10 March and 89 to 10 February,
  // so the first day is 9 February.
  EXPECT_EQ(periodFirstDay(*tenMay, 7), "2025-05-03");
  EXPECT_EQ(periodFirstDay(*tenMay, 90), "2025-02-09");
}

}  // namespace
}  // namespace kivora::domain

// --- the analytics report

namespace kivora::domain {
namespace {

// A table called "gone" gets an empty name and type, as when its row was deleted; "A" is a pool
// table and any other is snooker.
PlayedSession play(const std::string& table, const std::string& from, const std::string& to, double amount,
                   OptText method = "cash", OptText tariffId = std::nullopt, OptText tariffName = std::nullopt) {
  PlayedSession p;
  p.tableId = table;
  p.tableName = table == "gone" ? "" : "Table " + table;
  p.tableType = table == "gone" ? "" : (table == "A" ? "pool" : "snooker");
  p.tariffId = std::move(tariffId);
  p.tariffName = std::move(tariffName);
  p.paymentMethod = std::move(method);
  p.startMillis = *millisFromIso(from);
  p.endMillis = *millisFromIso(to);
  // Integer division truncates the span to whole minutes.
  p.durationMinutes = (p.endMillis - p.startMillis) / kMillisPerMinute;
  p.amount = amount;
  return p;
}

// 1970-01-01 was a Thursday (3). An unpadded month, a non-digit or an empty string gives -1.
TEST(Analytics, WeekdayOfADate) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"1970-01-01", 3}, {"2025-05-12", 0}, {"2025-05-11", 6}, {"2024-02-29", 3},
      {"1969-12-29", 0}, {"2025-5-12", -1}, {"2025-05-1x", -1}, {"", -1}};
  for (const auto& [date, weekday] : cases) EXPECT_EQ(weekdayOf(date), weekday) << date;
}

// A UTC week from Monday 5 May 2025 00:00 to Monday 12 May 00:00, two tables.
TEST(Analytics, UtilisationHeatMapPeaksAndSharesBesideThePreviousWeek) {
  testing::FakeClock clock;
  const HallDay utc(clock, {});
  const std::vector<PlayedSession> week = {
      play("A", "2025-05-05T10:00:00.000Z", "2025-05-05T12:00:00.000Z", 200, "cash", "t1", "Hour"),
      play("B", "2025-05-05T11:00:00.000Z", "2025-05-05T13:00:00.000Z", 100, "card"),
      play("A", "2025-05-06T18:30:00.000Z", "2025-05-06T19:30:00.000Z", 50, "cash", "old", std::nullopt),
  };
  const std::vector<PlayedSession> before = {
      play("A", "2025-04-30T10:00:00.000Z", "2025-04-30T11:00:00.000Z", 80, "cash", "t1", "Hour"),
      play("B", "2025-04-30T10:00:00.000Z", "2025-04-30T10:30:00.000Z", 20, "account"),
  };
  // Open time is Monday 10:00–13:00 (180) plus Tuesday 18:30–19:30 (60), 240 in all. Played time
  // is 120 + 120 + 60 = 300, so utilisation is 300 / (240 × 2).
  const auto r = analyticsReport(week, before, utc, *millisFromIso("2025-05-05T00:00:00.000Z"),
                                 *millisFromIso("2025-05-12T00:00:00.000Z"), 2);
  // Open: Monday 10:00-13:00 and Tuesday 18:30-19:30; played 5 hours on 2 tables.
  EXPECT_EQ(r.current.openMinutes, 240);
  EXPECT_EQ(r.current.playedMinutes, 300);
  EXPECT_DOUBLE_EQ(r.current.utilisation, 300.0 / 480);
  EXPECT_EQ(r.current.revenue, 350);
  EXPECT_EQ(r.current.sessions, 3);
  // 300 played minutes over 3 sessions.
  EXPECT_EQ(r.current.averageMinutes, 100);
  // The previous week opens 10:00–11:00 on 30 April and plays 60 + 30 minutes on 2 tables.
  EXPECT_EQ(r.previous.openMinutes, 60);
  EXPECT_DOUBLE_EQ(r.previous.utilisation, 90.0 / 120);
  EXPECT_EQ(r.previous.revenue, 100);

  ASSERT_EQ(r.days.size(), 2u);
  EXPECT_EQ(r.days[0].date, "2025-05-05");
  EXPECT_EQ(r.days[0].openMinutes, 180);
  // Monday: 240 played over 180 open × 2 tables.
  EXPECT_DOUBLE_EQ(r.days[0].utilisation, 240.0 / 360);
  EXPECT_DOUBLE_EQ(r.days[1].utilisation, 0.5);

  ASSERT_EQ(r.tables.size(), 2u);
  EXPECT_EQ(r.tables[0].tableId, "A");
  // A played 120 + 60 = 180 of 240 open minutes, and 60 of 60 before; B played 120 of 240 now and
  // 30 of 60 before.
  EXPECT_DOUBLE_EQ(r.tables[0].utilisation, 0.75);
  EXPECT_DOUBLE_EQ(r.tables[0].previousUtilisation, 1.0);
  EXPECT_DOUBLE_EQ(r.tables[1].utilisation, 0.5);
  EXPECT_DOUBLE_EQ(r.tables[1].previousUtilisation, 0.5);
  // A table on the floor that never played has its row, last, at 0 %.
  const std::vector<ActiveTable> floor = {{"A", "Table A"}, {"C", "Corner"}};
  // Three tables now share the 240 open minutes, so the hall is at 300 / 720.
  const auto withIdle = analyticsReport(week, before, utc, *millisFromIso("2025-05-05T00:00:00.000Z"),
                                        *millisFromIso("2025-05-12T00:00:00.000Z"), 3, floor);
  ASSERT_EQ(withIdle.tables.size(), 3u);
  EXPECT_EQ(withIdle.tables[2].tableId, "C");
  EXPECT_EQ(withIdle.tables[2].tableName, "Corner");
  EXPECT_EQ(withIdle.tables[2].playedMinutes, 0);
  EXPECT_DOUBLE_EQ(withIdle.tables[2].utilisation, 0);
  EXPECT_DOUBLE_EQ(withIdle.current.utilisation, 300.0 / 720);

  // Each hour of the week came once: the cell is the mean tables in play.
  EXPECT_DOUBLE_EQ(r.heat[0][10], 1);
  EXPECT_DOUBLE_EQ(r.heat[0][11], 2);
  EXPECT_DOUBLE_EQ(r.heat[0][12], 1);
  EXPECT_DOUBLE_EQ(r.heat[0][13], 0);
  // One table plays half of hour 18 and half of hour 19 on the single Tuesday.
  EXPECT_DOUBLE_EQ(r.heat[1][18], 0.5);
  EXPECT_DOUBLE_EQ(r.heat[1][19], 0.5);
  EXPECT_DOUBLE_EQ(r.heatMax, 2);
  // Two tables fill hour 11 on one of the period's 7 days.
  EXPECT_DOUBLE_EQ(r.hourly[11], 2.0 / 7);
  // Hour 11 has 2/7, while 10 and 12 tie at 1/7 and come in that order; the evening hours at 0.5/7
  // fall outside the three.
  EXPECT_EQ(r.peakHours, (std::vector<int>{11, 10, 12}));

  auto keys = [](const std::vector<RevenueShare>& s) {
    std::vector<std::string> out;
    for (const auto& e : s) out.push_back(e.key + "=" + plainNumber(e.revenue) + "/" + plainNumber(e.previousRevenue));
    return out;
  };
  // Tariff keys: "t1" is named; "" is the untariffed play of B (100 now, 20 before); "?" is the
  // tariff "old", which has no name. A method seen only in the previous week ("account") still
  // gets a row at 0.
  EXPECT_EQ(keys(r.byTariff), (std::vector<std::string>{"t1=200/80", "=100/20", "?=50/0"}));
  EXPECT_EQ(r.byTariff[0].name, "Hour");
  EXPECT_EQ(keys(r.byPayment), (std::vector<std::string>{"cash=250/80", "card=100/0", "account=0/20"}));
  EXPECT_EQ(keys(r.byTableType), (std::vector<std::string>{"pool=250/80", "snooker=100/20"}));
}

// A hall in UTC+5 whose day starts at 04:00: a night's play belongs to the
// evening's weekday; a play still counted past now is cut at now; a play with
// its end before its start counts nothing.
TEST(Analytics, NightPlayStaysOnTheEveningsWeekdayAndNothingCountsPastNow) {
  testing::FakeClock clock;
  clock.setOffsetMinutes(300);
  // The clock is UTC+5 and the hall day starts at 04:00 local.
  const HallDay day(clock, HallDaySettings{"", 4});
  // Friday 9 May 23:30 local (18:30Z) to Saturday 01:30 local (20:30Z).
  const std::vector<PlayedSession> plays = {
      play("A", "2025-05-09T18:30:00.000Z", "2025-05-09T20:30:00.000Z", 10),
      play("B", "2025-05-10T05:00:00.000Z", "2025-05-10T09:00:00.000Z", 10),  // 10:00-14:00 local, now 12:00
      play("gone", "2025-05-10T05:00:00.000Z", "2025-05-10T04:00:00.000Z", 10),
  };
  // The period: Monday 5 May 04:00 local to Saturday 10 May 12:00 local.
  const auto r = analyticsReport(plays, {}, day, *millisFromIso("2025-05-04T23:00:00.000Z"),
                                 *millisFromIso("2025-05-10T07:00:00.000Z"), 3);
  // Row 4 is Friday: the night play covers half of 23:00, all of 00:00 and half of 01:00 local.
  // All of this falls before 04:00 Saturday, so it stays on Friday's row.
  EXPECT_DOUBLE_EQ(r.heat[4][23], 0.5);
  EXPECT_DOUBLE_EQ(r.heat[4][0], 1);
  EXPECT_DOUBLE_EQ(r.heat[4][1], 0.5);
  // Saturday's hour 0 would be Sunday 00:00 local, which is after now.
  EXPECT_DOUBLE_EQ(r.heat[5][0], 0);
  // B plays 10:00–14:00 local, but now is 12:00, so only hours 10 and 11 count.
  EXPECT_DOUBLE_EQ(r.heat[5][10], 1);
  EXPECT_DOUBLE_EQ(r.heat[5][11], 1);
  EXPECT_DOUBLE_EQ(r.heat[5][12], 0);  // after now
  ASSERT_EQ(r.days.size(), 2u);
  EXPECT_EQ(r.days[0].date, "2025-05-09");
  // Friday's open time is 23:30–01:30; Saturday's is 10:00–12:00, cut at now.
  EXPECT_EQ(r.days[0].openMinutes, 120);
  EXPECT_EQ(r.days[1].openMinutes, 120);  // cut at now
  // 120 + 120 + 0, because the play whose end precedes its start adds nothing.
  EXPECT_EQ(r.current.playedMinutes, 240);
  ASSERT_EQ(r.tables.size(), 3u);
  // The table with an empty name is shown by its id.
  EXPECT_EQ(r.tables[2].tableName, "gone");
  EXPECT_EQ(r.tables[2].playedMinutes, 0);
  ASSERT_EQ(r.byTableType.size(), 3u);
  // "pool", "snooker" and "" each earned 10, so the tie is settled by key and "" comes first.
  EXPECT_EQ(r.byTableType.front().key, "");  // equal revenue: by key
}

TEST(Analytics, NoPlayGivesAnEmptyReport) {
  testing::FakeClock clock;
  const HallDay utc(clock, {});
  // The period is 7 days from instant 0 with no tables, which tests the divisions by zero.
  const auto r = analyticsReport({}, {}, utc, 0, 7 * kMillisPerDay, 0);
  EXPECT_EQ(r.current.utilisation, 0);
  EXPECT_EQ(r.heatMax, 0);
  EXPECT_TRUE(r.peakHours.empty());
  EXPECT_TRUE(r.byTariff.empty());
  // The heat map keeps all 7 weekday rows in JSON even with no play.
  EXPECT_EQ(r.toJson()["heat"].size(), 7u);
}

}  // namespace
}  // namespace kivora::domain
