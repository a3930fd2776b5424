// The floor controller against a real, migrated SQLite database, with a fake
// clock, fake timers and a light bridge that answers when told.
#include "core/floor/floor_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <map>

#include "core/domain/floor_time.h"
#include "core/domain/rate_rules.h"
#include "core/domain/reservations.h"
#include "core/domain/sessions.h"
#include "core/domain/tables.h"
#include "core/domain/tariffs.h"
#include "core/platform/testing/fake_light_bridge.h"
#include "core/platform/testing/fakes.h"
#include "core/platform/testing/recording_database.h"
#include "core/platform/testing/sqlite.h"
#include "core/util/time.h"

namespace kivora {
namespace {

namespace d = domain;
using testing::CaptureLog;
using testing::FakeClock;
using testing::FakeTimers;
using testing::MemoryKeyValueStore;
using testing::SeededRandom;

constexpr const char* kBusiness = "biz-1";

// Pieces of SQL that name one list read each.
constexpr const char* kTablesRead = "AS session_id";
constexpr const char* kDashboardRead = "WITH RECURSIVE tids";
constexpr const char* kReservationsRead = "FROM billiard_reservations r";
constexpr const char* kTariffsRead = "FROM billiard_tariffs WHERE business_id";
constexpr const char* kHistoryRead = "AS table_name FROM billiard_sessions s";

struct Floor : ::testing::Test {
  testing::Sqlite sql;
  std::unique_ptr<Database> raw;
  testing::RecordingDatabase* probe = nullptr;
  CaptureLog log;
  Store store{[this]() -> Result<std::unique_ptr<Database>> {
                auto opened = sql.open();
                if (!opened) return opened.takeError();
                raw = std::move(*opened);
                auto p = std::make_unique<testing::RecordingDatabase>(*raw);
                probe = p.get();
                return std::unique_ptr<Database>(std::move(p));
              },
              log};
  FakeClock clock{1'767'258'000'000 /* 2026-01-01T09:00:00Z */};
  FakeTimers timers{clock};
  SeededRandom random;
  MemoryKeyValueStore kv;
  AuthStore auth{kv, random, log};
  ReadCache cache{clock, timers, log};
  ToastStore toasts{timers, random};
  I18n i18n{"en"};
  testing::FakeLightBridge light;
  std::unique_ptr<FloorController> floor;
  ViewId page = 0;  // the page under test
  int chimes = 0;
  int published = 0;

  void SetUp() override {
    auto migrated = store.runMigrations();
    ASSERT_TRUE(migrated.ok()) << migrated.error();
    store.setDbReady(true);
    auth.setAuth(std::nullopt, std::nullopt, Json{{"email", "op@example.com"}},
                 Json{{"id", kBusiness}, {"name", "Hall"}}, std::string("owner"));
    floor = std::make_unique<FloorController>(
        FloorDeps{store, auth, clock, timers, random, log, cache, toasts, i18n, nullptr, &light});
    page = floor->openView();
    floor->onChime([this](ViewId) { ++chimes; });
    floor->subscribe([this](ViewId, const Json&) { ++published; });
  }
  void TearDown() override { floor.reset(); }

  d::DomainContext ctx() {
    return d::DomainContext{**store.database(), clock, random, log, nullptr, &light, nullptr, nullptr};
  }

