/*
 * Turns billiard play into prices and into database changes. The pure billing rules at the top
 * read stored ISO instants and pause lists, fill a PlayToPrice and hand it to priceOf. The
 * operations below read a session row, refuse stale requests before any write, and then write
 * inside unitOfWork. Each operation takes one clock reading and derives every stored instant from
 * it. Rows are written through ctx.db, and the same columns are recorded through Changes (insert
 * or patch) so other devices receive them. Table status follows play: start and a transfer's
 * target set it playing, while end, void and a transfer's source set it idle.
 */
#include "core/domain/sessions.h"

#include <algorithm>
#include <cmath>

#include "core/domain/bill.h"
#include "core/domain/finance.h"
#include "core/domain/form_input.h"
#include "core/domain/outbox.h"
#include "core/domain/rate_rules.h"
#include "core/domain/tariffs.h"
#include "core/util/time.h"

namespace kivora::domain {

// --- billing rules

int64_t elapsedMinutes(int64_t startedAtMillis, int64_t nowMillis) {
  // Example: 90000 ms gives 1, and -30000 ms gives -1 rather than 0, so a start lying ahead yields
  // a negative count that callers such as playedMinutes clamp.
  return floorDiv(nowMillis - startedAtMillis, kMillisPerMinute);  // rounded down, also before the start
}

// Returns nullopt rather than a count when the stored start is not readable, so callers can tell
// an unknown start from zero minutes.
std::optional<int64_t> elapsedMinutes(const std::string& startedAt, int64_t nowMillis) {
  auto start = millisFromIso(startedAt);
  if (!start) return std::nullopt;
  return elapsedMinutes(*start, nowMillis);
}

// Expects durationMinutes above zero, since it is the divisor.
double proportionalPrice(int64_t minutes, int64_t durationMinutes, double price) {
  // The quotient first, then the product, then the ceiling: 31 / 30 x 1500
  // gives 1550.0000000000002 and so 1551, as the hall has always charged.
  const double quotient = static_cast<double>(minutes) / static_cast<double>(durationMinutes);
  return std::ceil(quotient * price);
}

// Linear search by id. A missing id and an id with no match both give nullopt, and the match comes
// back as its own copy.
std::optional<BilliardTariff> findTariff(const std::vector<BilliardTariff>& tariffs, const OptText& tariffId) {
  if (!tariffId) return std::nullopt;
  for (const auto& t : tariffs)
    if (t.id == *tariffId) return t;
  return std::nullopt;
}

// The price frozen on the session is used only when both tariff_price and tariff_duration_minutes
// are set. Otherwise it falls back to the tariff's current price and duration, looked up by
// tariffId.
std::optional<PriceBasis> sessionBasis(const BilliardSession& session, const std::vector<BilliardTariff>& tariffs) {
  if (session.tariffPrice && session.tariffDurationMinutes)
    return PriceBasis{*session.tariffPrice, *session.tariffDurationMinutes};
  if (auto tariff = findTariff(tariffs, session.tariffId)) return PriceBasis{tariff->price, tariff->durationMinutes};
  return std::nullopt;
}

namespace {
// Shared path of quoteSession, offeredAmount and runningEstimate. It converts the start to
// milliseconds, fills a PlayToPrice and prices it with the layered rules. It returns nullopt when
// there is no basis or the start cannot be parsed. Pauses default to none, so callers that pass
// none must hand in a play-clock instant instead.
std::optional<PriceQuote> quotePlay(const std::string& startedAt, const std::optional<PriceBasis>& basis,
                                    bool isUnlimited, const std::string& tableId, const std::string& tableType,
                                    const HallPricing& pricing, const HallDay* day, int64_t nowMillis, bool estimate,
                                    std::vector<PauseSpan> pauses = {}) {
  if (!basis) return std::nullopt;
  auto start = millisFromIso(startedAt);
  if (!start) return std::nullopt;
  PlayToPrice play;
  play.startedAtMillis = *start;
  play.nowMillis = nowMillis;
  play.isUnlimited = isUnlimited;
  play.basis = *basis;
  play.tableId = tableId;
  play.tableType = tableType;
  // With estimate set, priceOf bills at least one minute. The offer at the end leaves it false, so
  // the first minute of unlimited play can cost 0.
  play.atLeastOneMinute = estimate;
  play.pauses = std::move(pauses);
  // The table's own rate and its type's come after the time rules.
  return priceOf(play, layeredRules(pricing.rules, tableId, tableType, *basis), pricing.settings, day);
}

// Keeps only the total of a quote, passing nullopt through.
std::optional<double> totalOf(const std::optional<PriceQuote>& quote) {
  if (!quote) return std::nullopt;
  return quote->total;
}
}  // namespace

// The pause spans are built at the same nowMillis that is priced, so an open pause is cut off
// exactly at the priced instant.
std::optional<PriceQuote> quoteSession(const BilliardSession& session, const std::vector<BilliardTariff>& tariffs,
                                       const std::string& tableType, const HallPricing& pricing, const HallDay* day,
                                       int64_t nowMillis, bool estimate) {
  return quotePlay(session.startedAt, sessionBasis(session, tariffs), session.isUnlimited, session.tableId, tableType,
                   pricing, day, nowMillis, estimate, pauseSpans(session, nowMillis));
}

// Uses empty HallPricing, no table type, no hall day and no pauses, so only the basis and the
// elapsed time decide the total.
std::optional<double> offeredAmount(const BilliardSession& session, const std::vector<BilliardTariff>& tariffs,
                                    int64_t nowMillis) {
  return totalOf(quotePlay(session.startedAt, sessionBasis(session, tariffs), session.isUnlimited, session.tableId, "",
                           HallPricing{}, nullptr, nowMillis, false));
}

// Uses the tariff's current price directly, never a session's frozen basis. Table id and type are
// empty, and with empty HallPricing no rule applies.
std::optional<double> runningEstimate(const std::string& startedAt, const std::optional<BilliardTariff>& tariff,
                                      bool isUnlimited, int64_t nowMillis) {
  std::optional<PriceBasis> basis;
  if (tariff) basis = PriceBasis{tariff->price, tariff->durationMinutes};
  return totalOf(quotePlay(startedAt, basis, isUnlimited, "", "", HallPricing{}, nullptr, nowMillis, true));
}

// Example: a duration of 90 gives the instant 5400000 ms after nowMillis, written through
// isoFromMillis.
std::string scheduledEndFor(int64_t nowMillis, int64_t durationMinutes) {
  return isoFromMillis(nowMillis + durationMinutes * kMillisPerMinute);
}

// An unreadable start counts as 0 minutes, and so does a start in the future: an elapsed -2
// becomes 0.
int64_t playedMinutes(const std::string& startedAt, int64_t nowMillis) {
  return std::max<int64_t>(0, elapsedMinutes(startedAt, nowMillis).value_or(0));
}

// A missing text, or one that does not parse to an array, gives an empty list. Each entry that is
// not a pair of strings is skipped while the others are kept. The instants themselves are not
// checked here; readers skip unparsable ones later.
std::vector<Pause> readPauses(const OptText& pauses) {
  std::vector<Pause> out;
  if (!pauses) return out;
  Json parsed = Json::parse(*pauses, nullptr, false);
  if (!parsed.is_array()) return out;
  for (const Json& p : parsed)
    if (p.is_array() && p.size() == 2 && p[0].is_string() && p[1].is_string())
      out.push_back({p[0].get<std::string>(), p[1].get<std::string>()});
  return out;
}

// Inverse of readPauses: each pause becomes a [from, until] pair in list order, so appending and
// re-serialising keeps the list oldest first.
std::string pausesText(const std::vector<Pause>& pauses) {
  Json out = Json::array();
  for (const Pause& p : pauses) out.push_back(Json::array({p.from, p.until}));
  return out.dump();
}

// Example: closed pauses of 5 and 3 minutes, plus an open pause started 2 minutes before now, give
// 600000 ms. A closed pause whose until precedes its from adds 0, and a pause with an unreadable
// instant adds nothing.
int64_t pausedMillis(const OptText& pauses, const OptText& pausedAt, int64_t nowMillis) {
  int64_t total = 0;
  for (const Pause& p : readPauses(pauses)) {
    auto from = millisFromIso(p.from);
    auto until = millisFromIso(p.until);
    if (from && until) total += std::max<int64_t>(0, *until - *from);
  }
  if (pausedAt)
    if (auto from = millisFromIso(*pausedAt)) total += std::max<int64_t>(0, nowMillis - *from);
  return total;
}

// Reads the same sources as pausedMillis but keeps them as spans for priceOf, with the open pause
// ending at nowMillis. No clamp is applied to a span here.
std::vector<PauseSpan> pauseSpans(const BilliardSession& session, int64_t nowMillis) {
  std::vector<PauseSpan> out;
  for (const Pause& p : readPauses(session.pauses)) {
    auto from = millisFromIso(p.from);
    auto until = millisFromIso(p.until);
    if (from && until) out.push_back({*from, *until});
  }
  if (session.pausedAt)
    if (auto from = millisFromIso(*session.pausedAt)) out.push_back({*from, nowMillis});
  return out;
}

// Example: with 10 minutes paused in total at now N, the result is N - 600000, which the billing
// rules then treat as the current instant.
int64_t playClockMillis(const BilliardSession& session, int64_t nowMillis) {
  return nowMillis - pausedMillis(session.pauses, session.pausedAt, nowMillis);
}

// Money becomes integer minor units before any comparison, so discount plus charged equals the
// amount exactly. Example with factor 100: amount 25.00 at 10 percent gives 250 off a total of
// 2500, so 2.50 off and 22.50 charged.
Result<DiscountResult> applyDiscount(double amount, const DiscountRequest& discount, int64_t factor) {
  if (discount.kind == DiscountKind::None) return DiscountResult{0, amount};
  // The reason is checked before the value, so a discount without a reason reports that error even
  // when its value is also invalid.
  if (!discount.reason || discount.reason->empty()) return fail(kDiscountNeedsReason);
  auto total = toSubunits(amount, factor);
  // Fails when the amount cannot be converted to subunits, or when the value is not finite or not
  // above zero, for either kind.
  if (!total || !std::isfinite(discount.value) || discount.value <= 0) return fail(kDiscountInvalid);
  std::optional<int64_t> off;
  if (discount.kind == DiscountKind::Percent) {
    // 100 percent or more is refused outright. A percentage below 100 can still round up to the
    // whole total and is then refused by the check below.
    if (discount.value >= 100) return fail(kDiscountInvalid);
    off = toSubunits(amount * discount.value / 100.0, factor);
  } else {
    off = toSubunits(discount.value, factor);
  }
  // The discount must round to at least one subunit and stay strictly below the total, so
  // something is always left to charge.
  if (!off || *off <= 0 || *off >= *total) return fail(kDiscountInvalid);
  const double f = static_cast<double>(factor);
  return DiscountResult{static_cast<double>(*off) / f, static_cast<double>(*total - *off) / f};
}

// Separators are em dashes (U+2014), and the minutes are printed as plain digits.
std::string incomeDescription(const std::string& tableName, int64_t durationMinutes) {
  return "Billiard \u2014 " + tableName + " \u2014 " + std::to_string(durationMinutes) + " min";
}

// --- operations

namespace {

// The columns of a session row that the operations check before writing, as read by sessionState.
struct SessionState {
  std::string businessId;
  std::string tableId;
  std::string startedAt;
  OptText endedAt;
  OptText scheduledEndAt;
  bool isUnlimited = false;
  OptText note;
  OptText pausedAt;
  OptText pauses;
};

// The business of table `tableId` (its patch carries it); none when the table is gone.
Result<std::optional<std::string>> tableBusiness(Database& db, const std::string& tableId) {
  auto rows = db.select("SELECT business_id FROM billiard_tables WHERE id=?", {tableId});
  if (!rows) return rows.takeError();
  // A missing table is not an error here. Each caller decides whether it refuses (start) or is
  // tolerated (transfer source, end, void).
  if (rows->empty()) return std::optional<std::string>();
  return std::optional<std::string>(text(rows->front(), "business_id"));
}

// Sets the status of table `tableId` for play and records the patch: the status
// alone, so whatever else another device changed on the table (its name) stays.
Status setPlayStatus(const DomainContext& ctx, Changes& changes, const std::string& tableId,
                     const std::string& businessId, const char* status) {
  // updated_at takes the unit's client timestamp rather than a fresh clock reading.
  auto w = ctx.db.execute("UPDATE billiard_tables SET status=?, updated_at=? WHERE id=?",
                          {status, changes.clientTs(), tableId});
  if (!w) return w.takeError();
  return changes.patch("billiard_tables", tableId, businessId, Json{{"status", status}});
}

// A missing session gives an empty optional, not an error; callers map it to kSessionNotFound.
Result<std::optional<SessionState>> sessionState(Database& db, const std::string& sessionId) {
  auto rows = db.select(
      "SELECT business_id, table_id, started_at, ended_at, scheduled_end_at, is_unlimited, note, paused_at, pauses "
      "FROM billiard_sessions WHERE id=?",
      {sessionId});
  if (!rows) return rows.takeError();
  if (rows->empty()) return std::optional<SessionState>();
  const Row& r = rows->front();
  return std::optional<SessionState>(SessionState{text(r, "business_id"), text(r, "table_id"), text(r, "started_at"),
                                                  optText(r, "ended_at"), optText(r, "scheduled_end_at"),
                                                  flag(r, "is_unlimited"), optText(r, "note"),
                                                  optText(r, "paused_at"), optText(r, "pauses")});
}

// Writes the members (column -> value; null clears) on the session, with
// `updatedAt` when given. Columns come from this file only, never from input.
Status writeMembers(const DomainContext& ctx, const std::string& sessionId, const Json& members,
                    const OptText& updatedAt = std::nullopt) {
  // Without members no statement runs at all, so updated_at is not touched either.
  if (members.empty()) return okStatus();
  std::string sql = "UPDATE billiard_sessions SET ";
  std::vector<Json> values;
  for (const auto& [column, value] : members.items()) {
    // Builds "col=?, col=?" in the order the Json object iterates. Only column names are
    // concatenated; every value is bound.
    sql += (values.empty() ? "" : ", ") + column + "=?";
    values.push_back(value);
  }
  if (updatedAt) {
    sql += ", updated_at=?";
    values.push_back(*updatedAt);
  }
  sql += " WHERE id=?";
  values.push_back(sessionId);
  auto w = ctx.db.execute(sql, values);
  if (!w) return w.takeError();
  return okStatus();
}

// The session `sessionId` while it still runs on `tableId`; refused otherwise
// (another device may have ended or moved it meanwhile).
// The offer of a running session at `nowMillis` under the hall's pricing, for
// an end that brings no bill of its own.
Result<std::optional<PriceQuote>> quoteAtEnd(const DomainContext& ctx, const std::string& sessionId,
                                             const std::string& tableId, int64_t nowMillis) {
  // Loads the full session again rather than using SessionState, since pricing needs its basis and
  // pauses. A session that has vanished yields no quote rather than an error.
  auto session = getSession(ctx, sessionId);
  if (!session) return session.takeError();
  if (!*session) return std::optional<PriceQuote>();
  auto tariffs = listTariffs(ctx, (*session)->businessId);
  if (!tariffs) return tariffs.takeError();
  auto type = ctx.db.select("SELECT type FROM billiard_tables WHERE id=?", {tableId});
  if (!type) return type.takeError();
  // A missing table gives an empty type rather than a refusal.
  const std::string tableType = type->empty() ? std::string() : text(type->front(), "type");
  // The rules as stored now: the floor's copy may not have been read yet.
  auto rules = listRateRules(ctx, (*session)->businessId);
  if (!rules) return rules.takeError();
  // The settings come from the context in memory, while the rules just read from the database
  // replace the context's copy.
  const HallPricing pricing{ctx.pricing.settings, std::move(*rules)};
  const HallDay day = ctx.day();
  // nowMillis is wall time here, since quoteSession subtracts the pauses itself through their
  // spans.
  return quoteSession(**session, *tariffs, tableType, pricing, &day, nowMillis, false);
}

// Shared guard of end, void, pause and resume. The order of checks decides which error wins:
// missing, then ended, then on another table.
Result<SessionState> runningOn(Database& db, const std::string& sessionId, const std::string& tableId) {
  auto state = sessionState(db, sessionId);
  if (!state) return state.takeError();
  if (!*state) return fail(kSessionNotFound);
  if ((*state)->endedAt) return fail(kSessionNotRunning);
  if ((*state)->tableId != tableId) return fail(kSessionMovedAway);
  return std::move(**state);
}

}  // namespace

// LIMIT 1 because only existence matters.
Result<bool> hasRunningSession(Database& db, const std::string& tableId) {
  auto rows = db.select("SELECT id FROM billiard_sessions WHERE table_id=? AND ended_at IS NULL LIMIT 1", {tableId});
  if (!rows) return rows.takeError();
  return !rows->empty();
}

// SELECT * so that BilliardSession::fromRow sees every column.
Result<std::optional<BilliardSession>> getSession(const DomainContext& ctx, const std::string& sessionId) {
  auto rows = ctx.db.select("SELECT * FROM billiard_sessions WHERE id=?", {sessionId});
  if (!rows) return rows.takeError();
  if (rows->empty()) return std::optional<BilliardSession>();
  return std::optional<BilliardSession>(BilliardSession::fromRow(rows->front()));
}

Result<std::string> startSession(const DomainContext& ctx, const StartSessionRequest& request) {
  // The start and the scheduled end come from one reading of this device's
  // clock, so a fixed tariff lasts exactly its minutes whatever clock the
  // page that asked runs on.
  const int64_t nowMillis = ctx.clock.nowMillis();
  OptText scheduledEndAt;
  // Checked before any database read: fixed time without a tariff id is refused immediately.
  if (!request.isUnlimited && !request.tariffId) return fail(kFixedNeedsTariff);
  // Play keeps the price it starts with: its tariff's as it is now, or for
  // unlimited play without one the hall's base hourly rate.
  std::optional<BilliardTariff> tariff;
  // The tariff must belong to the requesting business, so an id of another business reads as not
  // found. For unlimited play a missing tariff is no error, and the basis falls back below.
  if (request.tariffId) {
    auto rows = ctx.db.select("SELECT * FROM billiard_tariffs WHERE id=? AND business_id=?",
                              {*request.tariffId, request.businessId});
    if (!rows) return rows.takeError();
    if (!rows->empty()) tariff = BilliardTariff::fromRow(rows->front());
  }
  if (!request.isUnlimited) {
    if (!tariff) return fail(kTariffNotFound);
    // A duration of 0 or less could not give a scheduled end, so it is refused with the same
    // message as a missing tariff.
    if (tariff->durationMinutes <= 0) return fail(kFixedNeedsTariff);
    scheduledEndAt = scheduledEndFor(nowMillis, tariff->durationMinutes);
  }
  // Example: a 60-minute tariff started at 18:00 with endBy 18:40 ends at 18:40, and with endBy
  // 19:30 it keeps 19:00. Unlimited play has no end of its own, so endBy becomes its scheduled
  // end.
  if (request.endBy) {
    auto limit = millisFromIso(*request.endBy);
    if (!limit || *limit <= nowMillis) return fail(kEndByPassed);
    // A scheduled end that cannot be parsed counts as none, so endBy replaces it.
    auto own = scheduledEndAt ? millisFromIso(*scheduledEndAt) : std::nullopt;
    if (!own || *limit < *own) scheduledEndAt = isoFromMillis(*limit);
  }
  std::optional<PriceBasis> basis;
  if (tariff) {
    // With a tariff, the basis comes from that tariff alone. Without one, startingBasis chooses
    // from the business's tariffs and the hall settings.
    basis = startingBasis(tariff, {}, ctx.pricing.settings);
  } else {
    auto tariffs = listTariffs(ctx, request.businessId);
    if (!tariffs) return tariffs.takeError();
    basis = startingBasis(std::nullopt, *tariffs, ctx.pricing.settings);
  }
  // rate_per_hour is stored as 0 when no basis was found.
  const double ratePerHour = basis ? basis->hourlyRate() : 0.0;
  // Another device may already have started play here; a second open session
  // on one table would be lost from the floor.
  auto busy = hasRunningSession(ctx.db, request.tableId);
  if (!busy) return busy.takeError();
  if (*busy) return fail(kTableBusy);

  // The table's own business, not the request's, goes with the table patch.
  auto tableBiz = tableBusiness(ctx.db, request.tableId);
  if (!tableBiz) return tableBiz.takeError();
  if (!*tableBiz) return fail(kTableNotFound);

  // The id, timestamp and note are computed before the unit, so the lambda only writes.
  const std::string id = ctx.random.uuidV4();
  const std::string now = isoFromMillis(nowMillis);
  const OptText note = request.note ? trimmedOrNone(*request.note) : std::nullopt;
  // The insert, its change record and the table status are grouped in one unit; an error returned
  // by the lambda becomes the result.
  return unitOfWork(ctx, now, [&](Changes& changes) -> Result<std::string> {
    // The whole new row, every column, as the other devices are to hold it.
    Json row = Json::object();
    row["id"] = id;
    row["business_id"] = request.businessId;
    row["table_id"] = request.tableId;
    row["tariff_id"] = jsonOf(request.tariffId);
    row["started_at"] = now;
    row["ended_at"] = nullptr;
    row["duration_minutes"] = nullptr;
    row["rate_per_hour"] = ratePerHour;
    row["amount"] = nullptr;
    row["payment_method"] = nullptr;
    row["counterparty_id"] = nullptr;
    row["note"] = jsonOf(note);
    row["finance_transaction_id"] = nullptr;
    row["scheduled_end_at"] = jsonOf(scheduledEndAt);
    row["is_unlimited"] = request.isUnlimited ? 1 : 0;
    row["created_at"] = now;
    row["updated_at"] = now;
    row["tariff_price"] = basis ? Json(basis->price) : Json(nullptr);
    row["tariff_duration_minutes"] = basis ? Json(basis->durationMinutes) : Json(nullptr);
    // Columns the insert leaves unset are spelled out as null, so the handed-over row carries
    // every column.
    for (const char* settlement : {"voided_at", "void_reason", "offered_amount", "discount_amount", "discount_percent",
                                   "discount_reason", "paused_at", "pauses", "bill", "light_off_at"})
      row[settlement] = nullptr;
    // The insert binds the same values as the Json row; the frozen price and duration are taken
    // from the row itself, so both stay identical.
    auto w = ctx.db.execute(
        "INSERT INTO billiard_sessions (id, business_id, table_id, tariff_id, started_at, rate_per_hour, "
        "tariff_price, tariff_duration_minutes, scheduled_end_at, is_unlimited, note, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {id, request.businessId, request.tableId, jsonOf(request.tariffId), now, ratePerHour, row["tariff_price"],
         row["tariff_duration_minutes"], jsonOf(scheduledEndAt), request.isUnlimited ? 1 : 0, jsonOf(note), now,
         now});
    if (!w) return w.takeError();
    if (Status s = changes.insert("billiard_sessions", id, std::move(row)); !s) return s.takeError();
    // The table is marked playing inside the same unit, after the session is inserted.
    if (Status t = setPlayStatus(ctx, changes, request.tableId, **tableBiz, kStatusPlaying); !t) return t.takeError();
    return id;
  });
}

