#include "core/domain/sessions.h"

namespace kivora::domain {

namespace {
Error notYet() { return fail("not implemented"); }
}  // namespace

int64_t elapsedMinutes(int64_t, int64_t) { return 0; }
std::optional<int64_t> elapsedMinutes(const std::string&, int64_t) { return std::nullopt; }
double proportionalPrice(int64_t, int64_t, double) { return 0; }
std::optional<double> offeredAmount(const BilliardSession&, const std::vector<BilliardTariff>&, int64_t) {
  return std::nullopt;
}
std::optional<double> runningEstimate(const std::string&, const std::optional<BilliardTariff>&, bool, int64_t) {
  return std::nullopt;
}
std::optional<BilliardTariff> findTariff(const std::vector<BilliardTariff>&, const OptText&) { return std::nullopt; }
std::string scheduledEndFor(int64_t, int64_t) { return {}; }
std::string incomeDescription(const std::string&, int64_t) { return {}; }
Result<std::string> startSession(const DomainContext&, const StartSessionRequest&) { return notYet(); }
Result<std::string> extendSession(const DomainContext&, const std::string&, int64_t) { return notYet(); }
Status transferSession(const DomainContext&, const TransferRequest&) { return notYet(); }
Status transferSession(const DomainContext&, const std::string&, const std::string&, const std::string&) {
  return notYet();
}
Status endSession(const DomainContext&, const std::string&, const std::string&, const EndSessionPayment&,
                  const std::optional<BilliardTable>&) {
  return notYet();
}
Result<std::optional<BilliardSession>> getSession(const DomainContext&, const std::string&) { return notYet(); }

}  // namespace kivora::domain
