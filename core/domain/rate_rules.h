// Rate rules kept for the hall: time-of-day rates (happy hour, weekday lunch,
// late night) that pricing applies (pricing.h). One row per rule, synced like
// the tariffs; the lists of tables and table types are kept as JSON arrays.
#pragma once

#include <string>
#include <vector>

#include "core/domain/context.h"
#include "core/domain/hall_settings.h"
#include "core/domain/pricing.h"
#include "core/util/result.h"

namespace kivora::domain {

// Bounds of a rule's percentage of the normal rate (0 = free play).
inline constexpr double kMaxRulePercent = 1000;

// Refusals of a rule save; nothing is written.
inline constexpr const char* kRuleNameRequired = "Enter a name for the rule";
inline constexpr const char* kRuleDaysInvalid = "Choose at least one day of the week";
inline constexpr const char* kRuleTimeInvalid = "Enter the start and end as times of day";
inline constexpr const char* kRuleRateInvalid = "Enter either an hourly rate or a percentage of the normal rate";
inline constexpr const char* kRuleNotFound = "Rule not found";

struct RateRuleInput {
  OptText id;  // none = a new rule with a fresh id
  std::string businessId;
  RateRule rule;  // its id is ignored
};

// The rules of the business by sort order, then name.
Result<std::vector<RateRule>> listRateRules(const DomainContext& ctx, const std::string& businessId);

// Inserts, or updates every field but the business of an existing id. Yields
// the id. Refused before anything is written when the trimmed name is empty,
// no day is chosen, a time is outside 0..1439 minutes, or not exactly one of
// the hourly rate (0..kMaxTariffPrice) and the percentage (0..kMaxRulePercent)
// is given.
Result<std::string> upsertRateRule(const DomainContext& ctx, const RateRuleInput& input);

// Refused (kRuleNotFound) when no such rule is kept: nothing is sent.
Status deleteRateRule(const DomainContext& ctx, const std::string& ruleId);

// A rule from its `billiard_rate_rules` row; unreadable lists read as empty.
RateRule rateRuleFromRow(const Row& row);

// --- a table's own rate and its type's
//
// A rule without a time window (every day, from a time to the same time)
// that names tables or table types is a standing rate: the rate of those
// tables whenever no time rule is in force. Pricing takes, minute by minute,
// the first that applies of: a time rule (by order), a standing rate naming
// the table, a standing rate naming its type, the rate play started with. A
// time rule given as a percentage takes it of the table's own rate (or its
// type's) where one is set. A rule without a window that names no table is a
// time rule for the whole day, as before.
bool isStandingRate(const RateRule& rule);

// The hall's rules as they price play on one table (its id and type) that
// started at `basis`: its time rules by order, then the table's standing rate,
// then its type's, with orders rewritten so pricing keeps that precedence and
// percentages of time rules made into hourly rates of the standing rate.
// Rules for other tables are left out.
std::vector<RateRule> layeredRules(const std::vector<RateRule>& rules, const std::string& tableId,
                                   const std::string& tableType, const PriceBasis& basis);

// --- the editor's form
//
// The rule as the page sends it: id (absent = new), name, days (array of 0 =
// Monday .. 6 = Sunday), allDay (true = a standing rate: no window), start
// and end ("HH:MM"), rateKind ("hourly" | "percent"), rate (text), tableIds,
// tableTypes (arrays of text), sortOrder. Refusals go into `errors` under the
// member's name as dictionary keys; the rule is meaningful only without any.
RateRuleInput readRateRuleForm(const Json& form, FieldErrors& errors);

// The rule as the editor shows it: the form's members plus the texts the core
// makes (timeText "18:00–20:00" or none for a standing rate, rateText).
struct RuleTexts {
  std::string rateText;  // "1 200 ₸/h" or "50 %"
};
Json rateRuleJson(const RateRule& rule, const RuleTexts& texts);

}  // namespace kivora::domain