Result<std::string> extendSession(const DomainContext& ctx, const std::string& sessionId, int64_t minutes) {
  // Checked first, before any read.
  if (minutes <= 0) return fail("Minutes to add must be positive");
  auto state = sessionState(ctx.db, sessionId);
  if (!state) return state.takeError();
  if (!*state) return fail(kSessionNotFound);
  if ((*state)->endedAt) return fail(kSessionNotRunning);

  const int64_t nowMillis = ctx.clock.nowMillis();
  const std::string now = isoFromMillis(nowMillis);
  // Example: an end 10 minutes ahead plus 30 gives now + 40 minutes. A past end, or none at all,
  // gives now + 30, so overrun time is not credited back.
  int64_t base = nowMillis;
  if ((*state)->scheduledEndAt)
    if (auto end = millisFromIso(*(*state)->scheduledEndAt)) base = std::max(base, *end);
  const std::string newEnd = isoFromMillis(base + minutes * kMillisPerMinute);
  return unitOfWork(ctx, now, [&](Changes& changes) -> Result<std::string> {
    // The row always gets is_unlimited=0, but the patch carries it only when it was set, keeping
    // the change minimal.
    auto w = ctx.db.execute("UPDATE billiard_sessions SET scheduled_end_at=?, is_unlimited=0, updated_at=? WHERE id=?",
                            {newEnd, now, sessionId});
    if (!w) return w.takeError();
    Json members{{"scheduled_end_at", newEnd}};
    if ((*state)->isUnlimited) members["is_unlimited"] = 0;
    if (Status s = changes.patch("billiard_sessions", sessionId, (*state)->businessId, std::move(members)); !s)
      return s.takeError();
    return newEnd;
  });
}

