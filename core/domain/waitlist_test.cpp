/*
 * Tests the waitlist rules in two layers. The first layer checks estimateWaits and seatOffers as
 * pure functions over a queue, tables and bookings at the fixed instant kNow, with table-driven
 * cases. The second layer uses WaitlistWrites, on the domain fixture's database, sync log and
 * clock, to check joining and leaving the list, seating a party through a session start, and the
 * report's average wait. The helpers give every instant as whole minutes from kNow, so each
 * expected figure can be read straight off the case.
 */
#include "core/domain/waitlist.h"

#include <gtest/gtest.h>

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

// Every helper derives its instants from this one value, so the expected minutes in the cases are
// exact offsets from it.
constexpr int64_t kNow = 1'767'258'000'000;  // 2026-01-01T09:00:00Z
// One minute in milliseconds; helper offsets are multiplied by it, so 20 becomes 1'200'000 ms
// after kNow.
constexpr int64_t kMin = 60'000;

// A table with its status left at the default, which the cases treat as free. Leaving capacity
// empty means the table states no limit, and then any party size fits.
BilliardTable tableOf(const std::string& id, std::optional<int64_t> capacity = std::nullopt) {
  BilliardTable t;
  t.id = id;
  t.name = id;
  t.capacity = capacity;
  return t;
}

// Fixed-time play ending `minutes` from now (negative: overdue).
BilliardTable fixedPlay(const std::string& id, int64_t minutes, std::optional<int64_t> capacity = std::nullopt) {
  // The scheduled end is kNow plus the given minutes, so -7 gives an end seven minutes in the
  // past.
  BilliardTable t = tableOf(id, capacity);
  t.status = kStatusPlaying;
  BilliardSession s;
  s.id = "s-" + id;
  s.tableId = id;
  s.scheduledEndAt = isoFromMillis(kNow + minutes * kMin);
  t.activeSession = s;
  return t;
}

// Unlimited play sets no scheduledEndAt, so the table has no known end and alone yields no
// estimate.
BilliardTable unlimitedPlay(const std::string& id) {
  BilliardTable t = tableOf(id);
  t.status = kStatusPlaying;
  BilliardSession s;
  s.id = "s-" + id;
  s.tableId = id;
  s.isUnlimited = true;
  t.activeSession = s;
  return t;
}

// All bookings for one table share the id "r-" plus the table id, so each case books a table at
// most once. Both ends are given in minutes from kNow.
BilliardReservation booking(const std::string& tableId, int64_t fromMinutes, int64_t untilMinutes) {
  BilliardReservation r;
  r.id = "r-" + tableId;
  r.tableId = tableId;
  r.clientName = "Dana";
  r.status = "confirmed";
  r.reservedFrom = isoFromMillis(kNow + fromMinutes * kMin);
  r.reservedUntil = isoFromMillis(kNow + untilMinutes * kMin);
  return r;
}

// Every party joined ten minutes before kNow, and the party's id doubles as its name.
WaitlistEntry party(const std::string& id, int64_t size) {
  WaitlistEntry e;
  e.id = id;
  e.partyName = id;
  e.partySize = size;
  e.joinedAt = isoFromMillis(kNow - 10 * kMin);
  return e;
}

