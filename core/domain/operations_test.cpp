// Tables, sessions, tariffs, reservations and the ledger against a real,
// migrated SQLite database with a fake clock.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/domain/bill.h"
#include "core/domain/finance.h"
#include "core/domain/form_input.h"
#include "core/domain/hall_settings.h"
#include "core/domain/rate_rules.h"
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

using testing::DomainFixture;

// Helpers over DomainFixture that go through the same domain calls the app uses. On a refusal each
// one records a non-fatal failure with the error text, so a broken step shows its reason and the
// test runs on to its own expectations.
struct Operations : DomainFixture {
  // Creates a "standard" table of kBusiness. On refusal it returns an empty id, so later lookups
  // by that id fail visibly instead of the helper stopping the test.
  std::string table(const std::string& name, int64_t sortOrder = 0) {
    auto id = createTable(ctx(), kBusiness, name, "standard", sortOrder);
    EXPECT_TRUE(id.ok()) << id.error();
    return id.ok() ? *id : std::string();
  }
  // Saves a tariff named after its length, so 60 gives "60 min", at the given price, and returns
  // the new tariff's id.
  std::string tariffOf(int64_t minutes, double price) {
    TariffInput in;
    in.businessId = kBusiness;
    in.name = std::to_string(minutes) + " min";
    in.durationMinutes = minutes;
    in.price = price;
    auto id = upsertTariff(ctx(), in);
    EXPECT_TRUE(id.ok()) << id.error();
    return *id;
  }
  // Starting without minutes is unlimited play, even when a tariff is given. Starting with minutes
  // is fixed time, and with no tariff given it gets a fresh tariff of that length priced 1000.
  std::string start(const std::string& tableId, std::optional<std::string> tariffId, std::optional<int64_t> minutes,
                    std::optional<std::string> note = std::nullopt) {
    StartSessionRequest r;
    r.businessId = kBusiness;
    r.tableId = tableId;
    r.tariffId = tariffId;
    r.isUnlimited = !minutes;
    // Fixed time is always a tariff's: one of that length when none is given.
    if (minutes && !tariffId) r.tariffId = tariffOf(*minutes, 1000);
    r.note = note;
    auto id = startSession(ctx(), r);
    EXPECT_TRUE(id.ok()) << id.error();
    return id.ok() ? *id : std::string();
  }
  // Every end built here pays by card under the table name "Table 1", whatever table the play ran
  // on. That name therefore shows up in the income descriptions checked below.
  EndSessionPayment pay(double amount, std::optional<std::string> note = std::nullopt) {
    EndSessionPayment p;
    p.businessId = kBusiness;
    p.tableName = "Table 1";
    p.amount = amount;
    p.paymentMethod = "card";
    p.note = note;
    return p;
  }
  // Reads the stored status column straight from the row, without going through listTables.
  std::string status(const std::string& tableId) {
    return row("SELECT status FROM billiard_tables WHERE id=?", {tableId})["status"];
  }
  // Finds a table through listTables, the same list the floor shows, so the light driver and state
  // come back as the floor would read them. An unknown id adds a failure and returns a default
  // table.
  BilliardTable floorTable(const std::string& id) {
    auto list = listTables(ctx(), kBusiness);
    for (auto& t : *list)
      if (t.id == id) return t;
    ADD_FAILURE() << "not on the floor: " << id;
    return {};
  }
};

// Tables made while signed out never enter the sync queue. Once signed in, a new table queues one
// upsert that carries only the columns the insert wrote.
TEST_F(Operations, CreateTableTrimsAndQueuesOnlyTheInsertedColumns) {
  // Created before signIn(), so it must stay local. The padded name checks that it is trimmed
  // before storing.
  const std::string signedOut = table("  Pool 1  ");
  auto r = row("SELECT * FROM billiard_tables WHERE id=?", {signedOut});
  EXPECT_EQ(r["name"], "Pool 1");
  EXPECT_EQ(r["status"], "idle");
  EXPECT_EQ(r["light_is_on"], 0);
  EXPECT_EQ(r["sort_order"], 0);
  EXPECT_EQ(r["is_active"], 1);
  EXPECT_EQ(r["created_at"], "2026-01-01T00:00:00.000Z");
  // A new row has equal created and updated times, both taken from the fixture's clock at its
  // start.
  EXPECT_EQ(r["created_at"], r["updated_at"]);
  EXPECT_TRUE(r["light_driver"].is_null());
  EXPECT_EQ(sync.pendingCount(), 0u);  // signed out: local only, and never later

  // A name that is blank once trimmed is refused.
  EXPECT_FALSE(createTable(ctx(), kBusiness, "   ").ok());

  signIn();
  const std::string id = table("Pool 2", 3);
  ASSERT_EQ(sync.pendingCount(), 1u);
  const auto& op = sync.pendingOps()[0];
  EXPECT_EQ(op.entity, "billiard_tables");
  EXPECT_EQ(op.entityId, id);
  EXPECT_EQ(op.operation, "upsert");
  EXPECT_EQ(op.clientTs, "2026-01-01T00:00:00.000Z");
  EXPECT_FALSE(op.opId.empty());
  std::vector<std::string> keys;
  // The payload keeps the order in which columns were inserted, so comparing the keys as a list
  // checks that order too. light_driver is missing because the insert never wrote it.
  for (auto& [k, v] : op.payload.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "business_id", "name", "type", "status", "light_is_on", "sort_order",
                                            "is_active", "created_at", "updated_at"}));
  EXPECT_EQ(op.payload["sort_order"], 3);
}

// A patch stores and queues only the members it holds. An empty patch touches nothing, not even
// updated_at.
TEST_F(Operations, UpdateTableWritesOnlyWhatThePatchHolds) {
  signIn();
  const std::string id = table("T");
  // The driver and config are set by raw SQL, so no op is queued for them. `before` counts only
  // the ops from creating the table.
  exec("UPDATE billiard_tables SET light_driver='mqtt', light_config='{\"host\":\"h\"}' WHERE id=?", {id});
  const size_t before = sync.pendingCount();
  clock.advance(5000);
  // Five seconds have passed, yet the empty patch leaves updated_at at the creation time and
  // queues nothing.
  EXPECT_TRUE(updateTable(ctx(), id, TablePatch{}).ok());
  EXPECT_EQ(sync.pendingCount(), before);
  EXPECT_EQ(row("SELECT updated_at FROM billiard_tables WHERE id=?", {id})["updated_at"], "2026-01-01T00:00:00.000Z");

  TablePatch p;
  p.lightIsOn = true;
  ASSERT_TRUE(updateTable(ctx(), id, p).ok());
  auto r = row("SELECT * FROM billiard_tables WHERE id=?", {id});
  EXPECT_EQ(r["light_is_on"], 1);
  // The patch's time is the clock after the 5000 ms advance.
  EXPECT_EQ(r["updated_at"], "2026-01-01T00:00:05.000Z");
  ASSERT_EQ(sync.pendingCount(), before + 1);
  // What changed, with the keys and the time: not the whole row.
  EXPECT_EQ(
      sync.pendingOps().back().payload,
      (Json{{"id", id}, {"business_id", kBusiness}, {"light_is_on", 1}, {"updated_at", "2026-01-01T00:00:05.000Z"}}));

  // Null writes NULL; absent fields stay.
  auto fromJson = TablePatch::fromJson(Json{{"lightDriver", nullptr}, {"sortOrder", -2}});
  // fromJson maps a JSON null to "write NULL" and an absent key to "leave as is". So light_driver
  // is cleared, light_config is kept, and a negative sort order inside the allowed range is
  // stored.
  ASSERT_TRUE(updateTable(ctx(), id, fromJson).ok());
  r = row("SELECT * FROM billiard_tables WHERE id=?", {id});
  EXPECT_TRUE(r["light_driver"].is_null());
  EXPECT_EQ(r["light_config"], "{\"host\":\"h\"}");
  EXPECT_EQ(r["sort_order"], -2);

  // An unknown id returns this exact text rather than a store error.
  EXPECT_EQ(updateTable(ctx(), "missing", p).error(), "Table not found");
}

// The floor list leaves out inactive tables, even one that is playing. It carries each playing
// table's running session with the fields its start stored.
TEST_F(Operations, FloorListOrderRunningSessionAndInactiveTables) {
  const std::string b = table("B", 1);
  const std::string a = table("A", 1);
  const std::string first = table("Z", 0);
  const std::string hidden = table("Hidden", 0);
  const std::string tariff = tariffOf(60, 1000);
  const std::string sid = start(a, tariff, std::nullopt, "regular");
  // The hidden table gets running play before it is deactivated. This shows that play does not
  // keep an inactive table on the floor.
  start(hidden, std::nullopt, std::nullopt);
  exec("UPDATE billiard_tables SET is_active=0 WHERE id=?", {hidden});

  auto list = listTables(ctx(), kBusiness);
  ASSERT_TRUE(list.ok()) << list.error();
  std::vector<std::string> names;
  for (auto& t : *list) names.push_back(t.name);
  // Sorted by sort order and then by name: Z (0) comes before A and B (both 1). B was created
  // before A, so the tie is broken by name, not by creation order.
  EXPECT_EQ(names, (std::vector<std::string>{"Z", "A", "B"}));
  const auto& playing = (*list)[1];
  ASSERT_TRUE(playing.activeSession);
  EXPECT_EQ(playing.status, "playing");
  EXPECT_EQ(playing.activeSession->id, sid);
  EXPECT_EQ(playing.activeSession->tableId, a);
  EXPECT_EQ(playing.activeSession->businessId, kBusiness);
  EXPECT_EQ(playing.activeSession->tariffId, tariff);
  // A tariff was given but no minutes, so the helper started unlimited play.
  EXPECT_TRUE(playing.activeSession->isUnlimited);
  EXPECT_EQ(playing.activeSession->note, "regular");
  EXPECT_FALSE(playing.activeSession->endedAt);
  EXPECT_FALSE((*list)[2].activeSession);
  EXPECT_EQ(playing.toJson()["activeSession"]["startedAt"], "2026-01-01T00:00:00.000Z");
}

