#include "core/domain/tariffs.h"

namespace kivora::domain {

namespace {
Error notYet() { return fail("not implemented"); }
}  // namespace

Result<std::vector<BilliardTariff>> listTariffs(const DomainContext&, const std::string&) { return notYet(); }
std::vector<BilliardTariff> sortTariffsForDisplay(std::vector<BilliardTariff> t) { return t; }
Result<std::string> upsertTariff(const DomainContext&, const TariffInput&) { return notYet(); }
Status deleteTariff(const DomainContext&, const std::string&) { return notYet(); }
int64_t nextTariffDuration(const std::vector<BilliardTariff>&) { return 60; }
Result<std::string> addTariff(const DomainContext&, const std::string&, const std::vector<BilliardTariff>&,
                              const std::function<std::string(int64_t)>&) {
  return notYet();
}
TariffInput tariffEdit(const BilliardTariff&, const std::string&, const std::string&, const std::string&) {
  return {};
}

}  // namespace kivora::domain