// Each case lists the queue's sizes in order and the expected minutes for each party. A table id
// is expected exactly when a figure is expected.
TEST(WaitlistRules, TheWaitIsTheFirstKnownEndOfATableThePartyFits) {
  struct Case {
    const char* what;
    std::vector<BilliardTable> tables;
    std::vector<BilliardReservation> bookings;
    std::vector<int64_t> sizes;  // the queue, first first
    // nullopt marks a party for which no end can be counted on.
    std::vector<std::optional<int64_t>> minutes;
  };
  // The booking cases show the hold rule at default settings: play ending at 20 with a booking
  // from 50 waits until the booking ends at 170, while a booking from 80 leaves the plain 20. Each
  // later party must use a different table from the ones before it, as in the 10, 40, none case.
  const Case cases[] = {
      {"fixed play ends in 20 minutes", {fixedPlay("t1", 20)}, {}, {3}, {20}},
      {"seconds count as a whole minute", {fixedPlay("t1", 0)}, {}, {2}, {0}},
      {"overdue play is waited for now", {fixedPlay("t1", -7)}, {}, {2}, {0}},
      {"unlimited play has no end", {unlimitedPlay("t1")}, {}, {2}, {std::nullopt}},
      {"the fixed end is the figure beside unlimited play", {unlimitedPlay("t1"), fixedPlay("t2", 45)}, {}, {2}, {45}},
      {"a booking an hour after the end holds nothing", {fixedPlay("t1", 20)}, {booking("t1", 80, 200)}, {2}, {20}},
      {"a booking right after the end holds the table until it ends",
       {fixedPlay("t1", 20)},
       {booking("t1", 50, 170)},
       {2},
       {170}},
      {"a booking ahead keeps a free table", {tableOf("t1")}, {booking("t1", 30, 150)}, {2}, {150}},
      {"a table too small is skipped", {fixedPlay("t1", 10, 2), fixedPlay("t2", 40, 6)}, {}, {4}, {40}},
      {"the next party cannot count on the first one's table",
       {fixedPlay("t1", 10), fixedPlay("t2", 40), unlimitedPlay("t3")},
       {},
       {2, 2, 2},
       {10, 40, std::nullopt}},
      {"a big party behind a small one gets the big table",
       {fixedPlay("t1", 10, 2), fixedPlay("t2", 30, 8)},
       {},
       {2, 6},
       {10, 30}},
  };
  // SCOPED_TRACE names the failing case in the gtest output, because all cases share one loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<WaitlistEntry> queue;
    // Parties are named p0, p1, ... in queue order, and the sizes come from the case.
    for (size_t i = 0; i < c.sizes.size(); ++i) queue.push_back(party("p" + std::to_string(i), c.sizes[i]));
    // Default FloorTimeSettings fix the hold windows that the booking cases rely on.
    const auto estimates = estimateWaits(queue, c.tables, c.bookings, kNow, FloorTimeSettings{});
    // There is one estimate per queued party, in queue order, so index i is compared with party i.
    ASSERT_EQ(estimates.size(), c.minutes.size());
    for (size_t i = 0; i < estimates.size(); ++i) {
      EXPECT_EQ(estimates[i].minutes, c.minutes[i]) << "party " << i;
      EXPECT_EQ(estimates[i].tableId.has_value(), c.minutes[i].has_value()) << "party " << i;
    }
  }
  // A paused clock moves the end: no figure from it.
  BilliardTable paused = fixedPlay("t1", 20);
  // Paused one minute before kNow: while the clock stands still, the scheduled end no longer says
  // when the table frees.
  paused.activeSession->pausedAt = isoFromMillis(kNow - kMin);
  EXPECT_FALSE(estimateWaits({party("p", 2)}, {paused}, {}, kNow, {})[0].minutes);
}

// The queue is fixed below, and each case lists the expected (party, table) offers in the order
// seatOffers returns them.
TEST(WaitlistRules, AFreeTableIsOfferedToTheFirstPartyThatFits) {
  struct Case {
    const char* what;
    std::vector<BilliardTable> tables;
    std::vector<BilliardReservation> bookings;
    std::vector<std::pair<std::string, std::string>> offers;  // party, table
  };
  // Built by hand because fixedPlay and tableOf never set a maintenance or reserved status.
  BilliardTable maintenance = tableOf("t1");
  maintenance.status = kStatusMaintenance;
  BilliardTable reserved = tableOf("t1");
  reserved.status = kStatusReserved;
  // The queue: a party of 6, then 2, then 3.
  const Case cases[] = {
      {"any size fits a table that says nothing", {tableOf("t1")}, {}, {{"big", "t1"}}},
      {"a party too big is skipped", {tableOf("t1", 4)}, {}, {{"two", "t1"}}},
      {"each free table to the next party that fits",
       {tableOf("t1", 4), tableOf("t2", 4), tableOf("t3")},
       {},
       {{"two", "t1"}, {"three", "t2"}, {"big", "t3"}}},
      {"playing tables are not offered", {fixedPlay("t1", -1), tableOf("t2", 2)}, {}, {{"two", "t2"}}},
      {"nor tables under maintenance or held", {maintenance, tableOf("t2", 3)}, {}, {{"two", "t2"}}},
      {"nor a reserved one", {reserved}, {}, {}},
      {"a booking within the hold window keeps the table", {tableOf("t1")}, {booking("t1", 20, 140)}, {}},
      {"a booking beyond it does not", {tableOf("t1")}, {booking("t1", 45, 160)}, {{"big", "t1"}}},
      {"no table fits", {tableOf("t1", 1)}, {}, {}},
  };
  // Queue order matters: a table goes to the first party that fits, so the party of 6 is skipped
  // for any table with capacity below 6.
  const std::vector<WaitlistEntry> queue{party("big", 6), party("two", 2), party("three", 3)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::pair<std::string, std::string>> got;
    // Only the entry and table ids are compared, which keeps the cases free of offer texts.
    for (const auto& o : seatOffers(queue, c.tables, c.bookings, kNow, FloorTimeSettings{}))
      got.emplace_back(o.entryId, o.tableId);
    EXPECT_EQ(got, c.offers);
  }
}

