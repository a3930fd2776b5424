// The bill in lines: what an end keeps, how it reads back, and what an older
// row without lines still tells.
#include "core/domain/bill.h"

#include <gtest/gtest.h>

#include "core/util/time.h"

namespace kivora::domain {
namespace {

// Dereferences the parse, so every time written in these tests must be one that millisFromIso can
// read.
int64_t at(const char* iso) { return *millisFromIso(iso); }

// Twenty minutes at 1000 an hour and forty minutes at 500 each price 333.33. They are split by a
// twenty-minute pause and followed by a rounding of 41.67, together 708.33, taken up to 709.
PriceQuote halfPriceHour() {
  PriceQuote q;
  PricedSegment normal;
  normal.fromMillis = at("2026-01-02T17:30:00.000Z");
  normal.toMillis = at("2026-01-02T17:50:00.000Z");
  normal.minutes = 20;
  normal.ratePerHour = 1000;
  normal.amount = 1000 / 3.0;
  PricedSegment happy;
  happy.fromMillis = at("2026-01-02T18:10:00.000Z");
  happy.toMillis = at("2026-01-02T18:50:00.000Z");
  happy.minutes = 40;
  happy.ratePerHour = 500;
  happy.amount = 1000 / 3.0;
  happy.ruleId = "r1";
  happy.ruleName = "Happy hour";
  q.segments = {normal, happy};
  q.pauses = {{at("2026-01-02T17:50:00.000Z"), at("2026-01-02T18:10:00.000Z")}};
  q.adjustments = {{AdjustmentKind::Rounding, 5, 41.67}};
  q.total = 709;
  return q;
}

TEST(Bill, AnEndKeepsItsLinesInTheOrderPlayed) {
  struct Case {
    const char* what;
    bool fixed;
    BillSettlement settlement;
    std::vector<BillLineKind> kinds;
    double total;
  };
  // asOffered settles exactly the quote's 709, so no AmountSet line appears; otherAmount's 700
  // differs and adds one.
  BillSettlement asOffered;
  asOffered.amount = asOffered.charged = 709;
  BillSettlement discounted;
  discounted.amount = 709;
  // Ten percent of 709 is 70.9, leaving 638.1 charged.
  discounted.discount = 70.9;
  discounted.discountPercent = 10;
  discounted.discountReason = "regular";
  discounted.charged = 638.1;
  BillSettlement otherAmount;
  otherAmount.amount = otherAmount.charged = 700;
  using K = BillLineKind;
  const Case cases[] = {
      {"unlimited play as offered", false, asOffered, {K::Play, K::Pause, K::Play, K::Rounding}, 709},
      {"fixed play: its package", true, asOffered, {K::Package, K::Pause, K::Package, K::Rounding}, 709},
      {"a discount follows the lines",
       false,
       discounted,
       {K::Play, K::Pause, K::Play, K::Rounding, K::Discount},
       638.1},
      {"another amount than the offer is a line of its own",
       false,
       otherAmount,
       {K::Play, K::Pause, K::Play, K::Rounding, K::AmountSet},
       700},
  };
  const PriceQuote quote = halfPriceHour();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PriceQuote q = quote;
    // Fixed cases flag every segment as package, so they come out as Package lines rather than
    // Extra.
    for (PricedSegment& seg : q.segments) seg.package = c.fixed;
    const Bill bill = settledBill(q, c.fixed, c.settlement);
    std::vector<BillLineKind> kinds;
    for (const BillLine& l : bill.lines) kinds.push_back(l.kind);
    EXPECT_EQ(kinds, c.kinds);
    // The offer stays the quote's total in every case, whatever was charged.
    EXPECT_EQ(bill.offer, 709);
    EXPECT_EQ(bill.total, c.total);
    // What is stored reads back the same.
    EXPECT_EQ(readBill(billText(bill)), bill);
  }
  // In the discounted case index 0 is the normal segment, 1 the pause between the segments, 2 the
  // happy-hour segment, and the last line the discount.
  const Bill bill = settledBill(quote, false, discounted);
  EXPECT_EQ(bill.lines[2].ruleName, "Happy hour");
  EXPECT_EQ(bill.lines[1].minutes, 20);  // the pause
  EXPECT_EQ(bill.lines.back().amount, -70.9);
  EXPECT_EQ(bill.lines.back().percent, 10);
  EXPECT_EQ(bill.lines.back().reason, "regular");
}

// The lines are whole money that adds up to the total under them, each
// within one unit of what it priced.
TEST(Bill, TheLinesAddUpToTheTotal) {
  // Each case's last amount becomes a Rounding adjustment and the others become segments in the
  // order given.
  struct Case {
    const char* what;
    std::vector<double> amounts;  // segments, then one adjustment
    double total;
    std::vector<double> lines;
  };
  // First case: 333.33 and 250 floor to 583, so 584 leaves one unit, which goes to the larger
  // fraction and makes 334. In three thirds the fractions tie and the first line takes the unit.
  const Case cases[] = {
      {"a third and a half-price half hour", {1000 / 3.0, 250}, 584, {334, 250}},
      {"two thirds and a rounding", {1000 / 3.0, 1000 / 3.0, 41.67}, 709, {334, 333, 42}},
      {"three thirds of an hour", {1000 / 3.0, 1000 / 3.0, 1000 / 3.0}, 1000, {334, 333, 333}},
      {"whole amounts stay", {500, 250}, 750, {500, 250}},
      {"noise below the unit is no fraction", {500.0000000001, 249.9999999999}, 750, {500, 250}},
      {"a rounding to the nearest takes off", {1000 / 3.0, -1000 / 12.0}, 250, {333, -83}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PriceQuote q;
    for (size_t i = 0; i + 1 < c.amounts.size(); ++i) {
      PricedSegment s;
      // Segments start an hour apart and last twenty minutes, so the time sort keeps them in the
      // order given.
      s.fromMillis = at("2026-01-02T17:30:00.000Z") + static_cast<int64_t>(i) * 3'600'000;
      s.toMillis = s.fromMillis + 1'200'000;
      s.amount = c.amounts[i];
      q.segments.push_back(s);
    }
    q.adjustments = {{AdjustmentKind::Rounding, 5, c.amounts.back()}};
    q.total = c.total;
    std::vector<double> got;
    for (const BillLine& l : quoteLines(q, false))
      if (l.amount) got.push_back(*l.amount);
    EXPECT_EQ(got, c.lines);
  }
}

TEST(Bill, AStoredTextThatCannotBeReadIsNoBill) {
  // Empty text returns before parsing; "null", "[]" and text that is not JSON fail the object
  // check, and a number under lines fails the array check.
  for (const char* text : {"", "null", "[]", "{\"lines\":3}", "not json"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(readBill(std::string(text)));
  }
  // A line of a kind a newer device wrote is left out; the rest stands.
  auto bill =
      readBill(std::string(R"({"lines":[{"kind":"voucher","amount":-5},{"kind":"play","minutes":30,)"
                           R"("from":"2026-01-02T17:30:00.000Z","to":"2026-01-02T18:00:00.000Z","amount":500}],)"
                           R"("total":500})"));
  // The voucher line is dropped as an unknown kind, leaving the play line with its parsed start
  // and the top-level total.
  ASSERT_TRUE(bill);
  ASSERT_EQ(bill->lines.size(), 1u);
  EXPECT_EQ(bill->lines[0].kind, BillLineKind::Play);
  EXPECT_EQ(bill->lines[0].fromMillis, at("2026-01-02T17:30:00.000Z"));
  EXPECT_EQ(bill->total, 500);
}

TEST(Bill, PlayEndedBeforeBillsWereKeptShowsWhatItsRowTells) {
  BilliardSession s;
  s.startedAt = "2026-01-02T17:00:00.000Z";
  s.endedAt = "2026-01-02T18:30:00.000Z";
  // The line takes the row's 80 minutes, not the 90 between start and end, since the ten-minute
  // pause lies inside that span.
  s.durationMinutes = 80;
  s.isUnlimited = true;
  s.ratePerHour = 1000;
  s.pauses = R"([["2026-01-02T17:40:00.000Z","2026-01-02T17:50:00.000Z"]])";
  s.amount = 1200;
  // 1200 charged plus the 134 discount equals the 1334 offer, so there is no AmountSet line and
  // exactly three lines.
  s.offeredAmount = 1334;
  s.discountAmount = 134;
  s.discountReason = "regular";
  auto bill = sessionBill(s);
  ASSERT_TRUE(bill);
  EXPECT_TRUE(bill->derived);
  ASSERT_EQ(bill->lines.size(), 3u);
  EXPECT_EQ(bill->lines[0].kind, BillLineKind::Play);
  EXPECT_EQ(bill->lines[0].minutes, 80);
  EXPECT_EQ(bill->lines[0].amount, 1334);
  EXPECT_EQ(bill->lines[1].kind, BillLineKind::Pause);
  EXPECT_EQ(bill->lines[2].kind, BillLineKind::Discount);
  EXPECT_EQ(bill->lines[2].amount, -134);
  EXPECT_EQ(bill->total, 1200);

  // A row with nothing but its times still reads, and running play has no bill.
  BilliardSession bare;
  // An unreadable start yields no lines, yet the bill is still returned, with no total because the
  // row has no amount.
  bare.startedAt = "garbled";
  bare.endedAt = "2026-01-02T18:30:00.000Z";
  auto little = sessionBill(bare);
  ASSERT_TRUE(little);
  EXPECT_TRUE(little->lines.empty());
  EXPECT_FALSE(little->total);
  // With no end time the test expects no bill, as for running play.
  bare.endedAt.reset();
  EXPECT_FALSE(sessionBill(bare));
}

}  // namespace
}  // namespace kivora::domain