  std::string table(const std::string& name, std::optional<std::string> driver = std::nullopt) {
    auto id = d::createTable(ctx(), kBusiness, name);
    EXPECT_TRUE(id.ok()) << id.error();
    if (driver) {
      d::TablePatch p;
      p.lightDriver = *driver;
      p.lightConfig = std::string(R"({"url":"http://relay.local"})");
      EXPECT_TRUE(d::updateTable(ctx(), *id, p).ok());
    }
    return *id;
  }
  std::string tariff(int64_t minutes, double price) {
    d::TariffInput in;
    in.businessId = kBusiness;
    in.name = std::to_string(minutes) + " min";
    in.durationMinutes = minutes;
    in.price = price;
    return *d::upsertTariff(ctx(), in);
  }
  void play(const std::string& tableId, std::optional<int64_t> minutes) {
    d::StartSessionRequest r;
    r.businessId = kBusiness;
    r.tableId = tableId;
    r.isUnlimited = !minutes;
    if (minutes) r.tariffId = tariff(*minutes, 1000);
    ASSERT_TRUE(d::startSession(ctx(), r).ok());
  }
  std::string reservation(const std::string& tableId, const std::string& client, std::optional<std::string> note,
                          std::optional<std::string> tariffId, const std::string& status = "confirmed") {
    d::ReservationRequest r;
    r.businessId = kBusiness;
    r.tableId = tableId;
    r.clientName = client;
    r.reservedFrom = isoFromMillis(clock.nowMillis() + 30 * kMillisPerMinute);
    r.reservedUntil = isoFromMillis(clock.nowMillis() + 150 * kMillisPerMinute);
    r.tariffId = tariffId;
    r.status = status;
    r.note = note;
    return *d::createReservation(ctx(), r);
  }

  Json snap() const { return floor->snapshot(page); }
  Json tableIn(const Json& s, const std::string& id) const {
    for (auto& t : s["tables"])
      if (t["id"] == id) return t;
    return nullptr;
  }
  std::vector<std::string> toastTexts(ToastKind kind) const {
    std::vector<std::string> out;
    for (auto& t : toasts.toasts())
      if (t.kind == kind) out.push_back(t.message);
    return out;
  }
  Status run(std::function<void(FloorController::Done)> action) {
    std::optional<Status> result;
    action([&](Status s) { result = std::move(s); });
    EXPECT_TRUE(result.has_value()) << "the action did not answer";
    return result.value_or(fail("no answer"));
  }
};

TEST_F(Floor, ReadsStartWithTheScopeAndFollowTheirTimersWhileShown) {
  const std::string t1 = table("Table 1");
  auth.clearAuth();
  floor->show(page);
  EXPECT_EQ(probe->countReads(kTablesRead), 0);  // no business yet: nothing is read
  EXPECT_FALSE(snap()["ready"].get<bool>());
  EXPECT_TRUE(snap()["tables"].empty());

  auth.setAuth(std::nullopt, std::nullopt, nullptr, Json{{"id", kBusiness}}, std::nullopt);
  Json s = snap();
  ASSERT_EQ(s["tables"].size(), 1u);
  EXPECT_EQ(s["tables"][0]["name"], "Table 1");
  EXPECT_EQ(probe->countReads(kTablesRead), 1);
  EXPECT_EQ(probe->countReads(kDashboardRead), 1);
  EXPECT_EQ(probe->countReads(kTariffsRead), 1);
  EXPECT_EQ(probe->countReads(kReservationsRead), 1);
  EXPECT_EQ(probe->countReads(kHistoryRead), 0);
  EXPECT_TRUE(s["history"].is_null());

  // Tables and the daily summary every 30 s, reservations every 60 s; tariffs
  // only when something asks.
  timers.advance(60'000);
  EXPECT_EQ(probe->countReads(kTablesRead), 3);
  EXPECT_EQ(probe->countReads(kDashboardRead), 3);
  EXPECT_EQ(probe->countReads(kReservationsRead), 2);
  EXPECT_EQ(probe->countReads(kTariffsRead), 1);

  // A row changed by sync shows as soon as its table is marked stale.
  ASSERT_TRUE(probe->execute("UPDATE billiard_tables SET name='Renamed' WHERE id=?", {t1}).ok());
  floor->invalidateTable("billiard_tables");
  EXPECT_EQ(snap()["tables"][0]["name"], "Renamed");

  // The History tab reads the history; coming back within 30 s uses the cache.
  ASSERT_TRUE(floor->setActiveTab(page, "history").ok());
  EXPECT_EQ(probe->countReads(kHistoryRead), 1);
  ASSERT_TRUE(snap()["history"].is_object());
  ASSERT_TRUE(floor->setActiveTab(page, "tables").ok());
  ASSERT_TRUE(floor->setActiveTab(page, "history").ok());
  EXPECT_EQ(probe->countReads(kHistoryRead), 1);
  EXPECT_FALSE(floor->setActiveTab(page, "bogus").ok());

  // Hidden: the timers stop.
  floor->hide(page);
  const int before = probe->countReads(kTablesRead);
  timers.advance(120'000);
  EXPECT_EQ(probe->countReads(kTablesRead), before);
  // Shown again: state starts afresh.
  floor->show(page);
  EXPECT_EQ(snap()["activeTab"], "tables");

  // A tab chosen before the page shows the floor (its first frame still
  // being drawn) is kept by the show that follows, and its read runs.
  floor->hide(page);
  ASSERT_TRUE(floor->setActiveTab(page, "history").ok());
  floor->show(page);
  EXPECT_EQ(snap()["activeTab"], "history");
  EXPECT_TRUE(snap()["history"].is_object());
}

TEST_F(Floor, FailedReadIsRetriedOnceASecondLater) {
  table("Table 1");
  probe->refuseContaining(kTablesRead, "database is locked");
  floor->show(page);
  EXPECT_TRUE(snap()["tables"].empty());
  EXPECT_FALSE(snap()["loaded"]["tables"].get<bool>());
  probe->acceptAll();
  timers.advance(999);
  EXPECT_TRUE(snap()["tables"].empty());
  const int before = published;
  timers.advance(1);
  EXPECT_EQ(snap()["tables"].size(), 1u);
  EXPECT_GT(published, before);  // the page heard of it
}

TEST_F(Floor, StartSessionBusyUntilTheLightSettlesThenRefreshesClosesAndToasts) {
  const std::string t1 = table("Table 1", "http_relay");
  const std::string tf = tariff(60, 1000);
  floor->show(page);
  ASSERT_TRUE(floor->openStartSession(page, t1).ok());
  EXPECT_EQ(snap()["dialogMode"], "start");
  EXPECT_EQ(snap()["selectedTable"]["id"], t1);

  light.hold = true;
  std::optional<Status> answer;
  floor->startSession(page, {t1, tf, false, std::string("  Ann  ")}, [&](Status s) { answer = s; });
  Json s = snap();
  EXPECT_TRUE(s["busy"]["starting"].get<bool>());
  EXPECT_EQ(s["dialogMode"], "start");
  EXPECT_FALSE(answer.has_value());
  ASSERT_EQ(light.commands.size(), 1u);
  EXPECT_TRUE(light.commands[0].on);

  light.release();
  ASSERT_TRUE(answer && answer->ok());
  s = snap();
  EXPECT_FALSE(s["busy"]["starting"].get<bool>());
  EXPECT_TRUE(s["dialogMode"].is_null());
  EXPECT_TRUE(s["selectedTable"].is_null());
  Json t = tableIn(s, t1);
  EXPECT_EQ(t["status"], "playing");
  EXPECT_TRUE(t["lightIsOn"].get<bool>());
  EXPECT_EQ(t["activeSession"]["note"], "Ann");
  EXPECT_EQ(t["activeTariff"]["price"], 1000.0);
  EXPECT_EQ(s["dashboard"]["activeTables"], 1);
  EXPECT_EQ(toastTexts(ToastKind::Success), std::vector<std::string>{"Session started"});
}

TEST_F(Floor, FixedPlayEndsAndIsBilledOnTheCoresClock) {
  // The page only names the tariff: the end is the tariff's minutes after the
  // stored start, and the ledger counts the minutes between the two readings.
  const std::string t1 = table("Table 1");
  const std::string hour = tariff(60, 1000);
  floor->show(page);
  clock.advance(7);
  ASSERT_TRUE(run([&](auto done) { floor->startSession(page, {t1, hour, false, {}}, done); }).ok());
  const Json session = tableIn(snap(), t1)["activeSession"];
  const int64_t started = *millisFromIso(session["startedAt"].get<std::string>());
  EXPECT_EQ(*millisFromIso(session["scheduledEndAt"].get<std::string>()) - started, 60 * kMillisPerMinute);

  clock.advance(60 * kMillisPerMinute + 30'000);
  ASSERT_TRUE(run([&](auto done) { floor->endSession(page, {session["id"], t1, "1000", "cash", {}}, done); }).ok());
  auto rows = (*store.database())->select("SELECT description FROM finance_transactions", {});
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front()["description"], "Billiard \u2014 Table 1 \u2014 60 min");
}

TEST_F(Floor, FailingStartLeavesTheDialogOpenShowsTheErrorAndSendsNoLight) {
  const std::string t1 = table("Table 1", "http_relay");
  play(t1, std::nullopt);  // another device started play here
  floor->show(page);
  ASSERT_TRUE(floor->openStartSession(page, t1, StartPrefill{std::nullopt, "Ann"}).ok());
  const Status st = run([&](auto done) { floor->startSession(page, {t1, std::nullopt, true, {}}, done); });
  EXPECT_EQ(st.ok() ? "" : st.error(), d::kTableBusy);
  Json s = snap();
  EXPECT_EQ(s["dialogMode"], "start");
  EXPECT_EQ(s["startDialog"]["note"], "Ann");
  EXPECT_FALSE(s["busy"]["starting"].get<bool>());
  EXPECT_EQ(toastTexts(ToastKind::Error), std::vector<std::string>{d::kTableBusy});
  EXPECT_TRUE(toastTexts(ToastKind::Success).empty());
  EXPECT_TRUE(light.commands.empty());
}

TEST_F(Floor, LightFailureDuringPlayIsToastedWithoutFailingTheAction) {
  const std::string t1 = table("Table 1", "http_relay");
  floor->show(page);
  ASSERT_TRUE(floor->openStartSession(page, t1).ok());
  light.outcomes.push_back(fail(light_fault::kTimeout, "HTTP relay request failed: timeout"));
  ASSERT_TRUE(run([&](auto done) { floor->startSession(page, {t1, std::nullopt, true, {}}, done); }).ok());
  EXPECT_EQ(
      toastTexts(ToastKind::Error),
      std::vector<std::string>{"Table 1: the light controller did not answer in time. Check its power and cable"});
  EXPECT_EQ(toastTexts(ToastKind::Success), std::vector<std::string>{"Session started"});
  EXPECT_FALSE(tableIn(snap(), t1)["lightIsOn"].get<bool>());
  EXPECT_TRUE(snap()["dialogMode"].is_null());
}

TEST_F(Floor, EndSessionClosesOnSuccessAndKeepsTheDialogOnARefusedAmount) {
  const std::string t1 = table("Table 1", "http_relay");
  const std::string tf = tariff(60, 1000);
  floor->show(page);
  ASSERT_TRUE(floor->openStartSession(page, t1).ok());
  ASSERT_TRUE(run([&](auto done) { floor->startSession(page, {t1, tf, true, {}}, done); }).ok());
  clock.advance(90 * kMillisPerMinute);
  ASSERT_TRUE(floor->openEndSession(page, t1).ok());
  Json s = snap();
  EXPECT_EQ(s["dialogMode"], "end");
  EXPECT_EQ(s["endDialog"]["offer"], 1500.0);  // 90 of 60 minutes at 1000
  const std::string sid = s["selectedTable"]["activeSession"]["id"];

  // An amount of 0 is refused by the ledger: the session keeps running.
  Status refused = run([&](auto done) { floor->endSession(page, {sid, t1, "0", "cash", {}}, done); });
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(snap()["dialogMode"], "end");
  EXPECT_EQ(tableIn(snap(), t1)["status"], "playing");
  ASSERT_EQ(toastTexts(ToastKind::Error).size(), 1u);
  EXPECT_EQ(toastTexts(ToastKind::Error)[0], refused.error());

  ASSERT_TRUE(run([&](auto done) { floor->endSession(page, {sid, t1, "1500", "card", {}}, done); }).ok());
  s = snap();
  EXPECT_TRUE(s["dialogMode"].is_null());
  EXPECT_TRUE(s["endDialog"].is_null());
  EXPECT_EQ(tableIn(s, t1)["status"], "idle");
  EXPECT_FALSE(tableIn(s, t1)["lightIsOn"].get<bool>());
  EXPECT_EQ(s["dashboard"]["todayRevenue"], 1500.0);
  ASSERT_EQ(light.commands.size(), 2u);
  EXPECT_FALSE(light.commands[1].on);
  EXPECT_EQ(toastTexts(ToastKind::Success).back(), "Session completed");

  // It shows in the history with its total, and exports in the current language.
  ASSERT_TRUE(floor->setActiveTab(page, "history").ok());
  s = snap()["history"];
  ASSERT_EQ(s["sessions"].size(), 1u);
  EXPECT_EQ(s["sessions"][0]["tableLabel"], "Table 1");
  EXPECT_EQ(s["total"], 1500.0);
  ASSERT_TRUE(floor->setHistoryFilter(page, {{"paymentMethod", "cash"}}).ok());
  EXPECT_TRUE(snap()["history"]["sessions"].empty());
  EXPECT_TRUE(snap()["history"]["filterActive"].get<bool>());
  EXPECT_FALSE(floor->exportCsv({{"paymentMethod", "cash"}}).ok());
  auto csv = floor->exportCsv(Json::object());
  ASSERT_TRUE(csv.ok()) << csv.error();
  EXPECT_EQ((*csv)["fileName"], "billiard-history-2026-01-01.csv");
  EXPECT_EQ((*csv)["text"].get<std::string>().rfind("\xEF\xBB\xBF"
                                                    "Date,Table,\"Duration, min\",Amount,Payment,Note\n",
                                                    0),
            0u);
  EXPECT_NE((*csv)["text"].get<std::string>().find(",Table 1,90,1500,Card,"), std::string::npos);
}

// Pause and void from a playing card: the card shows the pause with its clock
// standing, the light follows the hall's pause setting (kept on by default),
// and a void frees the table with the light off and no revenue.
TEST_F(Floor, PauseFollowsTheLightSettingAndVoidFreesTheTable) {
  const std::string t1 = table("Table 1", "http_relay");
  const std::string tf = tariff(60, 600);
  floor->show(page);
  ASSERT_TRUE(run([&](auto done) { floor->startSession(page, {t1, tf, true, {}}, done); }).ok());
  ASSERT_EQ(light.commands.size(), 1u);
  clock.advance(10 * kMillisPerMinute);

  ASSERT_TRUE(run([&](auto done) { floor->pauseSession(page, t1, done); }).ok());
  EXPECT_EQ(light.commands.size(), 1u);  // the light stays on by default
  EXPECT_EQ(toastTexts(ToastKind::Success).back(), "Play paused");
  clock.advance(30 * kMillisPerMinute);
  Json card = tableIn(snap(), t1);
  EXPECT_EQ(card["paused"], true);
  EXPECT_EQ(card["estimate"], 100.0);
  EXPECT_EQ(card["clockStartedAt"], card["activeSession"]["startedAt"]);
  EXPECT_FALSE(card["activeSession"]["pausedAt"].is_null());
  Status twice = run([&](auto done) { floor->pauseSession(page, t1, done); });
  EXPECT_EQ(twice.ok() ? "" : twice.error(), "This play is already paused");
  ASSERT_TRUE(run([&](auto done) { floor->resumeSession(page, t1, done); }).ok());
  card = tableIn(snap(), t1);
  EXPECT_EQ(card["paused"], false);
  // The timer counts from the start moved on by the pause.
  EXPECT_EQ(millisFromIso(card["clockStartedAt"].get<std::string>()),
            *millisFromIso(card["activeSession"]["startedAt"].get<std::string>()) + 30 * kMillisPerMinute);

  // The hall chooses the light off during a pause: off at the pause, on again at the resume.
  ASSERT_TRUE(floor->setPauseLightOff(true).ok());
  EXPECT_EQ(snap()["pauseLightOff"], true);
  ASSERT_TRUE(run([&](auto done) { floor->pauseSession(page, t1, done); }).ok());
  ASSERT_EQ(light.commands.size(), 2u);
  EXPECT_FALSE(light.commands[1].on);
  ASSERT_TRUE(run([&](auto done) { floor->resumeSession(page, t1, done); }).ok());
  ASSERT_EQ(light.commands.size(), 3u);
  EXPECT_TRUE(light.commands[2].on);

  // Void: a reason is needed; then the table is free, the light off, nothing earned.
  ASSERT_TRUE(floor->openEndSession(page, t1).ok());
  Status noReason = run([&](auto done) { floor->voidSession(page, t1, " ", done); });
  EXPECT_EQ(noReason.ok() ? "" : noReason.error(), "Enter the reason for voiding this play");
  EXPECT_EQ(snap()["dialogMode"], "end");
  ASSERT_TRUE(run([&](auto done) { floor->voidSession(page, t1, "opened by mistake", done); }).ok());
  Json s = snap();
  EXPECT_TRUE(s["dialogMode"].is_null());
  EXPECT_EQ(tableIn(s, t1)["status"], "idle");
  ASSERT_EQ(light.commands.size(), 4u);
  EXPECT_FALSE(light.commands[3].on);
  EXPECT_EQ(s["dashboard"]["todayRevenue"], 0.0);
  EXPECT_EQ(toastTexts(ToastKind::Success).back(), "Play voided");
  ASSERT_TRUE(floor->setActiveTab(page, "history").ok());
  Json row = snap()["history"]["sessions"][0];
  EXPECT_EQ(row["voidReason"], "opened by mistake");
  EXPECT_TRUE(row["amountText"].is_null());
}

// The discount typed in the end dialog: the button shows the amount less it,
// a refused one is flagged, and the offer shown is kept beside what was paid.
TEST_F(Floor, EndDialogDiscountAndTheOfferKeptBesideTheAmount) {
  const std::string t1 = table("Table 1");
  const std::string tf = tariff(60, 1000);
  floor->show(page);
  ASSERT_TRUE(run([&](auto done) { floor->startSession(page, {t1, tf, true, {}}, done); }).ok());
  clock.advance(90 * kMillisPerMinute);
  ASSERT_TRUE(floor->openEndSession(page, t1).ok());
  const std::string sid = snap()["selectedTable"]["activeSession"]["id"];
  ASSERT_TRUE(floor->editEndAmount(page, "1600").ok());
  ASSERT_TRUE(floor->editEndDiscount(page, "percent", "25").ok());
  Json f = snap()["endDialog"];
  EXPECT_EQ(f["amountText"], i18n::moneyText("en", "KZT", 1200));
  EXPECT_EQ(f["discountText"], i18n::moneyText("en", "KZT", 400));
  EXPECT_EQ(f["discountInvalid"], false);
  ASSERT_TRUE(floor->editEndDiscount(page, "amount", "1600").ok());
  EXPECT_EQ(snap()["endDialog"]["discountInvalid"], true);
  EXPECT_EQ(snap()["endDialog"]["amountText"], i18n::moneyText("en", "KZT", 1600));

  EndRequest r{sid, t1, "1600", "cash", {}};
  r.discountKind = "percent";
  r.discountField = "25";
  r.discountReason = " birthday ";
  ASSERT_TRUE(run([&](auto done) { floor->endSession(page, r, done); }).ok());
  EXPECT_EQ(snap()["dashboard"]["todayRevenue"], 1200.0);
  ASSERT_TRUE(floor->setActiveTab(page, "history").ok());
  Json row = snap()["history"]["sessions"][0];
  EXPECT_EQ(row["amount"], 1200.0);
  EXPECT_EQ(row["offeredAmount"], 1500.0);
  EXPECT_EQ(row["offerText"], i18n::moneyText("en", "KZT", 1500));
  EXPECT_EQ(row["discountText"], i18n::moneyText("en", "KZT", 400));
  EXPECT_EQ(row["discountPercent"], 25.0);
  EXPECT_EQ(row["discountReason"], "birthday");
}

TEST_F(Floor, ExtendTransferAndTheExpiryAlert) {
  const std::string t1 = table("Table 1", "http_relay");
  const std::string t2 = table("Table 2", "http_relay");
  play(t1, 60);
  floor->show(page);
  // Any open dialog stays as it was when a card is extended.
  ASSERT_TRUE(floor->openReservationDialog(page, t2, std::nullopt).ok());

  // The timer display reached the end: chime and a 6 s warning.
  // (The clock jumps; the snapshot judges overdue at the moment it is made.)
  EXPECT_FALSE(tableIn(snap(), t1)["overdue"].get<bool>());
  clock.advance(60 * kMillisPerMinute);
  EXPECT_TRUE(tableIn(snap(), t1)["overdue"].get<bool>());
  ASSERT_TRUE(floor->notifySessionExpired(page, t1).ok());
  EXPECT_EQ(chimes, 1);
  ASSERT_EQ(toasts.toasts().size(), 1u);
  EXPECT_EQ(toasts.toasts()[0].kind, ToastKind::Warning);
  EXPECT_EQ(toasts.toasts()[0].message, "Table 1 \u2014 time is up!");
  EXPECT_EQ(toasts.toasts()[0].durationMs, 6000);
  // The session runs on: nothing ended, no light switched.
  EXPECT_EQ(tableIn(snap(), t1)["status"], "playing");
  EXPECT_TRUE(light.commands.empty());

  // Extending an overdue session counts from now and re-arms the alert.
  const std::string oldEnd = tableIn(snap(), t1)["activeSession"]["scheduledEndAt"];
  ASSERT_TRUE(run([&](auto done) { floor->extendSession(page, t1, 15, done); }).ok());
  Json s = snap();
  EXPECT_EQ(toastTexts(ToastKind::Success), std::vector<std::string>{"Time extended (+15 min)"});
  EXPECT_EQ(s["dialogMode"], "reservation");
  EXPECT_EQ(s["selectedTable"]["id"], t2);
  EXPECT_FALSE(tableIn(s, t1)["overdue"].get<bool>());
  EXPECT_EQ(tableIn(s, t1)["activeSession"]["scheduledEndAt"],
            isoFromMillis(clock.nowMillis() + 15 * kMillisPerMinute));
  EXPECT_NE(tableIn(s, t1)["activeSession"]["scheduledEndAt"], oldEnd);
  clock.advance(15 * kMillisPerMinute);
  EXPECT_TRUE(tableIn(snap(), t1)["overdue"].get<bool>());
  ASSERT_TRUE(floor->notifySessionExpired(page, t1).ok());
  EXPECT_EQ(chimes, 2);
  EXPECT_EQ(toastTexts(ToastKind::Warning).size(), 2u);
  EXPECT_FALSE(floor->notifySessionExpired(page, "no-such-table").ok());
  EXPECT_EQ(chimes, 2);

  // A table with no running session: extending does nothing at all.
  const size_t toastCount = toasts.toasts().size();
  ASSERT_TRUE(run([&](auto done) { floor->extendSession(page, t2, 15, done); }).ok());
  EXPECT_EQ(toasts.toasts().size(), toastCount);

  // Transfer: the old light goes off, then the new one on.
  ASSERT_TRUE(floor->openTransferDialog(page, t1).ok());
  EXPECT_TRUE(snap()["canTransfer"].get<bool>());
  // Offered: the idle tables other than the one whose play moves.
  EXPECT_EQ(snap()["transferTargets"], Json::array({t2}));
  ASSERT_TRUE(run([&](auto done) { floor->transferSession(page, t1, t2, done); }).ok());
  s = snap();
  EXPECT_TRUE(s["dialogMode"].is_null());
  EXPECT_EQ(tableIn(s, t1)["status"], "idle");
  EXPECT_EQ(tableIn(s, t2)["status"], "playing");
  EXPECT_TRUE(tableIn(s, t2)["lightIsOn"].get<bool>());
  ASSERT_EQ(light.commands.size(), 1u);  // Table 1's light was never recorded on
  EXPECT_TRUE(light.commands[0].on);
  EXPECT_EQ(toastTexts(ToastKind::Success).back(), "Session transferred to Table 2");
}

TEST_F(Floor, ToastTextsAreMadeInTheLocaleOfTheMoment) {
  const std::string t1 = table("Стол 1");
  play(t1, 60);
  floor->show(page);
  i18n.setLocale("ru");
  ASSERT_TRUE(run([&](auto done) { floor->extendSession(page, t1, 30, done); }).ok());
  ASSERT_TRUE(floor->notifySessionExpired(page, t1).ok());
  i18n.setLocale("en");
  ASSERT_TRUE(run([&](auto done) { floor->extendSession(page, t1, 15, done); }).ok());
  std::vector<std::string> texts;
  for (auto& t : toasts.toasts()) texts.push_back(t.message);
  EXPECT_EQ(texts,
            (std::vector<std::string>{"Время продлено (+30 мин)", "Стол 1 — время вышло!", "Time extended (+15 min)"}));
}

TEST_F(Floor, ArrivalPrefillsTheStartDialogForAFreeTableOnly) {
  const std::string free = table("Table 1");
  const std::string busy = table("Table 2");
  const std::string tf = tariff(60, 1000);
  play(busy, std::nullopt);
  struct Case {
    std::string tableId;
    std::optional<std::string> note;
    bool opens;
    std::string prefillNote;
  };
  const Case cases[] = {
      {free, std::string("window seat"), true, "Ann \u2014 window seat"},
      {free, std::nullopt, true, "Ann"},
      {free, std::string(""), true, "Ann"},
      {busy, std::string("window seat"), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefillNote);
    const std::string rid = reservation(c.tableId, "Ann", c.note, tf);
    floor->invalidateTable("billiard_reservations");
    floor->show(page);
    ASSERT_TRUE(floor->setActiveTab(page, "reservations").ok());
    ASSERT_TRUE(run([&](auto done) { floor->arriveReservation(page, rid, done); }).ok());
    Json s = snap();
    Json listed;
    for (auto& r : s["reservations"])
      if (r["id"] == rid) listed = r;
    EXPECT_EQ(listed["status"], "arrived");
    // Bookings whose guests arrived are no longer to come.
    EXPECT_EQ(s["dashboard"]["upcomingReservations"], 0);
    EXPECT_EQ(toastTexts(ToastKind::Success).back(), "Reservation saved");
    if (c.opens) {
      EXPECT_EQ(s["activeTab"], "tables");
      EXPECT_EQ(s["dialogMode"], "start");
      EXPECT_EQ(s["selectedTable"]["id"], c.tableId);
      EXPECT_EQ(s["startDialog"],
                (Json{{"tariffId", tf}, {"note", c.prefillNote}, {"partyId", nullptr}, {"partyText", nullptr}}));
    } else {
      EXPECT_EQ(s["activeTab"], "reservations");
      EXPECT_TRUE(s["dialogMode"].is_null());
    }
    ASSERT_TRUE(floor->closeDialog(page).ok());
    floor->hide(page);
  }
}

// The start dialog opens with the arrival's tariff while it is still listed,
// else the first tariff in display order (sort order, then minutes), else
// unlimited play; the note is the arrival's, else empty.
TEST_F(Floor, StartDialogOpensWithTheCoresFirstSelection) {
  const std::string t1 = table("Table 1");
  auto addTariff = [&](int64_t minutes, int64_t sortOrder) {
    d::TariffInput in;
    in.businessId = kBusiness;
    in.name = std::to_string(minutes) + " min";
    in.durationMinutes = minutes;
    in.price = 500;
    in.sortOrder = sortOrder;
    return *d::upsertTariff(ctx(), in);
  };
  // Display order is 90 min, 120 min (order 0, by minutes), then 30 min (order
  // 1); the database lists "120 min" before "90 min" by name.
  const std::string late = addTariff(30, 1);
  const std::string first = addTariff(90, 0);
  const std::string second = addTariff(120, 0);
  struct Case {
    const char* name;
    bool withTariffs;
    std::optional<StartPrefill> prefill;
    Json tariffId;
    const char* note;
  };
  const Case cases[] = {
      {"no prefill: the first in display order", true, std::nullopt, first, ""},
      {"prefill listed", true, StartPrefill{late, "Ann"}, late, "Ann"},
      {"prefill deleted: the first in order", true, StartPrefill{std::string("gone"), "Ann"}, first, "Ann"},
      {"prefill without a tariff", true, StartPrefill{std::nullopt, "Bo"}, first, "Bo"},
      {"no tariffs: unlimited", false, std::nullopt, nullptr, ""},
      {"no tariffs, prefill deleted: unlimited", false, StartPrefill{late, "Cy"}, nullptr, "Cy"},
  };
  floor->show(page);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.withTariffs) {
      for (const auto& id : {late, first, second}) (void)d::deleteTariff(ctx(), id);
      floor->invalidateTable("billiard_tariffs");
    }
    ASSERT_TRUE(floor->openStartSession(page, t1, c.prefill).ok());
    EXPECT_EQ(snap()["startDialog"],
              (Json{{"tariffId", c.tariffId}, {"note", c.note}, {"partyId", nullptr}, {"partyText", nullptr}}));
    ASSERT_TRUE(floor->closeDialog(page).ok());
    EXPECT_TRUE(snap()["startDialog"].is_null());
  }

  // Chosen when the dialog opens: a tariff added meanwhile moves nothing.
  ASSERT_TRUE(floor->openStartSession(page, t1).ok());
  (void)addTariff(15, 0);
  floor->invalidateTable("billiard_tariffs");
  EXPECT_EQ(snap()["tariffs"].size(), 1u);
  EXPECT_TRUE(snap()["startDialog"]["tariffId"].is_null());
  // Other dialogs carry no start choice.
  ASSERT_TRUE(floor->openTransferDialog(page, t1).ok());
  EXPECT_TRUE(snap()["startDialog"].is_null());
}

TEST_F(Floor, TariffsReReadSilentlyAndFailWithTheirOwnMessages) {
  floor->show(page);
  const int toastsBefore = static_cast<int>(toasts.toasts().size());
  ASSERT_TRUE(run([&](auto done) { floor->addTariff(page, done); }).ok());
  ASSERT_TRUE(run([&](auto done) { floor->addTariff(page, done); }).ok());
  Json s = snap();
  ASSERT_EQ(s["tariffs"].size(), 2u);
  EXPECT_EQ(s["tariffs"][0]["name"], "30 min");
  EXPECT_EQ(s["tariffs"][1]["durationMinutes"], 60);
  EXPECT_EQ(s["tariffs"][1]["sortOrder"], 1);
  EXPECT_EQ(static_cast<int>(toasts.toasts().size()), toastsBefore);  // no success toast

  const std::string id = s["tariffs"][0]["id"];
  ASSERT_TRUE(run([&](auto done) { floor->saveTariffEdit(page, id, "30 min", "45", "500", done); }).ok());
  EXPECT_EQ(snap()["tariffs"][0]["durationMinutes"], 45);
  EXPECT_EQ(snap()["tariffs"][0]["price"], 500.0);

  // A refused edit answers with the refusal in the page's language, which the
  // page shows beside the field (so no toast covers the form); nothing is written.
  const Json before = snap()["tariffs"];
  const size_t errorToasts = toastTexts(ToastKind::Error).size();
  struct Refused {
    const char *name, *minutes, *price, *key;
  };
  for (const Refused& r : {Refused{"", "45", "500", "billiard.error.tariffName"},
                           Refused{"x", "-30", "500", "billiard.error.tariffMinutes"},
                           Refused{"x", "45", "-500", "billiard.error.tariffPrice"},
                           Refused{"x", "45", "99999999999999999999", "billiard.error.tariffPrice"}}) {
    Status refused = run([&](auto done) { floor->saveTariffEdit(page, id, r.name, r.minutes, r.price, done); });
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), i18n.t(r.key));
  }
  EXPECT_EQ(toastTexts(ToastKind::Error).size(), errorToasts);
  EXPECT_EQ(snap()["tariffs"], before);
  while (!toasts.toasts().empty()) toasts.remove(toasts.toasts().front().id);

