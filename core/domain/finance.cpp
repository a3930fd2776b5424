/*
 * Validates amounts, converts them to the currency's minor units and writes income rows. The
 * currency code comes from the signed-in business, its exponent gives the factor, and toSubunits
 * scales the amount by that factor. The overload taking Changes inserts and stages the row inside
 * the caller's unit of work; the other overload opens its own unit of work.
 */
#include "core/domain/finance.h"

#include <cctype>
#include <cmath>

#include "core/i18n/money.h"
#include "core/util/time.h"

namespace kivora::domain {

// Multiplies by 10 once per minor digit: 2 digits give 100, 0 give 1.
int64_t subunitFactor(const std::string& code) {
  int64_t factor = 1;
  for (int i = i18n::minorDigits(code); i > 0; --i) factor *= 10;
  return factor;
}

bool isValidAmount(double amount) { return std::isfinite(amount) && amount > 0 && amount <= kMaxAmount; }

std::optional<int64_t> toSubunits(double amount, int64_t factor) {
  double product = amount * static_cast<double>(factor);
  // 2^63 is exact in double; anything at or beyond it (or not a number) has
  // no 64-bit form, and converting it would be undefined.
  constexpr double kLimit = 9223372036854775808.0;
  if (!std::isfinite(product) || product >= kLimit - 1 || product <= -kLimit + 1) return std::nullopt;
  // Products that floating point keeps just below a half (1.005 x 100) round
  // up as written.
  product += product >= 0 ? 1e-7 : -1e-7;
  // Traced: 100.49999… plus 1e-7 is 100.5000000…, and floor(that + 0.5) gives 101.
  const double rounded = std::floor(product + 0.5);
  // The nudge and the +0.5 can carry a product just under the limit up to 2^63, so the range is
  // checked again before the cast.
  if (rounded >= kLimit || rounded < -kLimit) return std::nullopt;
  return static_cast<int64_t>(rounded);
}

std::string businessCurrency(const DomainContext& ctx) {
  if (!ctx.auth) return {};
  return stringMember(ctx.auth->state().business, "currency").value_or("");
}

Result<std::string> recordIncome(const DomainContext& ctx, Changes& changes, const IncomeRequest& request,
                                 std::optional<int64_t> atMillis) {
  if (!isValidAmount(request.amount)) return fail(kAmountInvalid);
  const auto subunits = toSubunits(request.amount, subunitFactor(businessCurrency(ctx)));
  if (!subunits) return fail(kAmountInvalid);
  const std::string id = ctx.random.uuidV4();
  const std::string now = isoFromMillis(atMillis ? *atMillis : ctx.clock.nowMillis());
  Json row = Json::object();
  row["id"] = id;
  row["business_id"] = request.businessId;
  row["type"] = "income";
  row["category"] = request.category;
  row["amount"] = request.amount;
  row["amount_subunits"] = *subunits;
  row["date"] = request.date;
  row["description"] = jsonOf(request.description);
  row["created_at"] = now;
  row["updated_at"] = now;
  row["session_id"] = jsonOf(request.sessionId);  // after the first columns, as the table has it
  Values values;
  // Values are bound in the order row.items() yields them, which has to match the column list of
  // the INSERT below.
  for (const auto& [column, value] : row.items()) values.push_back(value);
  auto w = ctx.db.execute(
      "INSERT INTO finance_transactions (id, business_id, type, category, amount, amount_subunits, date, "
      "description, created_at, updated_at, session_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      values);
  if (!w) return w.takeError();
  // The row is staged only after the insert succeeded, so a failed write queues nothing for the
  // other devices.
  if (Status staged = changes.insert("finance_transactions", id, std::move(row)); !staged) return staged.takeError();
  return id;
}

Result<std::string> recordIncome(const DomainContext& ctx, const IncomeRequest& request,
                                 std::optional<int64_t> atMillis) {
  // One clock reading serves both the unit of work's time and the row's created_at.
  const int64_t at = atMillis ? *atMillis : ctx.clock.nowMillis();
  return unitOfWork(ctx, isoFromMillis(at), [&](Changes& changes) { return recordIncome(ctx, changes, request, at); });
}

}  // namespace kivora::domain
