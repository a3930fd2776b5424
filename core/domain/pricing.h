// What play costs: the price it started with, the hall's rate rules and
// rounding, made into a bill of priced segments. Pure: no database, no clock
// reading of its own; the hall's zone comes in through HallDay.
//
// Played time is counted in whole minutes from the start (the ledger's
// minutes), the clock of play standing still while play is paused: a pause
// takes no minutes, and the minutes after it are priced at the wall-clock
// time they are played, so a rule edge inside a pause is met exactly. Each
// minute is priced by the rate in force when it begins, in the hall's local
// time, so a rule that starts at 18:00 takes over at the first minute that
// begins at or after 18:00 local, and a daylight-saving change moves the
// edges with the wall clock. Consecutive minutes at one rate form one
// segment. Rounding to blocks and the minimum charge apply once, to the
// whole, after the segments; the total is rounded up to whole money as the
// hall has always charged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/domain/hall_day.h"
#include "core/domain/records.h"

namespace kivora::domain {

enum class RoundingDirection { Up, Nearest };

// How the hall bills, the same for every table. The defaults change nothing:
// no block rounding, no minimum, extensions and overtime of fixed play free.
struct PricingSettings {
  // Unlimited play without a tariff starts on this hourly rate; none = the
  // first tariff's price and length (display order).
  std::optional<double> baseHourlyRate;
  int roundingMinutes = 0;  // 0 = none, else 1, 5, 15 or 30
  RoundingDirection roundingDirection = RoundingDirection::Up;
  double minimumCharge = 0;  // 0 = none
  // Fixed play that ran past its tariff's length (extensions, overtime) pays
  // the minutes beyond it at the tariff's rate; off = the tariff's price only.
  bool proRataExtensions = false;

  bool operator==(const PricingSettings&) const = default;
};

// The block sizes a hall can round to (0 = none).
inline constexpr int kRoundingBlocks[] = {0, 1, 5, 15, 30};
bool validRoundingMinutes(int minutes);

// Days of a rule, as bits: Monday = bit 0 ... Sunday = bit 6.
inline constexpr int kEveryDay = 0x7F;

// A time-of-day rate: on its days, from startMinute to endMinute local
// (minutes after midnight; an end at or before the start runs past midnight
// into the next day, which belongs to the day it started on), for the listed
// tables or table types (both empty = every table). It sets the hourly rate,
// or a percentage of the normal rate. Lower sortOrder wins where rules overlap.
struct RateRule {
  std::string id;
  std::string name;
  int days = kEveryDay;
  int startMinute = 0;  // 0..1439
  int endMinute = 0;    // 0..1439
  std::optional<double> hourlyRate;
  std::optional<double> percent;  // of the normal rate; used when no hourlyRate
  std::vector<std::string> tableIds;
  std::vector<std::string> tableTypes;
  int64_t sortOrder = 0;

  bool appliesToTable(const std::string& tableId, const std::string& tableType) const;
  // Whether the rule is in force at that local wall-clock time (milliseconds
  // counted as if local time were UTC, HallDay::localMillis).
  bool inForceAtLocal(int64_t localMillis) const;
};

// The price play started with: so much money for so many minutes (the
// normal rate is price / minutes).
struct PriceBasis {
  double price = 0;
  int64_t durationMinutes = 0;

  double hourlyRate() const;
  bool operator==(const PriceBasis&) const = default;
};

struct PricedSegment {
  int64_t fromMillis = 0;  // UTC
  int64_t toMillis = 0;
  int64_t minutes = 0;
  double ratePerHour = 0;
  double amount = 0;  // before the whole is rounded up to money
  OptText ruleId;     // none = the normal rate
  OptText ruleName;   // the rule's name as it was when priced
  // Part of a fixed tariff's package (its price is shared over these minutes).
  bool package = false;
};

enum class AdjustmentKind { Rounding, Minimum };

struct PriceAdjustment {
  AdjustmentKind kind = AdjustmentKind::Rounding;
  int64_t minutes = 0;  // rounding: minutes added (or taken off, nearest)
  double amount = 0;
};

// A time the clock of play stood still, [from, until) UTC.
struct PauseSpan {
  int64_t fromMillis = 0;
  int64_t untilMillis = 0;
  bool operator==(const PauseSpan&) const = default;
};

struct PriceQuote {
  std::vector<PricedSegment> segments;
  // The pauses inside the priced play, oldest first, cut to its start and
  // end, overlaps joined (the bill shows them between the segments).
  std::vector<PauseSpan> pauses;
  // Fixed play past its length without pro rata: minutes played and not charged.
  int64_t freeMinutes = 0;
  std::vector<PriceAdjustment> adjustments;
  double total = 0;
};

// The hall's way of billing: its settings and rate rules.
struct HallPricing {
  PricingSettings settings;
  std::vector<RateRule> rules;
};

struct PlayToPrice {
  int64_t startedAtMillis = 0;
  int64_t nowMillis = 0;
  bool isUnlimited = false;
  PriceBasis basis;
  std::string tableId;
  std::string tableType;
  // The running estimate counts at least one minute of unlimited play; the
  // offer at the end counts what was played (0 in the first minute).
  bool atLeastOneMinute = false;
  // The closed pauses and an open one (until = nowMillis), in any order.
  std::vector<PauseSpan> pauses;
};

// The bill of `play` under `rules` and `settings` in the hall's zone (`day`;
// none = UTC). None for unlimited play on a basis without length. Fixed play pays its package (the
// tariff's minutes, priced by the rules in force over them: the tariff's
// price when none is) whatever was played, plus, with pro rata, the minutes
// played beyond it.
std::optional<PriceQuote> priceOf(const PlayToPrice& play, const std::vector<RateRule>& rules,
                                  const PricingSettings& settings, const HallDay* day);

// The basis a new session stores: its tariff's price and length; unlimited
// play without a tariff takes the hall's base hourly rate (price for 60
// minutes), or when none is set the first tariff's (display order). None when
// there is nothing to start on.
std::optional<PriceBasis> startingBasis(const std::optional<BilliardTariff>& tariff,
                                        const std::vector<BilliardTariff>& tariffs, const PricingSettings& settings);

}  // namespace kivora::domain