  probe->refuseContaining("billiard_tariffs", "disk I/O error");
  EXPECT_FALSE(run([&](auto done) { floor->saveTariffEdit(page, id, "Evening", "45", "700", done); }).ok());
  EXPECT_FALSE(run([&](auto done) { floor->deleteTariff(page, id, done); }).ok());
  EXPECT_EQ(toastTexts(ToastKind::Error),
            (std::vector<std::string>{"Error saving tariff: disk I/O error", "Error deleting tariff: disk I/O error"}));
  EXPECT_TRUE(log.contains("[upsertTariff] disk I/O error"));
  EXPECT_TRUE(log.contains("[deleteTariff] disk I/O error"));
  probe->acceptAll();
  ASSERT_TRUE(run([&](auto done) { floor->deleteTariff(page, id, done); }).ok());
  EXPECT_EQ(snap()["tariffs"].size(), 1u);
}

// Running play is billed on the price it started with: a tariff edited or
// deleted meanwhile changes neither its estimate nor its offer.
TEST_F(Floor, PlayKeepsItsStartPriceThroughTariffEdits) {
  const std::string t1 = table("Table 1");
  const std::string t2 = table("Table 2");
  const std::string tf = tariff(60, 1000);
  floor->show(page);
  ASSERT_TRUE(floor->openStartSession(page, t1).ok());
  ASSERT_TRUE(run([&](auto done) { floor->startSession(page, {t1, tf, true, {}}, done); }).ok());
  clock.advance(30 * kMillisPerMinute);
  EXPECT_EQ(tableIn(snap(), t1)["estimate"], 500.0);
  ASSERT_TRUE(run([&](auto done) { floor->saveTariffEdit(page, tf, "Hour", "60", "3000", done); }).ok());
  EXPECT_EQ(snap()["tariffs"][0]["price"], 3000.0);
  EXPECT_EQ(tableIn(snap(), t1)["estimate"], 500.0);
  clock.advance(30 * kMillisPerMinute);
  ASSERT_TRUE(floor->openEndSession(page, t1).ok());
  EXPECT_EQ(snap()["endDialog"]["offer"], 1000.0);
  ASSERT_TRUE(floor->closeDialog(page).ok());
  ASSERT_TRUE(run([&](auto done) { floor->deleteTariff(page, tf, done); }).ok());
  EXPECT_EQ(tableIn(snap(), t1)["estimate"], 1000.0);
  ASSERT_TRUE(floor->openEndSession(page, t1).ok());
  EXPECT_EQ(snap()["endDialog"]["offer"], 1000.0);

  // Unlimited play without a tariff starts on the base hourly rate.
  ASSERT_TRUE(floor->closeDialog(page).ok());
  d::PricingSettings pricing;
  pricing.baseHourlyRate = 1200;
  floor->setPricingSettings(pricing);
  ASSERT_TRUE(floor->openStartSession(page, t2).ok());
  ASSERT_TRUE(run([&](auto done) { floor->startSession(page, {t2, std::nullopt, true, {}}, done); }).ok());
  clock.advance(45 * kMillisPerMinute);
  EXPECT_EQ(tableIn(snap(), t2)["estimate"], 900.0);
}

// A rule 18:00-20:00 at half the normal rate prices play 17:30-18:30 as half
// an hour at each rate.
TEST_F(Floor, ARuleInsidePlayPricesItsPartOfTheOffer) {
  const std::string t1 = table("Table 1");
  const std::string tf = tariff(60, 1000);
  d::RateRuleInput half;
  half.businessId = kBusiness;
  half.rule.name = "Happy hour";
  half.rule.startMinute = 18 * 60;
  half.rule.endMinute = 20 * 60;
  half.rule.percent = 50;
  ASSERT_TRUE(d::upsertRateRule(ctx(), half).ok());
  floor->show(page);
  clock.set(*millisFromIso("2026-01-01T17:30:00.000Z"));
  ASSERT_TRUE(floor->openStartSession(page, t1).ok());
  ASSERT_TRUE(run([&](auto done) { floor->startSession(page, {t1, tf, true, {}}, done); }).ok());
  clock.advance(60 * kMillisPerMinute);
  ASSERT_TRUE(floor->openEndSession(page, t1).ok());
  EXPECT_EQ(snap()["endDialog"]["offer"], 750.0);
}

// A pause across the rule's edge: the minutes after it are priced by the
// rule, and the end dialog shows the bill in lines with the pause between.
TEST_F(Floor, APauseAcrossARuleEdgeIsBilledInLines) {
  const std::string t1 = table("Table 1");
  const std::string tf = tariff(60, 1000);
  d::RateRuleInput half;
  half.businessId = kBusiness;
  half.rule.name = "Happy hour";
  half.rule.startMinute = 18 * 60;
  half.rule.endMinute = 20 * 60;
  half.rule.percent = 50;
  ASSERT_TRUE(d::upsertRateRule(ctx(), half).ok());
  floor->show(page);
  clock.set(*millisFromIso("2026-01-01T17:30:00.000Z"));
  ASSERT_TRUE(floor->openStartSession(page, t1).ok());
  ASSERT_TRUE(run([&](auto done) { floor->startSession(page, {t1, tf, true, {}}, done); }).ok());
  clock.advance(20 * kMillisPerMinute);
  ASSERT_TRUE(run([&](auto done) { floor->pauseSession(page, t1, done); }).ok());
  clock.advance(20 * kMillisPerMinute);
  EXPECT_EQ(tableIn(snap(), t1)["estimate"], 334.0);  // 20 minutes; the rule's start passed in the pause
  ASSERT_TRUE(run([&](auto done) { floor->resumeSession(page, t1, done); }).ok());
  clock.advance(30 * kMillisPerMinute);
  ASSERT_TRUE(floor->openEndSession(page, t1).ok());
  const Json end = snap()["endDialog"];
  EXPECT_EQ(end["offer"], 584.0);
  const Json& lines = end["bill"]["lines"];
  ASSERT_EQ(lines.size(), 3u) << end.dump();
  EXPECT_EQ(lines[0]["label"], "5:30 PM\u20135:50 PM");
  EXPECT_EQ(lines[1]["kind"], "pause");
  EXPECT_EQ(lines[1]["label"], "5:50 PM\u20136:10 PM");
  EXPECT_EQ(lines[2]["label"], "6:10 PM\u20136:40 PM");
  EXPECT_EQ(lines[2]["amountText"], i18n::moneyText("en", "KZT", 250));
  EXPECT_EQ(end["bill"]["totalText"], i18n::moneyText("en", "KZT", 584));

  // The amount typed and a discount join the lines; the total is what is paid.
  ASSERT_TRUE(floor->editEndAmount(page, "600").ok());
  ASSERT_TRUE(floor->editEndDiscount(page, "amount", "100").ok());
  const Json typed = snap()["endDialog"]["bill"];
  ASSERT_EQ(typed["lines"].size(), 5u) << typed.dump();
  EXPECT_EQ(typed["lines"][3]["kind"], "amountSet");
  EXPECT_EQ(typed["lines"][4]["kind"], "discount");
  EXPECT_EQ(typed["lines"][4]["amountText"], "\u2212" + i18n::moneyText("en", "KZT", 100));
  EXPECT_EQ(typed["offerText"], i18n::moneyText("en", "KZT", 584));
  EXPECT_EQ(typed["totalText"], i18n::moneyText("en", "KZT", 500));
}

TEST_F(Floor, TableAndReservationDialogsCloseOnlyOnSuccess) {
  floor->show(page);
  ASSERT_TRUE(floor->openCreateTable(page).ok());
  ASSERT_TRUE(run([&](auto done) { floor->createTable(page, "  Table 9 ", "pool", done); }).ok());
  Json s = snap();
  EXPECT_TRUE(s["dialogMode"].is_null());
  ASSERT_EQ(s["tables"].size(), 1u);
  const std::string t9 = s["tables"][0]["id"];
  EXPECT_EQ(s["tables"][0]["name"], "Table 9");
  EXPECT_EQ(toastTexts(ToastKind::Success).back(), "Table added");

  // The light button of a table without a driver flips the recorded state and
  // re-reads the tables only, without a toast.
  const int reservationReads = probe->countReads(kReservationsRead);
  const size_t toastCount = toasts.toasts().size();
  ASSERT_TRUE(run([&](auto done) { floor->toggleLight(page, t9, done); }).ok());
  EXPECT_TRUE(tableIn(snap(), t9)["lightIsOn"].get<bool>());
  EXPECT_EQ(probe->countReads(kReservationsRead), reservationReads);
  EXPECT_EQ(toasts.toasts().size(), toastCount);
  EXPECT_TRUE(light.commands.empty());

  // Deleting a table in play is refused: the settings stay open.
  play(t9, std::nullopt);
  floor->invalidateTable("billiard_tables");
  ASSERT_TRUE(floor->openTableSettings(page, t9).ok());
  EXPECT_FALSE(run([&](auto done) { floor->deleteTable(page, t9, done); }).ok());
  EXPECT_EQ(snap()["dialogMode"], "tableSettings");
  EXPECT_EQ(snap()["editingTableSettings"]["id"], t9);
  EXPECT_FALSE(snap()["busy"]["deletingTable"].get<bool>());
  EXPECT_EQ(toastTexts(ToastKind::Error).size(), 1u);

  ASSERT_TRUE(run([&](auto done) {
                floor->updateTable(page, t9, d::TablePatch::fromJson({{"name", "VIP"}}), done);
              }).ok());
  EXPECT_TRUE(snap()["dialogMode"].is_null());
  EXPECT_EQ(tableIn(snap(), t9)["name"], "VIP");
  EXPECT_EQ(toastTexts(ToastKind::Success).back(), "Table settings saved");

  // A reservation edit: all eight fields, closing the dialog.
  const std::string rid = reservation(t9, "Bob", std::string("late"), std::nullopt, "pending");
  floor->invalidateTable("billiard_reservations");
  ASSERT_TRUE(floor->openReservationDialog(page, std::nullopt, rid).ok());
  EXPECT_EQ(snap()["editingReservation"]["clientName"], "Bob");
  d::ReservationRequest edit;
  edit.tableId = t9;
  edit.clientName = "Robert";
  edit.reservedFrom = isoFromMillis(clock.nowMillis() + 60 * kMillisPerMinute);
  edit.reservedUntil = isoFromMillis(clock.nowMillis() + 120 * kMillisPerMinute);
  edit.status = "confirmed";
  ASSERT_TRUE(run([&](auto done) { floor->saveReservation(page, edit, rid, done); }).ok());
  s = snap();
  EXPECT_TRUE(s["dialogMode"].is_null());
  ASSERT_EQ(s["reservations"].size(), 1u);
  EXPECT_EQ(s["reservations"][0]["clientName"], "Robert");
  EXPECT_TRUE(s["reservations"][0]["note"].is_null());
  EXPECT_EQ(tableIn(s, t9)["nextReservation"]["id"], rid);

  // A new booking whose range is backwards is refused with the dialog open.
  ASSERT_TRUE(floor->openReservationDialog(page, t9, std::nullopt).ok());
  d::ReservationRequest bad = edit;
  std::swap(bad.reservedFrom, bad.reservedUntil);
  EXPECT_FALSE(run([&](auto done) { floor->saveReservation(page, bad, std::nullopt, done); }).ok());
  EXPECT_EQ(snap()["dialogMode"], "reservation");
  EXPECT_FALSE(snap()["busy"]["savingReservation"].get<bool>());
}

TEST_F(Floor, CancellingFromAReservedCardCancelsItsBookingAndFreesTheTable) {
  const std::string t1 = table("Table 1");
  const std::string rid = reservation(t1, "Ann", std::nullopt, std::nullopt, "pending");
  d::TablePatch reserved;
  reserved.status = std::string("reserved");
  ASSERT_TRUE(d::updateTable(ctx(), t1, reserved).ok());  // as sync brings it
  floor->show(page);
  EXPECT_EQ(tableIn(snap(), t1)["nextReservation"]["id"], rid);
  ASSERT_TRUE(run([&](auto done) { floor->cancelTableReservation(page, t1, done); }).ok());
  Json s = snap();
  EXPECT_EQ(tableIn(s, t1)["status"], "idle");
  EXPECT_TRUE(tableIn(s, t1)["nextReservation"].is_null());
  EXPECT_TRUE(s["reservations"].empty());
  EXPECT_EQ(toastTexts(ToastKind::Success), std::vector<std::string>{"Reservation cancelled"});
}

}  // namespace
}  // namespace kivora

