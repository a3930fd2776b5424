// The hall's day and the whole history through the bridge, on a real SQLite
// database: the income date, today's revenue, the history filter and the
// daily bars agree on the hall's local day; the history pages through every
// session with the filter's count and sum, and the export holds them all.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/api/core_app.h"
#include "core/i18n/i18n.h"
#include "core/platform/testing/fakes.h"
#include "core/platform/testing/sqlite.h"
#include "core/util/time.h"

namespace kivora::api {
namespace {

namespace fs = std::filesystem;

struct Page {
  std::vector<Json> lines;
  CoreApp::ClientId id = 0;
  Json reply(int id) const {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
      if (it->contains("id") && (*it)["id"] == id) return *it;
    return nullptr;
  }
  Json floor() const {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
      if (it->value("event", "") == "floor") return (*it)["data"];
    return nullptr;
  }
};

struct HallReports : ::testing::Test {
  fs::path dir = fs::temp_directory_path() / ("kivora-hall-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::unique_ptr<testing::Sqlite> sql;
  testing::FakeClock clock;
  testing::FakeTimers timers{clock};
  testing::MemoryKeyValueStore kv;
  testing::SeededRandom random;
  testing::CaptureLog log;
  std::unique_ptr<CoreApp> app;
  Page page;
  int next = 1;

  void SetUp() override {
    fs::remove_all(dir);
    sql = std::make_unique<testing::Sqlite>(dir.string());
    kv.values["kivora-billiard-auth"] =
        R"({"state":{"refreshToken":"r","user":{"email":"op@hall.kz"},"business":{"id":"biz-1","name":"Hall","currency":"KZT"},"role":"owner","permissions":[],"deviceId":"dev-1"},"version":0})";
    startApp();
  }
  void startApp() {
    page = Page{};
    app = std::make_unique<CoreApp>(CorePlatform{[this]() -> Result<std::unique_ptr<Database>> { return sql->open(); },
                                                 kv, clock, timers, random, log, nullptr});
    app->start();
    page.id = app->connect([this](const std::string& line) { page.lines.push_back(Json::parse(line)); });
    ASSERT_EQ(call("app.setLocale", {{"locale", "en"}})["ok"], true);
    ASSERT_EQ(call("floor.show")["ok"], true);
  }
  void TearDown() override {
    app.reset();
    sql.reset();
    fs::remove_all(dir);
  }
  Json call(const std::string& cmd, Json args = Json::object()) {
    const int id = next++;
    app->receive(page.id, Json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump());
    return page.reply(id);
  }
  Json result(const std::string& cmd, Json args = Json::object()) {
    Json r = call(cmd, std::move(args));
    EXPECT_EQ(r["ok"], true) << cmd << ": " << r.dump();
    return r["result"];
  }
  Rows select(const std::string& query, const Values& values = {}) {
    auto db = sql->open();
    auto rows = (*db)->select(query, values);
    EXPECT_TRUE(rows.ok()) << rows.error();
    return rows ? *rows : Rows{};
  }
  void exec(const std::string& query, const Values& values = {}) {
    auto db = sql->open();
    auto r = (*db)->execute(query, values);
    ASSERT_TRUE(r.ok()) << r.error();
  }
  std::string createTable(const std::string& name) {
    EXPECT_EQ(call("floor.createTable", {{"name", name}, {"type", "pool"}})["ok"], true);
    const Json floor = page.floor();
    for (const auto& t : floor["tables"])
      if (t["name"] == name) return t["id"];
    return {};
  }
  // Starts unlimited play now and ends it `minutes` later for `amount`.
  void play(const std::string& tableId, int minutes, const std::string& amount) {
    ASSERT_EQ(call("floor.startSession", {{"tableId", tableId}, {"tariffId", nullptr}, {"isUnlimited", true}})["ok"],
              true);
    clock.advance(int64_t{minutes} * 60'000);
    std::string sessionId;
    const Json floor = page.floor();
    for (const auto& t : floor["tables"])
      if (t["id"] == tableId) sessionId = t["activeSession"]["id"];
    ASSERT_FALSE(sessionId.empty());
    Json ended = call("floor.endSession",
                      {{"sessionId", sessionId}, {"tableId", tableId}, {"amount", amount}, {"paymentMethod", "cash"}});
    ASSERT_EQ(ended["ok"], true) << ended.dump();
  }
};

// Paid at 01:30 on 10 May in a hall five hours east of UTC (20:30 UTC on
// 9 May): every figure counts the play on 10 May, whether the zone is the
// device's own or the hall's setting; with the day starting at 04:00 the
// night belongs to 9 May throughout.
TEST_F(HallReports, PlayPaidAfterMidnightCountsOnTheHallsDayEverywhere) {
  struct Case {
    const char* name;
    int deviceOffset;
    Json settings;  // sent to floor.setHallDay, or null
    const char* day;
  };
  const Case cases[] = {
      {"device zone UTC+5", 300, nullptr, "2026-05-10"},
      {"hall zone Asia/Tashkent on a UTC device", 0, Json{{"timeZone", "Asia/Tashkent"}}, "2026-05-10"},
      {"day starts at 04:00", 300, Json{{"dayStartHour", 4}}, "2026-05-09"},
  };
  clock.addZone("Asia/Tashkent", 300);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM billiard_sessions");
    exec("DELETE FROM finance_transactions");
    ASSERT_EQ(call("floor.setHallDay", {{"settings", {{"timeZone", ""}, {"dayStartHour", 0}}}})["ok"], true);
    if (!c.settings.is_null()) ASSERT_EQ(call("floor.setHallDay", {{"settings", c.settings}})["ok"], true);
    clock.setOffsetMinutes(c.deviceOffset);
    clock.setIso("2026-05-09T19:45:00.000Z");  // 00:45 local
    static int n = 0;
    const std::string table = createTable("Pool " + std::to_string(++n));
    play(table, 45, "1500");  // paid 01:30 local

    const Rows income = select("SELECT date FROM finance_transactions");
    ASSERT_EQ(income.size(), 1u);
    EXPECT_EQ(income[0]["date"], c.day);

    // The payment falls in the hall's current day in every case.
    EXPECT_EQ(page.floor()["dashboard"]["todayRevenue"], 1500);

    ASSERT_EQ(call("floor.setActiveTab", {{"tab", "history"}})["ok"], true);
    ASSERT_EQ(call("floor.setHistoryFilter", {{"filter", {{"fromDate", c.day}, {"toDate", c.day}}}})["ok"], true);
    EXPECT_EQ(page.floor()["history"]["count"], 1);
    EXPECT_EQ(page.floor()["history"]["sessions"].size(), 1u);
    const std::string other = std::string(c.day) == "2026-05-10" ? "2026-05-09" : "2026-05-10";
    ASSERT_EQ(call("floor.setHistoryFilter", {{"filter", {{"fromDate", other}, {"toDate", other}}}})["ok"], true);
    EXPECT_EQ(page.floor()["history"]["count"], 0);
    EXPECT_EQ(page.floor()["history"]["empty"], false);

    ASSERT_EQ(call("floor.setActiveTab", {{"tab", "analytics"}})["ok"], true);
    ASSERT_EQ(call("floor.setAnalyticsDays", {{"days", 7}})["ok"], true);
    const Json daily = page.floor()["analytics"]["daily"];
    ASSERT_EQ(daily.size(), 1u);
    EXPECT_EQ(daily[0]["date"], c.day);
    ASSERT_EQ(call("floor.setActiveTab", {{"tab", "tables"}})["ok"], true);
  }
}

TEST_F(HallReports, TodaysRevenueFollowsTheDayStartHour) {
  clock.setOffsetMinutes(300);
  const std::string table = createTable("Pool");
  clock.setIso("2026-05-09T14:00:00.000Z");  // 19:00 local on 9 May
  play(table, 60, "700");
  clock.setIso("2026-05-09T20:00:00.000Z");                   // 01:00 local on 10 May
  play(table, 30, "300");                                     // paid 01:30 local
  EXPECT_EQ(page.floor()["dashboard"]["todayRevenue"], 300);  // the calendar day
  clock.setIso("2026-05-09T21:00:00.000Z");                   // 02:00 local
  ASSERT_EQ(call("floor.setHallDay", {{"settings", {{"dayStartHour", 4}}}})["ok"], true);
  EXPECT_EQ(page.floor()["dashboard"]["todayRevenue"], 1000);  // the evening and its night
  EXPECT_EQ(page.floor()["hallDay"], (Json{{"timeZone", ""}, {"dayStartHour", 4}}));

  // Kept on the device: a restart reads the same day.
  app.reset();
  startApp();
  EXPECT_EQ(page.floor()["hallDay"]["dayStartHour"], 4);

  // A zone the platform does not know, or a name that is not a zone, is refused.
  for (const char* zone : {"Mars/Olympus", "../../etc/passwd", "Asia/Tashkent "}) {
    SCOPED_TRACE(zone);
    Json r = call("floor.setHallDay", {{"settings", {{"timeZone", zone}}}});
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"], "Unknown time zone");
  }
  EXPECT_EQ(call("floor.setHallDay", {{"settings", {{"dayStartHour", 24}}}})["ok"], false);
  EXPECT_EQ(page.floor()["hallDay"]["dayStartHour"], 4);
}

// The pictures of the Analytics tab: the figures beside the previous week's,
// the heat map in the hall's hours from the hour its day starts, peak hours
// and revenue shares, all in the page's language; a new day start reorders the
// hours at once.
TEST_F(HallReports, AnalyticsReportComesWithItsTextsAndFollowsTheHallsDay) {
  clock.setOffsetMinutes(0);
  const std::string a = createTable("Pool A");
  createTable("Pool B");
  clock.setIso("2026-04-30T18:00:00.000Z");  // the week before the period's first day, 1 May
  play(a, 60, "1000");
  clock.setIso("2026-05-08T18:00:00.000Z");  // Friday 18:00-20:00
  play(a, 120, "3000");
  clock.setIso("2026-05-08T23:00:00.000Z");

  ASSERT_EQ(call("app.setLocale", {{"locale", "de"}})["ok"], true);
  ASSERT_EQ(call("floor.setActiveTab", {{"tab", "analytics"}})["ok"], true);
  ASSERT_EQ(call("floor.setAnalyticsDays", {{"days", 7}})["ok"], true);
  Json report = page.floor()["analytics"]["report"];
  ASSERT_TRUE(report.is_object()) << page.floor()["analytics"].dump();
  const Json& revenue = report["figures"][0];
  EXPECT_EQ(revenue["key"], "revenue");
  EXPECT_EQ(revenue["label"], "Umsatz");
  EXPECT_EQ(revenue["change"], 200);  // 3000 beside 1000
  const Json& utilisation = report["figures"][4];
  EXPECT_EQ(utilisation["text"], "50 %");  // one of two tables over the open two hours
  EXPECT_EQ(utilisation["previousText"], "50 %");
  EXPECT_EQ(utilisation["change"], 0);
  const Json& friday = report["heat"]["rows"][4];
  EXPECT_EQ(friday["label"], "Fr");
  EXPECT_EQ(report["heat"]["hours"][0], "00:00");
  // The period from Friday 1 May holds two Friday evenings: one table over two hours.
  EXPECT_EQ(friday["cells"][18]["text"], "0,5");
  EXPECT_EQ(friday["cells"][18]["level"], 100);
  EXPECT_EQ(friday["cells"][18]["label"], "Fr, 18:00: 0,5");
  ASSERT_EQ(report["peaks"].size(), 2u);
  EXPECT_EQ(report["peaks"][0]["label"], "18:00\u201319:00");
  EXPECT_EQ(report["byPayment"][0]["label"], "Bar");
  EXPECT_EQ(report["byTariff"][0]["label"], "Kein Tarif");
  EXPECT_EQ(report["byTableType"][0]["label"], "Poolbillard");
  EXPECT_EQ(report["byTableType"][0]["widthPercent"], 100);
  EXPECT_EQ(report["byTableType"][0]["previousWidthPercent"], 33);

  ASSERT_EQ(call("floor.setHallDay", {{"settings", {{"dayStartHour", 6}}}})["ok"], true);
  report = page.floor()["analytics"]["report"];
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report["heat"]["hours"][0], "06:00");
  EXPECT_EQ(report["heat"]["rows"][4]["cells"][12]["label"], "Fr, 18:00: 0,5");
}

// 250 sessions: the count says 250 from the first page on, "Show more" reaches
// the very first session, and the export holds all 250 with a formula-like
// note defused and instants with the hall's offset.
TEST_F(HallReports, TheWholeHistoryPagesAndExports) {
  clock.setOffsetMinutes(300);
  const std::string table = createTable("Pool");
  int64_t start = *millisFromIso("2026-01-01T10:00:00.000Z");
  for (int i = 0; i < 250; ++i, start += 3'600'000) {
    const std::string at = isoFromMillis(start);
    const std::string note = i == 7 ? "=HYPERLINK(\"http://x.example\",\"pay\")" : i == 8 ? "-2+3" : "";
    exec(
        "INSERT INTO billiard_sessions (id, business_id, table_id, started_at, ended_at, duration_minutes, "
        "rate_per_hour, amount, payment_method, note, created_at, updated_at) "
        "VALUES (?, 'biz-1', ?, ?, ?, 30, 0, ?, 'cash', ?, ?, ?)",
        {"s-" + std::to_string(1000 + i), table, at, isoFromMillis(start + 1'800'000), 100.5,
         note.empty() ? Json(nullptr) : Json(note), at, at});
  }
  ASSERT_EQ(call("floor.setActiveTab", {{"tab", "history"}})["ok"], true);
  Json h = page.floor()["history"];
  EXPECT_EQ(h["count"], 250);
  EXPECT_EQ(h["total"], 250 * 100.5);
  EXPECT_EQ(h["sessions"].size(), 100u);
  EXPECT_EQ(h["more"], true);
  EXPECT_EQ(h["sessions"][0]["id"], "s-1249");
  ASSERT_EQ(call("floor.showMoreHistory")["ok"], true);
  ASSERT_EQ(call("floor.showMoreHistory")["ok"], true);
  h = page.floor()["history"];
  ASSERT_EQ(h["sessions"].size(), 250u);
  EXPECT_EQ(h["more"], false);
  EXPECT_EQ(h["sessions"][249]["id"], "s-1000");
  ASSERT_EQ(call("floor.showMoreHistory")["ok"], true);  // nothing further: unchanged
  EXPECT_EQ(page.floor()["history"]["sessions"].size(), 250u);

  // A new filter starts from its first page again.
  ASSERT_EQ(call("floor.setHistoryFilter", {{"filter", {{"toDate", "2026-01-02"}}}})["ok"], true);
  h = page.floor()["history"];
  EXPECT_EQ(h["count"], 33);  // 10:00Z on 1 Jan (15:00 local) to 18:00Z on 2 Jan (23:00 local)
  EXPECT_EQ(h["sessions"].size(), 33u);
  EXPECT_EQ(h["more"], false);

  // From after to: refused under the field, nothing read, nothing to export.
  ASSERT_EQ(call("floor.setHistoryFilter", {{"filter", {{"fromDate", "2026-01-05"}, {"toDate", "2026-01-02"}}}})["ok"],
            true);
  h = page.floor()["history"];
  EXPECT_EQ(h["fromAfterTo"], true);
  EXPECT_EQ(h["count"], 0);
  EXPECT_EQ(h["empty"], false);
  EXPECT_EQ(call("floor.exportCsv", {{"filters", {{"fromDate", "2026-01-05"}, {"toDate", "2026-01-02"}}}})["ok"],
            false);

  const Json file = result("floor.exportCsv");
  EXPECT_EQ(file["rows"], 250);
  const std::string text = file["text"];
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 250);
  EXPECT_EQ(text.substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_NE(text.find("Date,Table,\"Duration, min\",Amount,Payment,Note\n"), std::string::npos) << text.substr(0, 80);
  // The newest first, its start with the hall's offset.
  EXPECT_NE(text.find("\n2026-01-12T00:00:00+05:00,Pool,30,100.5,Cash,\n"), std::string::npos);
  EXPECT_NE(text.find(",\"'=HYPERLINK(\"\"http://x.example\"\",\"\"pay\"\")\"\n"), std::string::npos);
  EXPECT_NE(text.find(",'-2+3\n"), std::string::npos);
  EXPECT_EQ(text.find(",=HYPERLINK"), std::string::npos);
  EXPECT_NE(text.find("\n2026-01-01T15:00:00+05:00,Pool,30,100.5,Cash,"), std::string::npos);  // the first one

  // In a language with a decimal comma the fields are split by ";".
  ASSERT_EQ(call("app.setLocale", {{"locale", "de"}})["ok"], true);
  const std::string de = result("floor.exportCsv")["text"];
  EXPECT_NE(de.find("\n2026-01-12T00:00:00+05:00;Pool;30;100,5;"), std::string::npos) << de.substr(0, 200);
}

// A table once played on leaves the floor and comes back: refused while in
// play, its history kept under its name, the change queued for the other
// devices, listed in Settings while it is off the floor.
TEST_F(HallReports, ATablePlayedOnLeavesTheFloorAndComesBack) {
  const std::string table = createTable("Snooker 2");
  ASSERT_EQ(call("floor.startSession", {{"tableId", table}, {"tariffId", nullptr}, {"isUnlimited", true}})["ok"], true);
  Json refused = call("floor.archiveTable", {{"tableId", table}, {"archived", true}});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"], "A table in play cannot leave the floor");
  EXPECT_EQ(page.floor()["tables"].size(), 1u);
  clock.advance(3'600'000);
  std::string sessionId = page.floor()["tables"][0]["activeSession"]["id"];
  ASSERT_EQ(call("floor.endSession",
                 {{"sessionId", sessionId}, {"tableId", table}, {"amount", "900"}, {"paymentMethod", "card"}})["ok"],
            true);
  EXPECT_EQ(call("floor.deleteTable", {{"tableId", table}})["ok"], false);  // history keeps it

  const auto upsertsOf = [&] {
    size_t n = 0;
    for (const auto& op : app->sync().pendingOps())
      if (op.entity == "billiard_tables" && op.entityId == table && op.payload.contains("is_active") &&
          op.payload["is_active"] == 0)
        ++n;
    return n;
  };
  ASSERT_EQ(call("floor.archiveTable", {{"tableId", table}, {"archived", true}})["ok"], true);
  EXPECT_TRUE(page.floor()["tables"].empty());
  EXPECT_EQ(upsertsOf(), 1u);
  ASSERT_EQ(call("floor.setActiveTab", {{"tab", "settings"}})["ok"], true);
  ASSERT_EQ(page.floor()["archivedTables"].size(), 1u);
  EXPECT_EQ(page.floor()["archivedTables"][0]["name"], "Snooker 2");
  ASSERT_EQ(call("floor.setActiveTab", {{"tab", "history"}})["ok"], true);
  ASSERT_EQ(page.floor()["history"]["sessions"].size(), 1u);
  EXPECT_EQ(page.floor()["history"]["sessions"][0]["tableLabel"], "Snooker 2");
  EXPECT_TRUE(page.floor()["archivedTables"].empty());  // listed on the Settings tab only

  ASSERT_EQ(call("floor.archiveTable", {{"tableId", table}, {"archived", false}})["ok"], true);
  ASSERT_EQ(page.floor()["tables"].size(), 1u);
  EXPECT_EQ(page.floor()["tables"][0]["name"], "Snooker 2");
  ASSERT_EQ(call("floor.setActiveTab", {{"tab", "settings"}})["ok"], true);
  EXPECT_TRUE(page.floor()["archivedTables"].empty());
}

// --- how the hall bills, through the bridge

// The running estimate under a table's card and the end dialog's offer.
struct Priced {
  Json estimate, offer;
};

// Creates a 60-minute tariff at `price` and answers its id.
std::string hourTariff(HallReports& h, double price) {
  h.result("floor.upsertTariff", {{"tariff", {{"name", "Hour"}, {"durationMinutes", 60}, {"price", price}}}});
  const Json floor = h.page.floor();
  for (const auto& t : floor["tariffs"])
    if (t["price"] == price) return t["id"];
  return {};
}

Priced priced(HallReports& h, const std::string& tableId) {
  Priced out;
  // The card as the page shows it now (the clock alone publishes nothing).
  EXPECT_EQ(h.call("floor.revalidate")["ok"], true);
  const Json floor = h.page.floor();
  for (const auto& t : floor["tables"])
    if (t["id"] == tableId) out.estimate = t["estimate"];
  EXPECT_EQ(h.call("floor.openEndSession", {{"tableId", tableId}})["ok"], true);
  out.offer = h.page.floor()["endDialog"]["offer"];
  EXPECT_EQ(h.call("floor.closeDialog")["ok"], true);
  return out;
}

// A rule 18:00-20:00 at half price, made by command, prices play
// 17:30-18:30 as half an hour at each rate: 500 + 250.
TEST_F(HallReports, ARuleMadeByCommandPricesPlayAcrossItsEdge) {
  clock.setIso("2026-05-11T17:30:00.000Z");  // a Monday, the device on UTC
  const std::string t1 = createTable("Table 1");
  const std::string hour = hourTariff(*this, 1000);
  Json saved = result("floor.saveRateRule", {{"rule",
                                              {{"name", "Happy hour"},
                                               {"days", {0, 1, 2, 3, 4, 5, 6}},
                                               {"start", "18:00"},
                                               {"end", "20:00"},
                                               {"rateKind", "percent"},
                                               {"rate", "50"}}}});
  ASSERT_EQ(saved["saved"], true) << saved.dump();
  Json rules = result("floor.rateRules");
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0]["start"], "18:00");
  EXPECT_EQ(rules[0]["rateText"], "50 % of the normal rate");
  ASSERT_EQ(call("floor.startSession", {{"tableId", t1}, {"tariffId", hour}, {"isUnlimited", true}})["ok"], true);
  clock.advance(60 * 60'000);
  const Priced p = priced(*this, t1);
  EXPECT_EQ(p.estimate, 750.0);
  EXPECT_EQ(p.offer, 750.0);

  // Deleted by command: the same play is priced at the normal rate again.
  ASSERT_EQ(call("floor.deleteRateRule", {{"ruleId", saved["id"]}})["ok"], true);
  EXPECT_TRUE(result("floor.rateRules").empty());
  const Json again = call("floor.deleteRateRule", {{"ruleId", saved["id"]}});
  EXPECT_EQ(again["ok"], false);
  EXPECT_EQ(again["error"], "This rule no longer exists");
  EXPECT_EQ(priced(*this, t1).offer, 1000.0);
}

// Every unusable field of a rule is refused under its own name, in the
// operator's language, and nothing is written.
TEST_F(HallReports, ARuleWithAnUnusableFieldIsRefusedUnderThatField) {
  const Json good = {{"name", "Late night"}, {"days", {4, 5}},       {"start", "22:00"},
                     {"end", "02:00"},       {"rateKind", "hourly"}, {"rate", "1500"}};
  struct Case {
    const char* name;
    Json patch;
    const char* field;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"empty name", {{"name", "  "}}, "name", "Enter a name for the rule"},
      {"no day", {{"days", Json::array()}}, "days", "Choose at least one day"},
      {"hour 25", {{"start", "25:00"}}, "start", "Enter a time as HH:MM"},
      {"not a time", {{"end", "late"}}, "end", "Enter a time as HH:MM"},
      {"no window", {{"start", "02:00"}}, "end", "The end must differ from the start"},
      {"rate not a number", {{"rate", "12abc"}}, "rate", "Enter an hourly rate of 0 or more"},
      {"negative rate", {{"rate", "-5"}}, "rate", "Enter an hourly rate of 0 or more"},
      {"percent over 1000", {{"rateKind", "percent"}, {"rate", "1001"}}, "rate", "Enter a percentage from 0 to 1000"},
      {"standing rate for no table", {{"allDay", true}}, "tables", "Choose the tables or table types this rate is for"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json rule = good;
    rule.update(c.patch);
    Json answer = result("floor.saveRateRule", {{"rule", rule}});
    EXPECT_EQ(answer["saved"], false);
    EXPECT_EQ(answer["errors"][c.field], c.text) << answer.dump();
    EXPECT_EQ(answer["errors"].size(), 1u) << answer.dump();
  }
  EXPECT_TRUE(select("SELECT id FROM billiard_rate_rules").empty());
  EXPECT_TRUE(select("SELECT * FROM sync_outbox").empty());
  EXPECT_EQ(result("floor.saveRateRule", {{"rule", good}})["saved"], true);
}

// Rounding and the minimum charge set by command change the offer; fields
// that do not read are refused under their names and change nothing.
TEST_F(HallReports, HallRoundingAndMinimumSetByCommandChangeTheOffer) {
  const std::string t1 = createTable("Table 1");
  const std::string hour = hourTariff(*this, 1000);
  ASSERT_EQ(call("floor.startSession", {{"tableId", t1}, {"tariffId", hour}, {"isUnlimited", true}})["ok"], true);
  clock.advance(20 * 60'000);
  EXPECT_EQ(priced(*this, t1).offer, 334.0);  // 20 minutes of 1000 an hour, as always

  struct Case {
    const char* name;
    Json settings;
    Json offer;
  };
  const std::vector<Case> cases = {
      {"to 15 minutes, up", {{"roundingMinutes", 15}, {"roundingDirection", "up"}}, 500.0},
      {"to 15 minutes, nearest", {{"roundingDirection", "nearest"}}, 250.0},
      {"a minimum of 800", {{"minimumCharge", "800"}}, 800.0},
      {"no minimum, no rounding", {{"minimumCharge", ""}, {"roundingMinutes", 0}}, 334.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(result("floor.saveHallPricing", {{"settings", c.settings}})["saved"], true);
    const Priced p = priced(*this, t1);
    EXPECT_EQ(p.offer, c.offer);
    EXPECT_EQ(p.estimate, c.offer);
  }

  Json refused = result(
      "floor.saveHallPricing",
      {{"settings",
        {{"roundingMinutes", 7}, {"minimumCharge", "-1"}, {"baseHourlyRate", "0"}, {"proRataExtensions", true}}}});
  EXPECT_EQ(refused["saved"], false);
  EXPECT_EQ(refused["errors"], (Json{{"baseHourlyRate", "Enter an hourly rate greater than 0, or leave it empty"},
                                     {"minimumCharge", "Enter an amount of 0 or more, or leave it empty"},
                                     {"roundingMinutes", "Choose one of the offered roundings"}}));
  EXPECT_EQ(result("floor.hallPricing")["proRataExtensions"], false);

  // The settings tab shows them with their texts.
  ASSERT_EQ(call("floor.setActiveTab", {{"tab", "settings"}})["ok"], true);
  const Json shown = page.floor()["hallPricing"];
  EXPECT_EQ(shown["roundingMinutes"], 0);
  EXPECT_EQ(shown["baseHourlyRate"], nullptr);
  EXPECT_EQ(shown["firstTariffRateText"], page.floor()["tariffs"][0]["priceText"]);
}

// A table's own rate comes before its type's, a time rule before both, and
// the tariff's rate after all of them.
TEST_F(HallReports, TimeRuleThenTableRateThenTypeRateThenTariff) {
  clock.setIso("2026-05-11T12:00:00.000Z");
  const std::string vip = createTable("VIP");
  const std::string pool = createTable("Pool 2");
  const std::string snooker = createTable("Snooker 3");
  ASSERT_EQ(call("floor.updateTable", {{"tableId", snooker}, {"patch", {{"type", "snooker"}}}})["ok"], true);
  const std::string hour = hourTariff(*this, 1000);
  auto rule = [&](Json form) { ASSERT_EQ(result("floor.saveRateRule", {{"rule", form}})["saved"], true); };
  rule({{"name", "Pool tables"}, {"allDay", true}, {"tableTypes", {"pool"}}, {"rateKind", "hourly"}, {"rate", "2000"}});
  rule({{"name", "VIP"}, {"allDay", true}, {"tableIds", {vip}}, {"rateKind", "hourly"}, {"rate", "3000"}});
  rule({{"name", "Lunch"},
        {"days", {0, 1, 2, 3, 4}},
        {"start", "12:30"},
        {"end", "13:00"},
        {"rateKind", "percent"},
        {"rate", "50"}});
  for (const std::string& t : {vip, pool, snooker})
    ASSERT_EQ(call("floor.startSession", {{"tableId", t}, {"tariffId", hour}, {"isUnlimited", true}})["ok"], true);
  clock.advance(60 * 60'000);
  // Half an hour at the table's (or type's, or tariff's) rate, then half an
  // hour at half of it.
  EXPECT_EQ(priced(*this, vip).offer, 1500.0 + 750.0);
  EXPECT_EQ(priced(*this, pool).offer, 1000.0 + 500.0);
  EXPECT_EQ(priced(*this, snooker).offer, 500.0 + 250.0);
}

// The hall's day this device kept before the hall had a settings record is
// the record's first value; from then on the record holds it.
TEST_F(HallReports, TheDevicesOwnHallDayBecomesTheHallsOnTheFirstSave) {
  app.reset();
  kv.values["hall-day"] = R"({"timeZone":"","dayStartHour":4})";
  startApp();
  EXPECT_EQ(page.floor()["hallDay"]["dayStartHour"], 4);
  EXPECT_TRUE(select("SELECT id FROM billiard_hall_settings").empty());
  EXPECT_EQ(result("floor.saveHallPricing", {{"settings", {{"minimumCharge", "300"}}}})["saved"], true);
  Rows rows = select("SELECT * FROM billiard_hall_settings");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["id"], "biz-1");
  EXPECT_EQ(rows[0]["day_start_hour"], 4);
  EXPECT_EQ(rows[0]["minimum_charge"], 300.0);
  // A change of the day goes into the record; the device's own key is left.
  ASSERT_EQ(call("floor.setHallDay", {{"settings", {{"dayStartHour", 6}}}})["ok"], true);
  EXPECT_EQ(select("SELECT day_start_hour FROM billiard_hall_settings")[0]["day_start_hour"], 6);
  EXPECT_EQ(kv.values["hall-day"], R"({"timeZone":"","dayStartHour":4})");
  app.reset();
  startApp();
  EXPECT_EQ(page.floor()["hallDay"]["dayStartHour"], 6);
}

// A rule 18:00-20:00 at half price splits play 17:30-18:30 into two lines:
// the end dialog shows them before the payment is taken, the session keeps
// them, and History shows them again with the receipt's heading. A voided
// play leaves no income and is marked voided in History and in the export.
TEST_F(HallReports, TheBillInLinesIsKeptAndShownAgain) {
  const std::string table = createTable("Pool");
  ASSERT_EQ(
      call("floor.upsertTariff", {{"tariff", {{"name", "Hour"}, {"durationMinutes", 60}, {"price", 1000}}}})["ok"],
      true);
  const std::string tariff = page.floor()["tariffs"][0]["id"];
  exec(
      "INSERT INTO billiard_rate_rules (id, business_id, name, days, start_minute, end_minute, percent, "
      "created_at, updated_at) VALUES ('rule-1', 'biz-1', 'Happy hour', 127, 1080, 1200, 50, ?, ?)",
      {"2026-01-01T00:00:00.000Z", "2026-01-01T00:00:00.000Z"});
  startApp();  // the rule is read as the program starts

  clock.setIso("2026-01-02T17:30:00.000Z");
  ASSERT_EQ(call("floor.startSession", {{"tableId", table}, {"tariffId", tariff}, {"isUnlimited", true}})["ok"], true);
  clock.advance(60 * kMillisPerMinute);
  ASSERT_EQ(call("floor.openEndSession", {{"tableId", table}})["ok"], true);
  const Json offered = page.floor()["endDialog"]["bill"];
  ASSERT_EQ(offered["lines"].size(), 2u) << offered.dump();
  EXPECT_EQ(offered["lines"][0]["label"], "5:30 PM\u20136:00 PM");
  EXPECT_EQ(offered["lines"][0]["amountText"], i18n::moneyText("en", "KZT", 500));
  EXPECT_EQ(offered["lines"][1]["label"], "6:00 PM\u20136:30 PM");
  EXPECT_EQ(offered["lines"][1]["amountText"], i18n::moneyText("en", "KZT", 250));
  EXPECT_NE(offered["lines"][1]["detail"].get<std::string>().find("Happy hour"), std::string::npos);
  EXPECT_EQ(offered["totalText"], i18n::moneyText("en", "KZT", 750));

  const std::string sessionId = select("SELECT id FROM billiard_sessions WHERE ended_at IS NULL")[0]["id"];
  const Json ended = call("floor.endSession",
                          {{"sessionId", sessionId}, {"tableId", table}, {"amount", "750"}, {"paymentMethod", "card"}});
  ASSERT_EQ(ended["ok"], true) << ended.dump();
  const Rows kept = select("SELECT bill FROM billiard_sessions WHERE id = ?", {sessionId});
  ASSERT_EQ(kept.size(), 1u);
  ASSERT_TRUE(kept[0]["bill"].is_string());
  const Json stored = Json::parse(kept[0]["bill"].get<std::string>());
  ASSERT_EQ(stored["lines"].size(), 2u);
  EXPECT_EQ(stored["lines"][1]["rule"], "Happy hour");
  EXPECT_EQ(stored["total"], 750);

  ASSERT_EQ(call("floor.setActiveTab", {{"tab", "history"}})["ok"], true);
  Json row = page.floor()["history"]["sessions"][0];
  const Json& bill = row["bill"];
  ASSERT_EQ(bill["lines"].size(), 2u) << row.dump();
  EXPECT_EQ(bill["lines"], offered["lines"]);
  EXPECT_EQ(bill["totalText"], i18n::moneyText("en", "KZT", 750));
  EXPECT_EQ(bill["hallName"], "Hall");
  EXPECT_EQ(bill["tableName"], "Pool");
  EXPECT_EQ(bill["paymentText"], "Card");
  EXPECT_FALSE(bill["startedText"].is_null());
  EXPECT_FALSE(bill["endedText"].is_null());

  // Voided: no income, marked in History and in the export.
  ASSERT_EQ(call("floor.setActiveTab", {{"tab", "tables"}})["ok"], true);
  ASSERT_EQ(call("floor.startSession", {{"tableId", table}, {"tariffId", tariff}, {"isUnlimited", true}})["ok"], true);
  clock.advance(10 * kMillisPerMinute);
  ASSERT_EQ(call("floor.voidSession", {{"tableId", table}, {"reason", "started by mistake"}})["ok"], true);
  EXPECT_EQ(select("SELECT id FROM finance_transactions").size(), 1u);
  ASSERT_EQ(call("floor.setActiveTab", {{"tab", "history"}})["ok"], true);
  row = page.floor()["history"]["sessions"][0];
  EXPECT_FALSE(row["voidedAt"].is_null());
  EXPECT_TRUE(row["bill"].is_null());
  EXPECT_EQ(page.floor()["history"]["total"], 750);
  const std::string csv = result("floor.exportCsv")["text"];
  EXPECT_NE(csv.find(",Voided: started by mistake,"), std::string::npos) << csv;
}

}  // namespace
}  // namespace kivora::api
