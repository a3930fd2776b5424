// The money rules and the other pure rules of the hall, with no database.
#include <gtest/gtest.h>

#include <limits>

#include "core/domain/finance.h"
#include "core/domain/form_input.h"
#include "core/domain/reservations.h"
#include "core/domain/sessions.h"
#include "core/domain/tariffs.h"
#include "core/platform/testing/fakes.h"
#include "core/util/time.h"

namespace kivora::domain {
namespace {

constexpr int64_t kStart = 1'767'225'600'000;  // 2026-01-01T00:00:00Z
// The same instant as kStart in ISO text, so a case can give its start in either form.
const std::string kStartIso = "2026-01-01T00:00:00.000Z";

// A tariff named by its own id; sortOrder defaults to 0.
BilliardTariff tariff(const std::string& id, int64_t minutes, double price, int64_t sortOrder = 0) {
  BilliardTariff t;
  t.id = id;
  t.name = id;
  t.durationMinutes = minutes;
  t.price = price;
  t.sortOrder = sortOrder;
  return t;
}

// A play started at kStart on the given tariff, unlimited or fixed.
BilliardSession session(const std::optional<std::string>& tariffId, bool unlimited) {
  BilliardSession s;
  s.id = "s1";
  s.tariffId = tariffId;
  s.startedAt = kStartIso;
  s.isUnlimited = unlimited;
  return s;
}

// An instant offset from kStart by whole minutes plus extraMillis, so a case can land just short
// of or past a minute boundary.
int64_t at(int64_t minutes, int64_t extraMillis = 0) { return kStart + minutes * kMillisPerMinute + extraMillis; }

TEST(Billing, ElapsedMinutesRoundDown) {
  // Whole minutes are floored: 59.999 seconds gives 0, and one millisecond before the start gives
  // -1, not 0.
  EXPECT_EQ(elapsedMinutes(kStart, at(0, 59'999)), 0);
  EXPECT_EQ(elapsedMinutes(kStart, at(1)), 1);
  EXPECT_EQ(elapsedMinutes(kStart, at(89, 59'999)), 89);
  EXPECT_EQ(elapsedMinutes(kStart, kStart - 1), -1);
  EXPECT_EQ(elapsedMinutes(kStartIso, at(5)), 5);
  // An unreadable start gives none rather than 0.
  EXPECT_EQ(elapsedMinutes("not a time", at(5)), std::nullopt);
}

TEST(Billing, OfferAtTheEnd) {
  // "fixed" has the same length and price as "h"; it is used with isUnlimited false, so its cases
  // differ from those of "h" only in that flag.
  const std::vector<BilliardTariff> tariffs = {tariff("h", 60, 1000), tariff("half", 30, 1500), tariff("zero", 0, 700),
                                               tariff("fixed", 60, 1000)};
  struct Case {
    std::optional<std::string> tariffId;
    bool unlimited;
    int64_t minutes;
    std::optional<double> offer;
  };
  // The unlimited offers are minutes × price ÷ duration, taken up to whole money: 59 × 1000 ÷ 60 =
  // 983.33 → 984, and 61 gives 1016.67 → 1017. A zero duration, no tariff and an id missing from
  // the list all offer nothing.
  const Case cases[] = {
      {"h", true, 90, 1500},
      {"h", true, 59, 984},
      {"h", true, 61, 1017},
      {"half", true, 31, 1551},     // the quotient is formed before the product is rounded up
      {"h", true, 0, 0},            // the first minute offers nothing
      {"fixed", false, 140, 1000},  // overtime and extensions add nothing
      {"zero", true, 45, std::nullopt},
      {std::nullopt, true, 45, std::nullopt},
      {"gone", false, 45, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tariffId.value_or("none") + " " + std::to_string(c.minutes));
    // Each case ends thirty seconds past its minute, so a part minute is shown adding nothing.
    EXPECT_EQ(offeredAmount(session(c.tariffId, c.unlimited), tariffs, at(c.minutes, 30'000)), c.offer);
  }
}

TEST(Billing, RunningEstimateCountsAtLeastOneMinute) {
  const auto h = tariff("h", 60, 1000);
  // At ten seconds one minute is counted: 1000 ÷ 60 = 16.67, taken up to 17.
  EXPECT_EQ(runningEstimate(kStartIso, h, true, at(0, 10'000)), 17);  // one minute's price, though the offer is 0
  EXPECT_EQ(runningEstimate(kStartIso, h, true, at(90)), 1500);
  // Fixed play estimates its price however long it runs, even on a zero-length tariff, while
  // unlimited play on a zero-length tariff has no estimate.
  EXPECT_EQ(runningEstimate(kStartIso, h, false, at(200)), 1000);
  EXPECT_EQ(runningEstimate(kStartIso, tariff("z", 0, 100), true, at(5)), std::nullopt);
  EXPECT_EQ(runningEstimate(kStartIso, tariff("z", 0, 100), false, at(5)), 100);
  EXPECT_EQ(runningEstimate(kStartIso, std::nullopt, true, at(5)), std::nullopt);
}

TEST(Billing, ScheduledEndAndIncomeDescription) {
  // The end keeps the start's milliseconds.
  EXPECT_EQ(scheduledEndFor(kStart + 123, 60), "2026-01-01T01:00:00.123Z");
  EXPECT_EQ(incomeDescription("Table 1", 95), "Billiard \u2014 Table 1 \u2014 95 min");
}

TEST(Finance, MinorUnits) {
  // Currency codes match in any case, and an empty code takes the factor of 100.
  EXPECT_EQ(subunitFactor("KZT"), 100);
  EXPECT_EQ(subunitFactor("kzt"), 100);
  EXPECT_EQ(subunitFactor(""), 100);
  EXPECT_EQ(subunitFactor("jpy"), 1);
  EXPECT_EQ(subunitFactor("PYG"), 1);
  EXPECT_EQ(subunitFactor("KWD"), 1000);
  EXPECT_EQ(subunitFactor("tnd"), 1000);
  struct Case {
    double amount;
    const char* currency;
    int64_t subunits;
  };
  // A double holds 1.005 just below its written value, so 1.005 → 101 shows the conversion is not
  // pulled down to 100. Halves go away from zero, as 0.5 JPY → 1 and -1.005 → -101 show.
  const Case cases[] = {{1.005, "KZT", 101},   {19.99, "KZT", 1999}, {1.2345, "KWD", 1235}, {1500, "JPY", 1500},
                        {1500, "KZT", 150000}, {0.5, "JPY", 1},      {-1.005, "KZT", -101}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.amount) + " " + c.currency);
    EXPECT_EQ(toSubunits(c.amount, subunitFactor(c.currency)), c.subunits);
  }
  // Amounts whose minor units have no 64-bit form answer nothing.
  for (double amount :
       {1e19, -1e19, 9.3e15 * 1000, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()})
    EXPECT_EQ(toSubunits(amount, 1000), std::nullopt) << amount;
  // A 64-bit integer holds up to about 9.22e18, so 9.3e15 × 1000 = 9.3e18 in the loop above is
  // already past it, while the largest valid amount at a factor of 1000 still fits.
  EXPECT_EQ(toSubunits(kMaxAmount, 1000), int64_t{1'000'000'000'000'000'000});

  // Valid amounts are above zero and at most kMaxAmount, with the bound itself still valid.
  for (double amount : {0.0, -1.0, 1e19, kMaxAmount * 1.5, std::numeric_limits<double>::quiet_NaN()})
    EXPECT_FALSE(isValidAmount(amount)) << amount;
  for (double amount : {0.01, 1500.0, kMaxAmount}) EXPECT_TRUE(isValidAmount(amount)) << amount;
}

TEST(FormInput, ReadsWhatWasTyped) {
  EXPECT_EQ(trim("  Table 1 \t\n"), "Table 1");
  EXPECT_EQ(trim("\xC2\xA0x\xC2\xA0"), "x");
  EXPECT_EQ(trimmedOrNone("   "), std::nullopt);
  // Reading stops at the first character that cannot continue an integer, so "3.7" reads 3 and "
  // -12abc" reads -12; a sign alone reads nothing.
  EXPECT_EQ(readLeadingInteger("3.7"), 3);
  EXPECT_EQ(readLeadingInteger(" -12abc"), -12);
  EXPECT_EQ(readLeadingInteger("abc"), std::nullopt);
  EXPECT_EQ(readLeadingInteger("-"), std::nullopt);
  // A leading point and an exponent are accepted and trailing text is ignored, but a point alone
  // reads nothing.
  EXPECT_EQ(readDecimal("12.5kg"), 12.5);
  EXPECT_EQ(readDecimal(".5"), 0.5);
  EXPECT_EQ(readDecimal("1e3"), 1000);
  EXPECT_EQ(readDecimal("-0.25"), -0.25);
  EXPECT_EQ(readDecimal("19.99"), 19.99);
  EXPECT_EQ(readDecimal("."), std::nullopt);
  // An empty or unreadable amount field reads as 0, not as none.
  EXPECT_EQ(readAmountField(""), 0);
  EXPECT_EQ(readAmountField("abc"), 0);
  EXPECT_EQ(readAmountField(" 1500 "), 1500);
}

TEST(Tariffs, AddingPicksTheFirstFreeDuration) {
  std::vector<BilliardTariff> list;
  std::vector<int64_t> picked;
  for (int i = 0; i < 5; ++i) {
    // Each pick is added as a tariff before the next pick, so the list shows taken durations being
    // skipped: 30, 60, 90, 120, then 60 once those four exist.
    const int64_t d = nextTariffDuration(list);
    picked.push_back(d);
    list.push_back(tariff("t" + std::to_string(i), d, 500, i));
  }
  EXPECT_EQ(picked, (std::vector<int64_t>{30, 60, 90, 120, 60}));
}

TEST(Tariffs, DisplayOrderAndEditReading) {
  auto sorted = sortTariffsForDisplay(
      {tariff("b", 90, 1, 0), tariff("a", 30, 1, 1), tariff("c", 60, 1, 0), tariff("d", 60, 1, 0)});
  std::string order;
  for (const auto& t : sorted) order += t.id;
  EXPECT_EQ(order, "cdba");  // shorter first within a sort order; equal ones keep list order

  // The stored tariff whose id and sortOrder every accepted edit must keep.
  const auto t = tariff("t", 60, 1000, 3);
  struct Case {
    const char* name;
    const char* minutes;
    const char* price;
    const char* wantName;  // nullptr: refused with `refusal`
    int64_t wantMinutes;
    double wantPrice;
    const char* refusal = nullptr;
  };
  // Minutes must lie in 1..10080 and the price above 0 up to 1e9. "45min" and "1e3" show each
  // field is read by its leading number, and names are trimmed before they are checked.
  const Case cases[] = {
      {"  Evening ", "90", "1200.5", "Evening", 90, 1200.5},
      {"x", "45min", "1e3", "x", 45, 1000},
      {"x", "10080", "1000000000", "x", 10080, 1e9},
      // A cleared or unreadable field is refused, never replaced by the stored value.
      {"", "60", "1000", nullptr, 0, 0, kTariffNameRequired},
      {" \u00a0 ", "60", "1000", nullptr, 0, 0, kTariffNameRequired},
      {"x", "", "1000", nullptr, 0, 0, kTariffMinutesInvalid},
      {"x", "abc", "1000", nullptr, 0, 0, kTariffMinutesInvalid},
      {"x", "0", "1000", nullptr, 0, 0, kTariffMinutesInvalid},
      {"x", "-30", "1000", nullptr, 0, 0, kTariffMinutesInvalid},
      {"x", "10081", "1000", nullptr, 0, 0, kTariffMinutesInvalid},
      {"x", "99999999999999999999", "1000", nullptr, 0, 0, kTariffMinutesInvalid},
      {"x", "60", "", nullptr, 0, 0, kTariffPriceInvalid},
      {"x", "60", "abc", nullptr, 0, 0, kTariffPriceInvalid},
      {"x", "60", "0", nullptr, 0, 0, kTariffPriceInvalid},
      {"x", "60", "-500", nullptr, 0, 0, kTariffPriceInvalid},
      {"x", "60", "Infinity", nullptr, 0, 0, kTariffPriceInvalid},
      {"x", "60", "1e400", nullptr, 0, 0, kTariffPriceInvalid},
      {"x", "60", "99999999999999999999", nullptr, 0, 0, kTariffPriceInvalid},
      {"x", "60", "1000000000.01", nullptr, 0, 0, kTariffPriceInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "|" + c.minutes + "|" + c.price);
    auto in = tariffEdit(t, c.name, c.minutes, c.price);
    if (!c.wantName) {
      ASSERT_FALSE(in.ok());
      EXPECT_EQ(in.error(), c.refusal);
      continue;
    }
    ASSERT_TRUE(in.ok()) << in.error();
    EXPECT_EQ(in->id, "t");
    EXPECT_EQ(in->sortOrder, 3);
    EXPECT_EQ(in->name, c.wantName);
    EXPECT_EQ(in->durationMinutes, c.wantMinutes);
    EXPECT_EQ(in->price, c.wantPrice);
  }
}

// A booking with a client name built from its id; its status defaults to pending.
BilliardReservation booking(const std::string& id, const std::string& table, const std::string& from,
                            const std::string& until, const std::string& status = "pending") {
  BilliardReservation r;
  r.id = id;
  r.tableId = table;
  r.clientName = "client " + id;
  r.reservedFrom = from;
  r.reservedUntil = until;
  r.status = status;
  return r;
}

TEST(Reservations, OverlapAndNextBooking) {
  // On T1, a has arrived, b is confirmed and c is cancelled; d on T2 is pending.
  const std::vector<BilliardReservation> upcoming = {
      booking("a", "T1", "2026-01-01T17:00:00.000Z", "2026-01-01T18:00:00.000Z", "arrived"),
      booking("b", "T1", "2026-01-01T20:00:00.000Z", "2026-01-01T22:00:00.000Z", "confirmed"),
      booking("c", "T1", "2026-01-01T21:30:00.000Z", "2026-01-01T23:00:00.000Z", "cancelled"),
      booking("d", "T2", "2026-01-01T19:00:00.000Z", "2026-01-01T23:00:00.000Z"),
  };
  // Touching spans do not overlap; the first overlapping booking is named.
  EXPECT_FALSE(findOverlap(upcoming, "T1", "2026-01-01T22:00:00.000Z", "2026-01-01T23:00:00.000Z"));
  // 21:00–23:00 also crosses c, but a cancelled booking never counts, so b is the hit. In the
  // offset case below, 01:30 at +05:00 is 20:30 UTC, inside b.
  auto hit = findOverlap(upcoming, "T1", "2026-01-01T21:00:00.000Z", "2026-01-01T23:00:00.000Z");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->id, "b");
  // The booking being edited, cancelled bookings and other tables do not count.
  EXPECT_FALSE(findOverlap(upcoming, "T1", "2026-01-01T21:00:00.000Z", "2026-01-01T21:45:00.000Z", "b"));
  // An offset form compares as the same instant.
  EXPECT_TRUE(findOverlap(upcoming, "T1", "2026-01-02T01:30:00+05:00", "2026-01-02T02:00:00+05:00"));
  // A span that ends where it starts is not a valid range.
  EXPECT_FALSE(validReservationRange("2026-01-01T20:00:00.000Z", "2026-01-01T20:00:00.000Z"));

  // An arrived booking is never a table's next reservation.
  auto next = nextReservationForTable(upcoming, "T1");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->id, "b");
  // A table with no bookings has no next one.
  EXPECT_FALSE(nextReservationForTable(upcoming, "T3"));
}

TEST(Records, FlagsAreTrueOnlyForExactlyOne) {
  const Row row = Row::fromJson(Json{{"id", "t"}, {"light_is_on", 2}, {"is_active", 1}, {"sort_order", 4}});
  auto t = BilliardTable::fromRow(row);
  EXPECT_FALSE(t.lightIsOn);
  EXPECT_TRUE(t.isActive);
  // toJson names fields in camelCase and leaves out activeSession when the table has none.
  auto j = t.toJson();
  EXPECT_EQ(j["sortOrder"], 4);
  EXPECT_EQ(j["lightIsOn"], false);
  EXPECT_FALSE(j.contains("activeSession"));
}

// One reader over results whose columns differ in order and kind: each result
// is read by its own names, and a number in a text column reads as its text.
TEST(Records, AReaderFollowsEachResultsColumns) {
  Rows first{Row::fromJson(Json{{"id", "a"}, {"name", "Alpha"}, {"sort_order", 2}}),
             Row::fromJson(Json{{"id", "b"}, {"name", "Beta"}, {"sort_order", 3}})};
  // The second result lists its columns in another order and with other JSON types: a number under
  // name, a fractional sort_order and 1.0 as a flag.
  Rows second{Row::fromJson(Json{{"sort_order", 7.9}, {"name", 12}, {"id", "c"}, {"is_active", 1.0}})};
  // One reader serves both results; the expectations show it follows each row's own column names.
  RowReader<BilliardTable> reader(BilliardTable::columnSetters());
  std::vector<BilliardTable> read(3);
  reader.read(read[0], first[0]);
  reader.read(read[1], first[1]);
  reader.read(read[2], second[0]);
  EXPECT_EQ(read[1].name, "Beta");
  EXPECT_EQ(read[1].sortOrder, 3);
  EXPECT_EQ(read[2].id, "c");
  EXPECT_EQ(read[2].name, "12");
  // 7.9 is truncated to 7, not rounded.
  EXPECT_EQ(read[2].sortOrder, 7);
  EXPECT_TRUE(read[2].isActive);
  // Cell 1 of the first row is its name; after the read it is empty, so a second read of that row
  // would get an empty name.
  EXPECT_EQ(std::get<std::string>(first[0].cell(1)), "");  // the reader took the text

  // fromRows takes the rows by move and reads them into tables.
  auto tables = BilliardTable::fromRows(std::move(second));
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0].name, "12");
}

}  // namespace
}  // namespace kivora::domain