namespace kivora {
namespace {

TEST_F(Floor, EachPageHasItsOwnViewAndSharesTheData) {
  const std::string t1 = table("Table 1", "http_relay");
  const std::string t2 = table("Table 2");
  const std::string hour = tariff(60, 1000);
  const ViewId other = floor->openView();
  std::map<ViewId, int> heard;
  std::map<ViewId, Json> sent;  // what each page was last sent
  floor->subscribe([&](ViewId v, const Json& snapshot) {
    ++heard[v];
    sent[v] = snapshot;
  });
  floor->show(page);
  floor->show(other);
  auto snapOf = [&](ViewId v) { return floor->snapshot(v); };

  // A dialog opened on one page is not open on the other.
  ASSERT_TRUE(floor->openStartSession(other, t1).ok());
  EXPECT_EQ(snapOf(other)["dialogMode"], "start");
  EXPECT_TRUE(snap()["dialogMode"].is_null());
  ASSERT_TRUE(floor->setActiveTab(page, "history").ok());
  EXPECT_EQ(snapOf(other)["activeTab"], "tables");

  // Play started on one page reaches the other at once; busy, the closed
  // dialog and the toast stay with the page that acted.
  light.hold = true;
  heard.clear();
  std::optional<Status> started;
  floor->startSession(other, {t1, hour, false, {}}, [&](Status s) { started = s; });
  EXPECT_TRUE(snapOf(other)["busy"]["starting"].get<bool>());
  EXPECT_FALSE(snap()["busy"]["starting"].get<bool>());
  light.release();
  ASSERT_TRUE(started && started->ok());
  EXPECT_GT(heard[page], 0);
  EXPECT_EQ(tableIn(snap(), t1)["status"], "playing");
  EXPECT_TRUE(snapOf(other)["dialogMode"].is_null());
  ASSERT_EQ(toasts.toasts().size(), 1u);
  EXPECT_EQ(toasts.toasts()[0].page, other);
  light.hold = false;

  // Both pages open the end dialog; one ends play. The other's dialog stays
  // open on the session it opened for, until its operator acts; then its
  // confirm is refused in words, with no second income record.
  ASSERT_TRUE(floor->setActiveTab(page, "tables").ok());
  ASSERT_TRUE(floor->openEndSession(page, t1).ok());
  ASSERT_TRUE(floor->openEndSession(other, t1).ok());
  const std::string sid = snap()["selectedTable"]["activeSession"]["id"];
  EXPECT_EQ(sent[page]["endDialog"]["offer"], 1000.0);  // sent with the dialog, not only worked out
  clock.advance(10 * kMillisPerMinute);
  ASSERT_TRUE(run([&](auto done) { floor->endSession(other, {sid, t1, "1000", "cash", {}}, done); }).ok());
  EXPECT_EQ(tableIn(snap(), t1)["status"], "idle");
  Json mine = snap();
  EXPECT_EQ(mine["dialogMode"], "end");
  EXPECT_EQ(mine["selectedTable"]["activeSession"]["id"], sid);
  EXPECT_EQ(mine["endDialog"]["offer"], 1000.0);
  // It says so before its operator tries: the accept button is off with the reason.
  EXPECT_EQ(mine["endDialog"]["sessionGone"], true);
  EXPECT_EQ(sent[other]["endDialog"], nullptr);
  Status refused = run([&](auto done) { floor->endSession(page, {sid, t1, "1000", "cash", {}}, done); });
  EXPECT_EQ(refused.ok() ? "" : refused.error(), "This session has already ended");
  EXPECT_EQ(toasts.toasts().back().message, "This session has already ended");
  EXPECT_EQ(toasts.toasts().back().page, page);
  EXPECT_EQ(snap()["dialogMode"], "end");
  auto income = (*store.database())->select("SELECT id FROM finance_transactions", {});
  EXPECT_EQ(income->size(), 1u);

  // The page's own Cancel closes its dialog only.
  ASSERT_TRUE(floor->openTransferDialog(other, t2).ok());
  ASSERT_TRUE(floor->closeDialog(page).ok());
  EXPECT_TRUE(snap()["dialogMode"].is_null());
  EXPECT_EQ(snapOf(other)["dialogMode"], "transfer");

  // The floor runs until the last page hides it; a page gone hears nothing.
  floor->closeView(other);
  EXPECT_TRUE(floor->snapshot(other).is_null());
  EXPECT_FALSE(floor->openCreateTable(other).ok());
  EXPECT_TRUE(floor->anyShown());
  floor->hide(page);
  EXPECT_FALSE(floor->anyShown());
}

TEST_F(Floor, EndDialogFiguresFollowTheClockAndTheTypedAmount) {
  const std::string t1 = table("Table 1");
  const std::string tf = tariff(60, 1000);
  floor->show(page);
  ASSERT_TRUE(floor->openStartSession(page, t1).ok());
  ASSERT_TRUE(run([&](auto done) { floor->startSession(page, {t1, tf, true, {}}, done); }).ok());
  clock.advance(90 * kMillisPerMinute + 59'000);
  ASSERT_TRUE(floor->openEndSession(page, t1).ok());
  Json e = snap()["endDialog"];
  EXPECT_EQ(e["minutes"], 90);
  EXPECT_EQ(e["minutesText"], "1 h 30 m");
  EXPECT_EQ(e["amountText"], "₸1,500");  // the offer, before any edit
  EXPECT_EQ(snap()["selectedTable"]["activeTariff"]["priceText"], "₸1,000");
  EXPECT_EQ(snap()["selectedTable"]["activeTariff"]["durationText"], "1 h");

  // The button's figure: the field read as a number, none while empty; a figure
  // the end would refuse (not a number, 0, below 0) is never on the button and
  // is said under the field.
  // It reads in the hall's minor units, as the ledger keeps it.
  const std::tuple<const char*, Json, bool> cases[] = {
      {"1499.5", "₸1,499.50", false}, {" 12.5 ", "₸12.50", false}, {"abc", nullptr, true}, {"-5", nullptr, true},
      {"0", nullptr, true},           {"  ", nullptr, false},      {"", nullptr, false}};
  for (const auto& [field, text, invalid] : cases) {
    ASSERT_TRUE(floor->editEndAmount(page, field).ok());
    EXPECT_EQ(snap()["endDialog"]["amountText"], text) << field;
    EXPECT_EQ(snap()["endDialog"]["amountInvalid"], invalid) << field;
  }
  // The minutes move on the core's tick; the typed amount stays.
  ASSERT_TRUE(floor->editEndAmount(page, "700").ok());
  timers.advance(kMillisPerMinute);
  e = snap()["endDialog"];
  EXPECT_EQ(e["minutesText"], "1 h 31 m");
  EXPECT_EQ(e["amountText"], "₸700");
  // A draft for a dialog no longer open changes nothing.
  ASSERT_TRUE(floor->closeDialog(page).ok());
  ASSERT_TRUE(floor->editEndAmount(page, "5").ok());
  EXPECT_TRUE(snap()["endDialog"].is_null());
}

TEST_F(Floor, ReservationDialogChecksTheRangeAndOverlapsOnTheCoresClock) {
  const std::string t1 = table("Table 1");
  const std::string t2 = table("Table 2");
  const std::string ann = reservation(t1, "Ann", std::nullopt, std::nullopt);  // 09:30 to 11:30
  floor->show(page);
  // A new booking: the preselected table, from now + 30 min to now + 2 h on the core's clock.
  ASSERT_TRUE(floor->openReservationDialog(page, t1, std::nullopt).ok());
  Json r = snap()["reservationDialog"];
  EXPECT_EQ(r["tableId"], t1);
  EXPECT_EQ(r["reservedFrom"], "2026-01-01T09:30:00.000Z");
  EXPECT_EQ(r["reservedUntil"], "2026-01-01T11:00:00.000Z");
  EXPECT_EQ(r["overlapClient"], "Ann");
  EXPECT_EQ(r["invalidRange"], false);

  struct Case {
    std::optional<std::string> tableId, from, until;
    bool invalidRange;
    Json overlapClient;
    bool endsInPast;
  } cases[] = {
      // Touching Ann's end is no overlap; one minute into it is.
      {t1, "2026-01-01T11:30:00.000Z", "2026-01-01T12:00:00.000Z", false, nullptr, false},
      {t1, "2026-01-01T11:29:00.000Z", "2026-01-01T12:00:00.000Z", false, "Ann", false},
      {t2, "2026-01-01T10:00:00.000Z", "2026-01-01T11:00:00.000Z", false, nullptr, false},
      // End at or before the start: the range message, no warning.
      {t1, "2026-01-01T20:00:00.000Z", "2026-01-01T20:00:00.000Z", true, nullptr, false},
      {t1, "2026-01-01T10:00:00.000Z", "2026-01-01T09:00:00.000Z", true, nullptr, false},
      // An end already past (now is 09:00), or right now: refused.
      {t1, "2026-01-01T08:00:00.000Z", "2026-01-01T08:30:00.000Z", false, nullptr, true},
      {t1, "2026-01-01T08:00:00.000Z", "2026-01-01T09:00:00.000Z", false, nullptr, true},
      // A field not complete, or no table: neither.
      {t1, std::nullopt, "2026-01-01T11:00:00.000Z", false, nullptr, false},
      {std::nullopt, "2026-01-01T10:00:00.000Z", "2026-01-01T11:00:00.000Z", false, nullptr, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(floor->editReservationDraft(page, {c.tableId, c.from, c.until}).ok());
    r = snap()["reservationDialog"];
    EXPECT_EQ(r["invalidRange"], c.invalidRange) << c.from.value_or("-");
    EXPECT_EQ(r["overlapClient"], c.overlapClient) << c.from.value_or("-");
    EXPECT_EQ(r["endsInPast"], c.endsInPast) << c.from.value_or("-");
  }

  // Editing Ann's booking: her own span opens the draft and is no clash with itself.
  ASSERT_TRUE(floor->openReservationDialog(page, std::nullopt, ann).ok());
  r = snap()["reservationDialog"];
  EXPECT_EQ(r["tableId"], t1);
  EXPECT_EQ(r["reservedFrom"], "2026-01-01T09:30:00.000Z");
  EXPECT_TRUE(r["overlapClient"].is_null());
  ASSERT_TRUE(floor->closeDialog(page).ok());
  EXPECT_TRUE(snap()["reservationDialog"].is_null());
}

TEST_F(Floor, TheLightSectionIsTheCoresReadingOfTheStoredConfigurationAndSavesExactly) {
  const std::string t1 = table("Table 1", "http_relay");  // stored {"url":"http://relay.local"}
  floor->show(page);
  EXPECT_TRUE(snap()["tableSettingsDialog"].is_null());
  ASSERT_TRUE(floor->openTableSettings(page, t1).ok());
  Json form = snap()["tableSettingsDialog"];
  EXPECT_EQ(form["lightDriver"], "http_relay");
  EXPECT_EQ(form["draft"]["url"], "http://relay.local");
  EXPECT_EQ(form["draft"]["pin"], "1");
  EXPECT_EQ(form["lightConfig"], R"({"preset":"generic","url":"http://relay.local","pin":"1"})");
  EXPECT_EQ(form["preview"], "http://relay.local/?pin=1&state=1");

  // Each edit: the stored text and the preview follow the fields.
  LightDraft mqtt;
  mqtt.broker = " b ";
  mqtt.topic = "t";
  ASSERT_TRUE(floor->editLightDraft(page, std::string("mqtt"), mqtt).ok());
  form = snap()["tableSettingsDialog"];
  EXPECT_EQ(form["lightDriver"], "mqtt");
  EXPECT_EQ(form["draft"]["broker"], " b ");
  EXPECT_EQ(form["lightConfig"],
            R"({"broker":"b","port":"1883","use_tls":"false","topic":"t","payload_on":"ON","payload_off":"OFF"})");
  EXPECT_EQ(form["preview"], "mqtt://b:1883 → t = ON");
  EXPECT_FALSE(floor->editLightDraft(page, std::string("smoke_signal"), mqtt).ok());
  EXPECT_EQ(snap()["tableSettingsDialog"], form);
  ASSERT_TRUE(floor->editLightDraft(page, std::nullopt, mqtt).ok());
  EXPECT_TRUE(snap()["tableSettingsDialog"]["lightConfig"].is_null());
  EXPECT_TRUE(snap()["tableSettingsDialog"]["preview"].is_null());

  // A save makes the text from the fields it carries, not from the last edit that arrived.
  d::TableSettingsForm fields{"Table 1", "pool", false, "0", std::string("tuya"), std::string("ignored")};
  LightDraft tuya;
  tuya.deviceId = " dev ";
  tuya.switchCode = " ";
  const Json before = tableIn(snap(), t1);
  fields.lightDriver = "smoke_signal";
  EXPECT_FALSE(run([&](auto done) { floor->saveTableSettings(page, t1, fields, tuya, done); }).ok());
  EXPECT_EQ(tableIn(snap(), t1), before);
  fields.lightDriver = "tuya";
  ASSERT_TRUE(run([&](auto done) { floor->saveTableSettings(page, t1, fields, tuya, done); }).ok());
  EXPECT_EQ(tableIn(snap(), t1)["lightDriver"], "tuya");
  EXPECT_EQ(tableIn(snap(), t1)["lightConfig"],
            R"({"device_id":"dev","access_key":"","secret_key":"","region":"eu","switch_code":"switch_1"})");
  EXPECT_TRUE(snap()["tableSettingsDialog"].is_null());
  // A late edit for a dialog no longer open changes nothing.
  ASSERT_TRUE(floor->editLightDraft(page, std::string("mqtt"), mqtt).ok());
  EXPECT_TRUE(snap()["tableSettingsDialog"].is_null());

  // Opened again: the stored text reads back into the same fields; no driver clears it.
  ASSERT_TRUE(floor->openTableSettings(page, t1).ok());
  EXPECT_EQ(snap()["tableSettingsDialog"]["draft"]["device_id"], "dev");
  EXPECT_EQ(snap()["tableSettingsDialog"]["lightConfig"], tableIn(snap(), t1)["lightConfig"]);
  fields.lightDriver = std::nullopt;
  ASSERT_TRUE(run([&](auto done) { floor->saveTableSettings(page, t1, fields, tuya, done); }).ok());
  EXPECT_TRUE(tableIn(snap(), t1)["lightDriver"].is_null());
  EXPECT_TRUE(tableIn(snap(), t1)["lightConfig"].is_null());
}

// The page's types are checked against this list of the snapshot's members
// (web/src/bridge/floorSnapshot.keys.json); it must name exactly what is sent.
TEST_F(Floor, SnapshotHasExactlyTheMembersThePageIsBuiltFor) {
  const std::string t1 = table("Table 1");
  play(t1, 60);
  floor->show(page);
  ASSERT_TRUE(floor->openEndSession(page, t1).ok());
  std::ifstream in(std::string(KIVORA_LOCALES_DIR) + "/../../web/src/bridge/floorSnapshot.keys.json");
  ASSERT_TRUE(in.good());
  const Json shape = Json::parse(in);
  auto keysOf = [](const Json& object) {
    std::vector<std::string> keys;
    for (auto& [k, v] : object.items()) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    return keys;
  };
  auto listed = [&](const char* part) {
    auto keys = shape[part].get<std::vector<std::string>>();
    std::sort(keys.begin(), keys.end());
    return keys;
  };
  const Json s = snap();
  EXPECT_EQ(keysOf(s), listed("snapshot"));
  EXPECT_EQ(keysOf(tableIn(s, t1)), listed("table"));
  EXPECT_EQ(keysOf(s["selectedTable"]), listed("table"));
  EXPECT_EQ(keysOf(s["busy"]), listed("busy"));
  EXPECT_EQ(keysOf(s["dashboard"]), listed("dashboard"));
  EXPECT_EQ(keysOf(s["tariffs"][0]), listed("tariff"));
  EXPECT_EQ(keysOf(s["endDialog"]), listed("endDialog"));
  ASSERT_TRUE(floor->openReservationDialog(page, t1, std::nullopt).ok());
  EXPECT_EQ(keysOf(snap()["reservationDialog"]), listed("reservationDialog"));
  ASSERT_TRUE(floor->openStartSession(page, t1).ok());
  EXPECT_EQ(keysOf(snap()["startDialog"]), listed("startDialog"));
  ASSERT_TRUE(floor->openTableSettings(page, t1).ok());
  EXPECT_EQ(keysOf(snap()["tableSettingsDialog"]), listed("tableSettingsDialog"));
  EXPECT_EQ(keysOf(snap()["tableSettingsDialog"]["draft"]), listed("lightDraft"));
}

TEST_F(Floor, ALightAnsweringAfterItsPageWentChangesOnlyTheData) {
  const std::string t1 = table("Table 1", "http_relay");
  const ViewId other = floor->openView();
  floor->show(page);
  floor->show(other);
  ASSERT_TRUE(floor->openCreateTable(page).ok());
  ASSERT_TRUE(floor->openStartSession(other, t1).ok());
  light.hold = true;
  std::optional<Status> started;
  floor->startSession(other, {t1, std::nullopt, true, {}}, [&](Status s) { started = s; });
  floor->closeView(other);
  light.release();
  ASSERT_TRUE(started && started->ok());
  EXPECT_EQ(tableIn(snap(), t1)["status"], "playing");
  EXPECT_EQ(snap()["dialogMode"], "createTable");  // the slow relay closes no one else's dialog

  // Nor a dialog its own page opened while it waited.
  const std::string t2 = table("Table 2", "http_relay");
  floor->revalidate();
  timers.advance(31'000);
  ASSERT_TRUE(floor->openStartSession(page, t2).ok());
  started.reset();
  floor->startSession(page, {t2, std::nullopt, true, {}}, [&](Status s) { started = s; });
  ASSERT_TRUE(floor->openCreateTable(page).ok());
  light.release();
  ASSERT_TRUE(started && started->ok());
  EXPECT_EQ(snap()["dialogMode"], "createTable");
}

}  // namespace
}  // namespace kivora

namespace kivora {
namespace {

TEST_F(Floor, TableSettingsAreSavedFromTheFormAsFilledIn) {
  const std::string t1 = table("Table 1");
  const std::string t2 = table("Table 2");
  ASSERT_TRUE(probe->execute("UPDATE billiard_tables SET status='maintenance' WHERE id=?", {t1}).ok());
  play(t2, std::nullopt);
  floor->show(page);
  struct Case {
    std::string tableId;
    d::TableSettingsForm form;
    const char* name;
    const char* status;
    int64_t sortOrder;
    Json capacity;
  } cases[] = {
      // Switch off on a table in maintenance frees it; letters give 0.
      {t1, {" Table 1 ", "pool", false, "abc", std::nullopt, std::nullopt, " 4 "}, "Table 1", "idle", 0, 4},
      // A table in play keeps its status whatever the switch says; no capacity: any party.
      {t2, {" Seven ", "vip", true, "-4.7", std::nullopt, std::nullopt, ""}, "Seven", "playing", -4, nullptr},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(floor->openTableSettings(page, c.tableId).ok());
    ASSERT_TRUE(run([&](auto done) { floor->saveTableSettings(page, c.tableId, c.form, done); }).ok());
    const Json t = tableIn(snap(), c.tableId);
    EXPECT_EQ(t["name"], c.name);
    EXPECT_EQ(t["status"], c.status);
    EXPECT_EQ(t["sortOrder"], c.sortOrder);
    EXPECT_EQ(t["capacity"], c.capacity);
    EXPECT_TRUE(snap()["dialogMode"].is_null());
  }

  // A blank name or an order out of range is refused in words the operator
  // reads (not "saved"), the dialog stays open and the row is as it was.
  const Json before = tableIn(snap(), t1);
  struct Refused {
    d::TableSettingsForm form;
    const char* key;
  };
  for (const Refused& r :
       {Refused{{"  ", "pool", false, "1", std::nullopt, std::nullopt, ""}, "billiard.error.tableName"},
        Refused{{"T", "pool", false, "99999999999999999999", std::nullopt, std::nullopt, ""},
                "billiard.error.sortOrder"},
        Refused{{"T", "pool", false, "1", std::nullopt, std::nullopt, "0"}, "billiard.error.capacity"},
        Refused{{"T", "pool", false, "1", std::nullopt, std::nullopt, "41"}, "billiard.error.capacity"},
        Refused{{"T", "pool", false, "1", std::nullopt, std::nullopt, "2.5"}, "billiard.error.capacity"}}) {
    ASSERT_TRUE(floor->openTableSettings(page, t1).ok());
    Status refused = run([&](auto done) { floor->saveTableSettings(page, t1, r.form, done); });
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), i18n.t(r.key));
    EXPECT_EQ(snap()["dialogMode"], "tableSettings");
  }
  EXPECT_EQ(tableIn(snap(), t1), before);
  EXPECT_TRUE(toastTexts(ToastKind::Success).size() == 2u) << "only the two saves above were reported as saved";

  // A table with play history is kept, with a way out in the operator's words.
  ASSERT_TRUE(floor->closeDialog(page).ok());
  Status refused = run([&](auto done) { floor->deleteTable(page, t2, done); });
  ASSERT_FALSE(refused.ok());  // t2 is in play
  ASSERT_TRUE(probe->execute("UPDATE billiard_sessions SET ended_at=started_at WHERE table_id=?", {t2}).ok());
  refused = run([&](auto done) { floor->deleteTable(page, t2, done); });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), i18n.t("billiard.error.tableHasHistory"));
  EXPECT_TRUE(toastTexts(ToastKind::Error).empty() ||
              toastTexts(ToastKind::Error).back() != i18n.t("billiard.error.tableHasHistory"));
}

// A manual switch that fails names the table, and the card keeps showing the
// doubt until a switch of that light works again (by hand or for play).
TEST_F(Floor, AFailedLightSwitchNamesTheTableAndLeavesItInDoubt) {
  const std::string wired = table("Table by the window", std::string("http_relay"));
  const std::string other = table("Other", std::string("http_relay"));
  floor->show(page);
  EXPECT_FALSE(tableIn(snap(), wired)["lightInDoubt"].get<bool>());

  light.outcomes.push_back(kivora::fail("relay offline"));
  Status failed = run([&](auto done) { floor->toggleLight(page, wired, done); });
  ASSERT_FALSE(failed.ok());
  const std::string named = "Table by the window: the light could not be switched";
  EXPECT_EQ(failed.error(), named);
  EXPECT_EQ(toastTexts(ToastKind::Error).back(), named);
  // The driver's own words stay behind the sentence, and the notice stays longer.
  EXPECT_EQ(toasts.toasts().back().details, "relay offline");
  EXPECT_EQ(toastToJson(toasts.toasts().back())["details"], "relay offline");
  EXPECT_GT(toasts.toasts().back().durationMs, ToastStore::kDefaultDurationMs);
  EXPECT_TRUE(tableIn(snap(), wired)["lightInDoubt"].get<bool>());
  EXPECT_FALSE(tableIn(snap(), other)["lightInDoubt"].get<bool>());
  // The toast goes; the mark stays.
  while (!toasts.toasts().empty()) toasts.remove(toasts.toasts().front().id);
  EXPECT_TRUE(tableIn(snap(), wired)["lightInDoubt"].get<bool>());

  // Play starting switches the light on for real: the doubt is gone.
  ASSERT_TRUE(run([&](auto done) { floor->startSession(page, {wired, std::nullopt, true, {}}, done); }).ok());
  EXPECT_FALSE(tableIn(snap(), wired)["lightInDoubt"].get<bool>());
  EXPECT_TRUE(tableIn(snap(), wired)["lightIsOn"].get<bool>());

  // A failure for play raises it too, told by its kind; a working switch by hand clears it.
  light.outcomes.push_back(kivora::fail(light_fault::kRefused, "Connection refused (os error 111)"));
  ASSERT_TRUE(run([&](auto done) { floor->startSession(page, {other, std::nullopt, true, {}}, done); }).ok());
  EXPECT_TRUE(tableIn(snap(), other)["lightInDoubt"].get<bool>());
  const Toast& fault = *std::find_if(toasts.toasts().rbegin(), toasts.toasts().rend(),
                                     [](const Toast& t) { return t.kind == ToastKind::Error; });
  EXPECT_EQ(fault.message,
            "Other: the light controller refused the connection. Check that it is on and its address is right");
  EXPECT_EQ(fault.details, "Connection refused (os error 111)");
  ASSERT_TRUE(run([&](auto done) { floor->toggleLight(page, other, done); }).ok());
  EXPECT_FALSE(tableIn(snap(), other)["lightInDoubt"].get<bool>());
}

// Two pages in two languages over the same floor: each reads its own words,
// and the times are the hall's, whatever the device's zone.
TEST_F(Floor, EachPageReadsTheFloorInItsOwnLanguageAtTheHallsTime) {
  clock.setOffsetMinutes(-480);  // the device thinks it is in California
  clock.addZone("Asia/Almaty", 300);
  ASSERT_TRUE(floor->setHallDay(Json{{"timeZone", "Asia/Almaty"}}).ok());
  const std::string t1 = table("Table 1");
  const std::string hour = tariff(60, 1000);
  reservation(t1, "Aida", std::nullopt, std::nullopt);  // 14:30 to 16:30 at the hall
  const ViewId ru = floor->openView();
  ASSERT_TRUE(floor->setLocale(ru, "ru").ok());
  floor->show(page);
  floor->show(ru);

  struct Case {
    ViewId view;
    const char* duration;
    std::string price;
    const char* from;
    const char* fromClock;
    const char* untilClock;
  };
  const Case cases[] = {
      {page, "1 h", "₸1,000", "1/1, 2:30 PM", "2:30 PM", "4:30 PM"},
      {ru, "1 ч", "1\u00a0000\u00a0₸", "01.01, 14:30", "14:30", "16:30"},
  };
  for (const Case& c : cases) {
    const Json s = floor->snapshot(c.view);
    ASSERT_EQ(s["tariffs"].size(), 1u);
    EXPECT_EQ(s["tariffs"][0]["durationText"], c.duration) << c.view;
    EXPECT_EQ(s["tariffs"][0]["priceText"], c.price) << c.view;
    ASSERT_EQ(s["reservations"].size(), 1u);
    EXPECT_EQ(s["reservations"][0]["fromText"], c.from) << c.view;
    EXPECT_EQ(s["reservations"][0]["fromClockText"], c.fromClock) << c.view;
    EXPECT_EQ(s["reservations"][0]["untilClockText"], c.untilClock) << c.view;
    EXPECT_EQ(tableIn(s, t1)["nextReservation"]["fromClockText"], c.fromClock) << c.view;
  }

  // The Russian page starts play: its toast is Russian, and the English page
  // still reads English.
  const size_t before = toasts.toasts().size();
  ASSERT_TRUE(run([&](auto done) { floor->startSession(ru, {t1, hour, false, {}}, done); }).ok());
  ASSERT_EQ(toasts.toasts().size(), before + 1);
  EXPECT_EQ(toasts.toasts().back().page, ru);
  EXPECT_EQ(toasts.toasts().back().message, i18n::translate("ru", "billiard.toast.sessionStarted"));
  EXPECT_EQ(tableIn(snap(), t1)["activeTariff"]["durationText"], "1 h");
  EXPECT_EQ(tableIn(floor->snapshot(ru), t1)["activeTariff"]["durationText"], "1 ч");
  // The program's language is untouched by a page's choice.
  EXPECT_EQ(i18n.locale(), "en");
  floor->closeView(ru);
}

// A hall that counts in euros: every money text and the end dialog's label
// name euros, with cents; a hall that never chose counts in tenge.
TEST_F(Floor, TheHallsCurrencyNamesEveryMoneyTextAndTheEndDialogsLabel) {
  const std::string t1 = table("Table 1");
  const std::string hour = tariff(60, 12.5);
  struct Case {
    Json currency;  // null: a hall from before the choice
    const char* locale;
    std::string price;
    std::string label;
  };
  const Case cases[] = {
      {nullptr, "en", "₸12.50", "Amount (₸)"}, {"KZT", "ru", "12,50\u00a0₸", "Сумма (₸)"},
      {"EUR", "en", "€12.50", "Amount (€)"},   {"EUR", "de", "12,50\u00a0€", "Betrag (€)"},
      {"JPY", "ja", "￥13", "金額（￥）"},
  };
  for (const Case& c : cases) {
    Json business{{"id", kBusiness}, {"name", "Hall"}};
    if (!c.currency.is_null()) business["currency"] = c.currency;
    auth.setAuth(std::nullopt, std::nullopt, Json{{"email", "op@example.com"}}, business, std::string("owner"));
    ASSERT_TRUE(floor->setLocale(page, c.locale).ok());
    floor->show(page);
    ASSERT_TRUE(floor->openStartSession(page, t1).ok());
    ASSERT_TRUE(run([&](auto done) { floor->startSession(page, {t1, hour, false, {}}, done); }).ok());
    ASSERT_TRUE(floor->openEndSession(page, t1).ok());
    const Json s = snap();
    EXPECT_EQ(s["tariffs"][0]["priceText"], c.price) << c.locale;
    EXPECT_EQ(s["endDialog"]["amountText"], c.price) << c.locale;
    EXPECT_EQ(s["endDialog"]["amountLabel"], c.label) << c.locale;
    ASSERT_TRUE(run([&](auto done) { floor->voidSession(page, t1, "test", done); }).ok());
  }
}

// --- the floor keeps time for bookings and prepaid play

struct FloorTime : Floor {
  // Every toast raised, in order, whatever became of it since.
  std::vector<std::pair<ToastKind, std::string>> raised;
  void SetUp() override {
    Floor::SetUp();
    toasts.subscribe([this](ToastStore::Change change, const Toast& t) {
      if (change == ToastStore::Change::Added) raised.emplace_back(t.kind, t.message);
    });
  }
  std::vector<std::string> said(ToastKind kind) const {
    std::vector<std::string> out;
    for (const auto& [k, message] : raised)
      if (k == kind) out.push_back(message);
    return out;
  }
  // A booking of `tableId` starting `minutes` from now, for two hours.
  std::string bookIn(const std::string& tableId, const std::string& client, int64_t minutes) {
    d::ReservationRequest r;
    r.businessId = kBusiness;
    r.tableId = tableId;
    r.clientName = client;
    r.reservedFrom = isoFromMillis(clock.nowMillis() + minutes * kMillisPerMinute);
    r.reservedUntil = isoFromMillis(clock.nowMillis() + (minutes + 120) * kMillisPerMinute);
    r.status = "confirmed";
    auto id = d::createReservation(ctx(), r);
    EXPECT_TRUE(id.ok()) << id.error();
    floor->invalidateTable("billiard_reservations");
    return *id;
  }
  std::string bookingStatus(const std::string& id) {
    return (*probe->select("SELECT status FROM billiard_reservations WHERE id=?", {id}))[0]["status"];
  }
  std::string tableStatus(const std::string& id) {
    return (*probe->select("SELECT status FROM billiard_tables WHERE id=?", {id}))[0]["status"];
  }
  void prepaidLightOff(int warningMinutes) {
    auto saved = floor->saveHallPricing(Json{{"prepaidLightOff", true}, {"warningMinutes", warningMinutes}});
    ASSERT_TRUE(saved.ok() && (*saved)["saved"] == true) << (saved.ok() ? saved->dump() : saved.error());
  }
  void minutes(int64_t n) { timers.advance(n * kMillisPerMinute); }
  std::vector<bool> offCommands() const {
    std::vector<bool> out;
    for (const auto& c : light.commands) out.push_back(c.on);
    return out;
  }
  // A fresh controller on the same database, as after a restart of the program.
  void restart(KeyValueStore* kept) {
    floor.reset();
    floor = std::make_unique<FloorController>(
        FloorDeps{store, auth, clock, timers, random, log, cache, toasts, i18n, nullptr, &light, kept});
    page = floor->openView();
    floor->onChime([this](ViewId) { ++chimes; });
  }
};

TEST_F(FloorTime, AnIdleCardShowsItsBookingWithinTheWindowAndAStartInTheHoldAsks) {
  const std::string t1 = table("Table 1"), t2 = table("Table 2"), t3 = table("Table 3");
  const std::string soon = bookIn(t1, "Aida", 25);
  bookIn(t2, "Bek", 45);
  bookIn(t3, "Chen", 150);
  floor->show(page);
  const Json s = snap();
  // {table, shown, minutes left, holds}: the window is 2 h, the hold 30 min.
  struct Case {
    std::string table;
    bool shown;
    int64_t minutesLeft;
    bool holds;
  };
  for (const Case& c : {Case{t1, true, 25, true}, Case{t2, true, 45, false}, Case{t3, false, 0, false}}) {
    const Json card = tableIn(s, c.table);
    ASSERT_EQ(!card["booking"].is_null(), c.shown) << card.dump();
    if (!c.shown) continue;
    EXPECT_EQ(card["booking"]["minutesLeft"], c.minutesLeft);
    EXPECT_EQ(card["booking"]["holds"], c.holds);
  }
  EXPECT_EQ(tableIn(s, t1)["booking"]["clientName"], "Aida");
  EXPECT_EQ(tableIn(s, t1)["booking"]["id"], soon);
  EXPECT_EQ(tableIn(s, t1)["booking"]["minutesLeftText"], "25 min");
  EXPECT_EQ(tableIn(s, t1)["status"], "idle");  // held, not yet reserved

  // The start dialog of the held table carries the booking; play limited to
  // it ends as the booking starts, whatever the tariff would have given.
  ASSERT_TRUE(floor->openStartSession(page, t1).ok());
  EXPECT_TRUE(snap()["selectedTable"]["booking"]["holds"].get<bool>());
  const std::string hour = tariff(60, 1000);
  StartRequest limited{t1, hour, false, {}, soon};
  ASSERT_TRUE(run([&](auto done) { floor->startSession(page, limited, done); }).ok());
  const Json played = tableIn(snap(), t1);
  EXPECT_EQ(played["activeSession"]["scheduledEndAt"], isoFromMillis(clock.nowMillis() + 25 * kMillisPerMinute));

  // Unlimited play limited the same way gets the booking's start as its end.
  floor->invalidateTable("billiard_reservations");
  StartRequest open{t2, std::nullopt, true, {}, tableIn(snap(), t2)["booking"]["id"].get<std::string>()};
  ASSERT_TRUE(run([&](auto done) { floor->startSession(page, open, done); }).ok());
  EXPECT_EQ(tableIn(snap(), t2)["activeSession"]["scheduledEndAt"],
            isoFromMillis(clock.nowMillis() + 45 * kMillisPerMinute));
}

TEST_F(FloorTime, TheBookedTimeRemindsEveryPageOnceAndHoldsTheTable) {
  const std::string t1 = table("Table 1");
  bookIn(t1, "Aida", 25);
  const ViewId other = floor->openView();
  ASSERT_TRUE(floor->setLocale(other, "ru").ok());
  floor->show(page);
  minutes(24);
  EXPECT_EQ(chimes, 0);
  EXPECT_TRUE(said(ToastKind::Info).empty());
  EXPECT_EQ(tableStatus(t1), "idle");

  minutes(1);
  EXPECT_EQ(chimes, 2);  // both pages
  // Each page is told in its own language.
  const std::vector<std::string> told{"Booking time: Aida at Table 1", "Время брони: Aida, Table 1"};
  ASSERT_EQ(said(ToastKind::Info), told);
  EXPECT_EQ(tableStatus(t1), "reserved");
  EXPECT_EQ(tableIn(snap(), t1)["status"], "reserved");
  EXPECT_EQ(tableIn(snap(), t1)["booking"]["minutesLeft"], 0);

  minutes(10);
  EXPECT_EQ(chimes, 2);  // said once
  floor->closeView(other);
}

TEST_F(FloorTime, ABookingNotArrivedWithinItsGraceIsANoShowThatFreesTheTable) {
  const std::string t1 = table("Table 1"), t2 = table("Table 2");
  const std::string late = bookIn(t1, "Aida", 25);
  const std::string came = bookIn(t2, "Bek", 25);
  floor->show(page);
  minutes(30);
  ASSERT_TRUE(run([&](auto done) { floor->arriveReservation(page, came, done); }).ok());
  EXPECT_EQ(tableStatus(t1), "reserved");
  minutes(9);  // 14 minutes late: still awaited
  EXPECT_EQ(bookingStatus(late), "confirmed");

  minutes(1);
  EXPECT_EQ(bookingStatus(late), "no_show");
  EXPECT_EQ(tableStatus(t1), "idle");
  EXPECT_EQ(bookingStatus(came), "arrived");
  EXPECT_EQ(said(ToastKind::Warning),
            std::vector<std::string>{"Aida did not arrive: the booking at Table 1 is marked as a no-show"});
  // Kept in the list with its mark; the card no longer shows it.
  const Json s = snap();
  EXPECT_TRUE(tableIn(s, t1)["booking"].is_null());
  bool listed = false;
  for (const auto& r : s["reservations"])
    if (r["id"] == late) listed = r["status"] == "no_show";
  EXPECT_TRUE(listed);
  // Decided once: a second decision (another device's, or a later turn) writes nothing.
  EXPECT_FALSE(*d::markBookingNoShow(ctx(), late, clock.nowMillis(), d::FloorTimeSettings{}));
}

TEST_F(FloorTime, PrepaidPlayIsWarnedThenItsLightGoesOffOnceAtTheEnd) {
  const std::string t1 = table("Table 1", std::string("http_relay"));
  prepaidLightOff(5);
  floor->show(page);
  const std::string hour = tariff(60, 1000);
  ASSERT_TRUE(run([&](auto done) { floor->startSession(page, {t1, hour, false, {}}, done); }).ok());
  ASSERT_EQ(offCommands(), std::vector<bool>{true});
  minutes(54);
  EXPECT_EQ(chimes, 0);
  minutes(1);
  EXPECT_EQ(chimes, 1);
  EXPECT_EQ(said(ToastKind::Warning), std::vector<std::string>{"Table 1: prepaid time ends in 5 min"});
  EXPECT_EQ(offCommands(), std::vector<bool>{true});

  minutes(5);
  EXPECT_EQ(offCommands(), (std::vector<bool>{true, false}));
  EXPECT_EQ(chimes, 2);
  const Json card = tableIn(snap(), t1);
  EXPECT_EQ(card["status"], "playing");  // waits for payment
  EXPECT_TRUE(card["overdue"].get<bool>());
  EXPECT_TRUE(card["timeUp"].get<bool>());
  EXPECT_FALSE(card["lightIsOn"].get<bool>());
  minutes(30);
  EXPECT_EQ(offCommands(), (std::vector<bool>{true, false}));

  // Extended after the end: the light comes back, and goes off at the new end.
  ASSERT_TRUE(run([&](auto done) { floor->extendSession(page, t1, 15, done); }).ok());
  EXPECT_EQ(offCommands(), (std::vector<bool>{true, false, true}));
  EXPECT_FALSE(tableIn(snap(), t1)["timeUp"].get<bool>());
  minutes(15);
  EXPECT_EQ(offCommands(), (std::vector<bool>{true, false, true, false}));
}

// With this device's blink setting, the warning before prepaid play's end
// blinks the light (off, on a second later) where the board answers every
// switch; elsewhere, or with the setting off, the warning only speaks. A light
// that does not come back is said as every failed switch is.
TEST_F(FloorTime, TheWarningBlinksTheLightOnlyWhereTheBoardAnswersEverySwitch) {
  struct Case {
    const char* driver;
    bool setting;
    std::vector<bool> commands;  // after the start's "on"
  };
  const Case cases[] = {
      {"http_relay", true, {false, true}}, {"modbus_tcp", true, {false, true}}, {"mqtt", true, {}}, {"tuya", true, {}},
      {"serial_relay", true, {}},          {"http_relay", false, {}},
  };
  prepaidLightOff(5);
  const std::string hour = tariff(60, 1000);
  floor->show(page);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.driver) + (c.setting ? " blinking" : " not blinking"));
    ASSERT_TRUE(floor->setWarningBlink(c.setting).ok());
    EXPECT_EQ(snap()["warningBlink"], c.setting);
    const std::string t = table("Blink " + std::to_string(++n), std::string(c.driver));
    floor->invalidateTable("billiard_tables");
    ASSERT_TRUE(run([&](auto done) { floor->startSession(page, {t, hour, false, {}}, done); }).ok());
    light.commands.clear();
    minutes(55);
    floor->revalidate();  // a turn of the timekeeping now, whatever the 5 s timer's phase
    std::vector<bool> sent;
    for (const auto& cmd : light.commands) sent.push_back(cmd.on);
    // Off at the warning, not yet on again.
    EXPECT_EQ(sent, c.commands.empty() ? std::vector<bool>{} : std::vector<bool>{false});
    timers.advance(d::kBlinkMillis);
    EXPECT_EQ(offCommands(), c.commands);
    EXPECT_TRUE(tableIn(snap(), t)["lightIsOn"].get<bool>());  // the record never went dark
    ASSERT_TRUE(probe->execute("UPDATE billiard_sessions SET ended_at=started_at WHERE table_id=?", {t}).ok());
    ASSERT_TRUE(probe->execute("UPDATE billiard_tables SET status='idle', light_is_on=0 WHERE id=?", {t}).ok());
    floor->invalidateTable("billiard_sessions");
  }
  EXPECT_TRUE(said(ToastKind::Error).empty());

  // The board fails to switch back on: the card shows the doubt, the hall hears it.
  const std::string t = table("Blink failing", std::string("http_relay"));
  floor->invalidateTable("billiard_tables");
  ASSERT_TRUE(floor->setWarningBlink(true).ok());
  ASSERT_TRUE(run([&](auto done) { floor->startSession(page, {t, hour, false, {}}, done); }).ok());
  light.commands.clear();
  minutes(55);
  floor->revalidate();
  light.outcomes.push_back(fail(light_fault::kTimeout, "HTTP request failed: timeout"));
  timers.advance(d::kBlinkMillis);
  EXPECT_EQ(offCommands(), (std::vector<bool>{false, true}));
  EXPECT_TRUE(tableIn(snap(), t)["lightInDoubt"].get<bool>());
  ASSERT_EQ(said(ToastKind::Error).size(), 1u);
  EXPECT_NE(said(ToastKind::Error)[0].find("Blink failing"), std::string::npos) << said(ToastKind::Error)[0];
}

