#include "core/domain/pricing.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/domain/tariffs.h"
#include "core/util/time.h"

namespace kivora::domain {

bool validRoundingMinutes(int minutes) {
  return std::find(std::begin(kRoundingBlocks), std::end(kRoundingBlocks), minutes) != std::end(kRoundingBlocks);
}

bool RateRule::appliesToTable(const std::string& tableId, const std::string& tableType) const {
  if (tableIds.empty() && tableTypes.empty()) return true;
  return std::find(tableIds.begin(), tableIds.end(), tableId) != tableIds.end() ||
         std::find(tableTypes.begin(), tableTypes.end(), tableType) != tableTypes.end();
}

namespace {

// Monday = 0 ... Sunday = 6 of a day counted from 1970-01-01 (a Thursday).
int weekdayOf(int64_t dayIndex) { return static_cast<int>(((dayIndex + 3) % 7 + 7) % 7); }
bool hasDay(int days, int weekday) { return (days >> weekday) & 1; }

}  // namespace

bool RateRule::inForceAtLocal(int64_t localMillis) const {
  const int64_t dayIndex = floorDiv(localMillis, kMillisPerDay);
  const int minute = static_cast<int>((localMillis - dayIndex * kMillisPerDay) / kMillisPerMinute);
  const int today = weekdayOf(dayIndex);
  if (startMinute < endMinute) return hasDay(days, today) && minute >= startMinute && minute < endMinute;
  // Past midnight (an end at the start: the whole day round): the small hours
  // belong to the day before.
  return (hasDay(days, today) && minute >= startMinute) || (hasDay(days, (today + 6) % 7) && minute < endMinute);
}

double PriceBasis::hourlyRate() const {
  return durationMinutes > 0 ? price * 60.0 / static_cast<double>(durationMinutes) : 0;
}

namespace {

// Minutes at the normal rate cost minutes / duration x price, the quotient
// first (31 / 30 x 1500 gives 1550.0000000000002 and so 1551 once rounded up,
// as the hall has always charged).
double amountFor(int64_t minutes, const RateRule* rule, const PriceBasis& basis) {
  const double normal = static_cast<double>(minutes) / static_cast<double>(basis.durationMinutes) * basis.price;
  if (!rule) return normal;
  if (rule->hourlyRate) return static_cast<double>(minutes) / 60.0 * *rule->hourlyRate;
  return normal * rule->percent.value_or(100) / 100.0;
}

double rateFor(const RateRule* rule, const PriceBasis& basis) {
  if (!rule) return basis.hourlyRate();
  if (rule->hourlyRate) return *rule->hourlyRate;
  return basis.hourlyRate() * rule->percent.value_or(100) / 100.0;
}

// A pause on the clock of play: it begins `atPlay` milliseconds of play after
// the start and lasts `length`.
struct PlayPause {
  int64_t atPlay = 0;
  int64_t length = 0;
};

// The pauses cut to [start, now], sorted and joined where they overlap.
std::vector<PauseSpan> pausesWithin(std::vector<PauseSpan> pauses, int64_t start, int64_t now) {
  std::vector<PauseSpan> out;
  std::sort(pauses.begin(), pauses.end(),
            [](const PauseSpan& a, const PauseSpan& b) { return a.fromMillis < b.fromMillis; });
  for (PauseSpan p : pauses) {
    p.fromMillis = std::max(p.fromMillis, start);
    p.untilMillis = std::min(p.untilMillis, now);
    if (p.untilMillis <= p.fromMillis) continue;
    if (!out.empty() && p.fromMillis <= out.back().untilMillis)
      out.back().untilMillis = std::max(out.back().untilMillis, p.untilMillis);
    else
      out.push_back(p);
  }
  return out;
}

class SegmentWalk {
 public:
  SegmentWalk(int64_t start, const PriceBasis& basis, std::vector<const RateRule*> rules, const HallDay* day,
              const std::vector<PauseSpan>& pauses)
      : start_(start), basis_(basis), rules_(std::move(rules)), day_(day) {
    int64_t paused = 0;
    for (const PauseSpan& p : pauses) {
      pauses_.push_back({p.fromMillis - start - paused, p.untilMillis - p.fromMillis});
      paused += p.untilMillis - p.fromMillis;
    }
  }