// Helpers that go through the real domain writes, with the fixture's context and business.
struct WaitlistWrites : testing::DomainFixture {
  // createTable returns a Result, and dereferencing it assumes the write succeeded.
  std::string table(const std::string& name = "Table 1") { return *createTable(ctx(), kBusiness, name); }
  std::string tariff(int64_t minutes) {
    TariffInput in;
    in.businessId = kBusiness;
    in.name = std::to_string(minutes) + " min";
    in.durationMinutes = minutes;
    in.price = 1000;
    // The price is fixed because none of these tests checks an amount.
    return *upsertTariff(ctx(), in);
  }
  Result<std::string> add(const std::string& name, int64_t size, OptText phone = std::nullopt) {
    WaitlistRequest r;
    r.businessId = kBusiness;
    r.partyName = name;
    r.partySize = size;
    r.phone = std::move(phone);
    // A whitespace-only note; the test checks that the synced payload carries it as null.
    r.note = std::string("  ");
    return addToWaitlist(ctx(), r);
  }
  StartSessionRequest start(const std::string& tableId, const std::string& tariffId) {
    StartSessionRequest r;
    r.businessId = kBusiness;
    r.tableId = tableId;
    r.tariffId = tariffId;
    return r;
  }
  // Reads the stored row directly, so a test can check columns that listWaitlist does not return.
  Json entry(const std::string& id) { return row("SELECT * FROM billiard_waitlist WHERE id=?", {id}); }
};

// Refusals come first so that the zero pending ops afterwards proves that a refused join writes
// nothing.
TEST_F(WaitlistWrites, APartyJoinsAndLeavesTheList) {
  signIn();
  struct Refusal {
    std::string name;
    int64_t size;
    const char* error;
  };
  for (const Refusal& r : {Refusal{" ", 2, kPartyNameRequired}, Refusal{"Aida", 0, kPartySizeInvalid},
                           Refusal{"Aida", kMaxPartySize + 1, kPartySizeInvalid}}) {
    auto refused = add(r.name, r.size);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), r.error);
  }
  EXPECT_EQ(sync.pendingCount(), 0u);

  // Both the name and the phone carry surrounding spaces, and the payload checks below expect them
  // trimmed.
  const std::string aida = *add("  Aida ", 3, std::string(" +7 700 1 "));
  // One minute apart, so the two entries have distinct join times for the list order.
  clock.advance(kMin);
  const std::string ben = *add("Ben", 2);
  ASSERT_EQ(sync.pendingCount(), 2u);
  EXPECT_EQ(sync.pendingOps()[0].entity, "billiard_waitlist");
  EXPECT_EQ(sync.pendingOps()[0].payload["party_name"], "Aida");
  EXPECT_EQ(sync.pendingOps()[0].payload["phone"], "+7 700 1");
  EXPECT_TRUE(sync.pendingOps()[0].payload["note"].is_null());
  auto list = *listWaitlist(ctx(), kBusiness);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, aida);  // the order they came in
  EXPECT_EQ(list[1].id, ben);

  // Clears the queued ops so that the count below covers only the leave.
  sync.reset();
  ASSERT_TRUE(leaveWaitlist(ctx(), aida).ok());
  EXPECT_EQ(entry(aida)["status"], "left");
  EXPECT_EQ(entry(aida)["left_at"], isoFromMillis(clock.nowMillis()));
  ASSERT_EQ(sync.pendingCount(), 1u);
  EXPECT_EQ(sync.pendingOps()[0].payload["status"], "left");
  // A second leave is refused because the entry is no longer waiting, and the list then holds only
  // Ben.
  auto again = leaveWaitlist(ctx(), aida);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), kPartyNotWaiting);
  ASSERT_EQ((*listWaitlist(ctx(), kBusiness)).size(), 1u);
}

