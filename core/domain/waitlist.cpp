/*
 * Keeps the hall's waitlist: pure estimates and seat offers worked out from table, session and
 * booking records, plus the reads and writes of billiard_waitlist rows. freeFrom gives each
 * table's earliest free instant, and estimateWaits hands those instants to parties in queue order.
 * seatOffers pairs tables that are free now with waiting parties. leaveWaitlist and seatParty
 * first load the entry through waitingEntry, then update it only where its status is still
 * waiting, so a party changed in the meantime is refused with kPartyNotWaiting.
 */
#include "core/domain/waitlist.h"

#include <algorithm>
#include <limits>

#include "core/domain/form_input.h"
#include "core/domain/outbox.h"
#include "core/util/time.h"

namespace kivora::domain {

namespace {

// A sentinel for "no known free time". estimateWaits skips any table that carries it, so it never
// enters the minute arithmetic.
constexpr int64_t kUnknown = std::numeric_limits<int64_t>::max();

// When the table is free for a waiting party at the earliest, or kUnknown.
int64_t freeFrom(const BilliardTable& t, const std::vector<BilliardReservation>& upcoming, int64_t now,
                 const FloorTimeSettings& settings) {
  // An inactive table or one under maintenance is never counted as freeing.
  if (!t.isActive || t.status == kStatusMaintenance) return kUnknown;
  int64_t free = now;
  if (t.activeSession) {
    const BilliardSession& s = *t.activeSession;
    // Play with no fixed end (unlimited, paused, or without a scheduled end) gives no figure; so
    // does an end that cannot be read.
    if (s.isUnlimited || s.pausedAt || !s.scheduledEndAt) return kUnknown;
    auto end = millisFromIso(*s.scheduledEndAt);
    if (!end) return kUnknown;
    // An end already passed counts as now, so free is never earlier than now.
    free = std::max(now, *end);
  }
  // Bookings of the table by start: one that begins before the party could
  // have played its while holds the table until it ends.
  std::vector<const BilliardReservation*> bookings;
  // Only this table's bookings that are active and not yet due as no-shows can hold it.
  for (const auto& r : upcoming)
    if (r.tableId == t.id && bookingActive(r) && !bookingNoShowDue(r, now, settings)) bookings.push_back(&r);
  std::sort(bookings.begin(), bookings.end(),
            [](const auto* a, const auto* b) { return a->reservedFrom < b->reservedFrom; });
  for (const auto* r : bookings) {
    auto from = millisFromIso(r->reservedFrom);
    auto until = millisFromIso(r->reservedUntil);
    // A booking that ends by the time the table is free cannot hold it.
    if (!from || !until || *until <= free) continue;
    // Bookings are in start order, so once one starts a full seating after free, the rest are
    // skipped. Example: free at now+20 min and a booking from now+50 to now+110 gives 50 < 80, so
    // free becomes now+110. A next booking at now+200 meets 200 >= 170 and stops the loop.
    if (*from >= free + kSeatingMinutes * kMillisPerMinute) break;
    free = *until;
  }
  return free;
}

}  // namespace

// Keys are camelCase and absent optionals become JSON null; fromRow reads the snake_case columns
// instead.
Json WaitlistEntry::toJson() const {
  return Json{{"id", id},
              {"businessId", businessId},
              {"partyName", partyName},
              {"partySize", partySize},
              {"phone", jsonOf(phone)},
              {"note", jsonOf(note)},
              {"status", status},
              {"joinedAt", joinedAt},
              {"seatedAt", jsonOf(seatedAt)},
              {"leftAt", jsonOf(leftAt)},
              {"tableId", jsonOf(tableId)},
              {"sessionId", jsonOf(sessionId)},
              {"waitMinutes", waitMinutes ? Json(*waitMinutes) : Json(nullptr)},
              {"createdAt", createdAt},
              {"updatedAt", updatedAt}};
}

WaitlistEntry WaitlistEntry::fromRow(const Row& row) {
  WaitlistEntry e;
  e.id = text(row, "id");
  e.businessId = text(row, "business_id");
  e.partyName = text(row, "party_name");
  // A missing party_size reads as 1 and a missing status as waiting.
  e.partySize = optInteger(row, "party_size").value_or(1);
  e.phone = optText(row, "phone");
  e.note = optText(row, "note");
  e.status = optText(row, "status").value_or(kWaitlistWaiting);
  e.joinedAt = text(row, "joined_at");
  e.seatedAt = optText(row, "seated_at");
  e.leftAt = optText(row, "left_at");
  e.tableId = optText(row, "table_id");
  e.sessionId = optText(row, "session_id");
  e.waitMinutes = optInteger(row, "wait_minutes");
  e.createdAt = text(row, "created_at");
  e.updatedAt = text(row, "updated_at");
  return e;
}

bool tableFits(const BilliardTable& table, int64_t partySize) {
  return !table.capacity || *table.capacity >= partySize;
}

std::vector<WaitEstimate> estimateWaits(const std::vector<WaitlistEntry>& waiting,
                                        const std::vector<BilliardTable>& tables,
                                        const std::vector<BilliardReservation>& upcoming, int64_t nowMillis,
                                        const FloorTimeSettings& settings) {
  // Each table's free instant is worked out once, before parties claim tables.
  std::vector<int64_t> free;
  free.reserve(tables.size());
  for (const auto& t : tables) free.push_back(freeFrom(t, upcoming, nowMillis, settings));
  std::vector<bool> taken(tables.size(), false);
  std::vector<WaitEstimate> out;
  out.reserve(waiting.size());
  for (const auto& party : waiting) {
    std::optional<size_t> best;
    for (size_t i = 0; i < tables.size(); ++i) {
      if (taken[i] || free[i] == kUnknown || !tableFits(tables[i], party.partySize)) continue;
      // The strict < keeps the earlier table in floor order when two free at the same instant.
      if (!best || free[i] < free[*best]) best = i;
    }
    WaitEstimate e;
    if (best) {
      // Once claimed, the table is out for every later party, even if it would free before any
      // other table that fits them.
      taken[*best] = true;
      const int64_t ahead = free[*best] - nowMillis;
      // This rounds up to whole minutes, and ahead is never negative because freeFrom never
      // returns less than now. Examples: 0 ms gives 0, 1 ms gives 1, and 20 min 1 s gives 21.
      e.minutes = (ahead + kMillisPerMinute - 1) / kMillisPerMinute;
      e.tableId = tables[*best].id;
    }
    // A party with no fitting table of known end gets an estimate with both fields empty.
    out.push_back(std::move(e));
  }
  return out;
}

// Each table takes at most one party (the break), and `offered` keeps any party from getting two
// tables.
std::vector<SeatOffer> seatOffers(const std::vector<WaitlistEntry>& waiting, const std::vector<BilliardTable>& tables,
                                  const std::vector<BilliardReservation>& upcoming, int64_t nowMillis,
                                  const FloorTimeSettings& settings) {
  std::vector<SeatOffer> out;
  std::vector<bool> offered(waiting.size(), false);
  for (const auto& t : tables) {
    // Free now means active, idle, no running session, and not held by a booking.
    if (!t.isActive || t.status != kStatusIdle || t.activeSession) continue;
    if (bookingHoldingTable(upcoming, t.id, nowMillis, settings)) continue;
    for (size_t i = 0; i < waiting.size(); ++i) {
      if (offered[i] || waiting[i].status != kWaitlistWaiting || !tableFits(t, waiting[i].partySize)) continue;
      offered[i] = true;
      out.push_back({waiting[i].id, t.id});
      break;
    }
  }
  return out;
}

Result<int64_t> readPartySize(const std::string& text) {
  const std::string t = trim(text);
  auto n = readLeadingInteger(t);
  // Printing the number back and comparing it with the trimmed text refuses leading zeros and
  // trailing words. Example: "05" reads as 5, prints "5", and is refused; so is "3 players".
  if (!n || std::to_string(*n) != t || *n < 1 || *n > kMaxPartySize) return fail(kPartySizeInvalid);
  return *n;
}

int64_t minutesWaited(const std::string& joinedAt, int64_t nowMillis) {
  auto joined = millisFromIso(joinedAt);
  // Whole minutes, rounded down. Example: 119 s gives 1. A join time that cannot be read, or lies
  // ahead of now, gives 0.
  if (!joined || *joined >= nowMillis) return 0;
  return (nowMillis - *joined) / kMillisPerMinute;
}

Result<std::vector<WaitlistEntry>> listWaitlist(const DomainContext& ctx, const std::string& businessId) {
  // The id breaks ties between parties that joined at the same instant, so the order is stable
  // across reads.
  auto rows = ctx.db.select("SELECT * FROM billiard_waitlist WHERE business_id=? AND status=? ORDER BY joined_at, id",
                            {businessId, kWaitlistWaiting});
  if (!rows) return rows.takeError();
  std::vector<WaitlistEntry> out;
  out.reserve(rows->size());
  for (const Row& r : *rows) out.push_back(WaitlistEntry::fromRow(r));
  return out;
}

Result<std::string> addToWaitlist(const DomainContext& ctx, const WaitlistRequest& request) {
  const std::string name = trim(request.partyName);
  if (name.empty()) return fail(kPartyNameRequired);
  if (request.partySize < 1 || request.partySize > kMaxPartySize) return fail(kPartySizeInvalid);
  // Phone and note are trimmed; a blank value is stored as none.
  const OptText phone = request.phone ? trimmedOrNone(*request.phone) : std::nullopt;
  const OptText note = request.note ? trimmedOrNone(*request.note) : std::nullopt;
  const std::string id = ctx.random.uuidV4();
  const std::string now = isoFromMillis(ctx.clock.nowMillis());
  // Keyed by column name, this object becomes the synced record passed to changes.insert.
  Json row = Json::object();
  row["id"] = id;
  row["business_id"] = request.businessId;
  row["party_name"] = name;
  row["party_size"] = request.partySize;
  row["phone"] = jsonOf(phone);
  row["note"] = jsonOf(note);
  row["status"] = kWaitlistWaiting;
  row["joined_at"] = now;
  row["created_at"] = now;
  row["updated_at"] = now;
  Values values;
  for (const auto& [column, value] : row.items()) values.push_back(value);
  return unitOfWork(ctx, now, [&](Changes& changes) -> Result<std::string> {
    auto w = ctx.db.execute(
        "INSERT INTO billiard_waitlist (id, business_id, party_name, party_size, phone, note, status, joined_at, "
        "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        values);
    if (!w) return w.takeError();
    if (Status s = changes.insert(kWaitlistEntity, id, std::move(row)); !s) return s.takeError();
    return id;
  });
}

namespace {

// A missing row and a party that is no longer waiting both give kPartyNotWaiting.
Result<WaitlistEntry> waitingEntry(const DomainContext& ctx, const std::string& entryId) {
  auto rows = ctx.db.select("SELECT * FROM billiard_waitlist WHERE id=?", {entryId});
  if (!rows) return rows.takeError();
  if (rows->empty()) return fail(kPartyNotWaiting);
  WaitlistEntry e = WaitlistEntry::fromRow(rows->front());
  if (e.status != kWaitlistWaiting) return fail(kPartyNotWaiting);
  return e;
}

}  // namespace

Status leaveWaitlist(const DomainContext& ctx, const std::string& entryId) {
  auto entry = waitingEntry(ctx, entryId);
  if (!entry) return entry.takeError();
  const std::string now = isoFromMillis(ctx.clock.nowMillis());
  return unitOfWork(ctx, now, [&](Changes& changes) -> Status {
    // The status guard refuses the update when the entry stopped waiting after waitingEntry read
    // it; rowsAffected is then 0.
    auto w = ctx.db.execute("UPDATE billiard_waitlist SET status=?, left_at=?, updated_at=? WHERE id=? AND status=?",
                            {kWaitlistLeft, now, now, entryId, kWaitlistWaiting});
    if (!w) return w.takeError();
    if (w->rowsAffected == 0) return fail(kPartyNotWaiting);
    // Only status and left_at go into the patch; updated_at is written locally.
    return changes.patch(kWaitlistEntity, entryId, entry->businessId,
                         Json{{"status", kWaitlistLeft}, {"left_at", now}});
  });
}

Result<std::string> seatParty(const DomainContext& ctx, const std::string& entryId, const StartSessionRequest& start) {
  auto entry = waitingEntry(ctx, entryId);
  if (!entry) return entry.takeError();
  // The table is checked for capacity before any play starts, so a party that does not fit starts
  // no session.
  auto table = ctx.db.select("SELECT * FROM billiard_tables WHERE id=?", {start.tableId});
  if (!table) return table.takeError();
  if (table->empty()) return fail(kTableNotFound);
  if (!tableFits(BilliardTable::fromRow(table->front()), entry->partySize)) return fail(kPartyDoesNotFit);
  const std::string clientTs = isoFromMillis(ctx.clock.nowMillis());
  return unitOfWork(ctx, clientTs, [&](Changes& changes) -> Result<std::string> {
    // startSession runs inside this unit of work, so its writes and the seating record go through
    // the same unitOfWork call.
    auto session = startSession(ctx, start);
    if (!session) return session.takeError();
    // Seated as play started: the wait ends at the session's own start.
    auto started = ctx.db.select("SELECT started_at FROM billiard_sessions WHERE id=?", {*session});
    if (!started) return started.takeError();
    const std::string seatedAt = started->empty() ? clientTs : text(started->front(), "started_at");
    // Example: joined at 10:00:00 and started at 10:17:40 gives 17 minutes. A seatedAt that cannot
    // be read falls back to the clock's now.
    const int64_t waited = minutesWaited(entry->joinedAt, millisFromIso(seatedAt).value_or(ctx.clock.nowMillis()));
    auto w = ctx.db.execute(
        "UPDATE billiard_waitlist SET status=?, seated_at=?, table_id=?, session_id=?, wait_minutes=?, updated_at=? "
        "WHERE id=? AND status=?",
        {kWaitlistSeated, seatedAt, start.tableId, *session, waited, clientTs, entryId, kWaitlistWaiting});
    if (!w) return w.takeError();
    if (w->rowsAffected == 0) return fail(kPartyNotWaiting);
    if (Status s = changes.patch(kWaitlistEntity, entryId, entry->businessId,
                                 Json{{"status", kWaitlistSeated},
                                      {"seated_at", seatedAt},
                                      {"table_id", start.tableId},
                                      {"session_id", *session},
                                      {"wait_minutes", waited}});
        !s)
      return s.takeError();
    // The session id is returned; switching the table light is left to the caller.
    return *session;
  });
}

}  // namespace kivora::domain