  // Minutes [from, to) counted from the start on the clock of play, appended
  // as segments; a pause always ends one.
  void walk(int64_t from, int64_t to, bool package, std::vector<PricedSegment>& out) const {
    int64_t i = from;
    while (i < to) {
      const int64_t t = instant(i);
      const RateRule* rule = ruleAt(t);
      const int64_t j = std::min({to, nextChange(i, to), nextPause(i)});
      if (!out.empty() && out.back().package == package && out.back().toMillis == t &&
          sameRule(out.back().ruleId, rule)) {
        out.back().toMillis = endInstant(j);
        out.back().minutes += j - i;
      } else {
        PricedSegment s;
        s.fromMillis = t;
        s.toMillis = endInstant(j);
        s.minutes = j - i;
        s.ratePerHour = rateFor(rule, basis_);
        if (rule) {
          s.ruleId = rule->id;
          s.ruleName = rule->name;
        }
        s.package = package;
        out.push_back(std::move(s));
      }
      i = j;
    }
  }

  const RateRule* ruleById(const OptText& id) const {
    if (!id) return nullptr;
    for (const RateRule* r : rules_)
      if (r->id == *id) return r;
    return nullptr;
  }

 private:
  // Paused milliseconds before play position `p`: the pauses that begin
  // before it, and with `atP` also one that begins at it.
  int64_t pausedBefore(int64_t p, bool atP) const {
    int64_t total = 0;
    for (const PlayPause& q : pauses_)
      if (q.atPlay < p || (atP && q.atPlay == p)) total += q.length;
    return total;
  }
  // When minute `minute` of play begins: after any pause that starts at it.
  int64_t instant(int64_t minute) const {
    const int64_t p = minute * kMillisPerMinute;
    return start_ + p + pausedBefore(p, true);
  }
  // When play reaches the end of minute `minute - 1`: a pause that begins in
  // that minute ends it at the pause's start.
  int64_t endInstant(int64_t minute) const {
    const int64_t p = minute * kMillisPerMinute;
    for (const PlayPause& q : pauses_)
      if (q.atPlay > p - kMillisPerMinute && q.atPlay < p) return start_ + q.atPlay + pausedBefore(q.atPlay, false);
    return start_ + p + pausedBefore(p, false);
  }
  // The first minute after `i` that begins after a pause.
  int64_t nextPause(int64_t i) const {
    for (const PlayPause& q : pauses_) {
      const int64_t m = (q.atPlay + kMillisPerMinute - 1) / kMillisPerMinute;
      if (m > i) return m;
    }
    return std::numeric_limits<int64_t>::max();
  }
  int offset(int64_t t) const { return day_ ? day_->offsetMinutes(t) : 0; }
  int64_t local(int64_t t) const { return t + offset(t) * kMillisPerMinute; }

  const RateRule* ruleAt(int64_t t) const {
    if (rules_.empty()) return nullptr;
    const int64_t l = local(t);
    for (const RateRule* r : rules_)
      if (r->inForceAtLocal(l)) return r;
    return nullptr;
  }

  static bool sameRule(const OptText& id, const RateRule* rule) { return rule ? id == rule->id : !id; }

  // The first minute index after `i` whose rule may differ: the next local
  // edge of a rule or of a day, or the first minute after a change of offset.
  // The walk never passes a pause here (nextPause), so the wall clock runs
  // with the minutes.
  int64_t nextChange(int64_t i, int64_t to) const {
    if (rules_.empty()) return to;
    const int64_t t = instant(i);
    const int off = offset(t);
    const int64_t l = t + off * kMillisPerMinute;
    const int64_t dayStart = floorDiv(l, kMillisPerDay) * kMillisPerDay;
    int64_t edge = dayStart + kMillisPerDay;
    for (const RateRule* r : rules_)
      for (int m : {r->startMinute, r->endMinute}) {
        const int64_t e = dayStart + m * kMillisPerMinute;
        if (e > l) edge = std::min(edge, e);
      }
    int64_t j = i + std::max<int64_t>(1, (edge - l + kMillisPerMinute - 1) / kMillisPerMinute);
    j = std::min({j, to, nextPause(i)});
    // Within one offset the wall clock runs with the minutes; where it changes
    // (daylight saving), look again from the first minute of the new offset.
    if (j - 1 > i && offset(instant(j - 1)) != off) {
      int64_t lo = i, hi = j - 1;  // offset(lo) == off, offset(hi) != off
      while (hi - lo > 1) {
        const int64_t mid = lo + (hi - lo) / 2;
        (offset(instant(mid)) == off ? lo : hi) = mid;
      }
      j = hi;
    }
    return j;
  }