TEST_F(FloorTime, AnExtensionBeforeTheEndCancelsTheLightOffAndTheDefaultLeavesTheLightOn) {
  const std::string t1 = table("Table 1", std::string("http_relay"));
  const std::string t2 = table("Table 2", std::string("http_relay"));
  floor->show(page);
  const std::string half = tariff(30, 600);
  // The hall's default: the light stays on at the end, nothing is said.
  ASSERT_TRUE(run([&](auto done) { floor->startSession(page, {t1, half, false, {}}, done); }).ok());
  minutes(45);
  EXPECT_EQ(offCommands(), std::vector<bool>{true});
  EXPECT_EQ(chimes, 0);

  prepaidLightOff(5);
  ASSERT_TRUE(run([&](auto done) { floor->startSession(page, {t2, half, false, {}}, done); }).ok());
  // t1 is already past its end: the setting now on switches it off at its next turn.
  minutes(1);
  EXPECT_EQ(offCommands(), (std::vector<bool>{true, true, false}));
  minutes(27);  // 2 minutes before t2's end
  ASSERT_TRUE(run([&](auto done) { floor->extendSession(page, t2, 30, done); }).ok());
  minutes(3);  // past the old end: nothing
  EXPECT_EQ(offCommands(), (std::vector<bool>{true, true, false}));
  minutes(30);
  EXPECT_EQ(offCommands(), (std::vector<bool>{true, true, false, false}));
}

