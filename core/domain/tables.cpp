#include "core/domain/tables.h"

namespace kivora::domain {

namespace {
Error notYet() { return fail("not implemented"); }
}  // namespace

bool TablePatch::empty() const {
  return !name.present && !type.present && !status.present && !lightIsOn.present && !lightDriver.present &&
         !lightConfig.present && !sortOrder.present && !isActive.present;
}

TablePatch TablePatch::fromJson(const Json& j) {
  TablePatch p;
  p.name = PatchField<std::string>::fromJson(j, "name");
  p.type = PatchField<std::string>::fromJson(j, "type");
  p.status = PatchField<std::string>::fromJson(j, "status");
  p.lightIsOn = PatchField<bool>::fromJson(j, "lightIsOn");
  p.lightDriver = PatchField<std::string>::fromJson(j, "lightDriver");
  p.lightConfig = PatchField<std::string>::fromJson(j, "lightConfig");
  p.sortOrder = PatchField<int64_t>::fromJson(j, "sortOrder");
  p.isActive = PatchField<bool>::fromJson(j, "isActive");
  return p;
}

Result<std::vector<BilliardTable>> listTables(const DomainContext&, const std::string&) { return notYet(); }
Result<std::optional<BilliardTable>> getTable(const DomainContext&, const std::string&) { return notYet(); }
Result<std::string> createTable(const DomainContext&, const std::string&, const std::string&, const std::string&,
                                std::optional<int64_t>) {
  return notYet();
}
Status updateTable(const DomainContext&, const std::string&, const TablePatch&) { return notYet(); }
Status deleteTable(const DomainContext&, const std::string&) { return notYet(); }
Status markTableReady(const DomainContext&, const std::string&) { return notYet(); }
void toggleLight(const DomainContext&, const BilliardTable&, std::function<void(Status)> done) { done(notYet()); }
void switchLightForPlay(const DomainContext&, const std::optional<BilliardTable>&, bool, std::function<void()> done) {
  if (done) done();
}
int64_t readSortOrder(const std::string&) { return 0; }
TablePatch tableSettingsPatch(const BilliardTable&, const TableSettingsForm&) { return {}; }

}  // namespace kivora::domain
