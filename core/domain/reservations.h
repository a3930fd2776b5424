// Reservations: the upcoming list, create, patch, cancel, the overlap warning
// and a table's next booking. No operation here changes a table's status.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/domain/context.h"
#include "core/domain/records.h"
#include "core/util/result.h"

namespace kivora::domain {

struct ReservationRequest {
  std::string businessId;
  std::string tableId;
  std::string clientName;  // trimmed, required
  OptText clientPhone;
  std::string reservedFrom;   // ISO 8601 UTC
  std::string reservedUntil;  // after reservedFrom
  OptText tariffId;
  std::string status = "pending";
  OptText note;
};

struct ReservationPatch {
  PatchField<std::string> tableId;
  PatchField<std::string> status;
  PatchField<std::string> note;
  PatchField<std::string> clientName;
  PatchField<std::string> clientPhone;
  PatchField<std::string> reservedFrom;
  PatchField<std::string> reservedUntil;
  PatchField<std::string> tariffId;

  bool empty() const;
  static ReservationPatch fromJson(const Json& patch);
};

// Not cancelled, not yet over, with the table's name, by reserved_from.
Result<std::vector<BilliardReservation>> listUpcomingReservations(const DomainContext& ctx,
                                                                  const std::string& businessId);

// Yields the new id. Fails on an empty client name or a range whose end is
// not after its start.
Result<std::string> createReservation(const DomainContext& ctx, const ReservationRequest& request);

// Writes the present fields and updated_at, re-reads the row and hands it
// over. An empty patch writes and queues nothing.
Status updateReservation(const DomainContext& ctx, const std::string& reservationId, const ReservationPatch& patch);

Status confirmReservation(const DomainContext& ctx, const std::string& reservationId);
Status cancelReservation(const DomainContext& ctx, const std::string& reservationId);

// From the upcoming list: the table's first booking that is pending or
// confirmed, by reservedFrom.
std::optional<BilliardReservation> nextReservationForTable(const std::vector<BilliardReservation>& upcoming,
                                                           const std::string& tableId);

// The first other booking of the table in list order whose span overlaps
// [from, until); touching spans do not overlap.
std::optional<BilliardReservation> findOverlap(const std::vector<BilliardReservation>& upcoming,
                                               const std::string& tableId, const std::string& from,
                                               const std::string& until, const OptText& editingId = std::nullopt);

// True when both instants can be read and until is after from.
bool validReservationRange(const std::string& from, const std::string& until);

// True when the booking's end can be read and is not after now: such a
// booking would never be shown, so it is refused.
bool reservationEndsInPast(const std::string& until, int64_t nowMillis);

}  // namespace kivora::domain
