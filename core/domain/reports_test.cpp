// The report reads against a real SQLite database: the hall's day bounds,
// history pages with the filter's count and sum, the analytics by the hall's
// day and by table, the same rows as the plain statements for a UTC hall, and
// index searches for every time bound.
#include "core/domain/reports.h"

#include "core/domain/conflicts.h"

#include <gtest/gtest.h>

#include "core/domain/testing/domain_fixture.h"
#include "core/platform/testing/recording_database.h"
#include "core/platform/testing/sqlite.h"
#include "core/util/time.h"

namespace kivora::domain {
namespace {

using testing::DomainFixture;

struct ReportReads : DomainFixture {
  int next = 0;
  // The query plan of a statement, one step a line ("" with a failure when it cannot be had).
  std::string planOf(const std::string& sql, const Values& values) {
    auto plan = db->select("EXPLAIN QUERY PLAN " + sql, values);
    EXPECT_TRUE(plan.ok()) << plan.error();
    std::string details;
    if (plan)
      for (const Row& step : *plan) details += step["detail"].get<std::string>() + "\n";
    return details;
  }
  std::string addTable(const std::string& name) {
    const std::string id = "table-" + std::to_string(++next);
    exec("INSERT INTO billiard_tables (id, business_id, name, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
         {id, kBusiness, name, "2025-01-01T00:00:00.000Z", "2025-01-01T00:00:00.000Z"});
    return id;
  }
  void addSession(const std::string& tableId, const std::string& startedAt, const Json& endedAt, const Json& amount,
                  int64_t minutes = 60, const std::string& business = kBusiness) {
    exec("INSERT INTO billiard_sessions (id, business_id, table_id, started_at, ended_at, duration_minutes, "
         "rate_per_hour, amount, payment_method, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, 0, ?, 'cash', ?, ?)",
         {"s-" + std::to_string(++next), business, tableId, startedAt, endedAt, minutes, amount, startedAt, startedAt});
  }
};

TEST_F(ReportReads, TodaysRevenueUsesTheLocalDayEastOfUtc) {
  const std::string t = addTable("T");
  // Now: 10:00 on 10 May in UTC+5; the local day is 9 May 19:00Z .. 10 May 18:59:59.999Z.
  clock.setIso("2025-05-10T05:00:00.000Z");
  clock.setOffsetMinutes(300);
  addSession(t, "2025-05-09T18:00:00.000Z", "2025-05-09T19:30:00.000Z", 700);  // started yesterday, ended after midnight
  addSession(t, "2025-05-09T17:00:00.000Z", "2025-05-09T18:59:59.999Z", 111);  // ended yesterday (local)
  addSession(t, "2025-05-10T04:00:00.000Z", "2025-05-10T04:30:00.000Z", 300);
  addSession(t, "2025-05-10T04:40:00.000Z", nullptr, nullptr);                  // still running
  addSession(t, "2025-05-10T04:00:00.000Z", "2025-05-10T04:30:00.000Z", 999, 60, "other-business");
  auto stats = dashboardStats(ctx(), kBusiness);
  ASSERT_TRUE(stats.ok()) << stats.error();
  EXPECT_EQ(stats->todayRevenue, 1000);
  EXPECT_EQ(dashboardStats(ctx(), "nobody")->todayRevenue, 0);
}

TEST_F(ReportReads, HistoryPagesThroughEverySessionWithTheFiltersCountAndSum) {
  const std::string t = addTable("Pool");
  int64_t start = *millisFromIso("2025-01-01T10:00:00.000Z");
  for (int i = 0; i < 150; ++i, start += 3'600'000)
    addSession(t, isoFromMillis(start), isoFromMillis(start + 1'800'000), 100);
  addSession(t, isoFromMillis(start), nullptr, nullptr);  // running: not history
  auto first = historyPage(ctx(), kBusiness, HistoryFilter{}, std::nullopt, kHistoryLimit);
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_EQ(first->size(), 100u);
  EXPECT_EQ(first->front().startedAt, isoFromMillis(start - 3'600'000));  // newest start first
  EXPECT_EQ(first->front().tableName, "Pool");
  auto rest = historyPage(ctx(), kBusiness, HistoryFilter{},
                          HistoryCursor{first->back().startedAt, first->back().id}, kHistoryLimit);
  ASSERT_TRUE(rest.ok()) << rest.error();
  ASSERT_EQ(rest->size(), 50u);
  EXPECT_EQ(rest->back().startedAt, "2025-01-01T10:00:00.000Z");
  auto summary = historySummary(ctx(), kBusiness, HistoryFilter{});
  ASSERT_TRUE(summary.ok()) << summary.error();
  EXPECT_EQ(summary->count, 150);
  EXPECT_EQ(summary->total, 15000);
  EXPECT_TRUE(*hasHistory(ctx(), kBusiness));
  EXPECT_FALSE(*hasHistory(ctx(), "nobody"));

  int pages = 0, rows = 0;
  ASSERT_TRUE(forEachHistoryPage(ctx(), kBusiness, HistoryFilter{}, 40, [&](const std::vector<BilliardSession>& p) {
                ++pages;
                rows += static_cast<int>(p.size());
                return okStatus();
              }).ok());
  EXPECT_EQ(pages, 4);
  EXPECT_EQ(rows, 150);
  const std::string csv = historyCsv(*first, {}, CsvOptions{}, clock);
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 100);  // header + 100 lines, no trailing break
  EXPECT_NE(csv.back(), '\n');
}

// Pages joined up give exactly the filter over the whole list, ties on the
// start included, for every kind of filter; each page is one index walk in
// start order, never a sort of the history.
TEST_F(ReportReads, HistoryPagesMatchTheFilterOverTheWholeList) {
  const std::vector<std::string> tables = {addTable("A"), addTable("B"), addTable("C")};
  clock.setOffsetMinutes(300);
  kivora::testing::SeededRandom r(11);
  int64_t start = *millisFromIso("2025-03-01T00:00:00.000Z");
  const char* methods[] = {"cash", "card", "account"};
  for (int i = 0; i < 400; ++i) {
    uint8_t b[3];
    r.fill(b, 3);
    if (b[2] % 4) start += 60'000LL * (b[0] + 1);  // a quarter share their start with the one before
    std::string startedAt = isoFromMillis(start);
    if (b[2] % 9 == 0) {  // a device that stored its own offset form
      startedAt = isoFromMillis(start - 5 * 3'600'000).substr(0, 19) + "-05:00";
    }
    exec("INSERT INTO billiard_sessions (id, business_id, table_id, started_at, ended_at, duration_minutes, "
         "rate_per_hour, amount, payment_method, created_at, updated_at) VALUES (?, ?, ?, ?, ?, 30, 0, ?, ?, ?, ?)",
         {"s-" + std::to_string(b[1]) + "-" + std::to_string(i), kBusiness, tables[b[1] % 3], startedAt,
          isoFromMillis(start + 1'800'000), b[0] + 0.25, methods[b[2] % 3], startedAt, startedAt});
  }
  auto all = db->select(
      "SELECT s.*, t.name AS table_name FROM billiard_sessions s LEFT JOIN billiard_tables t ON t.id = s.table_id "
      "WHERE s.business_id=? AND s.ended_at IS NOT NULL ORDER BY s.started_at DESC, s.id DESC",
      {kBusiness});
  ASSERT_TRUE(all.ok()) << all.error();
  const auto everything = BilliardSession::fromRows(std::move(*all));
  ASSERT_EQ(everything.size(), 400u);

  HistoryFilter byTable;
  byTable.tableId = tables[1];
  HistoryFilter byPayment;
  byPayment.paymentMethod = "card";
  HistoryFilter byDays;
  byDays.fromDate = "2025-03-03";
  byDays.toDate = "2025-03-05";
  HistoryFilter everyFilter = byDays;
  everyFilter.tableId = tables[0];
  everyFilter.paymentMethod = "cash";
  for (int dayStart : {0, 4}) {
    DomainContext c = ctx();
    c.hallDay.dayStartHour = dayStart;
    const HallDay day = c.day();
    for (const HistoryFilter& f : {HistoryFilter{}, byTable, byPayment, byDays, everyFilter}) {
      SCOPED_TRACE(f.toJson().dump() + " from " + std::to_string(dayStart));
      const auto expected = filterHistory(everything, f, day);
      ASSERT_GT(expected.sessions.size(), 0u);
      std::vector<std::string> got;
      ASSERT_TRUE(forEachHistoryPage(c, kBusiness, f, 7, [&](const std::vector<BilliardSession>& p) {
                    for (const auto& s : p) got.push_back(s.id);
                    return okStatus();
                  }).ok());
      std::vector<std::string> want;
      for (const auto& s : expected.sessions) want.push_back(s.id);
      // Rows stored with an offset sort by their text, as the list does.
      EXPECT_EQ(got, want);
      auto summary = historySummary(c, kBusiness, f);
      ASSERT_TRUE(summary.ok());
      EXPECT_EQ(summary->count, static_cast<int64_t>(want.size()));
      EXPECT_DOUBLE_EQ(summary->total, expected.total);
    }
  }
  HistoryFilter backwards;
  backwards.fromDate = "2025-03-05";
  backwards.toDate = "2025-03-03";
  EXPECT_TRUE(fromAfterTo(backwards));
  EXPECT_TRUE(historyPage(ctx(), kBusiness, backwards, std::nullopt, 10)->empty());
  EXPECT_EQ(historySummary(ctx(), kBusiness, backwards)->count, 0);

  // The plan: an index search in start order, at most a sort of equal starts.
  for (const HistoryFilter& f : {HistoryFilter{}, byTable, everyFilter}) {
    SCOPED_TRACE(f.toJson().dump());
    kivora::testing::RecordingDatabase recording(*db);
    DomainContext rc{recording, clock, random, log};
    ASSERT_TRUE(historyPage(rc, kBusiness, f, HistoryCursor{"2025-03-04T00:00:00.000Z", "s-2"}, 20).ok());
    const std::string details = planOf(recording.lastRead().sql, recording.lastRead().values);
    EXPECT_NE(details.find("SEARCH s USING INDEX idx_billiard_sessions_biz (business_id=? AND started_at"),
              std::string::npos)
        << details;
    EXPECT_EQ(details.find("USE TEMP B-TREE FOR ORDER BY"), std::string::npos) << details;
  }
}

TEST_F(ReportReads, AnalyticsByHallDayAndByTable) {
  const std::string a = addTable("A");
  const std::string b = addTable("B");
  const std::string gone = addTable("Gone");
  clock.setIso("2025-05-10T12:00:00.000Z");
  clock.setOffsetMinutes(300);
  // 23:30 local on 3 May in UTC+5, and 02:30 local on 4 May (21:30 UTC on 3 May).
  addSession(a, "2025-05-03T18:30:00.000Z", "2025-05-03T19:30:00.000Z", 1000, 60);
  addSession(a, "2025-05-03T21:30:00.000Z", "2025-05-03T22:30:00.000Z", 500, 61);
  addSession(b, "2025-05-09T10:00:00.000Z", "2025-05-09T11:00:00.000Z", 2500, 90);
  addSession(gone, "2025-05-09T12:00:00.000Z", "2025-05-09T13:00:00.000Z", 40, 30);
  addSession(b, "2025-05-02T23:59:59.999Z", "2025-05-03T01:00:00.000Z", 9);  // 04:59 local on 3 May: in
  addSession(b, "2025-05-02T18:59:59.999Z", "2025-05-03T01:00:00.000Z", 9999);  // 23:59 local on 2 May: before
  exec("PRAGMA foreign_keys=OFF");
  exec("DELETE FROM billiard_tables WHERE id=?", {gone});
  exec("PRAGMA foreign_keys=ON");

  auto days = dailyRevenue(ctx(), kBusiness, 7);
  ASSERT_TRUE(days.ok()) << days.error();
  ASSERT_EQ(days->size(), 3u);
  EXPECT_EQ((*days)[0].date, "2025-05-03");
  EXPECT_EQ((*days)[0].sessions, 2);
  EXPECT_EQ((*days)[0].revenue, 1009);
  EXPECT_EQ((*days)[1].date, "2025-05-04");
  EXPECT_EQ((*days)[1].revenue, 500);
  EXPECT_EQ((*days)[2].date, "2025-05-09");
  EXPECT_EQ((*days)[2].revenue, 2540);  // the deleted table's session still counts here

  auto tables = tableRevenue(ctx(), kBusiness, 7);
  ASSERT_TRUE(tables.ok()) << tables.error();
  ASSERT_EQ(tables->size(), 2u);  // ...but has no bar by table
  EXPECT_EQ((*tables)[0].tableName, "B");
  EXPECT_EQ((*tables)[0].revenue, 2509);
  EXPECT_EQ((*tables)[1].tableName, "A");
  EXPECT_EQ((*tables)[1].sessions, 2);
  EXPECT_EQ((*tables)[1].avgMinutes, 61);  // 60.5 rounds half up

  // With the day starting at 04:00 the night of 3 to 4 May is one day.
  DomainContext c = ctx();
  c.hallDay.dayStartHour = 4;
  days = dailyRevenue(c, kBusiness, 7);
  ASSERT_TRUE(days.ok());
  ASSERT_EQ(days->size(), 2u);
  EXPECT_EQ((*days)[0].date, "2025-05-03");
  EXPECT_EQ((*days)[0].sessions, 3);
  EXPECT_EQ((*days)[0].revenue, 1509);
  EXPECT_EQ((*days)[1].date, "2025-05-09");
}

TEST_F(ReportReads, AnalyticsReportReadsBothPeriodsInOneIndexSearch) {
  const std::string a = addTable("A");
  const std::string b = addTable("B");
  addTable("Idle");  // active, never played: counts in the hall's open table-hours
  exec("INSERT INTO billiard_tariffs (id, business_id, name, created_at, updated_at) VALUES ('t1', ?, 'Hour', ?, ?)",
       {kBusiness, "2025-01-01T00:00:00.000Z", "2025-01-01T00:00:00.000Z"});
  clock.setIso("2025-05-12T00:00:00.000Z");  // a UTC hall; the 7-day period starts on 5 May 00:00
  addSession(a, "2025-05-05T10:00:00.000Z", "2025-05-05T12:00:00.000Z", 200);
  addSession(b, "2025-05-05T06:00:00-05:00", "2025-05-05T12:00:00.000Z", 100);  // 11:00Z stored with an offset
  addSession(a, "2025-05-04T23:00:00.000Z", "2025-05-05T00:00:00.000Z", 7);      // the previous period
  addSession(a, "2025-04-27T23:59:00.000Z", "2025-04-28T00:30:00.000Z", 9);      // before both: left out
  addSession(b, "2025-05-11T20:00:00.000Z", nullptr, nullptr);                     // running: left out
  exec("UPDATE billiard_sessions SET tariff_id='t1' WHERE amount=200");
  exec("UPDATE billiard_sessions SET tariff_id='gone', payment_method='card' WHERE amount=100");

  kivora::testing::RecordingDatabase recording(*db);
  DomainContext rc{recording, clock, random, log};
  auto r = readAnalyticsReport(rc, kBusiness, 7);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->tableCount, 3);
  EXPECT_EQ(r->current.sessions, 2);
  EXPECT_EQ(r->current.openMinutes, 120);
  EXPECT_EQ(r->current.playedMinutes, 180);
  EXPECT_DOUBLE_EQ(r->current.utilisation, 180.0 / 360);
  EXPECT_EQ(r->previous.revenue, 7);
  EXPECT_DOUBLE_EQ(r->heat[0][11], 2);
  ASSERT_EQ(r->byTariff.size(), 3u);
  EXPECT_EQ(r->byTariff[0].name, "Hour");
  EXPECT_EQ(r->byTariff[1].key, "?");  // a tariff that is gone
  EXPECT_EQ(r->byTariff[2].previousRevenue, 7);
  EXPECT_EQ(r->byPayment[0].key, "cash");
  EXPECT_EQ(r->byTableType[0].key, "standard");