Status transferSession(const DomainContext& ctx, const TransferRequest& request) {
  auto state = sessionState(ctx.db, request.sessionId);
  if (!state) return state.takeError();
  if (!*state) return fail(kSessionNotFound);
  if ((*state)->endedAt) return fail(kSessionNotRunning);
  if ((*state)->tableId != request.fromTableId) return fail(kSessionMovedAway);
  // This check comes after the session checks, so a stale source reports that the session moved
  // away first.
  if (request.toTableId == request.fromTableId) return fail("The session is already on this table");
  auto target = ctx.db.select("SELECT status, business_id FROM billiard_tables WHERE id=?", {request.toTableId});
  if (!target) return target.takeError();
  if (target->empty()) return fail(kTableNotFound);
  // The target must both show idle status and hold no open session.
  if (text(target->front(), "status") != kStatusIdle) return fail(kTargetNotFree);
  auto busy = hasRunningSession(ctx.db, request.toTableId);
  if (!busy) return busy.takeError();
  if (*busy) return fail(kTargetNotFree);

  const std::string toBusiness = text(target->front(), "business_id");
  // The source table's business is read before the unit. A missing source is allowed and only
  // skips its status change.
  auto fromBusiness = tableBusiness(ctx.db, request.fromTableId);
  if (!fromBusiness) return fromBusiness.takeError();

  const std::string now = isoFromMillis(ctx.clock.nowMillis());
  return unitOfWork(ctx, now, [&](Changes& changes) -> Status {
    auto s = ctx.db.execute("UPDATE billiard_sessions SET table_id=?, updated_at=? WHERE id=?",
                            {request.toTableId, now, request.sessionId});
    if (!s) return s.takeError();
    if (Status p = changes.patch("billiard_sessions", request.sessionId, (*state)->businessId,
                                 Json{{"table_id", request.toTableId}});
        !p)
      return p;
    // The table left behind may have gone meanwhile (sync): only its row is missing then.
    if (*fromBusiness)
      if (Status from = setPlayStatus(ctx, changes, request.fromTableId, **fromBusiness, kStatusIdle); !from)
        return from;
    // The target's status is set last, after the session patch and the release of the source.
    return setPlayStatus(ctx, changes, request.toTableId, toBusiness, kStatusPlaying);
  });
}

