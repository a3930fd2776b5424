/*
 * Keeps a business's rate rules in the billiard_rate_rules table and prepares them for pricing and
 * for the editing form. Reading goes through rateRuleFromRow and then checkRule, so a listed rule
 * has passed the same checks a save applies. upsertRateRule and deleteRateRule write inside
 * unitOfWork and stage the same change on Changes within that work. layeredRules turns the stored
 * list into what priceOf takes for one table: its time rules renumbered in order, percentages laid
 * on its standing rate, and that standing rate last. readRateRuleForm and rateRuleJson carry a
 * rule between form fields, which name days by index 0..6 and times as HH:MM, and a RateRule.
 */
#include "core/domain/rate_rules.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/domain/form_input.h"
#include "core/domain/outbox.h"
#include "core/domain/tariffs.h"
#include "core/util/time.h"

namespace kivora::domain {

namespace {

// The list columns hold JSON text, parsed without exceptions. Bad text or a non-array gives an
// empty list, which means every table. Entries that are not strings are skipped.
std::vector<std::string> textList(const Row& row, const char* column) {
  std::vector<std::string> out;
  const Json parsed = Json::parse(text(row, column), nullptr, false);
  if (!parsed.is_array()) return out;
  for (const Json& v : parsed)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// A rule must pass these checks to be stored or listed: a nonblank name, days a nonzero subset of
// the seven bits, both minutes in 0..1439, and exactly one of rate and percent, within its limit.
Status checkRule(const RateRule& r) {
  if (trim(r.name).empty()) return fail(kRuleNameRequired);
  if (r.days <= 0 || r.days > kEveryDay) return fail(kRuleDaysInvalid);
  if (r.startMinute < 0 || r.startMinute >= 1440 || r.endMinute < 0 || r.endMinute >= 1440)
    return fail(kRuleTimeInvalid);
  // NaN fails both comparisons, so it is refused too.
  const bool rate = r.hourlyRate && *r.hourlyRate >= 0 && *r.hourlyRate <= kMaxTariffPrice;
  const bool percent = r.percent && *r.percent >= 0 && *r.percent <= kMaxRulePercent;
  // The equality refuses a rule with both set or with neither set; otherwise the one that is set
  // must be in range. Start equal to end passes here, because standing rates are stored that way.
  if (r.hourlyRate.has_value() == r.percent.has_value() || !(rate || percent)) return fail(kRuleRateInvalid);
  return okStatus();
}

// An unset rate or percent becomes JSON null rather than 0, keeping none apart from a zero rate.
Json optNumberJson(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

// Missing columns fall back: days to every day, start and end to 0, sort order to 0. The result is
// not checked here; listRateRules does that.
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
  // Rows come in sort_order and then name order, so rules of equal order keep name order through
  // the stable sort in layeredRules.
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

// Saves one rule, new or edited, and returns its id. Nothing is written when checkRule refuses the
// rule.
Result<std::string> upsertRateRule(const DomainContext& ctx, const RateRuleInput& input) {
  RateRule rule = input.rule;
  // The name is trimmed before the check, so a name of spaces is refused and stored names carry no
  // outer blanks.
  rule.name = trim(rule.name);
  if (Status valid = checkRule(rule); !valid) return valid.takeError();
  // A given, nonempty id updates that row, or creates one under that id; otherwise a fresh UUID
  // makes a new rule.
  const std::string id = input.id && !input.id->empty() ? *input.id : ctx.random.uuidV4();
  const std::string now = isoFromMillis(ctx.clock.nowMillis());
  // This is the row as it was before the write, empty for a new rule. It is read before the unit
  // of work and handed to changes.save along with the new values.
  auto stored = ctx.db.select("SELECT * FROM billiard_rate_rules WHERE id=?", {id});
  if (!stored) return stored.takeError();
  // Values are keyed by column name and used both for the statement and for the staged change. The
  // lists are stored as JSON text, the form that textList parses.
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
    // Inserts or updates by id. created_at stays as first written because the update leaves it
    // out, and business_id is not changed on conflict.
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
    // The staged values go to Changes under the table and id, together with the stored row, in the
    // same unit of work as the write.
    if (Status staged = changes.save("billiard_rate_rules", id, input.businessId, *stored, wanted); !staged)
      return staged.takeError();
    return id;
  });
}

// Deletes one rule by id. An id with no row fails with kRuleNotFound before any unit of work
// starts.
Status deleteRateRule(const DomainContext& ctx, const std::string& ruleId) {
  auto stored = ctx.db.select("SELECT id FROM billiard_rate_rules WHERE id=?", {ruleId});
  if (!stored) return stored.takeError();
  if (stored->empty()) return fail(kRuleNotFound);
  return unitOfWork(ctx, isoFromMillis(ctx.clock.nowMillis()), [&](Changes& changes) -> Status {
    auto w = ctx.db.execute("DELETE FROM billiard_rate_rules WHERE id=?", {ruleId});
    if (!w) return w.takeError();
    // The removal is staged on Changes in the same unit of work as the delete.
    return changes.remove("billiard_rate_rules", ruleId);
  });
}

// A standing rate has the shape the form's all-day option writes: every day, start equal to end,
// and limited to some tables or types. A rule of that shape for all tables counts as a timed rule.
bool isStandingRate(const RateRule& rule) {
  return rule.days == kEveryDay && rule.startMinute == rule.endMinute &&
         (!rule.tableIds.empty() || !rule.tableTypes.empty());
}

namespace {

bool names(const std::vector<std::string>& list, const std::string& v) {
  // An empty value never matches, even if the list holds an empty string.
  return !v.empty() && std::find(list.begin(), list.end(), v) != list.end();
}

// The hourly rate a standing rule gives play that started at `basis`.
double standingHourly(const RateRule& r, const PriceBasis& basis) {
  // A fixed rate wins; otherwise the rate is a percent of the basis rate, with none counting as
  // 100. On 1000 for 60 minutes, a percent of 80 gives 800 an hour.
  return r.hourlyRate ? *r.hourlyRate : basis.hourlyRate() * r.percent.value_or(100) / 100.0;
}

}  // namespace

// Builds the rules for one table on one basis. Timed rules that apply keep their relative order.
// Of the standing rules that apply, one naming the table id beats any that apply by type, and each
// layer takes its lowest sortOrder. Percent timed rules are turned into hourly rates on the
// standing rate.
std::vector<RateRule> layeredRules(const std::vector<RateRule>& rules, const std::string& tableId,
                                   const std::string& tableType, const PriceBasis& basis) {
  std::vector<const RateRule*> timed;
  const RateRule *own = nullptr, *ofType = nullptr;
  for (const RateRule& r : rules) {
    if (!r.appliesToTable(tableId, tableType)) continue;
    if (!isStandingRate(r)) {
      timed.push_back(&r);
      continue;
    }
    // The first by order of each layer.
    const auto before = [](const RateRule* held, const RateRule& r) { return !held || r.sortOrder < held->sortOrder; };
    // Being listed by id puts a rule in the table's own layer; a standing rule that applies
    // without naming the id reached the table by type.
    if (names(r.tableIds, tableId)) {
      if (before(own, r)) own = &r;
    } else if (before(ofType, r)) {
      ofType = &r;
    }
  }
  // The sort is stable, so rules of equal order keep the order they came in.
  std::stable_sort(timed.begin(), timed.end(),
                   [](const RateRule* a, const RateRule* b) { return a->sortOrder < b->sortOrder; });
  // The table's own rate beats a type rate whatever their sortOrder.
  const RateRule* standing = own ? own : ofType;
  std::vector<RateRule> out;
  out.reserve(timed.size() + 1);
  // Orders are renumbered upward from the lowest int64, so each is distinct. The standing rate,
  // added last, gets the highest order and loses to any timed rule in force.
  int64_t order = std::numeric_limits<int64_t>::min();
  for (const RateRule* r : timed) {
    RateRule copy = *r;
    copy.sortOrder = order++;
    // Without a standing rate a percent stays a percent, for priceOf to apply to the normal rate.
    // With one, a happy hour at 50% on a standing 800 an hour becomes 400 an hour.
    if (standing && !copy.hourlyRate && copy.percent) {
      copy.hourlyRate = standingHourly(*standing, basis) * *copy.percent / 100.0;
      copy.percent.reset();
    }
    out.push_back(std::move(copy));
  }
  if (standing) {
    RateRule copy = *standing;
    copy.sortOrder = order++;
    // The standing copy always carries a fixed hourly rate, its percent resolved against the
    // basis.
    copy.hourlyRate = standingHourly(*standing, basis);
    copy.percent.reset();
    out.push_back(std::move(copy));
  }
  return out;
}

namespace {

// "HH:MM" (or "H:MM") -> minutes after midnight; none when not a time of day.
std::optional<int> readClock(const Json& field) {
  // Accepts one or two hour digits, a colon and two minute digits, with 23:59 at most. So 9:05
  // gives 545, while 24:00 and 9:5 give none. The digit check runs before stoi, which throws on
  // other text.
  if (!field.is_string()) return std::nullopt;
  const std::string t = trim(field.get<std::string>());
  const auto colon = t.find(':');
  if (colon == std::string::npos || colon == 0 || colon > 2 || t.size() != colon + 3) return std::nullopt;
  for (size_t i = 0; i < t.size(); ++i)
    if (i != colon && (t[i] < '0' || t[i] > '9')) return std::nullopt;
  const int h = std::stoi(t.substr(0, colon)), m = std::stoi(t.substr(colon + 1));
  if (h > 23 || m > 59) return std::nullopt;
  return h * 60 + m;
}

std::vector<std::string> textArray(const Json& v) {
  // Keeps the trimmed strings that are not blank. Anything else in the array, or a value that is
  // not an array, is dropped.
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const Json& x : v)
    if (x.is_string() && !trim(x.get<std::string>()).empty()) out.push_back(trim(x.get<std::string>()));
  return out;
}

std::string clockText(int minute) {
  // Eight bytes fit HH:MM and its terminator for any minute in 0..1439; 545 prints as 09:05.
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", minute / 60, minute % 60);
  return buf;
}

}  // namespace

// Reads the editing form into a rule and records a message key in errors for each bad field. The
// input comes back filled whatever the errors, so the caller must check them. A form that is not
// an object yields only the name error.
RateRuleInput readRateRuleForm(const Json& form, FieldErrors& errors) {
  RateRuleInput in;
  RateRule& r = in.rule;
  if (!form.is_object()) {
    errors["name"] = "billiard.rateRule.error.name";
    return in;
  }
  // An empty or non-string id counts as none, so the save makes a new rule.
  if (auto id = form.find("id"); id != form.end() && id->is_string() && !id->get<std::string>().empty())
    in.id = id->get<std::string>();
  r.name = form.contains("name") && form["name"].is_string() ? trim(form["name"].get<std::string>()) : "";
  if (r.name.empty()) errors["name"] = "billiard.rateRule.error.name";
  r.tableIds = textArray(form.value("tableIds", Json::array()));
  r.tableTypes = textArray(form.value("tableTypes", Json::array()));
  if (auto order = form.find("sortOrder"); order != form.end() && order->is_number_integer())
    r.sortOrder = order->get<int64_t>();
  // Only the boolean true turns on a standing rate.
  const bool allDay = form.contains("allDay") && form["allDay"] == true;
  if (allDay) {
    // A standing rate: the tables' own rate, whenever no time rule is in force.
    r.days = kEveryDay;
    // Start equal to end on every day is what isStandingRate recognises; such a rule without
    // tables or types is refused here.
    r.startMinute = r.endMinute = 0;
    if (r.tableIds.empty() && r.tableTypes.empty()) errors["tables"] = "billiard.rateRule.error.standingTables";
  } else {
    // Days come as indices 0..6, Monday being 0, and are OR-ed into bits, so repeats do no harm:
    // [0, 4] gives 0x11. Other entries are ignored.
    r.days = 0;
    if (auto days = form.find("days"); days != form.end() && days->is_array())
      for (const Json& d : *days)
        if (d.is_number_integer() && d.get<int64_t>() >= 0 && d.get<int64_t>() <= 6) r.days |= 1 << d.get<int>();
    if (r.days == 0) errors["days"] = "billiard.rateRule.error.days";
    auto start = readClock(form.value("start", Json()));
    auto end = readClock(form.value("end", Json()));
    if (!start) errors["start"] = "billiard.rateRule.error.time";
    if (!end) errors["end"] = "billiard.rateRule.error.time";
    // From a time to the same time is a whole day; a time rule needs a window.
    if (start && end && *start == *end) errors["end"] = "billiard.rateRule.error.window";
    // Bad times still leave 0 in place, so the rule is fully set alongside its errors.
    r.startMinute = start.value_or(0);
    r.endMinute = end.value_or(0);
  }
  // Any rateKind other than percent reads as an hourly rate.
  const bool percentKind = form.contains("rateKind") && form["rateKind"] == "percent";
  const Json rateField = form.value("rate", Json(""));
  std::optional<double> rate;
  if (rateField.is_string()) {
    const std::string typed = trim(rateField.get<std::string>());
    // Typed text must be digits and dots only, so a sign, an exponent or a comma is refused before
    // readDecimal sees it.
    if (!typed.empty() && typed.find_first_not_of("0123456789.") == std::string::npos) rate = readDecimal(typed);
  } else if (rateField.is_number()) {
    rate = rateField.get<double>();
  }
  if (percentKind) {
    // The negated range test also refuses NaN from a numeric field.
    if (!rate || !(*rate >= 0 && *rate <= kMaxRulePercent))
      errors["rate"] = "billiard.rateRule.error.percent";
    else
      r.percent = rate;
  } else {
    if (!rate || !(*rate >= 0 && *rate <= kMaxTariffPrice))
      errors["rate"] = "billiard.rateRule.error.rate";
    else
      r.hourlyRate = rate;
  }
  return in;
}

// Turns a rule back into the form's fields: the day bits as indices, the times as HH:MM, and
// whichever rate is present along with its kind. rateText comes from the caller's texts.
Json rateRuleJson(const RateRule& r, const RuleTexts& texts) {
  const bool standing = isStandingRate(r);
  Json days = Json::array();
  for (int d = 0; d < 7; ++d)
    if ((r.days >> d) & 1) days.push_back(d);
  return Json{{"id", r.id},
              {"name", r.name},
              {"allDay", standing},
              {"days", std::move(days)},
              {"start", clockText(r.startMinute)},
              {"end", clockText(r.endMinute)},
              {"rateKind", r.hourlyRate ? "hourly" : "percent"},
              {"rate", r.hourlyRate ? *r.hourlyRate : r.percent.value_or(0)},
              {"rateText", texts.rateText},
              {"tableIds", r.tableIds},
              {"tableTypes", r.tableTypes},
              {"sortOrder", r.sortOrder}};
}

}  // namespace kivora::domain