  bool searched = false;
  for (const auto& read : recording.statements) {
    if (read.sql.find("FROM billiard_sessions") == std::string::npos) continue;
    const std::string details = planOf(read.sql, read.values);
    EXPECT_EQ(details.find("SCAN"), std::string::npos) << details;
    searched = details.find("idx_billiard_sessions_biz (business_id=? AND started_at>?)") != std::string::npos;
  }
  EXPECT_TRUE(searched);
}

// Statistics of a long history (as ANALYZE would write them for a million
// sessions on a dozen tables) do not turn any read into a walk over every
// year: each still searches the business index from its first instant.
TEST_F(ReportReads, ReadsKeepTheirIndexSearchUnderStatisticsOfALongHistory) {
  const std::string t = addTable("T");
  clock.setIso("2025-05-10T12:00:00.000Z");
  addSession(t, "2025-05-09T10:00:00.000Z", "2025-05-09T11:00:00.000Z", 100);
  exec("ANALYZE");
  exec("DELETE FROM sqlite_stat1");
  exec("INSERT INTO sqlite_stat1 (tbl, idx, stat) VALUES "
       "('billiard_sessions', 'idx_billiard_sessions_biz', '1000000 1000000 1'), "
       "('billiard_sessions', 'idx_billiard_sessions_table', '1000000 83334 1'), "
       "('billiard_tables', 'idx_billiard_tables_biz', '12 12')");
  exec("ANALYZE sqlite_schema");

  kivora::testing::RecordingDatabase recording(*db);
  DomainContext rc{recording, clock, random, log};
  HistoryFilter month;
  month.paymentMethod = "cash";
  month.fromDate = "2025-04-01";
  month.toDate = "2025-04-30";
  const std::vector<std::pair<std::string, std::function<bool()>>> reads = {
      {"daily", [&] { return dailyRevenue(rc, kBusiness, 90).ok(); }},
      {"tables", [&] { return tableRevenue(rc, kBusiness, 90).ok(); }},
      {"report", [&] { return readAnalyticsReport(rc, kBusiness, 90).ok(); }},
      {"first page", [&] { return historyPage(rc, kBusiness, {}, std::nullopt, kHistoryLimit).ok(); }},
      {"month summary", [&] { return historySummary(rc, kBusiness, month).ok(); }},
  };
  for (const auto& [name, read] : reads) {
    SCOPED_TRACE(name);
    recording.clear();
    ASSERT_TRUE(read());
    for (const auto& st : recording.statements) {
      if (st.sql.find("FROM billiard_sessions") == std::string::npos) continue;
      const std::string details = planOf(st.sql, st.values);
      // The first page walks the index in start order from the newest; the rest search from their first instant.
      EXPECT_NE(details.find(name == "first page" ? "SEARCH s USING INDEX idx_billiard_sessions_biz (business_id=?)"
                                                  : "idx_billiard_sessions_biz (business_id=? AND started_at>?"),
                std::string::npos)
          << details;
      EXPECT_EQ(details.find("SCAN"), std::string::npos) << details;
      EXPECT_EQ(details.find("idx_billiard_sessions_table"), std::string::npos) << details;
    }
  }
}

