// The finance ledger as far as the hall writes it: one income record per paid
// session, with its amount also in the currency's minor units.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/domain/context.h"
#include "core/domain/outbox.h"
#include "core/domain/records.h"
#include "core/util/result.h"

namespace kivora::domain {

// Minor units per unit of the currency (code compared in capitals), by its
// ISO 4217 exponent (i18n::minorDigits): 1 for JPY KRW VND CLP UGX PYG, 1000
// for KWD BHD OMR JOD TND, else 100.
int64_t subunitFactor(const std::string& currencyCode);

// The largest amount the ledger takes: its minor units fit in 64 bits in
// every currency (factor 1000 included) with room to spare.
inline constexpr double kMaxAmount = 1e15;
// Refusal of an amount that is not a finite number above 0 and at most kMaxAmount.
inline constexpr const char* kAmountInvalid = "Enter a valid amount greater than zero";
bool isValidAmount(double amount);

// amount x factor, nudged 1e-7 away from zero, rounded half up; none when
// the amount is not finite or its minor units do not fit in 64 bits.
std::optional<int64_t> toSubunits(double amount, int64_t factor);

// The signed-in business's currency code ("" when none).
std::string businessCurrency(const DomainContext& ctx);

struct IncomeRequest {
  std::string businessId;
  std::string category = "service";
  double amount = 0;
  std::string date;  // YYYY-MM-DD
  OptText description;
  OptText sessionId;  // the play this income pays (an end of play), if any
};

// Writes one income record in its own unit of work and records it for the
// other devices; yields its id. An amount that
// is not valid (isValidAmount) is refused with kAmountInvalid before anything
// is written or queued. `atMillis` is
// the calling operation's clock reading (read here when absent).
Result<std::string> recordIncome(const DomainContext& ctx, const IncomeRequest& request,
                                 std::optional<int64_t> atMillis = std::nullopt);
// The same inside the caller's unit of work (the end of play), recording the
// new row in `changes`.
Result<std::string> recordIncome(const DomainContext& ctx, Changes& changes, const IncomeRequest& request,
                                 std::optional<int64_t> atMillis = std::nullopt);

}  // namespace kivora::domain
