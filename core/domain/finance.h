// The finance ledger as far as the hall writes it: one income record per paid
// session, with its amount also in the currency's minor units.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/domain/context.h"
#include "core/domain/records.h"
#include "core/util/result.h"

namespace kivora::domain {

// Minor units per unit of the currency (code compared in capitals): 1 for
// JPY KRW VND CLP UGX PYG, 1000 for KWD BHD OMR JOD TND, else 100.
int64_t subunitFactor(const std::string& currencyCode);

// amount x factor, nudged 1e-7 away from zero, rounded half up.
int64_t toSubunits(double amount, int64_t factor);

// The signed-in business's currency code ("" when none).
std::string businessCurrency(const DomainContext& ctx);

struct IncomeRequest {
  std::string businessId;
  std::string category = "service";
  double amount = 0;
  std::string date;  // YYYY-MM-DD
  OptText description;
};

// Writes one income record and hands it over; yields its id. An amount of 0 or
// less is refused by the table's CHECK and nothing is queued. `atMillis` is
// the calling operation's clock reading (read here when absent).
Result<std::string> recordIncome(const DomainContext& ctx, const IncomeRequest& request,
                                 std::optional<int64_t> atMillis = std::nullopt);

}  // namespace kivora::domain