// The conflict reads every floor turn makes look at running play and at
// plays counted twice only: a long paid history adds nothing to them.
TEST_F(ReportReads, ConflictReadsSearchRunningPlayAndPlaysPaidTwiceOnly) {
  const std::string t = addTable("T"), u = addTable("U");
  auto income = [&](const std::string& id, const std::string& session, const Json& voided = nullptr) {
    exec("INSERT INTO finance_transactions (id, business_id, type, amount, date, created_at, updated_at, "
         "session_id, voided_at) VALUES (?, ?, 'income', 100, '2025-05-09', ?, ?, ?, ?)",
         {id, kBusiness, "2025-05-09T11:00:00.000Z", "2025-05-09T11:00:00.000Z", session, voided});
  };
  for (int i = 0; i < 40; ++i) {
    addSession(t, "2025-05-09T10:00:00.000Z", "2025-05-09T11:00:00.000Z", 100);
    income("f-" + std::to_string(i), "s-" + std::to_string(next));
  }
  const std::string paidTwice = "s-" + std::to_string(next);
  income("again", paidTwice);
  income("voided-again", "s-" + std::to_string(next - 1), "2025-05-09T12:00:00.000Z");
  addSession(u, "2025-05-10T10:00:00.000Z", nullptr, nullptr);
  addSession(u, "2025-05-10T10:05:00.000Z", nullptr, nullptr);
  addSession(t, "2025-05-10T10:00:00.000Z", nullptr, nullptr);

  kivora::testing::RecordingDatabase recording(*db);
  auto found = findConflicts(recording, kBusiness);
  ASSERT_TRUE(found.ok()) << found.error();
  ASSERT_EQ(found->paidTwice.size(), 1u);
  EXPECT_EQ(found->paidTwice[0].sessionId, paidTwice);
  EXPECT_EQ(found->paidTwice[0].payments.size(), 2u);
  ASSERT_EQ(found->playedTwice.size(), 1u);
  EXPECT_EQ(found->playedTwice[0].tableId, u);
  ASSERT_FALSE(recording.statements.empty());
  for (const auto& st : recording.statements) {
    const std::string details = planOf(st.sql, st.values);
    EXPECT_EQ(details.find("SCAN"), std::string::npos) << st.sql << "\n" << details;
    EXPECT_EQ(details.find("idx_billiard_sessions_biz"), std::string::npos) << st.sql << "\n" << details;
  }
}