TEST_F(FloorTime, AFailedLightOffRaisesTheDoubtAndNamesTheTable) {
  const std::string t1 = table("Table 1", std::string("http_relay"));
  prepaidLightOff(0);
  floor->show(page);
  const std::string half = tariff(30, 600);
  ASSERT_TRUE(run([&](auto done) { floor->startSession(page, {t1, half, false, {}}, done); }).ok());
  light.outcomes.push_back(kivora::fail("relay offline"));
  minutes(30);
  EXPECT_EQ(offCommands(), (std::vector<bool>{true, false}));
  EXPECT_TRUE(tableIn(snap(), t1)["lightInDoubt"].get<bool>());
  EXPECT_EQ(said(ToastKind::Error), std::vector<std::string>{"Table 1: the light could not be switched"});
  minutes(10);  // decided once: not tried again on its own
  EXPECT_EQ(offCommands(), (std::vector<bool>{true, false}));
}

TEST_F(FloorTime, WhatFellDueWhileTheProgramWasDownIsDoneOnceAfterARestart) {
  MemoryKeyValueStore kept;
  restart(&kept);
  const std::string t1 = table("Table 1"), t2 = table("Table 2", std::string("http_relay"));
  floor->show(page);
  prepaidLightOff(5);
  const std::string late = bookIn(t1, "Bek", -10);  // due, not yet late
  const std::string comes = bookIn(t1, "Aida", 20);
  const std::string short20 = tariff(20, 400);
  ASSERT_TRUE(run([&](auto done) { floor->startSession(page, {t2, short20, false, {}}, done); }).ok());
  // Bek's reminder and the hold come at the next turn.
  timers.advance(FloorController::kTimekeepingMillis);
  EXPECT_EQ(said(ToastKind::Info), std::vector<std::string>{"Booking time: Bek at Table 1"});
  EXPECT_EQ(tableStatus(t1), "reserved");

  // Down for 25 minutes: no timer runs meanwhile. Bek is 35 minutes late,
  // Aida's time came 5 minutes ago, the play ended 5 minutes ago.
  floor.reset();
  clock.advance(25 * kMillisPerMinute);
  chimes = 0;
  raised.clear();
  restart(&kept);
  EXPECT_EQ(bookingStatus(late), "no_show");
  EXPECT_EQ(bookingStatus(comes), "confirmed");
  EXPECT_EQ(tableStatus(t1), "reserved");  // still held for Aida
  EXPECT_EQ(offCommands(), (std::vector<bool>{true, false}));
  EXPECT_EQ(said(ToastKind::Info), std::vector<std::string>{"Booking time: Aida at Table 1"});
  EXPECT_EQ(said(ToastKind::Warning),
            (std::vector<std::string>{"Bek did not arrive: the booking at Table 1 is marked as a no-show",
                                      "Table 2: prepaid time is up, light off — awaiting payment"}));
  // Done before any page is back: the toasts wait for them, there is no page to chime on.
  EXPECT_EQ(chimes, 0);

  // Restarted again and running on: nothing is said or switched twice.
  raised.clear();
  restart(&kept);
  floor->show(page);
  minutes(5);
  EXPECT_EQ(offCommands(), (std::vector<bool>{true, false}));
  EXPECT_EQ(said(ToastKind::Info), std::vector<std::string>{});
  EXPECT_EQ(said(ToastKind::Warning), std::vector<std::string>{});
  EXPECT_EQ(chimes, 0);
}

