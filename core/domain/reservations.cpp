/*
 * Validates reservation input, writes bookings to billiard_reservations and records each write as
 * a change through unitOfWork, and answers list-based questions about upcoming bookings. Create
 * and update check names and canonical UTC times before touching the database, then run the SQL
 * write and the matching change record inside one unitOfWork call. Patches are reduced to the
 * columns whose values differ from the stored row, so repeating a field writes nothing. Times are
 * kept in one fixed text form, which lets the SQL filter and nextReservationForTable compare them
 * as strings.
 */
#include "core/domain/reservations.h"

#include "core/domain/form_input.h"
#include "core/domain/outbox.h"
#include "core/util/time.h"

namespace kivora::domain {

// A field sent as null is still present, so a patch that only clears a note is not empty.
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

namespace {

constexpr const char* kInvalidRange = "End time must be after start time";
constexpr const char* kEndsInPast = "This booking would already be over: choose a later end";
// Only the stored form is taken, so times compare soundly as text.
constexpr const char* kNotCanonical = "Times must be UTC instants with milliseconds (2026-01-01T09:00:00.000Z)";

// The column's wanted value when the patch holds the field (null clears).
void collect(const PatchField<std::string>& f, const char* column, Json& wanted) {
  if (f.present) wanted[column] = jsonOf(f.value);
}

}  // namespace

// An end that cannot be read yields false, so this check refuses nothing for it; an end equal to
// now counts as over.
bool reservationEndsInPast(const std::string& until, int64_t nowMillis) {
  auto end = millisFromIso(until);
  return end && *end <= nowMillis;
}

// Equal instants fail, so a zero-length booking is refused.
bool validReservationRange(const std::string& from, const std::string& until) {
  auto a = millisFromIso(from);
  auto b = millisFromIso(until);
  return a && b && *b > *a;
}

Result<std::vector<BilliardReservation>> listUpcomingReservations(const DomainContext& ctx,
                                                                  const std::string& businessId) {
  // Because stored times share one canonical text form, the SQL comparison against this string
  // orders them by time.
  const std::string now = isoFromMillis(ctx.clock.nowMillis());
  auto rows = ctx.db.select(
      "SELECT r.*, t.name AS table_name FROM billiard_reservations r LEFT JOIN billiard_tables t ON t.id = r.table_id "
      "WHERE r.business_id=? AND r.reserved_until > ? AND r.status != 'cancelled' ORDER BY r.reserved_from",
      {businessId, now});
  if (!rows) return rows.takeError();
  return BilliardReservation::fromRows(std::move(*rows));
}

Result<std::string> createReservation(const DomainContext& ctx, const ReservationRequest& request) {
  const std::string clientName = trim(request.clientName);
  if (clientName.empty()) return fail("Client name is required");
  if (request.tableId.empty()) return fail("Choose a table for the reservation");
  // The canonical check runs before the range check, so the text compared later in SQL and in
  // lists always has the stored shape.
  if (!isCanonicalInstant(request.reservedFrom) || !isCanonicalInstant(request.reservedUntil))
    return fail(kNotCanonical);
  if (!validReservationRange(request.reservedFrom, request.reservedUntil)) return fail(kInvalidRange);
  if (reservationEndsInPast(request.reservedUntil, ctx.clock.nowMillis())) return fail(kEndsInPast);
  const OptText phone = request.clientPhone ? trimmedOrNone(*request.clientPhone) : std::nullopt;
  const OptText note = request.note ? trimmedOrNone(*request.note) : std::nullopt;
  // An empty status falls back to pending, matching the struct's default.
  const std::string status = request.status.empty() ? std::string("pending") : request.status;

  // The same generated id goes into the row, into the change record and back to the caller.
  const std::string id = ctx.random.uuidV4();
  const std::string now = isoFromMillis(ctx.clock.nowMillis());
  Json payload = Json::object();
  payload["id"] = id;
  payload["business_id"] = request.businessId;
  payload["table_id"] = request.tableId;
  payload["client_name"] = clientName;
  payload["client_phone"] = jsonOf(phone);
  payload["reserved_from"] = request.reservedFrom;
  payload["reserved_until"] = request.reservedUntil;
  payload["tariff_id"] = jsonOf(request.tariffId);
  payload["status"] = status;
  payload["note"] = jsonOf(note);
  payload["created_at"] = now;
  payload["updated_at"] = now;
  Values values;
  for (const auto& [column, value] : payload.items()) values.push_back(value);
  // The insert and its change record share one unitOfWork and one timestamp; an error from either
  // is returned as the result.
  return unitOfWork(ctx, now, [&](Changes& changes) -> Result<std::string> {
    auto w = ctx.db.execute(
        "INSERT INTO billiard_reservations (id, business_id, table_id, client_name, client_phone, reserved_from, "
        "reserved_until, tariff_id, status, note, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        values);
    if (!w) return w.takeError();
    if (Status s = changes.insert("billiard_reservations", id, std::move(payload)); !s) return s.takeError();
    return id;
  });
}

Status updateReservation(const DomainContext& ctx, const std::string& reservationId, const ReservationPatch& patch) {
  // A name that is cleared with null or is only spaces, such as "  ", is refused, since a booking
  // must keep a client name.
  if (patch.clientName.present && (!patch.clientName.value || trim(*patch.clientName.value).empty()))
    return fail("Client name is required");
  // Times can be changed but not cleared: a null or non-canonical reservedFrom or reservedUntil
  // fails before any read.
  for (const auto* time : {&patch.reservedFrom, &patch.reservedUntil})
    if (time->present && (!time->value || !isCanonicalInstant(*time->value))) return fail(kNotCanonical);
  Json wanted = Json::object();
  collect(patch.tableId, "table_id", wanted);
  collect(patch.status, "status", wanted);
  collect(patch.note, "note", wanted);
  collect(patch.clientName, "client_name", wanted);
  collect(patch.clientPhone, "client_phone", wanted);
  collect(patch.reservedFrom, "reserved_from", wanted);
  collect(patch.reservedUntil, "reserved_until", wanted);
  collect(patch.tariffId, "tariff_id", wanted);
  // A patch with no present fields returns before reading the row, so nothing is written or
  // recorded.
  if (wanted.empty()) return okStatus();
  auto stored = ctx.db.select("SELECT * FROM billiard_reservations WHERE id=?", {reservationId});
  if (!stored) return stored.takeError();
  if (stored->empty()) return fail("Reservation not found");
  // Only what differs from the stored booking is written and sent: the dialog
  // saves every field, and a field it merely repeats must not undo a change
  // made to it on another device.
  Json changed = changedMembers(stored->front(), wanted);
  // When every present field already matches, updated_at is left untouched as well.
  if (changed.empty()) return okStatus();
  // A booking moved to an end already past would never show again.
  if (changed.contains("reserved_until") && changed["reserved_until"].is_string() &&
      reservationEndsInPast(changed["reserved_until"].get<std::string>(), ctx.clock.nowMillis()))
    return fail(kEndsInPast);
  // The change record needs the booking's business, which the patch does not carry, so it is read
  // from the stored row.
  const std::string businessId = text(stored->front(), "business_id");
  const std::string now = isoFromMillis(ctx.clock.nowMillis());
  std::string sets;
  Values values;
  // Each column and its value come from the same item, so the placeholders and values stay in
  // step; updated_at and the id are appended after them to match the SQL's tail.
  for (const auto& [column, value] : changed.items()) {
    sets += column + "=?, ";
    values.push_back(value);
  }
  values.push_back(now);
  values.push_back(reservationId);
  return unitOfWork(ctx, now, [&](Changes& changes) -> Status {
    auto w = ctx.db.execute("UPDATE billiard_reservations SET " + sets + "updated_at=? WHERE id=?", values);
    if (!w) return w.takeError();
    // The row was found by the select but the update touched nothing, so it is reported as not
    // found and no change is recorded.
    if (w->rowsAffected == 0) return fail("Reservation not found");
    return changes.patch("billiard_reservations", reservationId, businessId, std::move(changed));
  });
}

Status confirmReservation(const DomainContext& ctx, const std::string& reservationId) {
  ReservationPatch p;
  p.status = std::string("confirmed");
  // Going through updateReservation means confirming an already confirmed booking writes and
  // records nothing.
  return updateReservation(ctx, reservationId, p);
}

Status cancelReservation(const DomainContext& ctx, const std::string& reservationId) {
  ReservationPatch p;
  p.status = std::string("cancelled");
  return updateReservation(ctx, reservationId, p);
}

std::optional<BilliardReservation> nextReservationForTable(const std::vector<BilliardReservation>& upcoming,
                                                           const std::string& tableId) {
  const BilliardReservation* best = nullptr;
  for (const auto& r : upcoming) {
    if (r.tableId != tableId || (r.status != "pending" && r.status != "confirmed")) continue;
    // Text order equals time order for canonical instants, e.g. "2026-01-01T09:00:00.000Z" sorts
    // before "2026-01-01T10:00:00.000Z"; on a tie the earlier list entry is kept.
    if (!best || r.reservedFrom < best->reservedFrom) best = &r;
  }
  if (!best) return std::nullopt;
  return *best;
}

std::optional<BilliardReservation> findOverlap(const std::vector<BilliardReservation>& upcoming,
                                               const std::string& tableId, const std::string& from,
                                               const std::string& until, const OptText& editingId) {
  auto start = millisFromIso(from);
  auto end = millisFromIso(until);
  // An unreadable, empty or reversed range reports no overlap rather than an error.
  if (!start || !end || *end <= *start) return std::nullopt;
  for (const auto& r : upcoming) {
    // Only cancelled bookings are skipped here, so any other status still counts as a clash.
    if (r.tableId != tableId || r.status == "cancelled") continue;
    if (editingId && r.id == *editingId) continue;
    auto rs = millisFromIso(r.reservedFrom);
    auto re = millisFromIso(r.reservedUntil);
    // With an existing 09:00–10:00 booking, a new 10:00–11:00 span gives rs < end true but re >
    // start false, so no overlap; 09:30–11:00 would return the existing booking.
    if (!rs || !re) continue;
    // Spans that only touch (one ends as the other starts) do not overlap.
    if (*rs<*end&& * re> * start) return r;
  }
  return std::nullopt;
}

}  // namespace kivora::domain