// For a UTC hall from 00:00 the reads answer exactly what the plain
// statements over UTC days answer, also for times stored with an offset, and
// search an index for every time bound.

TEST_F(ReportReads, SameRowsAsThePlainStatementsWithIndexSearches) {
  std::vector<std::string> tables;
  for (int i = 0; i < 6; ++i) tables.push_back(addTable("T" + std::to_string(i)));
  clock.setIso("2025-05-10T12:00:00.000Z");
  clock.setOffsetMinutes(0);  // a UTC hall whose day starts at 00:00: the plain statements' days
  int64_t start = *millisFromIso("2025-01-20T00:00:00.000Z");
  kivora::testing::SeededRandom r(7);
  for (int i = 0; i < 600; ++i) {
    uint8_t b[3];
    r.fill(b, 3);
    start += 1000LL * 60 * (b[0] * 2 + 17);
    const std::string& table = tables[b[1] % tables.size()];
    std::string startedAt = isoFromMillis(start);
    if (b[2] % 7 == 0) startedAt = startedAt.substr(0, 19) + "-05:00";  // a foreign device's offset form
    const Json ended = b[2] % 11 == 0 ? Json(nullptr) : Json(isoFromMillis(start + 3'000'000));
    addSession(table, startedAt, ended, b[2] % 5 == 0 ? Json(nullptr) : Json(b[0] + 0.5), b[1]);
  }
  const std::string first = periodFirstDay(clock.nowMillis(), 90);
  const auto [dayStart, dayEnd] = localDayBounds(clock, clock.nowMillis());
  struct Read {
    std::string name;
    std::function<Json()> ours;
    std::string plain;
    Values values;
  };
  kivora::testing::RecordingDatabase recording(*db);
  DomainContext c = ctx();
  DomainContext rc{recording, clock, random, log};
  auto toJson = [](const auto& list) {
    Json j = Json::array();
    for (const auto& e : list) j.push_back(e.toJson());
    return j;
  };
  const std::vector<Read> reads = {
      {"dashboard", [&] { return Json(dashboardStats(rc, kBusiness)->todayRevenue); },
       "SELECT COALESCE(SUM(amount),0) AS total FROM billiard_sessions WHERE business_id=? AND ended_at IS NOT NULL "
       "AND ended_at >= ? AND ended_at <= ?",
       {kBusiness, dayStart, dayEnd}},
      {"daily", [&] { return toJson(*dailyRevenue(rc, kBusiness, 90)); },
       "SELECT date(started_at) AS date, COUNT(*) AS sessions, COALESCE(SUM(amount),0) AS revenue FROM "
       "billiard_sessions WHERE business_id=? AND ended_at IS NOT NULL AND date(started_at) >= ? GROUP BY "
       "date(started_at) ORDER BY date ASC",
       {kBusiness, first}},
      {"tables", [&] { return toJson(*tableRevenue(rc, kBusiness, 90)); },
       "SELECT t.name AS table_name, COUNT(s.id) AS sessions, COALESCE(SUM(s.amount),0) AS revenue, "
       "COALESCE(AVG(s.duration_minutes),0) AS avg_minutes FROM billiard_sessions s JOIN billiard_tables t ON t.id = "
       "s.table_id WHERE s.business_id=? AND s.ended_at IS NOT NULL AND date(s.started_at) >= ? GROUP BY "
       "s.table_id, t.name ORDER BY revenue DESC",
       {kBusiness, first}},
  };
  for (const auto& read : reads) {
    SCOPED_TRACE(read.name);
    const Json ours = read.ours();
    auto plain = db->select(read.plain, read.values);
    ASSERT_TRUE(plain.ok()) << plain.error();
    if (read.name == "dashboard") {
      EXPECT_EQ(ours, plain->front()["total"]);
      EXPECT_GT(ours.get<double>(), 0);
    } else {
      ASSERT_EQ(ours.size(), plain->size());
      ASSERT_GT(ours.size(), 3u);
      for (size_t i = 0; i < ours.size(); ++i) {
        const Row& p = (*plain)[i];
        if (read.name == "daily") {
          EXPECT_EQ(ours[i]["date"], p["date"]);
          EXPECT_EQ(ours[i]["sessions"], p["sessions"]);
          EXPECT_EQ(ours[i]["revenue"].get<double>(), p["revenue"].get<double>());
        } else {
          EXPECT_EQ(ours[i]["tableName"], p["table_name"]);
          EXPECT_EQ(ours[i]["revenue"].get<double>(), p["revenue"].get<double>());
        }
      }
    }
    // The time bound is an index search; the history is never scanned.
    const std::string details = planOf(recording.lastRead().sql, recording.lastRead().values);
    EXPECT_EQ(details.find("SCAN s"), std::string::npos) << details;
    EXPECT_EQ(details.find("SCAN billiard_sessions"), std::string::npos) << details;
    const bool endedBound = details.find("idx_billiard_sessions_table (table_id=? AND ended_at>? AND ended_at<?)") !=
                            std::string::npos;
    const bool startedBound = details.find("idx_billiard_sessions_biz (business_id=? AND started_at>?)") !=
                              std::string::npos;
    EXPECT_TRUE(read.name == "dashboard" ? endedBound : startedBound) << details;
  }
}

}  // namespace
}  // namespace kivora::domain