// The waitlist on the floor's clock: estimates from play's ends, the free
// table offered to the first party that fits once its play is paid, and the
// offer's Seat opening the start dialog whose start seats the party.
TEST_F(FloorTime, AFreedTableIsOfferedToTheFirstPartyThatFitsAndSeatingStartsPlay) {
  const std::string t1 = table("Table 1"), t2 = table("Table 2");
  ASSERT_TRUE(d::updateTable(ctx(), t1, d::TablePatch::fromJson(Json{{"capacity", 4}})).ok());
  play(t1, 30);
  play(t2, std::nullopt);
  const std::string hour = tariff(60, 1500);
  floor->show(page);
  auto add = [&](const std::string& name, const std::string& size) {
    return run([&](auto done) {
      floor->addToWaitlist(page, WaitlistForm{name, size, std::nullopt, std::nullopt}, done);
    });
  };
  ASSERT_TRUE(add("Big", "6").ok());
  ASSERT_TRUE(add("Aida", "3").ok());
  EXPECT_FALSE(add("Nobody", "0").ok());
  EXPECT_EQ(said(ToastKind::Error), std::vector<std::string>{"Enter the players as a whole number from 1 to 40"});

  auto parties = [&] {
    std::vector<std::pair<std::string, std::string>> out;
    const Json s = snap();
    for (const auto& p : s["waitlist"]["parties"])
      out.emplace_back(p["partyName"].get<std::string>(), p["estimateText"].get<std::string>());
    return out;
  };
  const std::string unknown = "wait unknown: no table it fits has a set end";
  using Parties = std::vector<std::pair<std::string, std::string>>;
  // Six do not fit Table 1, and Table 2 plays without an end.
  EXPECT_EQ(parties(), (Parties{{"Big", unknown}, {"Aida", "table in about 30 min"}}));
  EXPECT_TRUE(snap()["waitlist"]["offers"].empty());
  minutes(20);
  EXPECT_EQ(parties(), (Parties{{"Big", unknown}, {"Aida", "table in about 10 min"}}));

  // The end passes: the table is due but still in play until it is paid.
  minutes(12);
  EXPECT_EQ(parties(), (Parties{{"Big", unknown}, {"Aida", "a table is free now"}}));
  EXPECT_TRUE(snap()["waitlist"]["offers"].empty());
  const std::string session = tableIn(snap(), t1)["activeSession"]["id"];
  EndRequest paid;
  paid.sessionId = session;
  paid.tableId = t1;
  paid.amountField = "1000";
  ASSERT_TRUE(run([&](auto done) { floor->endSession(page, paid, done); }).ok());
  const Json offers = snap()["waitlist"]["offers"];
  ASSERT_EQ(offers.size(), 1u);
  const std::string aida = offers[0]["partyId"];
  EXPECT_EQ(offers[0]["tableId"], t1);
  EXPECT_EQ(offers[0]["text"], "Seat Aida's party of 3 at Table 1?");

  ASSERT_TRUE(floor->seatWaitingParty(page, aida, t1).ok());
  const Json dialog = snap();
  EXPECT_EQ(dialog["dialogMode"], "start");
  EXPECT_EQ(dialog["selectedTable"]["id"], t1);
  EXPECT_EQ(dialog["startDialog"]["note"], "Aida");
  EXPECT_EQ(dialog["startDialog"]["partyId"], aida);
  EXPECT_EQ(dialog["startDialog"]["partyText"], "Seating Aida's party of 3");
  StartRequest start;
  start.tableId = t1;
  start.tariffId = hour;
  ASSERT_TRUE(run([&](auto done) { floor->startSession(page, start, done); }).ok());
  const Json seated = (*probe->select("SELECT * FROM billiard_waitlist WHERE id=?", {aida}))[0].toJson();
  EXPECT_EQ(seated["status"], "seated");
  EXPECT_EQ(seated["table_id"], t1);
  EXPECT_EQ(seated["wait_minutes"], 32);
  EXPECT_EQ(seated["session_id"], tableIn(snap(), t1)["activeSession"]["id"]);
  EXPECT_EQ(parties(), (Parties{{"Big", unknown}}));
  EXPECT_TRUE(snap()["waitlist"]["offers"].empty());

  // A plain start on the next free table seats nobody.
  const std::string big = snap()["waitlist"]["parties"][0]["id"];
  ASSERT_TRUE(run([&](auto done) { floor->leaveWaitlist(page, big, done); }).ok());
  EXPECT_TRUE(snap()["waitlist"]["parties"].empty());
  EXPECT_EQ(said(ToastKind::Success).back(), "Removed from the waitlist");
  EXPECT_FALSE(run([&](auto done) { floor->leaveWaitlist(page, big, done); }).ok());
  EXPECT_EQ(said(ToastKind::Error).back(), "This party is no longer waiting");
}

}  // namespace
}  // namespace kivora