// tableSettingsPatch turns the settings form into a patch without touching the store. A playing
// table keeps its status, text that is not a number becomes sort order 0, and a missing driver
// becomes "clear the driver".
TEST_F(Operations, SettingsSaveRules) {
  BilliardTable t;
  t.name = "Old";
  t.status = "playing";
  TableSettingsForm form{" Renamed ", "vip", true, "abc", std::nullopt, std::nullopt};
  auto p = tableSettingsPatch(t, form);
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->name.value, "Renamed");
  EXPECT_FALSE(p->status.present);  // a playing table stays playing
  EXPECT_EQ(p->sortOrder.value, 0);
  // Present with no value: the patch clears the driver rather than leaving it alone.
  EXPECT_TRUE(p->lightDriver.present && !p->lightDriver.value);

  // Saving a table in maintenance puts it back to idle. "-7" is read as a negative sort order.
  t.status = "maintenance";
  form = {"New", "pool", false, "-7", std::string("http_relay"), std::string("{\"url\":\"x\"}")};
  p = tableSettingsPatch(t, form);
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->status.value, "idle");
  EXPECT_EQ(p->sortOrder.value, -7);
  EXPECT_EQ(p->lightDriver.value, "http_relay");
}

// What the settings form refuses, and that a refused save leaves the row and
// the queue as they were.
TEST_F(Operations, SettingsSaveRefusals) {
  // refusal == nullptr means the form saves, with `want` as the parsed sort order.
  struct Case {
    const char* name;
    const char* sortOrder;
    const char* refusal;  // nullptr: saved with `want` as the sort order
    int64_t want = 0;
  };
  // A fraction is dropped ("3.7" gives 3). Empty or non-numeric text gives 0. ±1000000 are
  // accepted and one past either end is refused. A 20-digit number is refused rather than wrapped.
  const Case cases[] = {
      {"T", "3.7", nullptr, 3},
      {"T", "", nullptr, 0},
      {"T", "abc", nullptr, 0},
      {"T", "-1000000", nullptr, -1000000},
      {"T", "1000000", nullptr, 1000000},
      {"", "1", kTableNameRequired},
      {" \t ", "1", kTableNameRequired},
      {"T", "1000001", kSortOrderInvalid},
      {"T", "-1000001", kSortOrderInvalid},
      {"T", "99999999999999999999", kSortOrderInvalid},
      {"T", "-99999999999999999999", kSortOrderInvalid},
  };
  BilliardTable t;
  t.name = "Old";
  t.status = "idle";
  // The trace names each case in a failure message, as "name|sortOrder".
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "|" + c.sortOrder);
    auto p = tableSettingsPatch(t, TableSettingsForm{c.name, "pool", false, c.sortOrder, std::nullopt, std::nullopt});
    if (c.refusal) {
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error(), c.refusal);
    } else {
      ASSERT_TRUE(p.ok()) << p.error();
      EXPECT_EQ(p->sortOrder.value, c.want);
    }
  }

  // The same rules hold for a patch sent as it is.
  signIn();
  const std::string id = table("Kept", 2);
  // Clearing the queue after the table's own upsert means any op seen later came from one of the
  // refused patches.
  sync.reset();
  const auto before = row("SELECT * FROM billiard_tables WHERE id=?", {id});
  // A blank or null name and a sort order far out of range are refused by updateTable as well, not
  // only by the form.
  const Json patches[] = {Json{{"name", ""}}, Json{{"name", "   "}}, Json{{"name", nullptr}},
                          Json{{"name", "New"}, {"sortOrder", 5000000}}, Json{{"sortOrder", -5000000}}};
  for (const Json& patch : patches) {
    SCOPED_TRACE(patch.dump());
    EXPECT_FALSE(updateTable(ctx(), id, TablePatch::fromJson(patch)).ok());
  }
  // The whole row is compared, so no column changed through a partial write.
  EXPECT_EQ(row("SELECT * FROM billiard_tables WHERE id=?", {id}), before);
  EXPECT_EQ(sync.pendingCount(), 0u);
}

// Only a table with no play, running or ended, and no booking can be deleted. A delete queues an
// op that carries only the id.
TEST_F(Operations, DeleteTableRules) {
  signIn();
  const std::string busy = table("Busy");
  const std::string used = table("Used");
  const std::string spare = table("Spare");
  start(busy, std::nullopt, std::nullopt);
  const std::string sid = start(used, std::nullopt, std::nullopt);
  ASSERT_TRUE(endSession(ctx(), sid, used, pay(100)).ok());

  const std::string booked = table("Booked");
  ReservationRequest booking;
  booking.businessId = kBusiness;
  booking.tableId = booked;
  booking.clientName = "Guest";
  // The booking runs from one to two hours after the clock's current time, so creating it is
  // accepted.
  booking.reservedFrom = isoFromMillis(clock.nowMillis() + 3'600'000);
  booking.reservedUntil = isoFromMillis(clock.nowMillis() + 7'200'000);
  ASSERT_TRUE(createReservation(ctx(), booking).ok());
  sync.reset();

  // The running session blocks the delete; only the refusal itself is checked.
  EXPECT_FALSE(deleteTable(ctx(), busy).ok());
  // Its ended session, or a booking, still names the table: refused in words
  // the operator can act on, not the store's constraint text.
  for (const std::string& id : {used, booked}) {
    auto refused = deleteTable(ctx(), id);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), kTableHasHistory);
  }
  // All four tables remain; Spare has not been deleted yet.
  EXPECT_EQ(rows("SELECT id FROM billiard_tables").size(), 4u);
  EXPECT_EQ(sync.pendingCount(), 0u);

  ASSERT_TRUE(deleteTable(ctx(), spare).ok());
  EXPECT_TRUE(rows("SELECT id FROM billiard_tables WHERE id=?", {spare}).empty());
  EXPECT_EQ(sync.pendingOps().back().operation, "delete");
  // A delete payload is just the id, not the row.
  EXPECT_EQ(sync.pendingOps().back().payload, (Json{{"id", spare}}));
}

// toggleLight reports through a callback. It writes the new light state only after the driver's
// command succeeds, or at once when the table has no driver.
TEST_F(Operations, LightsByHandAndForPlay) {
  signIn();
  const std::string plain = table("Plain");
  const std::string wired = table("Wired");
  // Giving the table a driver by raw SQL leaves light_config unset; the command below shows it
  // sent as "{}".
  exec("UPDATE billiard_tables SET light_driver='http_relay' WHERE id=?", {wired});

  // No driver: the recorded state flips, no command.
  std::optional<Status> outcome;
  toggleLight(ctx(), floorTable(plain), [&](Status s) { outcome = s; });
  ASSERT_TRUE(outcome && outcome->ok());
  EXPECT_TRUE(light.commands.empty());
  EXPECT_EQ(row("SELECT light_is_on FROM billiard_tables WHERE id=?", {plain})["light_is_on"], 1);

  // A failed command reaches the caller before anything is written.
  light.outcomes.push_back(fail("HTTP relay request failed: timeout"));
  outcome.reset();
  toggleLight(ctx(), floorTable(wired), [&](Status s) { outcome = s; });
  ASSERT_TRUE(outcome && !outcome->ok());
  ASSERT_EQ(light.commands.size(), 1u);
  EXPECT_EQ(light.commands[0].config, "{}");
  EXPECT_EQ(row("SELECT light_is_on FROM billiard_tables WHERE id=?", {wired})["light_is_on"], 0);

  // Play: a failing switch is reported to the owner, the session still starts.
  light.outcomes.push_back(fail("relay offline"));
  StartSessionRequest r;
  r.businessId = kBusiness;
  r.tableId = wired;
  r.isUnlimited = true;
  // A snapshot taken before the start, as the floor holds it, is what gets passed to
  // switchLightForPlay.
  const BilliardTable before = floorTable(wired);
  ASSERT_TRUE(startSession(ctx(), r).ok());
  switchLightForPlay(ctx(), before, true);
  // Through switchLightForPlay, a failed switch is not returned to a caller. It reaches
  // lightErrors as (table name, message).
  ASSERT_EQ(lightErrors.size(), 1u);
  EXPECT_EQ(lightErrors[0], std::make_pair(std::string("Wired"), std::string("relay offline")));
  EXPECT_EQ(status(wired), "playing");
  EXPECT_EQ(row("SELECT light_is_on FROM billiard_tables WHERE id=?", {wired})["light_is_on"], 0);

  // A working switch records the state; an equal state sends nothing.
  bool settled = false;
  // The callback gets LightOutcome::Switched once the command went out and the state was stored.
  switchLightForPlay(ctx(), floorTable(wired), true, [&](LightOutcome o) { settled = o == LightOutcome::Switched; });
  EXPECT_TRUE(settled);
  EXPECT_EQ(light.commands.back().on, true);
  EXPECT_EQ(row("SELECT light_is_on FROM billiard_tables WHERE id=?", {wired})["light_is_on"], 1);
  const size_t sent = light.commands.size();
  // The table already reads as on, so asking for on again sends nothing. No table at all (nullopt)
  // sends nothing either.
  switchLightForPlay(ctx(), floorTable(wired), true);
  switchLightForPlay(ctx(), std::nullopt, false);
  EXPECT_EQ(light.commands.size(), sent);
}

