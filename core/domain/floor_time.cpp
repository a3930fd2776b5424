/*
 * Decides, from bookings, sessions and the hall's timekeeping settings, what falls due at an
 * instant, and makes the writes that follow. The pure checks share startOf and bookingActive. The
 * card lookup and the hold lookup differ only in the window of minutes they pass to
 * firstBookingWithin. Each writer first reads the stored row and returns false when the wanted
 * value is already there or the record no longer qualifies. It then writes inside unitOfWork.
 * listBookingsDue and listTimedPlay supply the rows a caller runs through these checks.
 */
#include "core/domain/floor_time.h"

#include "core/domain/outbox.h"
#include "core/domain/reservations.h"
#include "core/domain/sessions.h"
#include "core/domain/tables.h"
#include "core/util/time.h"

namespace kivora::domain {

namespace {

constexpr int64_t kMinute = 60 * 1000;
// A day in milliseconds: listBookingsDue leaves out bookings that started longer ago than this.
constexpr int64_t kCatchUpMillis = 24 * 60 * kMinute;

// A whole number of minutes in [low, high] from the form.
std::optional<int> readMinutes(const Json& field, int low, int high) {
  // Only integer JSON numbers pass, so a fraction such as 2.5 or a numeric string is refused, not
  // rounded.
  if (!field.is_number_integer()) return std::nullopt;
  const int64_t v = field.get<int64_t>();
  if (v < low || v > high) return std::nullopt;
  return static_cast<int>(v);
}

// The booking's start, when it can be read.
std::optional<int64_t> startOf(const BilliardReservation& r) { return millisFromIso(r.reservedFrom); }

// The table's first active booking, by start, whose start lies within
// `aheadMinutes` of now and whose grace has not run out.
std::optional<BilliardReservation> firstBookingWithin(const std::vector<BilliardReservation>& upcoming,
                                                      const std::string& tableId, int64_t nowMillis, int aheadMinutes,
                                                      const FloorTimeSettings& settings) {
  const BilliardReservation* best = nullptr;
  for (const auto& r : upcoming) {
    if (r.tableId != tableId || !bookingActive(r)) continue;
    auto start = startOf(r);
    // A booking that has already started gives a negative difference and passes. With a 30-minute
    // window, a start 10 minutes ahead passes and one 45 minutes ahead does not. An unreadable
    // start is skipped.
    if (!start || *start - nowMillis > aheadMinutes * kMinute) continue;
    // Started bookings stay only until their grace ends: with 15 grace minutes, one that started
    // 20 minutes ago is skipped.
    if (bookingNoShowDue(r, nowMillis, settings)) continue;
    // Compares the stored start texts, not the parsed millis; on equal texts the entry met first
    // in `upcoming` is kept.
    if (!best || r.reservedFrom < best->reservedFrom) best = &r;
  }
  if (!best) return std::nullopt;
  return *best;
}

}  // namespace

FloorTimeSettings readFloorTimeForm(const Json& form, const FloorTimeSettings& current,
                                    std::map<std::string, std::string>& errors) {
  // Starts from `current`, so absent or refused members keep their values while valid ones still
  // apply.
  FloorTimeSettings next = current;
  if (!form.is_object()) return next;
  struct Field {
    const char* name;
    // A pointer to member lets the one loop below write each field of `next`.
    int FloorTimeSettings::*member;
    int low;
    int high;
  };
  static const Field fields[] = {
      {"bookingShowMinutes", &FloorTimeSettings::bookingShowMinutes, 0, kMaxBookingShowMinutes},
      {"holdMinutes", &FloorTimeSettings::holdMinutes, 0, kMaxHoldMinutes},
      {"noShowGraceMinutes", &FloorTimeSettings::noShowGraceMinutes, 1, kMaxNoShowGraceMinutes},
      {"warningMinutes", &FloorTimeSettings::warningMinutes, 0, kMaxWarningMinutes},
  };
  for (const Field& f : fields) {
    auto it = form.find(f.name);
    if (it == form.end()) continue;
    if (auto minutes = readMinutes(*it, f.low, f.high))
      next.*(f.member) = *minutes;
    else
      errors[f.name] = "billiard.settings.floorTime.minutesInvalid";
  }
  // A prepaidLightOff that is not a boolean is ignored without an entry in `errors`, unlike the
  // minute fields.
  if (auto it = form.find("prepaidLightOff"); it != form.end() && it->is_boolean())
    next.prepaidLightOff = it->get<bool>();
  return next;
}

Json floorTimeSettingsJson(const FloorTimeSettings& s) {
  return Json{{"bookingShowMinutes", s.bookingShowMinutes},
              {"holdMinutes", s.holdMinutes},
              {"noShowGraceMinutes", s.noShowGraceMinutes},
              {"prepaidLightOff", s.prepaidLightOff},
              {"warningMinutes", s.warningMinutes}};
}

bool bookingActive(const BilliardReservation& r) { return r.status == "pending" || r.status == "confirmed"; }

std::optional<BilliardReservation> bookingShownOnCard(const std::vector<BilliardReservation>& upcoming,
                                                      const std::string& tableId, int64_t nowMillis,
                                                      const FloorTimeSettings& settings) {
  return firstBookingWithin(upcoming, tableId, nowMillis, settings.bookingShowMinutes, settings);
}

std::optional<BilliardReservation> bookingHoldingTable(const std::vector<BilliardReservation>& upcoming,
                                                       const std::string& tableId, int64_t nowMillis,
                                                       const FloorTimeSettings& settings) {
  return firstBookingWithin(upcoming, tableId, nowMillis, settings.holdMinutes, settings);
}

int64_t minutesUntilBooking(const BilliardReservation& r, int64_t nowMillis) {
  auto start = startOf(r);
  // Integer division rounds the positive gap down: a start 90.5 minutes ahead gives 90.
  if (!start || *start <= nowMillis) return 0;
  return (*start - nowMillis) / kMinute;
}

bool bookingReminderDue(const BilliardReservation& r, int64_t nowMillis) {
  auto start = startOf(r);
  // No grace here: the reminder comes at the start itself, while the no-show waits
  // noShowGraceMinutes more.
  return bookingActive(r) && start && *start <= nowMillis;
}

bool bookingNoShowDue(const BilliardReservation& r, int64_t nowMillis, const FloorTimeSettings& settings) {
  auto start = startOf(r);
  // Example: a start at 18:00 with 15 grace minutes is due from 18:15 exactly, since the test is
  // <=.
  return bookingActive(r) && start && *start + settings.noShowGraceMinutes * kMinute <= nowMillis;
}

bool playLightOffDue(const BilliardSession& s, int64_t nowMillis, const FloorTimeSettings& settings) {
  if (!settings.prepaidLightOff || !s.running() || s.pausedAt || !s.scheduledEndAt) return false;
  // A light already switched off at this very end is not switched again. If the end was moved,
  // lightOffAt no longer equals it, and the new end falls due.
  if (s.lightOffAt && *s.lightOffAt == *s.scheduledEndAt) return false;
  auto end = millisFromIso(*s.scheduledEndAt);
  return end && *end <= nowMillis;
}

bool playWarningDue(const BilliardSession& s, int64_t nowMillis, const FloorTimeSettings& settings) {
  // Warnings are given only where the light goes off at the end, and 0 minutes turns them off.
  if (!settings.prepaidLightOff || settings.warningMinutes <= 0) return false;
  if (!s.running() || s.pausedAt || !s.scheduledEndAt) return false;
  auto end = millisFromIso(*s.scheduledEndAt);
  // Example: with an end at 20:00 and 5 warning minutes, this is due from 19:55 until just before
  // 20:00; from then on playLightOffDue applies.
  return end && nowMillis < *end && *end - settings.warningMinutes * kMinute <= nowMillis;
}

bool lightBlinks(const BilliardTable& table) {
  if (!table.lightIsOn || !table.lightDriver) return false;
  return *table.lightDriver == "http_relay" || *table.lightDriver == "modbus_tcp";
}

Result<bool> holdTableForBooking(const DomainContext& ctx, const BilliardReservation& r) {
  auto table = getTable(ctx, r.tableId);
  if (!table) return table.takeError();
  // A missing table, or one whose status is not idle (reserved included), gets no write, so
  // repeated calls yield false.
  if (!*table || (*table)->status != kStatusIdle) return false;
  auto busy = hasRunningSession(ctx.db, r.tableId);
  if (!busy) return busy.takeError();
  // A running play blocks the hold whatever the table's status reads.
  if (*busy) return false;
  TablePatch patch;
  patch.status = std::string(kStatusReserved);
  if (Status s = updateTable(ctx, r.tableId, patch); !s) return s.takeError();
  return true;
}

Result<bool> markBookingNoShow(const DomainContext& ctx, const std::string& reservationId, int64_t nowMillis,
                               const FloorTimeSettings& settings) {
  auto rows = ctx.db.select("SELECT * FROM billiard_reservations WHERE id=?", {reservationId});
  if (!rows) return rows.takeError();
  // An unknown id writes nothing.
  if (rows->empty()) return false;
  const BilliardReservation booking = BilliardReservation::fromRow(rows->front());
  // The check runs on the stored row: a booking already marked no_show is no longer active, so a
  // second call yields false.
  if (!bookingNoShowDue(booking, nowMillis, settings)) return false;
  // Another booking of the table that has started and is still awaited keeps it held.
  const std::string now = isoFromMillis(nowMillis);
  auto others = ctx.db.select(
      "SELECT * FROM billiard_reservations WHERE table_id=? AND id != ? AND status IN ('pending', 'confirmed') "
      "AND reserved_from <= ? AND reserved_until > ?",
      {booking.tableId, reservationId, now, now});
  if (!others) return others.takeError();
  bool stillHeld = false;
  // One other booking still inside its grace is enough to keep the table reserved.
  for (const Row& row : *others)
    if (!bookingNoShowDue(BilliardReservation::fromRow(row), nowMillis, settings)) stillHeld = true;
  auto table = getTable(ctx, booking.tableId);
  if (!table) return table.takeError();
  // Only a table that still reads reserved is freed; one since put in play or otherwise changed is
  // left as it is.
  const bool frees = !stillHeld && *table && (*table)->status == kStatusReserved;
  // Both updates run in one unit of work, so marking the no-show and freeing the table are
  // committed together.
  Status written = unitOfWork(ctx, now, [&](Changes&) -> Status {
    ReservationPatch patch;
    patch.status = std::string(kReservationNoShow);
    if (Status s = updateReservation(ctx, reservationId, patch); !s) return s;
    if (!frees) return okStatus();
    TablePatch free;
    free.status = std::string(kStatusIdle);
    return updateTable(ctx, booking.tableId, free);
  });
  if (!written) return written.takeError();
  return true;
}

Result<bool> markPlayLightOff(const DomainContext& ctx, const std::string& sessionId, const std::string& scheduledEnd) {
  auto rows = ctx.db.select(
      "SELECT business_id, light_off_at FROM billiard_sessions WHERE id=? AND ended_at IS NULL AND "
      "scheduled_end_at=?",
      {sessionId, scheduledEnd});
  if (!rows) return rows.takeError();
  // The query matches only while the play runs with this same end. A stored light_off_at equal to
  // that end means the value is already kept, so nothing is written.
  if (rows->empty() || optText(rows->front(), "light_off_at") == OptText(scheduledEnd)) return false;
  const std::string businessId = text(rows->front(), "business_id");
  const std::string now = isoFromMillis(ctx.clock.nowMillis());
  Status written = unitOfWork(ctx, now, [&](Changes& changes) -> Status {
    auto w = ctx.db.execute("UPDATE billiard_sessions SET light_off_at=?, updated_at=? WHERE id=?",
                            {scheduledEnd, now, sessionId});
    if (!w) return w.takeError();
    // The patch carries only light_off_at, the value every device derives alike from the scheduled
    // end.
    return changes.patch("billiard_sessions", sessionId, businessId, Json{{"light_off_at", scheduledEnd}});
  });
  if (!written) return written.takeError();
  return true;
}

Result<std::vector<BilliardReservation>> listBookingsDue(const DomainContext& ctx, const std::string& businessId,
                                                         int64_t nowMillis) {
  auto rows = ctx.db.select(
      "SELECT b.*, t.name AS table_name FROM billiard_reservations b LEFT JOIN billiard_tables t ON t.id = b.table_id "
      "WHERE b.business_id=? AND b.status IN ('pending', 'confirmed') AND b.reserved_from <= ? AND b.reserved_from > ? "
      "ORDER BY b.reserved_from, b.id",
      {businessId, isoFromMillis(nowMillis), isoFromMillis(nowMillis - kCatchUpMillis)});
  if (!rows) return rows.takeError();
  return BilliardReservation::fromRows(std::move(*rows));
}

Result<std::vector<BilliardSession>> listTimedPlay(const DomainContext& ctx, const std::string& businessId) {
  auto rows = ctx.db.select(
      "SELECT * FROM billiard_sessions WHERE business_id=? AND ended_at IS NULL AND scheduled_end_at IS NOT NULL "
      "ORDER BY started_at, id",
      {businessId});
  if (!rows) return rows.takeError();
  return BilliardSession::fromRows(std::move(*rows));
}

}  // namespace kivora::domain