// Convenience overload that packs the three ids into a TransferRequest.
Status transferSession(const DomainContext& ctx, const std::string& sessionId, const std::string& fromTableId,
                       const std::string& toTableId) {
  TransferRequest r;
  r.sessionId = sessionId;
  r.fromTableId = fromTableId;
  r.toTableId = toTableId;
  return transferSession(ctx, r);
}

// Example: start note "regular" and end note " birthday " give "regular — birthday". An end note
// that equals the start note after trimming gives "regular" once.
OptText combinedNote(const OptText& startNote, const OptText& endNote) {
  const OptText first = startNote ? trimmedOrNone(*startNote) : std::nullopt;
  const OptText second = endNote ? trimmedOrNone(*endNote) : std::nullopt;
  if (!first) return second;
  if (!second || *second == *first) return first;
  return *first + kNoteSeparator + *second;
}

Status endSession(const DomainContext& ctx, const std::string& sessionId, const std::string& tableId,
                  const EndSessionPayment& payment) {
  // Another device may have ended or moved the session meanwhile: a second
  // income record must never be written, so check before anything is.
  auto state = runningOn(ctx.db, sessionId, tableId);
  if (!state) return state.takeError();
  // The amount is validated before the discount, and both before any write.
  if (!isValidAmount(payment.amount)) return fail(kAmountInvalid);
  // The factor follows the business currency, so rounding happens in its minor units.
  auto settled = applyDiscount(payment.amount, payment.discount, subunitFactor(businessCurrency(ctx)));
  if (!settled) return settled.takeError();

  const int64_t nowMillis = ctx.clock.nowMillis();
  const std::string now = isoFromMillis(nowMillis);
  // The end instant is moved back by all paused time, including the open pause up to now. Example:
  // 50 minutes since the start with 8 paused gives 42 minutes.
  const int64_t played = nowMillis - pausedMillis(state->pauses, state->pausedAt, nowMillis);
  const int64_t minutes = playedMinutes(state->startedAt, played);
  // A missing table is tolerated here; it only skips freeing the table at the end.
  auto tableBiz = tableBusiness(ctx.db, tableId);
  if (!tableBiz) return tableBiz.takeError();
  IncomeRequest income;
  income.businessId = payment.businessId;
  income.category = "service";
  income.amount = settled->charged;
  // The income date follows the hall day of the end instant, not of the start.
  income.date = ctx.day().dateOf(nowMillis);  // the hall day of the payment
  income.description = incomeDescription(payment.tableName, minutes);
  income.sessionId = sessionId;
  const OptText note = combinedNote(state->note, payment.note);

  // A quote from the dialog wins, so the stored bill matches what the operator saw. Otherwise the
  // play is priced at this clock reading.
  std::optional<PriceQuote> quote = payment.quote;
  if (!quote) {
    auto priced = quoteAtEnd(ctx, sessionId, tableId, nowMillis);
    if (!priced) return priced.takeError();
    quote = std::move(*priced);
  }
  BillSettlement settlement;
  settlement.amount = payment.amount;
  settlement.discount = settled->discount;
  if (payment.discount.kind == DiscountKind::Percent) settlement.discountPercent = payment.discount.value;
  settlement.discountReason = payment.discount.reason;
  settlement.charged = settled->charged;
  // The bill text is built before the unit, from the quote and the settled discount.
  const std::string bill = billText(settledBill(quote, !state->isUnlimited, settlement));

  // The income, the closed session and the freed table land together or not at
  // all: a failure anywhere leaves the play running and no money recorded, so
  // ending it again writes exactly one income.
  return unitOfWork(ctx, now, [&](Changes& changes) -> Status {
    // The income is recorded first so that its id can be stored on the session in the same unit.
    auto financeId = recordIncome(ctx, changes, income, nowMillis);
    if (!financeId) return financeId.takeError();
    auto s = ctx.db.execute(
        "UPDATE billiard_sessions SET ended_at=?, duration_minutes=?, amount=?, payment_method=?, note=?, "
        "finance_transaction_id=?, updated_at=? WHERE id=?",
        {now, minutes, settled->charged, payment.paymentMethod, jsonOf(note), *financeId, now, sessionId});
    if (!s) return s.takeError();
    Json members{{"ended_at", now},
                 {"duration_minutes", minutes},
                 {"amount", settled->charged},
                 {"payment_method", payment.paymentMethod}};
    // The note is handed over only when it differs from the stored one.
    if (note != state->note) members["note"] = jsonOf(note);
    members["finance_transaction_id"] = *financeId;
    // What the bill shows beside the amount, written only when there is any,
    // so a hall that uses none of it sends what it always sent.
    Json settlement{{"bill", bill}};
    const bool discounted = payment.discount.kind != DiscountKind::None;
    // The offer is kept only when it adds something: a discount was given, or the amount differs
    // from the offer.
    if (payment.offeredAmount && (discounted || *payment.offeredAmount != payment.amount))
      settlement["offered_amount"] = *payment.offeredAmount;
    if (discounted) {
      settlement["discount_amount"] = settled->discount;
      settlement["discount_percent"] =
          payment.discount.kind == DiscountKind::Percent ? Json(payment.discount.value) : Json(nullptr);
      settlement["discount_reason"] = jsonOf(payment.discount.reason);
    }
    // An open pause is closed at the end instant and appended, so the stored pauses cover the
    // whole session.
    if (state->pausedAt) {
      auto pauses = readPauses(state->pauses);
      pauses.push_back({*state->pausedAt, now});
      settlement["paused_at"] = nullptr;
      settlement["pauses"] = pausesText(pauses);
    }
    // No updated_at is passed, because the main update above has already set it.
    if (Status w = writeMembers(ctx, sessionId, settlement); !w) return w;
    // The settlement columns join the patch, so other devices receive everything in one change.
    members.update(settlement);
    if (Status p = changes.patch("billiard_sessions", sessionId, state->businessId, std::move(members)); !p)
      return p;
    if (!*tableBiz) return okStatus();  // the table is gone (sync): the play still ends
    return setPlayStatus(ctx, changes, tableId, **tableBiz, kStatusIdle);
  });
}