// Fixed and unlimited starts store the price and length they began with, mark the table as
// playing, and queue the session before the table.
TEST_F(Operations, StartFixedAndUnlimitedSessions) {
  signIn();
  const std::string t1 = table("Table 1");
  const std::string t2 = table("Table 2");
  const std::string hour = tariffOf(60, 1000);
  sync.reset();
  // The 1234 ms advance shows that started_at keeps milliseconds, and that the scheduled end is
  // exactly 60 minutes after it.
  clock.advance(1234);
  const std::string fixed = start(t1, hour, 60);
  auto s = row("SELECT * FROM billiard_sessions WHERE id=?", {fixed});
  EXPECT_EQ(s["is_unlimited"], 0);
  EXPECT_EQ(s["rate_per_hour"], 1000.0);  // the price it starts with
  EXPECT_EQ(s["tariff_price"], 1000.0);
  EXPECT_EQ(s["tariff_duration_minutes"], 60);
  EXPECT_EQ(s["started_at"], "2026-01-01T00:00:01.234Z");
  EXPECT_EQ(s["scheduled_end_at"], "2026-01-01T01:00:01.234Z");
  EXPECT_TRUE(s["ended_at"].is_null());
  EXPECT_EQ(s["created_at"], s["updated_at"]);
  EXPECT_EQ(status(t1), "playing");
  // The session's upsert is queued ahead of the table's status change.
  EXPECT_EQ(queued(), (std::vector<std::string>{"upsert billiard_sessions", "upsert billiard_tables"}));
  // The whole row, bar the resolution of a conflict, which a new play has none of.
  s.erase("paid_twice_kept_at");
  EXPECT_EQ(sync.pendingOps()[0].payload, s);
  EXPECT_EQ(sync.pendingOps()[1].payload["status"], "playing");

  // A note of only spaces is stored as NULL.
  const std::string free = start(t2, std::nullopt, std::nullopt, "   ");
  s = row("SELECT * FROM billiard_sessions WHERE id=?", {free});
  EXPECT_TRUE(s["tariff_id"].is_null());
  EXPECT_TRUE(s["scheduled_end_at"].is_null());
  EXPECT_TRUE(s["note"].is_null());
  EXPECT_EQ(s["is_unlimited"], 1);
  // Without a tariff, unlimited play starts on the hall's base hourly rate:
  // none is set, so the first tariff's.
  EXPECT_EQ(s["tariff_price"], 1000.0);
  EXPECT_EQ(s["tariff_duration_minutes"], 60);
  auto session = getSession(ctx(), free);
  // One hour of unlimited play at the base rate of 1000 per hour offers 1000.
  EXPECT_EQ(offeredAmount(**session, *listTariffs(ctx(), kBusiness), clock.nowMillis() + 3'600'000), 1000);

  // A second start on a table already in play is refused.
  StartSessionRequest again;
  again.businessId = kBusiness;
  again.tableId = t1;
  again.isUnlimited = true;
  EXPECT_EQ(startSession(ctx(), again).error(), kTableBusy);
  // The refused start opened nothing: only the sessions of t1 and t2 are open.
  EXPECT_EQ(rows("SELECT id FROM billiard_sessions WHERE ended_at IS NULL").size(), 2u);

  // Fixed time needs a tariff of this business with a positive duration.
  const std::string t3 = table("Table 3");
  // Such a tariff can only arrive from elsewhere (sync): saving one here is refused.
  const std::string none = tariffOf(5, 100);
  exec("UPDATE billiard_tariffs SET duration_minutes=0 WHERE id=?", {none});
  // Each request is for the free table t3 with no minutes and isUnlimited left unset. A missing id
  // and a zero-length tariff both give kFixedNeedsTariff, an unknown id gives kTariffNotFound, and
  // t3 stays idle.
  struct Case {
    OptText tariffId;
    const char* error;
  } cases[] = {{std::nullopt, kFixedNeedsTariff}, {std::string("gone"), kTariffNotFound}, {none, kFixedNeedsTariff}};
  for (const auto& c : cases) {
    StartSessionRequest r;
    r.businessId = kBusiness;
    r.tableId = t3;
    r.tariffId = c.tariffId;
    EXPECT_EQ(startSession(ctx(), r).error(), c.error);
  }
  EXPECT_EQ(status(t3), "idle");
}

// An extension adds to the scheduled end while it is still ahead. Once the end has passed, it
// counts from now. Extending unlimited play turns it into fixed time.
TEST_F(Operations, ExtendCountsFromNowWhenOverdue) {
  signIn();
  const std::string t = table("T");
  // The 60-minute session is overdue by 10 minutes after the 70-minute advance, so the 15 minutes
  // count from now, not from the old end.
  const std::string overdue = start(t, std::nullopt, 60);
  clock.advance(70 * kMillisPerMinute);  // the end passed 10 minutes ago
  sync.reset();
  auto end = extendSession(ctx(), overdue, 15);
  ASSERT_TRUE(end.ok()) << end.error();
  EXPECT_EQ(*end, isoFromMillis(clock.nowMillis() + 15 * kMillisPerMinute));
  // An extension changes only the session; the table queues nothing.
  EXPECT_EQ(queued(), (std::vector<std::string>{"upsert billiard_sessions"}));
  EXPECT_EQ(sync.pendingOps()[0].payload["scheduled_end_at"], *end);

  clock.advance(5 * kMillisPerMinute);  // 10 minutes left
  end = extendSession(ctx(), overdue, 15);
  // Now at 75 minutes, the end (85) is 10 minutes ahead, so 15 more gives 100 minutes, which is
  // now + 25.
  EXPECT_EQ(*end, isoFromMillis(clock.nowMillis() + 25 * kMillisPerMinute));
  auto s = row("SELECT * FROM billiard_sessions WHERE id=?", {overdue});
  EXPECT_EQ(s["scheduled_end_at"], *end);
  EXPECT_EQ(s["updated_at"], isoFromMillis(clock.nowMillis()));

  // An unlimited session becomes a fixed-time one ending minutes from now.
  const std::string t2 = table("T2");
  const std::string unlimited = start(t2, std::nullopt, std::nullopt);
  end = extendSession(ctx(), unlimited, 30);
  s = row("SELECT * FROM billiard_sessions WHERE id=?", {unlimited});
  EXPECT_EQ(s["is_unlimited"], 0);
  EXPECT_EQ(s["scheduled_end_at"], isoFromMillis(clock.nowMillis() + 30 * kMillisPerMinute));

  EXPECT_EQ(extendSession(ctx(), "missing", 15).error(), kSessionNotFound);
  // Zero minutes is refused; the error text is not checked.
  EXPECT_FALSE(extendSession(ctx(), unlimited, 0).ok());
}

