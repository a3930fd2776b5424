/*
 * Builds bill lines from a price quote, or from an older session row's own columns, and writes
 * them to and reads them from a JSON text. quoteLines lays out the quote's segments and pauses by
 * time and then appends the untimed lines. wholeLinesOf then spreads the whole-money total over
 * the charged lines, and settledBill adds what the end settled. billText and readBill share one
 * table of kind names and one set of keys, so a bill stored by the one reads back equal through
 * the other. sessionBill prefers the stored text and derives a bill only when that text cannot be
 * read.
 */
#include "core/domain/bill.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/domain/sessions.h"
#include "core/util/time.h"

namespace kivora::domain {

namespace {

// Each kind's stored name; kindName and kindOf both walk this table, so a kind is always written
// and read under the same name.
constexpr std::pair<BillLineKind, const char*> kKinds[] = {
    {BillLineKind::Play, "play"},           {BillLineKind::Package, "package"},   {BillLineKind::Extra, "extra"},
    {BillLineKind::Pause, "pause"},         {BillLineKind::Rounding, "rounding"}, {BillLineKind::Minimum, "minimum"},
    {BillLineKind::AmountSet, "amountSet"}, {BillLineKind::Discount, "discount"},
};

const char* kindName(BillLineKind kind) {
  for (const auto& [k, name] : kKinds)
    if (k == kind) return name;
  // Reached only for a value missing from the table.
  return "play";
}

std::optional<BillLineKind> kindOf(const std::string& name) {
  for (const auto& [k, n] : kKinds)
    if (name == n) return k;
  // An unknown name gives none, and readBill then drops that line instead of failing the bill.
  return std::nullopt;
}

std::optional<double> numberIn(const Json& j, const char* key) {
  auto it = j.find(key);
  // A missing key and a value of another JSON type both read as none, so one malformed field
  // leaves the rest of the line intact.
  if (it == j.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

OptText textIn(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<int64_t> instantIn(const Json& j, const char* key) {
  // An instant that millisFromIso cannot read stays none as well.
  if (auto t = textIn(j, key)) return millisFromIso(*t);
  return std::nullopt;
}

// Both ends are set on every line made here, which the time sort in quoteLines relies on when it
// dereferences fromMillis.
BillLine timed(BillLineKind kind, int64_t from, int64_t to, int64_t minutes) {
  BillLine l;
  l.kind = kind;
  l.fromMillis = from;
  l.toMillis = to;
  l.minutes = minutes;
  return l;
}

}  // namespace

namespace {

// The total is rounded up to whole money once; the lines are shown in whole
// money too. So that they add up to the total a customer reads under them,
// each line keeps the whole part of its amount and the units left over go,
// one each, to the lines with the largest fractions (the earlier line first
// on a tie): every line stays within one unit of what it priced.
void wholeLinesOf(std::vector<BillLine>& lines, double total) {
  // Amounts within a millionth below a whole count as that whole: 249.9999999999 + 1e-6 floors to
  // 250, so float noise earns neither a unit nor a fraction.
  constexpr double kNoise = 1e-6;
  // Indexes of lines with an amount; pauses and uncharged extra minutes take no part in the
  // spread.
  std::vector<size_t> charged;
  double floors = 0;
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].amount) {
      charged.push_back(i);
      floors += std::floor(*lines[i].amount + kNoise);
    }
  // Units still to hand out. Example: 333.33 + 333.33 + 41.67 floor to 333 + 333 + 41 = 707, so a
  // total of 709 leaves 2.
  const double left = std::round(total - floors);
  // Each charged line can take at most one unit, so a remainder above their count, or a negative
  // one, cannot be met.
  if (charged.empty() || std::abs(total - std::round(total)) > kNoise || left < 0 ||
      left > static_cast<double>(charged.size()))
    return;  // not a whole total the lines can make up: left as priced
  // Always in [0, 1), negatives included: -83.33 floors to -84, giving a fraction of 0.67.
  auto fraction = [&](size_t i) { return *lines[i].amount + kNoise - std::floor(*lines[i].amount + kNoise); };
  std::vector<size_t> byFraction = charged;
  // Stable, so equal fractions keep line order. In the 709 example 41.67 takes the first unit and
  // the first 333.33 the second, giving 334, 333, 42.
  std::stable_sort(byFraction.begin(), byFraction.end(), [&](size_t a, size_t b) { return fraction(a) > fraction(b); });
  // Flooring in place happens only after byFraction is built, because fraction() reads the
  // unfloored amounts.
  for (size_t i : charged) lines[i].amount = std::floor(*lines[i].amount + kNoise);
  for (size_t k = 0; k < static_cast<size_t>(left); ++k) *lines[byFraction[k]].amount += 1;
}

}  // namespace

std::vector<BillLine> quoteLines(const PriceQuote& quote, bool fixed) {
  std::vector<BillLine> lines;
  for (const PricedSegment& s : quote.segments) {
    // With `fixed`, segments flagged package become Package lines and the rest Extra; otherwise
    // every segment is Play.
    BillLine l = timed(fixed ? (s.package ? BillLineKind::Package : BillLineKind::Extra) : BillLineKind::Play,
                       s.fromMillis, s.toMillis, s.minutes);
    l.ratePerHour = s.ratePerHour;
    l.amount = s.amount;
    l.ruleName = s.ruleName;
    lines.push_back(std::move(l));
  }
  // Pause minutes come from integer division, so a part minute is dropped.
  for (const PauseSpan& p : quote.pauses)
    lines.push_back(
        timed(BillLineKind::Pause, p.fromMillis, p.untilMillis, (p.untilMillis - p.fromMillis) / kMillisPerMinute));
  // Segments and pauses in the order they happened; a pause sorts before the
  // segment that begins where it ends.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const BillLine& a, const BillLine& b) { return *a.fromMillis < *b.fromMillis; });
  // The sort above must run before these untimed lines exist, since its comparison dereferences
  // fromMillis; added afterwards, they stay at the end in this order. Free minutes carry no amount
  // and so read as not charged.
  if (quote.freeMinutes > 0) {
    BillLine extra;
    extra.kind = BillLineKind::Extra;
    extra.minutes = quote.freeMinutes;
    lines.push_back(std::move(extra));
  }
  for (const PriceAdjustment& a : quote.adjustments) {
    BillLine l;
    // Any adjustment that is not Rounding is shown as Minimum.
    l.kind = a.kind == AdjustmentKind::Rounding ? BillLineKind::Rounding : BillLineKind::Minimum;
    l.minutes = a.minutes;
    l.amount = a.amount;
    lines.push_back(std::move(l));
  }
  // Runs over all lines, so rounding and minimum lines share in the whole-money spread with the
  // segments.
  wholeLinesOf(lines, quote.total);
  return lines;
}

Bill settledBill(const std::optional<PriceQuote>& quote, bool fixed, const BillSettlement& settlement) {
  Bill bill;
  if (quote) {
    bill.lines = quoteLines(*quote, fixed);
    bill.offer = quote->total;
  }
  // Compared exactly: 709 settled against a 709 quote adds nothing, while 700 adds an AmountSet
  // line of 700. Without a quote this line is always added and the offer stays none.
  if (!quote || settlement.amount != quote->total) {
    BillLine set;
    set.kind = BillLineKind::AmountSet;
    set.amount = settlement.amount;
    bill.lines.push_back(std::move(set));
  }
  if (settlement.discount > 0) {
    BillLine d;
    d.kind = BillLineKind::Discount;
    // Stored negative so the discount reads as taken off the lines above.
    d.amount = -settlement.discount;
    d.percent = settlement.discountPercent;
    d.reason = settlement.discountReason;
    bill.lines.push_back(std::move(d));
  }
  // The total is what was charged, not a sum of the lines.
  bill.total = settlement.charged;
  return bill;
}

std::string billText(const Bill& bill) {
  Json lines = Json::array();
  for (const BillLine& l : bill.lines) {
    // Minutes are always written and the other fields only when set, so readBill's defaults for
    // missing keys (0 and none) rebuild the same line.
    Json j{{"kind", kindName(l.kind)}, {"minutes", l.minutes}};
    if (l.fromMillis) j["from"] = isoFromMillis(*l.fromMillis);
    if (l.toMillis) j["to"] = isoFromMillis(*l.toMillis);
    if (l.ratePerHour) j["rate"] = *l.ratePerHour;
    if (l.amount) j["amount"] = *l.amount;
    if (l.ruleName) j["rule"] = *l.ruleName;
    if (l.percent) j["percent"] = *l.percent;
    if (l.reason) j["reason"] = *l.reason;
    lines.push_back(std::move(j));
  }
  Json out{{"lines", std::move(lines)}};
  if (bill.offer) out["offer"] = *bill.offer;
  if (bill.total) out["total"] = *bill.total;
  return out.dump();
}

std::optional<Bill> readBill(const OptText& text) {
  if (!text || text->empty()) return std::nullopt;
  // Parsing without exceptions turns bad text into a discarded value, which the object check below
  // refuses.
  Json parsed = Json::parse(*text, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("lines") || !parsed["lines"].is_array()) return std::nullopt;
  Bill bill;
  for (const Json& j : parsed["lines"]) {
    // A non-object entry is skipped like an unknown kind, and the rest of the bill is kept.
    if (!j.is_object()) continue;
    auto name = textIn(j, "kind");
    auto kind = name ? kindOf(*name) : std::nullopt;
    if (!kind) continue;
    BillLine l;
    l.kind = *kind;
    l.fromMillis = instantIn(j, "from");
    l.toMillis = instantIn(j, "to");
    // A fractional minutes value is truncated by the cast; a missing one reads as 0.
    l.minutes = static_cast<int64_t>(numberIn(j, "minutes").value_or(0));
    l.ratePerHour = numberIn(j, "rate");
    l.amount = numberIn(j, "amount");
    l.ruleName = textIn(j, "rule");
    l.percent = numberIn(j, "percent");
    l.reason = textIn(j, "reason");
    bill.lines.push_back(std::move(l));
  }
  // A missing offer or total reads as none, as a voided play's total is stored.
  bill.offer = numberIn(parsed, "offer");
  bill.total = numberIn(parsed, "total");
  return bill;
}

std::optional<Bill> sessionBill(const BilliardSession& session) {
  if (session.running()) return std::nullopt;
  // A readable stored bill takes precedence over the columns.
  if (auto stored = readBill(session.bill)) return stored;
  // Play ended before bills were kept in lines: the time played as one line
  // at the rate it started on, the pauses, and what the row kept of the end.
  Bill bill;
  bill.derived = true;
  auto start = millisFromIso(session.startedAt);
  auto end = session.endedAt ? millisFromIso(*session.endedAt) : std::nullopt;
  // If the start or end does not parse, no time lines are made, yet the bill with its offer,
  // amount set, discount and total is still returned.
  if (start && end) {
    // One line spans the whole play but carries the row's durationMinutes, so with pauses its span
    // can be longer than its minutes.
    BillLine played = timed(session.isUnlimited ? BillLineKind::Play : BillLineKind::Package, *start, *end,
                            session.durationMinutes.value_or(0));
    if (session.ratePerHour > 0) played.ratePerHour = session.ratePerHour;
    // The row's amount becomes the total, so adding the discount back gives the amount before it:
    // 1200 + 134 = 1334.
    const double discount = session.discountAmount.value_or(0);
    if (session.offeredAmount)
      played.amount = session.offeredAmount;
    else if (session.amount)
      played.amount = *session.amount + discount;
    bill.lines.push_back(std::move(played));
    // Pauses follow the single play line instead of splitting it.
    for (const PauseSpan& p : pauseSpans(session, *end))
      bill.lines.push_back(
          timed(BillLineKind::Pause, p.fromMillis, p.untilMillis, (p.untilMillis - p.fromMillis) / kMillisPerMinute));
  }
  bill.offer = session.offeredAmount;
  // An AmountSet line appears only when the pre-discount amount differs from the offer; 1200 + 134
  // against an offer of 1334 adds none.
  if (session.offeredAmount && session.amount &&
      *session.amount + session.discountAmount.value_or(0) != *session.offeredAmount) {
    BillLine set;
    set.kind = BillLineKind::AmountSet;
    set.amount = *session.amount + session.discountAmount.value_or(0);
    bill.lines.push_back(std::move(set));
  }
  if (session.discountAmount && *session.discountAmount > 0) {
    BillLine d;
    d.kind = BillLineKind::Discount;
    d.amount = -*session.discountAmount;
    d.percent = session.discountPercent;
    d.reason = session.discountReason;
    bill.lines.push_back(std::move(d));
  }
  bill.total = session.amount;
  return bill;
}

}  // namespace kivora::domain