Status voidSession(const DomainContext& ctx, const std::string& sessionId, const std::string& tableId,
                   const std::string& reason) {
  auto state = runningOn(ctx.db, sessionId, tableId);
  if (!state) return state.takeError();
  // The reason is checked after the running check, and a reason that is empty after trimming reads
  // as none.
  const OptText why = trimmedOrNone(reason);
  if (!why) return fail(kVoidPlayNeedsReason);

  const int64_t nowMillis = ctx.clock.nowMillis();
  const std::string now = isoFromMillis(nowMillis);
  // Played time excludes every pause, as in endSession.
  const int64_t played = nowMillis - pausedMillis(state->pauses, state->pausedAt, nowMillis);
  auto tableBiz = tableBusiness(ctx.db, tableId);
  if (!tableBiz) return tableBiz.takeError();
  // No income and no amount: the play counts in no revenue, and history lists
  // it with its reason.
  Json members{{"ended_at", now},
               {"duration_minutes", playedMinutes(state->startedAt, played)},
               {"voided_at", now},
               {"void_reason", *why}};
  // As in endSession, an open pause is closed at the end instant.
  if (state->pausedAt) {
    auto pauses = readPauses(state->pauses);
    pauses.push_back({*state->pausedAt, now});
    members["paused_at"] = nullptr;
    members["pauses"] = pausesText(pauses);
  }
  return unitOfWork(ctx, now, [&](Changes& changes) -> Status {
    // One members object serves both the database write and the patch, so both carry the same
    // columns, updated_at aside.
    if (Status w = writeMembers(ctx, sessionId, members, now); !w) return w;
    if (Status p = changes.patch("billiard_sessions", sessionId, state->businessId, members); !p) return p;
    if (!*tableBiz) return okStatus();
    return setPlayStatus(ctx, changes, tableId, **tableBiz, kStatusIdle);
  });
}