// Ending paid play writes one income row and links it from the session. It keeps the bill, frees
// the table, and queues income, session and table in that order.
TEST_F(Operations, EndWritesOneIncomeRecordAndFreesTheTable) {
  signIn();
  const std::string t = table("Table 1");
  const std::string hour = tariffOf(60, 1000);
  const std::string sid = start(t, hour, 60, "birthday");
  // The two 30-minute extensions move the scheduled end from 60 to 120 minutes after the start.
  ASSERT_TRUE(extendSession(ctx(), sid, 30).ok());
  ASSERT_TRUE(extendSession(ctx(), sid, 30).ok());
  // 140 minutes and 20 seconds have passed; the seconds are dropped, so duration_minutes is 140.
  clock.advance(140 * kMillisPerMinute + 20'000);
  auto session = getSession(ctx(), sid);
  // Only the 60-minute package is priced. The 80 minutes past it carry no amount in the bill, so
  // 1000 is offered.
  EXPECT_EQ(offeredAmount(**session, *listTariffs(ctx(), kBusiness), clock.nowMillis()), 1000);
  sync.reset();

  ASSERT_TRUE(endSession(ctx(), sid, t, pay(1000)).ok());
  auto s = row("SELECT * FROM billiard_sessions WHERE id=?", {sid});
  const std::string endIso = isoFromMillis(clock.nowMillis());
  EXPECT_EQ(s["ended_at"], endIso);
  EXPECT_EQ(s["ended_at"], s["updated_at"]);
  EXPECT_EQ(s["duration_minutes"], 140);
  EXPECT_EQ(s["amount"], 1000.0);
  EXPECT_EQ(s["payment_method"], "card");
  EXPECT_EQ(s["note"], "birthday");  // no note given: the start's note stays
  EXPECT_EQ(status(t), "idle");

  auto f = row("SELECT * FROM finance_transactions");
  EXPECT_EQ(s["finance_transaction_id"], f["id"]);
  EXPECT_EQ(f["type"], "income");
  EXPECT_EQ(f["category"], "service");
  // 1000 in a currency with 100 minor units is stored as 100000.
  EXPECT_EQ(f["amount_subunits"], 100000);
  // The income's date is the date part of the end's ISO time here.
  EXPECT_EQ(f["date"], endIso.substr(0, 10));
  EXPECT_EQ(f["description"], "Billiard \u2014 Table 1 \u2014 140 min");
  EXPECT_EQ(f["created_at"], endIso);
  EXPECT_EQ(queued(), (std::vector<std::string>{"upsert finance_transactions", "upsert billiard_sessions",
                                                "upsert billiard_tables"}));
  // The whole row with its play, bar the void a new income has none of.
  EXPECT_EQ(f["session_id"], sid);
  f.erase("voided_at");
  f.erase("void_reason");
  EXPECT_EQ(sync.pendingOps()[0].payload, f);
  // The end's members only; the note did not change, so it is not sent.
  EXPECT_EQ(sync.pendingOps()[1].payload, (Json{{"id", sid},
                                                {"business_id", kBusiness},
                                                {"ended_at", endIso},
                                                {"duration_minutes", 140},
                                                {"amount", 1000.0},
                                                {"payment_method", "card"},
                                                {"finance_transaction_id", f["id"]},
                                                {"bill", s["bill"]},
                                                {"updated_at", endIso}}));
  // The bill kept: the hour's package, then 80 minutes past it not charged.
  auto bill = readBill(s["bill"].get<std::string>());
  ASSERT_TRUE(bill);
  ASSERT_EQ(bill->lines.size(), 2u);
  EXPECT_EQ(bill->lines[0].kind, BillLineKind::Package);
  EXPECT_EQ(bill->lines[0].minutes, 60);
  EXPECT_EQ(bill->lines[0].amount, 1000.0);
  EXPECT_EQ(bill->lines[1].kind, BillLineKind::Extra);
  EXPECT_EQ(bill->lines[1].minutes, 80);
  EXPECT_FALSE(bill->lines[1].amount);
  EXPECT_EQ(bill->total, 1000.0);
  EXPECT_EQ(sync.pendingOps()[2].payload,
            (Json{{"id", t}, {"business_id", kBusiness}, {"status", "idle"}, {"updated_at", endIso}}));
  EXPECT_EQ(sync.pendingOps()[2].clientTs, endIso);

  // The queue survives a restart as it was.
  SyncStore restarted(kv, auth, clock, random, log);
  ASSERT_EQ(restarted.pendingCount(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(restarted.pendingOps()[i].toJson(), sync.pendingOps()[i].toJson());

  // Ended already (here or on another device): no second income record.
  EXPECT_EQ(endSession(ctx(), sid, t, pay(1000)).error(), kSessionNotRunning);
  EXPECT_EQ(rows("SELECT id FROM finance_transactions").size(), 1u);
  EXPECT_EQ(sync.pendingCount(), 3u);
}

// The end keeps what was written at the start and adds what is written at
// the end after it.
TEST_F(Operations, EndKeepsBothNotes) {
  // One table serves every case, with one minute of play each. Notes are trimmed and joined with
  // an em dash. A blank end note, or one equal to the start's, adds nothing, and no note at all
  // stays NULL.
  signIn();
  const std::string t = table("T");
  struct Case {
    std::optional<std::string> start, end, want;
  };
  const Case cases[] = {
      {"prepaid 5000 in cash", "rest by card", "prepaid 5000 in cash \u2014 rest by card"},
      {"prepaid 5000 in cash", std::nullopt, "prepaid 5000 in cash"},
      {"prepaid 5000 in cash", "  ", "prepaid 5000 in cash"},
      {"prepaid 5000 in cash", " prepaid 5000 in cash ", "prepaid 5000 in cash"},
      {std::nullopt, " rest by card ", "rest by card"},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string sid = start(t, std::nullopt, std::nullopt, c.start);
    clock.advance(60'000);
    ASSERT_TRUE(endSession(ctx(), sid, t, pay(100, c.end)).ok());
    const auto note = row("SELECT note FROM billiard_sessions WHERE id=?", {sid})["note"];
    if (c.want)
      EXPECT_EQ(note, *c.want);
    else
      EXPECT_TRUE(note.is_null()) << note;
  }
}

// An amount that does not parse to a positive figure refuses the end. Play keeps running and
// nothing is written or queued, including the note passed with the refused end.
TEST_F(Operations, EndWithNothingToPayKeepsThePlayRunning) {
  signIn();
  const std::string t = table("T");
  const std::string sid = start(t, std::nullopt, std::nullopt, "first");
  sync.reset();
  // Nothing typed, 0, below 0, not a number, or minor units beyond 64 bits:
  // refused before anything is written or queued.
  for (const char* typed : {"", "0", "-1", "NaN", "abc", "1e19", "inf"}) {
    // readAmountField turns each typed text into the amount the payment carries; every one comes
    // back as kAmountInvalid.
    auto refused = endSession(ctx(), sid, t, pay(readAmountField(typed), "changed"));
    EXPECT_EQ(refused.ok() ? "" : refused.error(), kAmountInvalid) << typed;
  }
  EXPECT_TRUE(row("SELECT ended_at FROM billiard_sessions WHERE id=?", {sid})["ended_at"].is_null());
  EXPECT_EQ(status(t), "playing");
  EXPECT_TRUE(rows("SELECT id FROM finance_transactions").empty());
  EXPECT_EQ(sync.pendingCount(), 0u);

  // A note given at the end follows the start's.
  ASSERT_TRUE(endSession(ctx(), sid, t, pay(250, "  paid later ")).ok());
  // The note "changed" from the refused ends is gone. Only the trimmed note of the accepted end
  // follows the start's.
  EXPECT_EQ(row("SELECT note FROM billiard_sessions WHERE id=?", {sid})["note"], "first \u2014 paid later");
}

// The income's date is the hall's day of the payment: 02:00 on 2 March in
// UTC+5 is 2 March, though the UTC date is still 1 March; a hall whose day
// starts at 04:00 counts it to 1 March.
TEST_F(Operations, PaymentIsDatedByTheHallsDay) {
  // Signing in with "JPY" gives a currency without minor units, so 1500 is stored as 1500
  // subunits.
  signIn("JPY");
  clock.setIso("2026-03-01T21:00:00.000Z");  // 02:00 on 2 March in UTC+5
  clock.setOffsetMinutes(300);
  const std::string t = table("T");
  // The same payment time is ended twice, once with the day starting at 00:00 and once at 04:00.
  // Local 02:00 lies before 04:00, so the second income goes to the previous day.
  for (int dayStart : {0, 4}) {
    const std::string sid = start(t, std::nullopt, std::nullopt);
    DomainContext c = ctx();
    c.hallDay.dayStartHour = dayStart;
    ASSERT_TRUE(endSession(c, sid, t, pay(1500)).ok());
  }
  // Ordering by rowid keeps the two incomes in the order they were written.
  auto dates = db->select("SELECT date, amount_subunits FROM finance_transactions ORDER BY rowid");
  ASSERT_TRUE(dates.ok());
  ASSERT_EQ(dates->size(), 2u);
  EXPECT_EQ((*dates)[0]["date"], "2026-03-02");
  EXPECT_EQ((*dates)[1]["date"], "2026-03-01");
  EXPECT_EQ((*dates)[0]["amount_subunits"], 1500);
}

// A transfer moves running play to a free table and keeps its start, end and note. It frees the
// old table and marks the new one as playing. Switching the lights is left to the caller.
TEST_F(Operations, TransferKeepsTheStartAndMovesTheTables) {
  signIn();
  const std::string from = table("From");
  const std::string to = table("To");
  const std::string busy = table("Busy");
  // Both tables have a driver and the old light is on, so the caller's light switches send real
  // commands.
  exec("UPDATE billiard_tables SET light_driver='mqtt', light_is_on=1 WHERE id=?", {from});
  exec("UPDATE billiard_tables SET light_driver='mqtt' WHERE id=?", {to});
  const std::string sid = start(from, std::nullopt, 60, "vip");
  start(busy, std::nullopt, std::nullopt);
  const auto before = row("SELECT * FROM billiard_sessions WHERE id=?", {sid});
  clock.advance(600'000);
  sync.reset();
  light.commands.clear();

  // The target is no longer free: nothing is written.
  EXPECT_EQ(transferSession(ctx(), sid, from, busy).error(), kTargetNotFree);
  EXPECT_EQ(row("SELECT table_id FROM billiard_sessions WHERE id=?", {sid})["table_id"], from);
  EXPECT_EQ(sync.pendingCount(), 0u);

  // Snapshots taken before the move, as the floor holds them, carry each table's light state for
  // the caller's switches.
  const BilliardTable fromTable = floorTable(from), toTable = floorTable(to);
  TransferRequest r{sid, from, to};
  ASSERT_TRUE(transferSession(ctx(), r).ok());
  // The caller switches the lights as the floor does: the old one off, then the new one on.
  switchLightForPlay(ctx(), fromTable, false, [&](LightOutcome) { switchLightForPlay(ctx(), toTable, true); });
  auto after = row("SELECT * FROM billiard_sessions WHERE id=?", {sid});
  EXPECT_EQ(after["table_id"], to);
  EXPECT_EQ(after["started_at"], before["started_at"]);
  EXPECT_EQ(after["scheduled_end_at"], before["scheduled_end_at"]);
  EXPECT_EQ(after["note"], "vip");
  EXPECT_EQ(after["updated_at"], isoFromMillis(clock.nowMillis()));
  EXPECT_EQ(status(from), "idle");
  EXPECT_EQ(status(to), "playing");
  // The move queues the session and the two table statuses. The last two ops are the light states
  // stored by the caller's switches.
  EXPECT_EQ(queued(),
            (std::vector<std::string>{"upsert billiard_sessions", "upsert billiard_tables", "upsert billiard_tables",
                                      "upsert billiard_tables", "upsert billiard_tables"}));
  EXPECT_EQ(sync.pendingOps()[1].entityId, from);
  EXPECT_EQ(sync.pendingOps()[1].payload["status"], "idle");
  EXPECT_EQ(sync.pendingOps()[2].entityId, to);
  EXPECT_EQ(sync.pendingOps()[2].payload["status"], "playing");
  // Then the two light records: the old light off first, then the new one on.
  ASSERT_EQ(light.commands.size(), 2u);
  EXPECT_FALSE(light.commands[0].on);
  EXPECT_TRUE(light.commands[1].on);

  // Moving again from the old table: the session is no longer there.
  EXPECT_EQ(transferSession(ctx(), sid, from, to).error(), kSessionMovedAway);
  EXPECT_EQ(endSession(ctx(), sid, from, pay(100)).error(), kSessionMovedAway);
}

// A rate rule is saved trimmed and listed. An edit queues only what changed, a bad rule is refused
// with a named error, and a stored row that does not read is left out of the list.
TEST_F(Operations, RateRulesSaveEditDeleteAndPriceTheirPlay) {
  signIn();
  sync.reset();
  RateRuleInput in;
  in.businessId = kBusiness;
  in.rule.name = "  Late night ";
  in.rule.days = 0x30;  // Friday, Saturday
  in.rule.startMinute = 22 * 60;
  // The end minute (120) lies before the start (1320), and the rule is still saved: a window past
  // midnight is allowed.
  in.rule.endMinute = 2 * 60;
  in.rule.hourlyRate = 600;
  in.rule.tableTypes = {"snooker"};
  auto id = upsertRateRule(ctx(), in);
  ASSERT_TRUE(id.ok()) << id.error();
  auto rules = *listRateRules(ctx(), kBusiness);
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].id, *id);
  EXPECT_EQ(rules[0].name, "Late night");
  EXPECT_EQ(rules[0].days, 0x30);
  EXPECT_EQ(rules[0].endMinute, 120);
  EXPECT_EQ(rules[0].hourlyRate, 600);
  EXPECT_EQ(rules[0].percent, std::nullopt);
  EXPECT_EQ(rules[0].tableTypes, std::vector<std::string>{"snooker"});
  EXPECT_TRUE(rules[0].tableIds.empty());
  ASSERT_EQ(queued(), std::vector<std::string>{"upsert billiard_rate_rules"});
  // The table types travel as JSON text in a single column.
  EXPECT_EQ(sync.pendingOps()[0].payload["table_types"], R"(["snooker"])");

  // An edit sends what it changed; a percentage replaces the rate.
  in.id = *id;
  in.rule.hourlyRate.reset();
  in.rule.percent = 50;
  ASSERT_TRUE(upsertRateRule(ctx(), in).ok());
  const Json edit = sync.pendingOps().back().payload;
  EXPECT_TRUE(edit["hourly_rate"].is_null());
  EXPECT_EQ(edit["percent"], 50.0);
  EXPECT_FALSE(edit.contains("name"));
  EXPECT_FALSE(edit.contains("days"));

  // Refusals write nothing.
  const size_t queuedBefore = sync.pendingCount();
  struct Bad {
    RateRule rule;
    const char* refusal;
  };
  // Copies the rule as last saved (percent 50, no rate) and applies one change, so each bad case
  // differs from a good rule in one thing only.
  auto with = [&](auto change) {
    RateRule r = in.rule;
    change(r);
    return r;
  };
  // Blank name; no days, or a bit outside those accepted; a start of 1440 or an end below 0; a
  // rate and a percent together or neither; a negative or NaN percent; a 2e9 hourly rate.
  const Bad bad[] = {
      {with([](RateRule& r) { r.name = " "; }), kRuleNameRequired},
      {with([](RateRule& r) { r.days = 0; }), kRuleDaysInvalid},
      {with([](RateRule& r) { r.days = 0x80; }), kRuleDaysInvalid},
      {with([](RateRule& r) { r.startMinute = 1440; }), kRuleTimeInvalid},
      {with([](RateRule& r) { r.endMinute = -1; }), kRuleTimeInvalid},
      {with([](RateRule& r) { r.hourlyRate = 500; }), kRuleRateInvalid},  // both
      {with([](RateRule& r) { r.percent.reset(); }), kRuleRateInvalid},    // neither
      {with([](RateRule& r) { r.percent = -5; }), kRuleRateInvalid},
      {with([](RateRule& r) { r.percent = std::numeric_limits<double>::quiet_NaN(); }), kRuleRateInvalid},
      {with([](RateRule& r) {
         r.percent.reset();
         r.hourlyRate = 2e9;
       }),
       kRuleRateInvalid},
  };
  for (const Bad& b : bad) {
    RateRuleInput input = in;
    input.rule = b.rule;
    auto refused = upsertRateRule(ctx(), input);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), b.refusal);
  }
  EXPECT_EQ(sync.pendingCount(), queuedBefore);
  // A row that arrived unreadable (another device's fault) prices nothing.
  exec("INSERT INTO billiard_rate_rules (id, business_id, name, days, start_minute, end_minute, created_at, "
       "updated_at) VALUES ('bad', ?, 'x', 127, 0, 0, 'a', 'a')",
       {kBusiness});
  EXPECT_EQ(listRateRules(ctx(), kBusiness)->size(), 1u);

  ASSERT_TRUE(deleteRateRule(ctx(), *id).ok());
  EXPECT_EQ(sync.pendingOps().back().operation, "delete");
  EXPECT_EQ(listRateRules(ctx(), kBusiness)->size(), 0u);
}

// The hall's settings record: the first save sends the whole row under the
// hall's id, an edit only what changed; values another device wrote wrong
// read as their defaults.
TEST_F(Operations, HallSettingsRecordSavesWholeThenPatchesAndReadsBadValuesAsDefaults) {
  // Reading hall settings gives none until some device saves them. The first save queues the whole
  // row under the business id, and a later save queues only the changed members.
  signIn();
  sync.reset();
  HallDaySettings deviceDay;
  deviceDay.dayStartHour = 4;
  // Even with a device day passed in, there is no record yet, so the result is empty.
  EXPECT_EQ(*readHallSettings(ctx(), kBusiness, deviceDay), std::nullopt);

  HallSettings s;
  s.day = deviceDay;
  s.pricing.roundingMinutes = 15;
  ASSERT_TRUE(saveHallSettings(ctx(), kBusiness, s).ok());
  ASSERT_EQ(queued(), std::vector<std::string>{"upsert billiard_hall_settings"});
  const Json first = sync.pendingOps()[0].payload;
  EXPECT_EQ(first["id"], kBusiness);
  EXPECT_EQ(first["rounding_minutes"], 15);
  EXPECT_EQ(first["day_start_hour"], 4);
  EXPECT_TRUE(first["base_hourly_rate"].is_null());
  // Read back with an empty device day, the record's own day start of 4 is returned, so the stored
  // record is what counts.
  EXPECT_EQ(*readHallSettings(ctx(), kBusiness, HallDaySettings{}), std::optional<HallSettings>(s));

  // Only minimum_charge changed, so only it is sent; the rounding and the day stay out of the
  // edit.
  s.pricing.minimumCharge = 500;
  ASSERT_TRUE(saveHallSettings(ctx(), kBusiness, s).ok());
  const Json edit = sync.pendingOps().back().payload;
  EXPECT_EQ(edit["minimum_charge"], 500.0);
  EXPECT_FALSE(edit.contains("rounding_minutes"));
  EXPECT_FALSE(edit.contains("day_start_hour"));

  // Each value here is one the reader does not accept: rounding not in 0/1/5/15/30, an unknown
  // direction, a negative minimum, a zero base rate, an hour past the day, and a bad time zone.
  exec(
      "UPDATE billiard_hall_settings SET rounding_minutes=7, rounding_direction='sideways', minimum_charge=-1, "
      "base_hourly_rate=0, day_start_hour=30, time_zone='../etc' WHERE id=?",
      {kBusiness});
  // The pricing reads back as plain defaults, so the minimum charge of 500 saved above is gone.
  // The day reads back equal to the device day passed in.
  const HallSettings read = **readHallSettings(ctx(), kBusiness, deviceDay);
  EXPECT_EQ(read.pricing, PricingSettings{});
  EXPECT_EQ(read.day, deviceDay);
}

// addTariff proposes each new tariff from those already saved. An edit keeps created_at and sends
// only its changes, bad values are refused whole, and running play keeps the price it started
// with.
TEST_F(Operations, TariffsAddEditDelete) {
  signIn();
  // Labels the durations: whole hours as "N h" (60 gives "1 h"), other lengths in minutes (90
  // gives "90 min").
  auto durationText = [](int64_t m) {
    return m % 60 == 0 ? std::to_string(m / 60) + " h" : std::to_string(m) + " min";
  };
  for (int i = 0; i < 5; ++i) {
    auto existing = listTariffs(ctx(), kBusiness);
    ASSERT_TRUE(addTariff(ctx(), kBusiness, *existing, durationText).ok());
    clock.advance(1000);
  }
  auto list = sortTariffsForDisplay(*listTariffs(ctx(), kBusiness));
  std::vector<std::string> shown;
  for (auto& t : list) shown.push_back(t.name + "/" + std::to_string(t.sortOrder) + "/" + plainNumber(t.price));
  // Five adds give 30, 60, 90 and 120 minutes, then 60 again, all at 500, with sort orders 0 to 4
  // in the order they were added.
  EXPECT_EQ(shown, (std::vector<std::string>{"30 min/0/500", "1 h/1/500", "90 min/2/500", "2 h/3/500", "1 h/4/500"}));

  // An edit keeps the local created_at and sends what it changed.
  const auto first = list.front();
  clock.advance(60'000);
  // Minutes and price come as text equal to the stored ones, so the name is the only change.
  auto edit = tariffEdit(first, "Half hour", "30", "500");
  ASSERT_TRUE(edit.ok()) << edit.error();
  ASSERT_TRUE(upsertTariff(ctx(), *edit).ok());
  auto r = row("SELECT * FROM billiard_tariffs WHERE id=?", {first.id});
  EXPECT_EQ(r["name"], "Half hour");
  EXPECT_EQ(r["price"], 500.0);
  EXPECT_EQ(r["created_at"], first.createdAt);
  EXPECT_EQ(r["updated_at"], isoFromMillis(clock.nowMillis()));
  const auto& op = sync.pendingOps().back();
  EXPECT_EQ(op.payload, (Json{{"id", first.id},
                              {"business_id", kBusiness},
                              {"name", "Half hour"},
                              {"updated_at", isoFromMillis(clock.nowMillis())}}));

  // Bad values are refused before anything is written, by the edit and by a
  // tariff sent whole alike.
  const auto stored = row("SELECT * FROM billiard_tariffs WHERE id=?", {first.id});
  const size_t queuedBefore = sync.pendingCount();
  // With both minutes and price bad, the minutes refusal is the one reported.
  EXPECT_EQ(tariffEdit(first, "x", "-30", "-500").error(), kTariffMinutesInvalid);
  EXPECT_EQ(tariffEdit(first, "x", "30", "99999999999999999999").error(), kTariffPriceInvalid);
  struct Bad {
    const char* name;
    int64_t minutes;
    double price;
    const char* refusal;
  };
  // Empty name; zero or negative minutes; a price that is zero, negative, NaN, infinite or 1e20.
  const Bad bad[] = {{"", 30, 500, kTariffNameRequired},
                     {"x", 0, 500, kTariffMinutesInvalid},
                     {"x", -30, 500, kTariffMinutesInvalid},
                     {"x", 30, -500, kTariffPriceInvalid},
                     {"x", 30, 0, kTariffPriceInvalid},
                     {"x", 30, std::numeric_limits<double>::quiet_NaN(), kTariffPriceInvalid},
                     {"x", 30, std::numeric_limits<double>::infinity(), kTariffPriceInvalid},
                     {"x", 30, 1e20, kTariffPriceInvalid}};
  for (const auto& b : bad) {
    TariffInput in;
    in.id = first.id;
    in.businessId = kBusiness;
    in.name = b.name;
    in.durationMinutes = b.minutes;
    in.price = b.price;
    auto refused = upsertTariff(ctx(), in);
    ASSERT_FALSE(refused.ok()) << b.name << " " << b.minutes << " " << b.price;
    EXPECT_EQ(refused.error(), b.refusal);
  }
  EXPECT_EQ(row("SELECT * FROM billiard_tariffs WHERE id=?", {first.id}), stored);
  EXPECT_EQ(sync.pendingCount(), queuedBefore);

  // Editing or deleting the tariff of running play leaves its price: play
  // keeps what it started with.
  const std::string t = table("T");
  // Unlimited play on the 30-minute tariff at 500.
  const std::string sid = start(t, first.id, std::nullopt);
  auto dearer = tariffEdit(*findTariff(*listTariffs(ctx(), kBusiness), first.id), "Half hour", "30", "900");
  ASSERT_TRUE(dearer.ok());
  ASSERT_TRUE(upsertTariff(ctx(), *dearer).ok());
  // The tariff now costs 900, but 60 minutes are still offered at the start's price of 500 per 30
  // minutes: 2 × 500 = 1000.
  EXPECT_EQ(offeredAmount(**getSession(ctx(), sid), *listTariffs(ctx(), kBusiness), clock.nowMillis() + 3'600'000),
            1000);  // 60 minutes at 500 per 30
  ASSERT_TRUE(deleteTariff(ctx(), first.id).ok());
  EXPECT_EQ(sync.pendingOps().back().operation, "delete");
  auto tariffs = *listTariffs(ctx(), kBusiness);
  auto session = **getSession(ctx(), sid);
  EXPECT_EQ(offeredAmount(session, tariffs, clock.nowMillis() + 3'600'000), 1000);
  // One minute at 500 per 30 minutes is about 16.67, and the quote's total is 17, even with the
  // tariff deleted.
  EXPECT_EQ(quoteSession(session, tariffs, "standard", {}, nullptr, clock.nowMillis() + 60'000, true)->total, 17);
}

// A reservation is saved trimmed with a blank phone as NULL and status "pending", and queues the
// whole row. A cancel queues only the status, and a booking never changes the table's status.
TEST_F(Operations, ReservationsCreateUpdateCancel) {
  signIn();
  const std::string t = table("T");
  sync.reset();
  ReservationRequest req;
  req.businessId = kBusiness;
  req.tableId = t;
  req.clientName = "  Aigerim ";
  req.clientPhone = " ";
  req.reservedFrom = "2026-01-01T20:00:00.000Z";
  req.reservedUntil = "2026-01-01T22:00:00.000Z";
  auto id = createReservation(ctx(), req);
  ASSERT_TRUE(id.ok()) << id.error();
  auto r = row("SELECT * FROM billiard_reservations WHERE id=?", {*id});
  EXPECT_EQ(r["client_name"], "Aigerim");
  EXPECT_TRUE(r["client_phone"].is_null());
  EXPECT_EQ(r["status"], "pending");
  ASSERT_EQ(sync.pendingCount(), 1u);
  EXPECT_EQ(sync.pendingOps()[0].payload, r);  // all twelve columns
  EXPECT_EQ(status(t), "idle");

  // A booking whose end equals its start is refused.
  EXPECT_FALSE(createReservation(ctx(),
                                 [&] {
                                   auto x = req;
                                   x.reservedUntil = x.reservedFrom;
                                   return x;
                                 }())
                   .ok());
  // A table id that does not exist is refused.
  auto fk = createReservation(ctx(), [&] {
    auto x = req;
    x.tableId = "no-such-table";
    return x;
  }());
  EXPECT_FALSE(fk.ok());
  // Only the stored form of an instant is taken, on create and on update.
  for (const char* other : {"2026-01-01T20:00:00Z", "2026-01-02T01:00:00.000+05:00"}) {
    auto x = req;
    x.reservedFrom = other;
    EXPECT_FALSE(createReservation(ctx(), x).ok()) << other;
    ReservationPatch p;
    p.reservedUntil = std::string(other);
    EXPECT_FALSE(updateReservation(ctx(), *id, p).ok()) << other;
  }
  EXPECT_EQ(rows("SELECT id FROM billiard_reservations").size(), 1u);

  // An empty patch changes nothing and queues nothing: the count stays at the create's one op.
  EXPECT_TRUE(updateReservation(ctx(), *id, ReservationPatch{}).ok());
  EXPECT_EQ(sync.pendingCount(), 1u);

  clock.advance(1000);
  ASSERT_TRUE(cancelReservation(ctx(), *id).ok());
  r = row("SELECT * FROM billiard_reservations WHERE id=?", {*id});
  EXPECT_EQ(r["status"], "cancelled");
  EXPECT_EQ(r["updated_at"], "2026-01-01T00:00:01.000Z");
  EXPECT_EQ(sync.pendingOps().back().payload, (Json{{"id", *id},
                                                    {"business_id", kBusiness},
                                                    {"status", "cancelled"},
                                                    {"updated_at", "2026-01-01T00:00:01.000Z"}}));
  EXPECT_EQ(status(t), "idle");

  // Upcoming: not cancelled, not over, with the table's name, by start.
  req.reservedFrom = "2026-01-01T18:00:00.000Z";
  req.reservedUntil = "2026-01-01T19:00:00.000Z";
  auto later = createReservation(ctx(), req);
  // A booking that is over by now: refused when made, left out once it ends.
  req.reservedFrom = "2025-12-31T10:00:00.000Z";
  req.reservedUntil = "2026-01-01T00:00:01.000Z";
  auto past = createReservation(ctx(), req);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error(), "This booking would already be over: choose a later end");
  // An end ten minutes ahead is accepted though the start lies in the past.
  req.reservedUntil = "2026-01-01T00:10:00.000Z";
  auto soon = createReservation(ctx(), req);
  ASSERT_TRUE(soon.ok()) << soon.error();
  // Moving an end into the past is refused; changing anything else of a booking that is over is not.
  ReservationPatch backwards;
  backwards.reservedUntil = std::string("2026-01-01T00:00:00.000Z");
  EXPECT_FALSE(updateReservation(ctx(), *soon, backwards).ok());
  // Fifteen minutes on, the booking is over. A patch that changes its note and repeats its end
  // unchanged is still accepted.
  clock.advance(15 * 60'000);
  ReservationPatch note;
  note.note = std::string("came early");
  note.reservedUntil = std::string("2026-01-01T00:10:00.000Z");
  EXPECT_TRUE(updateReservation(ctx(), *soon, note).ok());
  // The cancelled booking and the one that is over are left out, which leaves only the booking
  // from 18:00.
  auto upcoming = listUpcomingReservations(ctx(), kBusiness);
  ASSERT_TRUE(upcoming.ok()) << upcoming.error();
  ASSERT_EQ(upcoming->size(), 1u);
  EXPECT_EQ((*upcoming)[0].id, *later);
  EXPECT_EQ((*upcoming)[0].tableName, "T");
}

// Signed out, every operation still writes the local rows, including the income, but nothing is
// queued, nothing is staged and no sync queue is stored.
TEST_F(Operations, SignedOutEveryOperationStaysLocal) {
  const std::string t1 = table("A");
  const std::string t2 = table("B");
  const std::string tariff = tariffOf(60, 1000);
  const std::string sid = start(t1, tariff, 60);
  ASSERT_TRUE(extendSession(ctx(), sid, 15).ok());
  ASSERT_TRUE(transferSession(ctx(), sid, t1, t2).ok());
  ASSERT_TRUE(endSession(ctx(), sid, t2, pay(1000)).ok());
  TablePatch p;
  p.name = std::string("A2");
  ASSERT_TRUE(updateTable(ctx(), t1, p).ok());
  // Members in order: business, table, client name, phone, from, until.
  ReservationRequest req{kBusiness, t1, "C", std::nullopt, "2026-01-02T10:00:00.000Z", "2026-01-02T11:00:00.000Z"};
  auto rid = createReservation(ctx(), req);
  ASSERT_TRUE(cancelReservation(ctx(), *rid).ok());
  ASSERT_TRUE(deleteTariff(ctx(), tariff).ok());
  EXPECT_EQ(rows("SELECT id FROM finance_transactions").size(), 1u);
  EXPECT_EQ(sync.pendingCount(), 0u);
  EXPECT_TRUE(stagedChanges(*db)->empty());
  EXPECT_EQ(kv.values.count(kSyncStorageKey), 0u);
}

// --- settled beyond a plain payment: void, discount and the offer beside it, pauses

// An end with a discount and the offer the dialog showed.
EndSessionPayment settled(double amount, DiscountRequest discount, std::optional<double> offer) {
  // Builds a payment for table "T" with a discount and the amount the dialog offered; the charged
  // amount is computed from `amount` less the discount.
  EndSessionPayment p;
  p.businessId = DomainFixture::kBusiness;
  p.tableName = "T";
  p.amount = amount;
  p.discount = std::move(discount);
  p.offeredAmount = offer;
  return p;
}

// Voiding needs a reason and play running on that table. It ends the play with no amount, payment
// or income, frees the table, and keeps the play in history with its reason but out of revenue.
TEST_F(Operations, VoidLeavesNoIncomeAndStaysInHistory) {
  signIn();
  const std::string t = table("T");
  const std::string hour = tariffOf(60, 600);
  const std::string sid = start(t, hour, std::nullopt);
  // Seven minutes of play, which the void records as duration_minutes 7.
  clock.advance(kMillisPerMinute * 7);
  sync.reset();

  // Refused before anything is written: no reason, or the play is not (or no
  // longer) running on that table.
  EXPECT_EQ(voidSession(ctx(), sid, t, " \t").error(), kVoidPlayNeedsReason);
  EXPECT_EQ(voidSession(ctx(), sid, "other", "mistake").error(), kSessionMovedAway);
  EXPECT_EQ(voidSession(ctx(), "nope", t, "mistake").error(), kSessionNotFound);
  EXPECT_EQ(sync.pendingCount(), 0u);
  EXPECT_EQ(status(t), "playing");

  ASSERT_TRUE(voidSession(ctx(), sid, t, "  started by mistake ").ok());
  const std::string now = isoFromMillis(clock.nowMillis());
  auto s = row("SELECT * FROM billiard_sessions WHERE id=?", {sid});
  EXPECT_EQ(s["ended_at"], now);
  EXPECT_EQ(s["voided_at"], now);
  EXPECT_EQ(s["void_reason"], "started by mistake");
  EXPECT_EQ(s["duration_minutes"], 7);
  EXPECT_TRUE(s["amount"].is_null());
  EXPECT_TRUE(s["payment_method"].is_null());
  EXPECT_TRUE(s["finance_transaction_id"].is_null());
  EXPECT_EQ(status(t), "idle");
  EXPECT_TRUE(rows("SELECT id FROM finance_transactions").empty());
  EXPECT_EQ(queued(), (std::vector<std::string>{"upsert billiard_sessions", "upsert billiard_tables"}));
  // The void's patch holds only the end and void members; amount and payment method are not sent.
  EXPECT_EQ(sync.pendingOps()[0].payload, (Json{{"id", sid},
                                                {"business_id", kBusiness},
                                                {"ended_at", now},
                                                {"duration_minutes", 7},
                                                {"voided_at", now},
                                                {"void_reason", "started by mistake"},
                                                {"updated_at", now}}));

  // Not counted in any revenue; listed in history with its reason.
  auto stats = dashboardStats(ctx(), kBusiness);
  ASSERT_TRUE(stats.ok()) << stats.error();
  EXPECT_EQ(stats->todayRevenue, 0);
  auto page = historyPage(ctx(), kBusiness, HistoryFilter{}, std::nullopt, 100);
  ASSERT_TRUE(page.ok()) << page.error();
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ(page->front().voidReason, "started by mistake");
  EXPECT_FALSE(page->front().amount.has_value());
  auto summary = historySummary(ctx(), kBusiness, HistoryFilter{});
  EXPECT_EQ(summary->count, 1);
  EXPECT_EQ(summary->total, 0);

  // Voided already: neither a second void nor a payment.
  EXPECT_EQ(voidSession(ctx(), sid, t, "again").error(), kSessionNotRunning);
  EXPECT_EQ(endSession(ctx(), sid, t, pay(100)).error(), kSessionNotRunning);
  EXPECT_TRUE(rows("SELECT id FROM finance_transactions").empty());
}

// applyDiscount works in minor units, with `factor` minor units per major unit. For example 1551
// less 10% is 155.1, leaving 1395.9. A discount that leaves nothing to pay, or that is below one
// minor unit, zero, negative, NaN or infinite, is refused.
TEST(Discount, TakenOffInMinorUnits) {
  struct Case {
    double amount;
    DiscountKind kind;
    double value;
    int64_t factor;
    double discount, charged;  // both < 0: refused
  };
  // Yen: 999 × 33.3333% ≈ 332.9997, rounded to whole units gives 333. Dinar: 10.005 × 50% =
  // 5.0025, rounded half up at three places gives 5.003, which leaves 5.002. At factor 100, 0.001
  // is a tenth of a minor unit.
  const Case cases[] = {
      {1000, DiscountKind::None, 0, 100, 0, 1000},
      {1000, DiscountKind::Percent, 10, 100, 100, 900},
      {1551, DiscountKind::Percent, 10, 100, 155.1, 1395.9},
      {999, DiscountKind::Percent, 33.3333, 1, 333, 666},         // yen: whole units, half up
      {10.005, DiscountKind::Percent, 50, 1000, 5.003, 5.002},    // dinar: three places
      {0.3, DiscountKind::Amount, 0.1, 100, 0.1, 0.2},            // 0.3 - 0.1 exactly 0.2
      {1000, DiscountKind::Amount, 250, 100, 250, 750},
      {1000, DiscountKind::Amount, 1000, 100, -1, -1},            // nothing left to pay: void instead
      {1000, DiscountKind::Percent, 100, 100, -1, -1},
      {1000, DiscountKind::Amount, 0, 100, -1, -1},
      {1000, DiscountKind::Percent, -5, 100, -1, -1},
      {1000, DiscountKind::Amount, 0.001, 100, -1, -1},           // below one minor unit
      {1000, DiscountKind::Amount, std::nan(""), 100, -1, -1},
      {1000, DiscountKind::Amount, std::numeric_limits<double>::infinity(), 100, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.amount) + " less " + std::to_string(c.value));
    auto r = applyDiscount(c.amount, DiscountRequest{c.kind, c.value, std::string("guest")}, c.factor);
    if (c.charged < 0) {
      EXPECT_EQ(r.ok() ? "" : r.error(), kDiscountInvalid);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->discount, c.discount);
    EXPECT_EQ(r->charged, c.charged);
  }
  // A discount needs its reason.
  auto noReason = applyDiscount(1000, DiscountRequest{DiscountKind::Amount, 100, std::nullopt}, 100);
  EXPECT_EQ(noReason.ok() ? "" : noReason.error(), kDiscountNeedsReason);
}

// Half an hour at 600 per hour offers 300. A discount is taken off the typed amount and stored
// with its reason beside the offer. Without a discount, neither the offer nor any discount is
// kept.
TEST_F(Operations, DiscountLowersTheIncomeAndKeepsTheOffer) {
  signIn();
  const std::string t = table("T");
  const std::string hour = tariffOf(60, 600);
  const std::string sid = start(t, hour, std::nullopt);
  clock.advance(kMillisPerMinute * 30);
  sync.reset();

  // Refused before anything is written.
  EXPECT_EQ(endSession(ctx(), sid, t, settled(300, DiscountRequest{DiscountKind::Percent, 100, std::string("x")}, 300))
                .error(),
            kDiscountInvalid);
  EXPECT_EQ(endSession(ctx(), sid, t, settled(300, DiscountRequest{DiscountKind::Amount, 50, std::nullopt}, 300)).error(),
            kDiscountNeedsReason);
  EXPECT_EQ(sync.pendingCount(), 0u);
  EXPECT_EQ(status(t), "playing");

  // The typed 320 less the discount of 70 charges 250. The offer of 300 is stored as given, apart
  // from the amount.
  ASSERT_TRUE(
      endSession(ctx(), sid, t, settled(320, DiscountRequest{DiscountKind::Amount, 70, std::string("loyal guest")}, 300))
          .ok());
  auto s = row("SELECT * FROM billiard_sessions WHERE id=?", {sid});
  EXPECT_EQ(s["amount"], 250.0);
  EXPECT_EQ(s["offered_amount"], 300.0);
  EXPECT_EQ(s["discount_amount"], 70.0);
  EXPECT_TRUE(s["discount_percent"].is_null());
  EXPECT_EQ(s["discount_reason"], "loyal guest");
  auto f = row("SELECT * FROM finance_transactions");
  EXPECT_EQ(f["amount"], 250.0);
  // 250 with 100 minor units is stored as 25000.
  EXPECT_EQ(f["amount_subunits"], 25000);
  const Json& patch = sync.pendingOps()[1].payload;
  EXPECT_EQ(patch["amount"], 250.0);
  EXPECT_EQ(patch["offered_amount"], 300.0);
  EXPECT_EQ(patch["discount_amount"], 70.0);
  EXPECT_TRUE(patch["discount_percent"].is_null());
  EXPECT_EQ(patch["discount_reason"], "loyal guest");

  // The amount the offer made, without a discount: nothing beside it is kept.
  const std::string second = start(t, hour, std::nullopt);
  clock.advance(kMillisPerMinute * 30);
  sync.reset();
  ASSERT_TRUE(endSession(ctx(), second, t, settled(300, {}, 300)).ok());
  auto plain = row("SELECT * FROM billiard_sessions WHERE id=?", {second});
  EXPECT_TRUE(plain["offered_amount"].is_null());
  EXPECT_TRUE(plain["discount_amount"].is_null());
  // With no discount, the session's patch leaves out offered_amount altogether.
  EXPECT_FALSE(sync.pendingOps()[1].payload.contains("offered_amount"));
}

// A pause stops the clock of play, so what is offered counts only time played. Pausing twice or
// resuming without a pause is refused, and an end closes an open pause.
TEST_F(Operations, PauseStopsTheClockOfPlay) {
  signIn();
  const std::string t = table("T");
  const std::string hour = tariffOf(60, 600);
  const std::string sid = start(t, hour, std::nullopt);
  const auto tariffs = *listTariffs(ctx(), kBusiness);
  clock.advance(kMillisPerMinute * 10);

  EXPECT_EQ(resumeSession(ctx(), sid, t).error(), kSessionNotPaused);
  ASSERT_TRUE(pauseSession(ctx(), sid, t).ok());
  const std::string pausedAt = isoFromMillis(clock.nowMillis());
  EXPECT_EQ(pauseSession(ctx(), sid, t).error(), kSessionPaused);
  clock.advance(kMillisPerMinute * 45);

  // While paused: the clock of play stands at 10 minutes.
  BilliardSession s = **getSession(ctx(), sid);
  EXPECT_EQ(s.pausedAt, pausedAt);
  const int64_t playClock = playClockMillis(s, clock.nowMillis());
  EXPECT_EQ(playedMinutes(s.startedAt, playClock), 10);
  // Ten minutes at 600 per hour is 100, both offered and estimated, though 55 minutes have passed.
  EXPECT_EQ(offeredAmount(s, tariffs, playClock), 100);
  EXPECT_EQ(runningEstimate(s.startedAt, findTariff(tariffs, s.tariffId), true, playClock), 100);

  ASSERT_TRUE(resumeSession(ctx(), sid, t).ok());
  clock.advance(kMillisPerMinute * 20);
  s = **getSession(ctx(), sid);
  EXPECT_FALSE(s.pausedAt.has_value());
  auto pauses = readPauses(s.pauses);
  ASSERT_EQ(pauses.size(), 1u);
  EXPECT_EQ(pauses[0].from, pausedAt);
  // 10 minutes before the pause and 20 after make 30 played: half of 600 is 300.
  EXPECT_EQ(offeredAmount(s, tariffs, playClockMillis(s, clock.nowMillis())), 300);  // 30 of 60 minutes

  // A second pause, still open at the end: it closes with the end, and the
  // minutes recorded are those played.
  ASSERT_TRUE(pauseSession(ctx(), sid, t).ok());
  clock.advance(kMillisPerMinute * 15);
  // The 15 minutes of the open pause are not counted: 30 minutes are recorded.
  ASSERT_TRUE(endSession(ctx(), sid, t, pay(300)).ok());
  auto ended = row("SELECT * FROM billiard_sessions WHERE id=?", {sid});
  EXPECT_EQ(ended["duration_minutes"], 30);
  EXPECT_TRUE(ended["paused_at"].is_null());
  EXPECT_EQ(readPauses(ended["pauses"].get<std::string>()).size(), 2u);
  // The description names "Table 1" because pay() sets that table name, though the table is "T".
  EXPECT_EQ(row("SELECT description FROM finance_transactions")["description"], "Billiard \u2014 Table 1 \u2014 30 min");
  EXPECT_EQ(pauseSession(ctx(), sid, t).error(), kSessionNotRunning);
}

// Resuming fixed-time play moves its scheduled end later by the pause: 25 minutes paused moves it
// 25 minutes.
TEST_F(Operations, ResumeMovesAFixedEndByThePause) {
  signIn();
  const std::string t = table("T");
  const std::string sid = start(t, std::nullopt, 60);
  const int64_t end = *millisFromIso(*(**getSession(ctx(), sid)).scheduledEndAt);
  clock.advance(kMillisPerMinute * 20);
  ASSERT_TRUE(pauseSession(ctx(), sid, t).ok());
  clock.advance(kMillisPerMinute * 25);
  sync.reset();
  ASSERT_TRUE(resumeSession(ctx(), sid, t).ok());
  const std::string movedEnd = isoFromMillis(end + 25 * kMillisPerMinute);
  EXPECT_EQ((**getSession(ctx(), sid)).scheduledEndAt, movedEnd);
  const Json& patch = sync.pendingOps()[0].payload;
  EXPECT_EQ(patch["scheduled_end_at"], movedEnd);
  EXPECT_TRUE(patch["paused_at"].is_null());
  EXPECT_EQ(readPauses(patch["pauses"].get<std::string>()).size(), 1u);
}

// pausedMillis counts nothing from text it cannot read, nor from an open pause that starts after
// `now`. Closed pauses add up: 5 minutes plus 1 minute make 6.
TEST(Pauses, UnreadableTextCountsNothing) {
  for (const char* text : {"", "not json", "{}", "[[1,2]]", "[[\"x\"]]", "[[\"bad\", \"2026-01-01T00:00:00.000Z\"]]"})
    EXPECT_EQ(pausedMillis(std::string(text), std::nullopt, 0), 0) << text;
  // An open pause that starts ahead (another device's clock) counts nothing.
  EXPECT_EQ(pausedMillis(std::nullopt, std::string("2026-01-01T00:10:00.000Z"),
                         *millisFromIso("2026-01-01T00:00:00.000Z")),
            0);
  const std::vector<Pause> two = {{"2026-01-01T00:00:00.000Z", "2026-01-01T00:05:00.000Z"},
                                  {"2026-01-01T01:00:00.000Z", "2026-01-01T01:01:00.000Z"}};
  EXPECT_EQ(pausedMillis(pausesText(two), std::nullopt, 0), 6 * kMillisPerMinute);
}

}  // namespace
}  // namespace kivora::domain
