// Rate rules kept for the hall: time-of-day rates (happy hour, weekday lunch,
// late night) that pricing applies (pricing.h). One row per rule, synced like
// the tariffs; the lists of tables and table types are kept as JSON arrays.
#pragma once

#include <string>
#include <vector>

#include "core/domain/context.h"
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

Status deleteRateRule(const DomainContext& ctx, const std::string& ruleId);

// A rule from its `billiard_rate_rules` row; unreadable lists read as empty.
RateRule rateRuleFromRow(const Row& row);

}  // namespace kivora::domain