Status pauseSession(const DomainContext& ctx, const std::string& sessionId, const std::string& tableId) {
  auto state = runningOn(ctx.db, sessionId, tableId);
  if (!state) return state.takeError();
  // Pausing twice is refused, so paused_at always marks the start of the current pause.
  if (state->pausedAt) return fail(kSessionPaused);
  const std::string now = isoFromMillis(ctx.clock.nowMillis());
  const Json members{{"paused_at", now}};
  return unitOfWork(ctx, now, [&](Changes& changes) -> Status {
    if (Status w = writeMembers(ctx, sessionId, members, now); !w) return w;
    return changes.patch("billiard_sessions", sessionId, state->businessId, members);
  });
}

Status resumeSession(const DomainContext& ctx, const std::string& sessionId, const std::string& tableId) {
  auto state = runningOn(ctx.db, sessionId, tableId);
  if (!state) return state.takeError();
  if (!state->pausedAt) return fail(kSessionNotPaused);
  const int64_t nowMillis = ctx.clock.nowMillis();
  const std::string now = isoFromMillis(nowMillis);
  auto pauses = readPauses(state->pauses);
  // The open pause becomes a closed [paused_at, now] entry appended last, keeping the list oldest
  // first.
  pauses.push_back({*state->pausedAt, now});
  Json members{{"paused_at", nullptr}, {"pauses", pausesText(pauses)}};
  // A fixed-time end moves on by the pause, so the time bought is all played.
  if (state->scheduledEndAt) {
    auto end = millisFromIso(*state->scheduledEndAt);
    auto from = millisFromIso(*state->pausedAt);
    // Example: an end at 19:00, paused at 18:20 and resumed at 18:35, moves to 19:15. A resume at
    // or before the pause start, or an unreadable instant, leaves the end as it was.
    if (end && from && nowMillis > *from) members["scheduled_end_at"] = isoFromMillis(*end + (nowMillis - *from));
  }
  return unitOfWork(ctx, now, [&](Changes& changes) -> Status {
    if (Status w = writeMembers(ctx, sessionId, members, now); !w) return w;
    return changes.patch("billiard_sessions", sessionId, state->businessId, members);
  });
}

}  // namespace kivora::domain
