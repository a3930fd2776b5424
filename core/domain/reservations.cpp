#include "core/domain/reservations.h"

namespace kivora::domain {

namespace {
Error notYet() { return fail("not implemented"); }
}  // namespace

bool ReservationPatch::empty() const {
  return !tableId.present && !status.present && !note.present && !clientName.present && !clientPhone.present &&
         !reservedFrom.present && !reservedUntil.present && !tariffId.present;
}

ReservationPatch ReservationPatch::fromJson(const Json& j) {
  ReservationPatch p;
  p.tableId = PatchField<std::string>::fromJson(j, "tableId");
  p.status = PatchField<std::string>::fromJson(j, "status");
  p.note = PatchField<std::string>::fromJson(j, "note");
  p.clientName = PatchField<std::string>::fromJson(j, "clientName");
  p.clientPhone = PatchField<std::string>::fromJson(j, "clientPhone");
  p.reservedFrom = PatchField<std::string>::fromJson(j, "reservedFrom");
  p.reservedUntil = PatchField<std::string>::fromJson(j, "reservedUntil");
  p.tariffId = PatchField<std::string>::fromJson(j, "tariffId");
  return p;
}

Result<std::vector<BilliardReservation>> listUpcomingReservations(const DomainContext&, const std::string&) {
  return notYet();
}
Result<std::string> createReservation(const DomainContext&, const ReservationRequest&) { return notYet(); }
Status updateReservation(const DomainContext&, const std::string&, const ReservationPatch&) { return notYet(); }
Status confirmReservation(const DomainContext&, const std::string&) { return notYet(); }
Status cancelReservation(const DomainContext&, const std::string&) { return notYet(); }
std::optional<BilliardReservation> nextReservationForTable(const std::vector<BilliardReservation>&,
                                                           const std::string&) {
  return std::nullopt;
}
std::optional<BilliardReservation> findOverlap(const std::vector<BilliardReservation>&, const std::string&,
                                               const std::string&, const std::string&, const OptText&) {
  return std::nullopt;
}
bool validReservationRange(const std::string&, const std::string&) { return false; }

}  // namespace kivora::domain
