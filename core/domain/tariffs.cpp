/*
 * Reads, checks and writes a business's billiard tariffs. listTariffs gives the stored order and
 * sortTariffsForDisplay gives the shown order. addTariff fills in defaults taken from the existing
 * tariffs and hands off to upsertTariff, and tariffEdit turns the editor's text fields into a
 * TariffInput that has passed the same checkTariff rules as upsertTariff. Each write runs its SQL
 * statement and its call on the Changes object inside one unitOfWork call.
 */
#include "core/domain/tariffs.h"

#include <algorithm>
#include <cmath>

#include "core/domain/form_input.h"
#include "core/domain/outbox.h"
#include "core/util/time.h"

namespace kivora::domain {

Result<std::vector<BilliardTariff>> listTariffs(const DomainContext& ctx, const std::string& businessId) {
  auto rows =
      ctx.db.select("SELECT * FROM billiard_tariffs WHERE business_id=? ORDER BY sort_order, name", {businessId});
  if (!rows) return rows.takeError();
  std::vector<BilliardTariff> out;
  out.reserve(rows->size());
  for (const Row& r : *rows) out.push_back(BilliardTariff::fromRow(r));
  return out;
}

// Ties on sortOrder fall to the shorter duration; full ties keep their input order, not
// listTariffs' name order. Example: two tariffs at sortOrder 0, of 90 and 30 minutes, come out 30
// then 90.
std::vector<BilliardTariff> sortTariffsForDisplay(std::vector<BilliardTariff> tariffs) {
  std::stable_sort(tariffs.begin(), tariffs.end(), [](const BilliardTariff& a, const BilliardTariff& b) {
    if (a.sortOrder != b.sortOrder) return a.sortOrder < b.sortOrder;
    return a.durationMinutes < b.durationMinutes;
  });
  return tariffs;
}

namespace {
// The checks run in a fixed order, so only the first bad field is reported. Example: an empty name
// with a price of 0 yields kTariffNameRequired.
Status checkTariff(const TariffInput& input) {
  if (trim(input.name).empty()) return fail(kTariffNameRequired);
  if (input.durationMinutes < 1 || input.durationMinutes > kMaxTariffMinutes) return fail(kTariffMinutesInvalid);
  // NaN fails both comparisons, so it is refused too.
  if (!(input.price > 0 && input.price <= kMaxTariffPrice)) return fail(kTariffPriceInvalid);
  return okStatus();
}
}  // namespace

Result<std::string> upsertTariff(const DomainContext& ctx, const TariffInput& input) {
  if (Status valid = checkTariff(input); !valid) return valid.takeError();
  // An id that is present but empty counts as absent and gets a fresh uuid.
  const std::string id = input.id && !input.id->empty() ? *input.id : ctx.random.uuidV4();
  const std::string now = isoFromMillis(ctx.clock.nowMillis());
  // This is read before the upsert, so *stored holds the row as it was (empty for a new id) when
  // it is given to changes.save.
  auto stored = ctx.db.select("SELECT * FROM billiard_tariffs WHERE id=?", {id});
  if (!stored) return stored.takeError();
  Json wanted{{"name", input.name},
              {"duration_minutes", input.durationMinutes},
              {"price", input.price},
              {"sort_order", input.sortOrder}};
  // On conflict only name, duration, price, sort order and updated_at change; business_id and
  // created_at keep their first values.
  return unitOfWork(ctx, now, [&](Changes& changes) -> Result<std::string> {
    auto w = ctx.db.execute(
        "INSERT INTO billiard_tariffs (id, business_id, name, duration_minutes, price, sort_order, created_at, "
        "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET name=excluded.name, "
        "duration_minutes=excluded.duration_minutes, price=excluded.price, sort_order=excluded.sort_order, "
        "updated_at=excluded.updated_at",
        {id, input.businessId, input.name, input.durationMinutes, input.price, input.sortOrder, now, now});
    if (!w) return w.takeError();
    if (Status staged = changes.save("billiard_tariffs", id, input.businessId, *stored, wanted); !staged)
      return staged.takeError();
    return id;
  });
}

// There is no existence check: the DELETE runs for any id, and changes.remove is called even when
// no row matched.
Status deleteTariff(const DomainContext& ctx, const std::string& tariffId) {
  return unitOfWork(ctx, isoFromMillis(ctx.clock.nowMillis()), [&](Changes& changes) -> Status {
    auto w = ctx.db.execute("DELETE FROM billiard_tariffs WHERE id=?", {tariffId});
    if (!w) return w.takeError();
    return changes.remove("billiard_tariffs", tariffId);
  });
}

// Example: existing durations 30 and 60 give 90. When all four are taken, the result is 60 even
// though 60 is already in use.
int64_t nextTariffDuration(const std::vector<BilliardTariff>& existing) {
  for (int64_t minutes : {30, 60, 90, 120}) {
    const bool taken = std::any_of(existing.begin(), existing.end(),
                                   [minutes](const BilliardTariff& t) { return t.durationMinutes == minutes; });
    if (!taken) return minutes;
  }
  return 60;
}

Result<std::string> addTariff(const DomainContext& ctx, const std::string& businessId,
                              const std::vector<BilliardTariff>& existing,
                              const std::function<std::string(int64_t)>& durationText) {
  TariffInput input;
  input.id = ctx.random.uuidV4();
  input.businessId = businessId;
  input.durationMinutes = nextTariffDuration(existing);
  input.name = durationText ? durationText(input.durationMinutes) : std::to_string(input.durationMinutes) + " min";
  input.price = kNewTariffPrice;
  // The new tariff's sort order is the count of existing tariffs. Example: three existing tariffs
  // give 3.
  input.sortOrder = static_cast<int64_t>(existing.size());
  return upsertTariff(ctx, input);
}

// Builds the input only; nothing is written until the caller passes it to upsertTariff. The id,
// business and sort order come from the stored tariff.
Result<TariffInput> tariffEdit(const BilliardTariff& tariff, const std::string& nameField,
                               const std::string& minutesField, const std::string& priceField) {
  TariffInput input;
  input.id = tariff.id;
  input.businessId = tariff.businessId;
  input.sortOrder = tariff.sortOrder;
  input.name = trim(nameField);
  auto minutes = readLeadingInteger(minutesField);
  auto price = readDecimal(priceField);
  // Fields are judged name, then minutes, then price; only then does checkTariff apply the range
  // bounds.
  if (input.name.empty()) return fail(kTariffNameRequired);
  if (!minutes) return fail(kTariffMinutesInvalid);
  if (!price) return fail(kTariffPriceInvalid);
  input.durationMinutes = *minutes;
  input.price = *price;
  if (Status valid = checkTariff(input); !valid) return valid.takeError();
  return input;
}

}  // namespace kivora::domain
