#include "core/domain/finance.h"

namespace kivora::domain {

int64_t subunitFactor(const std::string&) { return 100; }
int64_t toSubunits(double, int64_t) { return 0; }
std::string businessCurrency(const DomainContext&) { return {}; }
Result<std::string> recordIncome(const DomainContext&, const IncomeRequest&, std::optional<int64_t>) {
  return fail("not implemented");
}

}  // namespace kivora::domain