TEST_F(WaitlistWrites, SeatingStartsPlayAndRecordsTheWait) {
  signIn();
  const std::string t1 = table("Table 1");
  const std::string t2 = table("Table 2");
  // Table 1 takes two players, too few for Aida's party of 3.
  ASSERT_TRUE(updateTable(ctx(), t1, TablePatch::fromJson(Json{{"capacity", 2}})).ok());
  const std::string hour = tariff(60);
  const std::string aida = *add("Aida", 3);
  // 23.5 minutes pass; the recorded wait is 23, so the half minute is dropped rather than rounded
  // up.
  clock.advance(23 * kMin + 30'000);

  // Table 1 takes two players: refused, nothing written.
  sync.reset();
  // The capacity refusal must leave no session row and no sync op, which proves the seating is all
  // or nothing.
  auto tooSmall = seatParty(ctx(), aida, start(t1, hour));
  ASSERT_FALSE(tooSmall.ok());
  EXPECT_EQ(tooSmall.error(), kPartyDoesNotFit);
  EXPECT_EQ(sync.pendingCount(), 0u);
  EXPECT_EQ(rows("SELECT id FROM billiard_sessions").size(), 0u);

  const std::string session = *seatParty(ctx(), aida, start(t2, hour));
  const Json seated = entry(aida);
  EXPECT_EQ(seated["status"], "seated");
  EXPECT_EQ(seated["table_id"], t2);
  EXPECT_EQ(seated["session_id"], session);
  EXPECT_EQ(seated["wait_minutes"], 23);
  // The seating time is the session's own start, not a separate clock reading.
  EXPECT_EQ(seated["seated_at"], row("SELECT started_at FROM billiard_sessions WHERE id=?", {session})["started_at"]);
  EXPECT_EQ(row("SELECT status FROM billiard_tables WHERE id=?", {t2})["status"], "playing");
  // The play and the seating go to the other devices together.
  std::vector<std::string> entities;
  for (const auto& op : sync.pendingOps()) entities.push_back(op.entity);
  EXPECT_NE(std::find(entities.begin(), entities.end(), "billiard_sessions"), entities.end());
  // The waitlist op is queued last, after the session op, so the seating syncs with the play it
  // belongs to.
  EXPECT_EQ(entities.back(), "billiard_waitlist");
  EXPECT_EQ(sync.pendingOps().back().payload["wait_minutes"], 23);

  // Seated once: a second seating (another page, another device) is refused.
  auto twice = seatParty(ctx(), aida, start(t1, hour));
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error(), kPartyNotWaiting);
  // A table in play refuses the seating as it refuses a start: the party waits on.
  const std::string ben = *add("Ben", 2);
  // Table 2 is already playing, so Ben's seating fails and his entry stays waiting.
  EXPECT_FALSE(seatParty(ctx(), ben, start(t2, hour)).ok());
  EXPECT_EQ(entry(ben)["status"], "waiting");
}

// Four parties join at once, so each wait is the clock time elapsed before that party is seated.
TEST_F(WaitlistWrites, TheReportAveragesTheWaitOfPartiesSeatedInThePeriod) {
  const std::string hour = tariff(60);
  const std::string t1 = table("Table 1");
  const std::string t2 = table("Table 2");
  const std::string t3 = table("Table 3");
  const std::string a = *add("A", 2);
  const std::string b = *add("B", 2);
  const std::string c = *add("C", 2);
  const std::string gone = *add("D", 2);
  // A is seated after 10 minutes of waiting.
  clock.advance(10 * kMin);
  ASSERT_TRUE(seatParty(ctx(), a, start(t1, hour)).ok());
  // B is seated after a further 15 minutes, a wait of 25 minutes in total.
  clock.advance(15 * kMin);
  ASSERT_TRUE(seatParty(ctx(), b, start(t2, hour)).ok());
  ASSERT_TRUE(leaveWaitlist(ctx(), gone).ok());  // left: not counted
  (void)c;                                       // still waiting: not counted
  (void)t3;
  // A seven-day period; the previous seven days hold no seatings, so their count is 0.
  const auto report = readAnalyticsReport(ctx(), kBusiness, 7);
  ASSERT_TRUE(report.ok()) << report.error();
  EXPECT_EQ(report->current.seatedParties, 2);
  EXPECT_EQ(report->current.averageWaitMinutes, 18);  // (10 + 25) / 2, rounded
  EXPECT_EQ(report->previous.seatedParties, 0);
  EXPECT_EQ(report->current.toJson()["averageWaitMinutes"], 18);
}

}  // namespace
}  // namespace kivora::domain
