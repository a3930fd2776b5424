// History filter, CSV text and analytics figures, with no database.
#include <gtest/gtest.h>

#include "core/domain/reports.h"
#include "core/platform/testing/fakes.h"
#include "core/util/time.h"

namespace kivora::domain {
namespace {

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
  auto r = filterHistory(h, all, utc);
  EXPECT_EQ(r.sessions.size(), 3u);
  EXPECT_EQ(r.total, 1500);  // a missing amount counts 0

  HistoryFilter f;
  f.tableId = "T1";
  EXPECT_TRUE(f.active());
  EXPECT_EQ(filterHistory(h, f, utc).sessions.size(), 2u);

  f = HistoryFilter{};
  f.paymentMethod = "card";
  r = filterHistory(h, f, utc);
  ASSERT_EQ(r.sessions.size(), 1u);
  EXPECT_EQ(r.total, 500);

  // The day is the hall day of the start (here a UTC hall from 00:00); both
  // bounds are inclusive.
  f = HistoryFilter{};
  f.fromDate = "2025-05-02";
  f.toDate = "2025-05-02";
  r = filterHistory(h, f, utc);
  ASSERT_EQ(r.sessions.size(), 1u);
  EXPECT_EQ(r.sessions[0].id, "2");
}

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
  EXPECT_EQ(csvField("a;b"), "a;b");
  EXPECT_EQ(csvField("say \"hi\", ok"), "\"say \"\"hi\"\", ok\"");
  EXPECT_EQ(csvField("two\nlines"), "\"two\nlines\"");
  // A note typed on another system may end its lines with CR LF or CR alone;
  // a spreadsheet would read a bare CR as the end of the record.
  EXPECT_EQ(csvField("two\r\nlines"), "\"two\r\nlines\"");
  EXPECT_EQ(csvField("old\rmac"), "\"old\rmac\"");
  EXPECT_EQ(plainNumber(1500), "1500");
  EXPECT_EQ(plainNumber(19.99), "19.99");
  EXPECT_EQ(plainNumber(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(plainNumber(-2.5), "-2.5");
  EXPECT_EQ(plainNumber(0.000001), "0.000001");
  EXPECT_EQ(plainNumber(1.5e-7), "1.5e-7");
  EXPECT_EQ(plainNumber(1e21), "1e+21");
  EXPECT_EQ(plainNumber(123456789012345680000.0), "123456789012345680000");

  testing::FakeClock clock;
  clock.setIso("2025-05-01T12:00:00.000Z");
  clock.setOffsetMinutes(300);
  auto a = ended("1", "T1", "2025-05-01T10:05:00.000Z", 1500, "card");
  a.tableName = "Pool, 2";
  a.note = "said \"later\"";
  auto b = ended("2", "T1", "2025-04-30T20:00:00.000Z", std::nullopt, std::nullopt);
  b.tableName = "T";
  b.durationMinutes.reset();
  b.note = "a;b";

  CsvOptions options;
  options.header = {"Дата", "Table", "Duration", "Amount", "Payment", "Note"};
  options.paymentLabel = [](const std::string& m) { return m == "card" ? std::string("Card") : m; };
  const std::string csv = historyCsv({a, b}, {}, options, clock);
  EXPECT_EQ(csv,
            "\xEF\xBB\xBF"
            "Дата,Table,Duration,Amount,Payment,Note\n"
            "2025-05-01 15:05:00,\"Pool, 2\",60,1500,Card,\"said \"\"later\"\"\"\n"
            "2025-05-01 01:00:00,T,,,,a;b");
  EXPECT_EQ(historyCsvFileName(clock.nowMillis()), "billiard-history-2025-05-01.csv");
}

TEST(Analytics, TotalsAndBars) {
  const std::vector<DayRevenue> days = {{"2025-05-01", 2, 3000}, {"2025-05-02", 1, 100}, {"2025-05-03", 3, 1500}};
  auto t = analyticsTotals(days);
  EXPECT_EQ(t.revenue, 4600);
  EXPECT_EQ(t.sessions, 6);
  EXPECT_NEAR(t.averagePerSession, 766.6667, 1e-3);
  EXPECT_EQ(analyticsTotals({}).averagePerSession, 0);
  EXPECT_EQ(dayBarHeights(days), (std::vector<int>{100, 4, 50}));
  EXPECT_EQ(dayBarHeights({{"d", 1, 0}, {"e", 1, 0}}), (std::vector<int>{4, 4}));
  const std::vector<TableRevenue> tables = {{"A", 1, 2000, 60}, {"B", 1, 1000, 30}, {"C", 1, 5, 10}};
  EXPECT_EQ(tableBarWidths(tables), (std::vector<int>{100, 50, 0}));
  EXPECT_EQ(tableBarWidths({{"A", 1, 0, 0}}), (std::vector<int>{0}));
  EXPECT_EQ(tableBarWidthPercent(1, 200), 1);  // 0.5 % rounds half up
}

TEST(Reports, DayBoundsAndPeriods) {
  testing::FakeClock clock;
  // 02:00 on 10 May local in UTC+5 is 21:00 on 9 May UTC.
  clock.setIso("2025-05-09T21:00:00.000Z");
  clock.setOffsetMinutes(300);
  auto [start, end] = localDayBounds(clock, clock.nowMillis());
  EXPECT_EQ(start, "2025-05-09T19:00:00.000Z");
  EXPECT_EQ(end, "2025-05-10T18:59:59.999Z");
  clock.setOffsetMinutes(-240);
  std::tie(start, end) = localDayBounds(clock, clock.nowMillis());
  EXPECT_EQ(start, "2025-05-09T04:00:00.000Z");
  EXPECT_EQ(end, "2025-05-10T03:59:59.999Z");

  auto tenMay = millisFromIso("2025-05-10T08:00:00.000Z");
  EXPECT_EQ(periodFirstDay(*tenMay, 7), "2025-05-03");
  EXPECT_EQ(periodFirstDay(*tenMay, 90), "2025-02-09");
}

}  // namespace
}  // namespace kivora::domain
