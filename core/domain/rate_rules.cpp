#include "core/domain/rate_rules.h"

#include <cmath>

#include "core/domain/form_input.h"
#include "core/domain/outbox.h"
#include "core/domain/tariffs.h"
#include "core/util/time.h"

namespace kivora::domain {

namespace {

std::vector<std::string> textList(const Row& row, const char* column) {
  std::vector<std::string> out;
  const Json parsed = Json::parse(text(row, column), nullptr, false);
  if (!parsed.is_array()) return out;
  for (const Json& v : parsed)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

Status checkRule(const RateRule& r) {
  if (trim(r.name).empty()) return fail(kRuleNameRequired);
  if (r.days <= 0 || r.days > kEveryDay) return fail(kRuleDaysInvalid);
  if (r.startMinute < 0 || r.startMinute >= 1440 || r.endMinute < 0 || r.endMinute >= 1440)
    return fail(kRuleTimeInvalid);
  // NaN fails both comparisons, so it is refused too.
  const bool rate = r.hourlyRate && *r.hourlyRate >= 0 && *r.hourlyRate <= kMaxTariffPrice;
  const bool percent = r.percent && *r.percent >= 0 && *r.percent <= kMaxRulePercent;
  if (r.hourlyRate.has_value() == r.percent.has_value() || !(rate || percent)) return fail(kRuleRateInvalid);
  return okStatus();
}

Json optNumberJson(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

RateRule rateRuleFromRow(const Row& row) {
  RateRule r;
  r.id = text(row, "id");
  r.name = text(row, "name");
  r.days = static_cast<int>(optInteger(row, "days").value_or(kEveryDay));
  r.startMinute = static_cast<int>(optInteger(row, "start_minute").value_or(0));
  r.endMinute = static_cast<int>(optInteger(row, "end_minute").value_or(0));
  r.hourlyRate = optNumber(row, "hourly_rate");
  r.percent = optNumber(row, "percent");
  r.tableIds = textList(row, "table_ids");
  r.tableTypes = textList(row, "table_types");
  r.sortOrder = optInteger(row, "sort_order").value_or(0);
  return r;
}

Result<std::vector<RateRule>> listRateRules(const DomainContext& ctx, const std::string& businessId) {
  auto rows =
      ctx.db.select("SELECT * FROM billiard_rate_rules WHERE business_id=? ORDER BY sort_order, name", {businessId});
  if (!rows) return rows.takeError();
  std::vector<RateRule> out;
  out.reserve(rows->size());
  for (const Row& r : *rows) {
    RateRule rule = rateRuleFromRow(r);
    // A row another device wrote wrong is left out rather than mispricing play.
    if (checkRule(rule)) out.push_back(std::move(rule));
  }
  return out;
}

Result<std::string> upsertRateRule(const DomainContext& ctx, const RateRuleInput& input) {
  RateRule rule = input.rule;
  rule.name = trim(rule.name);
  if (Status valid = checkRule(rule); !valid) return valid.takeError();
  const std::string id = input.id && !input.id->empty() ? *input.id : ctx.random.uuidV4();
  const std::string now = isoFromMillis(ctx.clock.nowMillis());
  auto stored = ctx.db.select("SELECT * FROM billiard_rate_rules WHERE id=?", {id});
  if (!stored) return stored.takeError();
  Json wanted{{"name", rule.name},
              {"days", rule.days},
              {"start_minute", rule.startMinute},
              {"end_minute", rule.endMinute},
              {"hourly_rate", optNumberJson(rule.hourlyRate)},
              {"percent", optNumberJson(rule.percent)},
              {"table_ids", Json(rule.tableIds).dump()},
              {"table_types", Json(rule.tableTypes).dump()},
              {"sort_order", rule.sortOrder}};
  return unitOfWork(ctx, now, [&](Changes& changes) -> Result<std::string> {
    auto w = ctx.db.execute(
        "INSERT INTO billiard_rate_rules (id, business_id, name, days, start_minute, end_minute, hourly_rate, percent, "
        "table_ids, table_types, sort_order, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(id) DO UPDATE SET name=excluded.name, days=excluded.days, start_minute=excluded.start_minute, "
        "end_minute=excluded.end_minute, hourly_rate=excluded.hourly_rate, percent=excluded.percent, "
        "table_ids=excluded.table_ids, table_types=excluded.table_types, sort_order=excluded.sort_order, "
        "updated_at=excluded.updated_at",
        {id, input.businessId, wanted["name"], wanted["days"], wanted["start_minute"], wanted["end_minute"],
         wanted["hourly_rate"], wanted["percent"], wanted["table_ids"], wanted["table_types"], wanted["sort_order"],
         now, now});
    if (!w) return w.takeError();
    if (Status staged = changes.save("billiard_rate_rules", id, input.businessId, *stored, wanted); !staged)
      return staged.takeError();
    return id;
  });
}

Status deleteRateRule(const DomainContext& ctx, const std::string& ruleId) {
  return unitOfWork(ctx, isoFromMillis(ctx.clock.nowMillis()), [&](Changes& changes) -> Status {
    auto w = ctx.db.execute("DELETE FROM billiard_rate_rules WHERE id=?", {ruleId});
    if (!w) return w.takeError();
    return changes.remove("billiard_rate_rules", ruleId);
  });
}

}  // namespace kivora::domain