  int64_t start_;
  PriceBasis basis_;
  std::vector<const RateRule*> rules_;
  const HallDay* day_;
  std::vector<PlayPause> pauses_;
};

int64_t roundedMinutes(int64_t minutes, const PricingSettings& settings) {
  const int64_t block = settings.roundingMinutes;
  if (block <= 1) return minutes;
  const int64_t whole = minutes / block, rest = minutes % block;
  if (rest == 0) return minutes;
  if (settings.roundingDirection == RoundingDirection::Up || 2 * rest >= block) return (whole + 1) * block;
  return whole * block;
}

}  // namespace

std::optional<PriceQuote> priceOf(const PlayToPrice& play, const std::vector<RateRule>& rules,
                                  const PricingSettings& settings, const HallDay* day) {
  const PriceBasis& basis = play.basis;
  PriceQuote quote;
  if (basis.durationMinutes <= 0) {
    // A tariff without length: fixed play still owes its price, time has no rate.
    if (play.isUnlimited) return std::nullopt;
    quote.total = std::max(basis.price, settings.minimumCharge);
    if (settings.minimumCharge > basis.price)
      quote.adjustments.push_back({AdjustmentKind::Minimum, 0, settings.minimumCharge - basis.price});
    return quote;
  }

  std::vector<const RateRule*> applicable;
  for (const RateRule& r : rules)
    if (r.appliesToTable(play.tableId, play.tableType)) applicable.push_back(&r);
  std::stable_sort(applicable.begin(), applicable.end(),
                   [](const RateRule* a, const RateRule* b) { return a->sortOrder < b->sortOrder; });
  quote.pauses = pausesWithin(play.pauses, play.startedAtMillis, play.nowMillis);
  int64_t paused = 0;
  for (const PauseSpan& p : quote.pauses) paused += p.untilMillis - p.fromMillis;
  const SegmentWalk walk(play.startedAtMillis, basis, std::move(applicable), day, quote.pauses);

  // A start that lies ahead counts no minutes; paused time counts none.
  int64_t played = std::max<int64_t>(0, floorDiv(play.nowMillis - paused - play.startedAtMillis, kMillisPerMinute));
  int64_t meteredFrom = 0, metered = 0;
  if (play.isUnlimited) {
    metered = play.atLeastOneMinute ? std::max<int64_t>(1, played) : played;
  } else {
    walk.walk(0, basis.durationMinutes, true, quote.segments);
    meteredFrom = basis.durationMinutes;
    if (settings.proRataExtensions)
      metered = std::max<int64_t>(0, played - basis.durationMinutes);
    else
      quote.freeMinutes = std::max<int64_t>(0, played - basis.durationMinutes);
  }
  walk.walk(meteredFrom, meteredFrom + metered, false, quote.segments);

  // The tariff's own price is charged as written; what time and rules priced
  // is rounded up to whole money once.
  double asWritten = 0, timed = 0;
  int parts = 0;  // amounts added into `timed`
  const RateRule* lastRule = nullptr;
  for (PricedSegment& s : quote.segments) {
    const RateRule* rule = walk.ruleById(s.ruleId);
    s.amount = amountFor(s.minutes, rule, basis);
    if (s.package && !rule && s.minutes == basis.durationMinutes)
      asWritten += basis.price;  // the whole package at the normal rate: exactly its price
    else
      timed += s.amount, ++parts;
    if (!s.package) lastRule = rule;
  }
  if (const int64_t extra = roundedMinutes(metered, settings) - metered; extra != 0) {
    const double amount = extra > 0 ? amountFor(extra, lastRule, basis) : -amountFor(-extra, lastRule, basis);
    quote.adjustments.push_back({AdjustmentKind::Rounding, extra, amount});
    timed += amount, ++parts;
  }
  // One amount is rounded up as it comes (the hall's rule of old, noise and
  // all); a sum of several is first freed of the noise its additions made, so
  // 500 + 258.33.. + 116.66.. charges 875, not 876.
  if (parts > 1) timed = std::round(timed * 1e6) / 1e6;
  quote.total = asWritten + std::ceil(std::max(0.0, timed));
  if (settings.minimumCharge > quote.total) {
    quote.adjustments.push_back({AdjustmentKind::Minimum, 0, settings.minimumCharge - quote.total});
    quote.total = settings.minimumCharge;
  }
  return quote;
}

std::optional<PriceBasis> startingBasis(const std::optional<BilliardTariff>& tariff,
                                        const std::vector<BilliardTariff>& tariffs, const PricingSettings& settings) {
  if (tariff) return PriceBasis{tariff->price, tariff->durationMinutes};
  if (settings.baseHourlyRate && *settings.baseHourlyRate > 0) return PriceBasis{*settings.baseHourlyRate, 60};
  for (const BilliardTariff& t : sortTariffsForDisplay(tariffs))
    if (t.durationMinutes > 0 && t.price > 0) return PriceBasis{t.price, t.durationMinutes};
  return std::nullopt;
}

}  // namespace kivora::domain
