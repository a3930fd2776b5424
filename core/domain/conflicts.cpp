/*
 * Finds, for one business, plays counted as paid more than once and tables with more than one
 * running play, and settles a paid-twice play either by marking it kept or by voiding one payment.
 * findConflicts only reads: incomes grouped by play, the plays they belong to, and the open plays
 * of crowded tables. keepBothPayments and voidPayment each check the play's standing incomes again
 * before writing. They then make their updates inside unitOfWork and record only the changed
 * columns through Changes::patch. A play marked by paid_twice_kept_at drops out of both paid-twice
 * reads.
 */
#include "core/domain/conflicts.h"

#include <map>

#include "core/domain/form_input.h"
#include "core/domain/outbox.h"
#include "core/util/time.h"

namespace kivora::domain {

namespace {

// A play's incomes that still count, oldest first; ties by id so every
// device lists them alike.
constexpr const char* kStandingIncomesSql =
    "SELECT f.session_id, f.id, f.amount, f.created_at, f.description FROM finance_transactions f "
    "WHERE f.session_id IN (SELECT c.session_id FROM finance_session_incomes c "
    "  JOIN billiard_sessions s2 ON s2.id = c.session_id "
    "  WHERE c.business_id = ? AND c.standing > 1 AND s2.paid_twice_kept_at IS NULL) "
    "AND f.type = 'income' AND f.voided_at IS NULL "
    "ORDER BY f.session_id, f.created_at, f.id";

// One play's incomes that are not voided, oldest first, with no check of business or kept marker;
// both actions use it to confirm the play is still paid twice.
Result<std::vector<ConflictPayment>> standingIncomes(Database& db, const std::string& sessionId) {
  auto rows = db.select(
      "SELECT id, amount, created_at, description FROM finance_transactions "
      "WHERE session_id = ? AND type = 'income' AND voided_at IS NULL ORDER BY created_at, id",
      {sessionId});
  if (!rows) return rows.takeError();
  std::vector<ConflictPayment> out;
  // A missing amount reads as 0.
  for (const Row& r : *rows)
    out.push_back(
        {text(r, "id"), optNumber(r, "amount").value_or(0), text(r, "created_at"), optText(r, "description")});
  return out;
}

}  // namespace

Json ConflictPayment::toJson() const {
  return Json{{"id", id}, {"amount", amount}, {"createdAt", createdAt}, {"description", jsonOf(description)}};
}

Json PaidTwice::toJson() const {
  Json list = Json::array();
  for (const auto& p : payments) list.push_back(p.toJson());
  return Json{{"sessionId", sessionId}, {"tableId", tableId},         {"tableName", jsonOf(tableName)},
              {"startedAt", startedAt}, {"endedAt", jsonOf(endedAt)}, {"payments", std::move(list)}};
}

Json PlayedTwice::toJson() const {
  Json list = Json::array();
  // sessionIds and startedAts are filled pairwise in findConflicts, so one index names one play's
  // id and its start.
  for (size_t i = 0; i < sessionIds.size(); ++i)
    list.push_back(Json{{"id", sessionIds[i]}, {"startedAt", startedAts[i]}});
  return Json{{"tableId", tableId}, {"tableName", tableName}, {"sessions", std::move(list)}};
}

Json Conflicts::toJson() const {
  Json paid = Json::array(), played = Json::array();
  for (const auto& p : paidTwice) paid.push_back(p.toJson());
  for (const auto& p : playedTwice) played.push_back(p.toJson());
  return Json{{"paidTwice", std::move(paid)}, {"playedTwice", std::move(played)}};
}

Result<Conflicts> findConflicts(Database& db, const std::string& businessId) {
  Conflicts out;

  auto incomes = db.select(kStandingIncomesSql, {businessId});
  if (!incomes) return incomes.takeError();
  // Keyed by play id; each list keeps the query's order, oldest first.
  std::map<std::string, std::vector<ConflictPayment>> bySession;
  for (const Row& r : *incomes)
    bySession[text(r, "session_id")].push_back(
        {text(r, "id"), optNumber(r, "amount").value_or(0), text(r, "created_at"), optText(r, "description")});
  // With no standing incomes the plays query is skipped.
  if (!bySession.empty()) {
    auto plays = db.select(
        "SELECT s.id, s.table_id, s.started_at, s.ended_at, t.name AS play_table FROM finance_session_incomes c "
        "CROSS JOIN billiard_sessions s ON s.id = c.session_id LEFT JOIN billiard_tables t ON t.id = s.table_id "
        "WHERE c.business_id = ? AND c.standing > 1 AND s.business_id = ? AND s.paid_twice_kept_at IS NULL "
        "ORDER BY s.started_at, s.id",
        {businessId, businessId});
    if (!plays) return plays.takeError();
    for (const Row& r : *plays) {
      auto it = bySession.find(text(r, "id"));
      // A play counted as standing more than once but with fewer than two unvoided incomes found
      // is left out.
      if (it == bySession.end() || it->second.size() < 2) continue;
      // The payments are moved out, leaving this play's list in the map empty.
      out.paidTwice.push_back({text(r, "id"), text(r, "table_id"), optText(r, "play_table"), text(r, "started_at"),
                               optText(r, "ended_at"), std::move(it->second)});
    }
  }

  // Only tables with two or more open plays; ordering by table name and id keeps each table's
  // plays adjacent, which the grouping below relies on.
  auto running = db.select(
      "SELECT s.id, s.table_id, s.started_at, t.name AS play_table FROM billiard_sessions s "
      "JOIN billiard_tables t ON t.id = s.table_id "
      "WHERE s.business_id = ? AND s.ended_at IS NULL AND s.table_id IN "
      "(SELECT table_id FROM billiard_sessions WHERE business_id = ? AND ended_at IS NULL "
      " GROUP BY table_id HAVING COUNT(*) > 1) "
      "ORDER BY t.name, t.id, s.started_at, s.id",
      {businessId, businessId});
  if (!running) return running.takeError();
  for (const Row& r : *running) {
    const std::string tableId = text(r, "table_id");
    // A new group starts whenever the table differs from the last group's: rows T1, T1, T2, T2
    // give two groups of two.
    if (out.playedTwice.empty() || out.playedTwice.back().tableId != tableId)
      out.playedTwice.push_back({tableId, text(r, "play_table"), {}, {}});
    out.playedTwice.back().sessionIds.push_back(text(r, "id"));
    out.playedTwice.back().startedAts.push_back(text(r, "started_at"));
  }
  return out;
}

Status keepBothPayments(const DomainContext& ctx, const std::string& sessionId) {
  // Check first: a play that is not paid twice (any more) is refused.
  auto standing = standingIncomes(ctx.db, sessionId);
  if (!standing) return standing.takeError();
  if (standing->size() < 2) return fail(kNotPaidTwice);
  auto play = ctx.db.select("SELECT business_id FROM billiard_sessions WHERE id = ?", {sessionId});
  if (!play) return play.takeError();
  // A play not found here is refused as not paid twice as well.
  if (play->empty()) return fail(kNotPaidTwice);
  const std::string businessId = text(play->front(), "business_id");
  // One timestamp serves the marker, updated_at and the unit of work.
  const std::string now = isoFromMillis(ctx.clock.nowMillis());
  return unitOfWork(ctx, now, [&](Changes& changes) -> Status {
    auto w = ctx.db.execute("UPDATE billiard_sessions SET paid_twice_kept_at = ?, updated_at = ? WHERE id = ?",
                            {now, now, sessionId});
    if (!w) return w.takeError();
    // Only what changed travels, so the play's other members stay as the
    // service orders them.
    return changes.patch("billiard_sessions", sessionId, businessId, Json{{"paid_twice_kept_at", now}});
  });
}

Status voidPayment(const DomainContext& ctx, const std::string& sessionId, const std::string& transactionId,
                   const std::string& reason) {
  // A reason of only spaces counts as none.
  const OptText why = trimmedOrNone(reason);
  if (!why) return fail(kVoidNeedsReason);
  auto standing = standingIncomes(ctx.db, sessionId);
  if (!standing) return standing.takeError();
  if (standing->size() < 2) return fail(kNotPaidTwice);
  auto play = ctx.db.select("SELECT business_id FROM billiard_sessions WHERE id = ?", {sessionId});
  if (!play) return play.takeError();
  if (play->empty()) return fail(kNotPaidTwice);
  const std::string businessId = text(play->front(), "business_id");
  bool found = false;
  ConflictPayment kept;
  // kept ends as the last entry other than the voided one: with A, B, C oldest first, voiding C
  // keeps B, and voiding A or B keeps C. With at least two entries and the voided one among them,
  // kept is always set once found is true.
  for (const auto& p : *standing) {
    if (p.id == transactionId)
      found = true;
    else
      kept = p;  // the newest other one (oldest first)
  }
  // An id not among this play's unvoided incomes is refused, including one already voided.
  if (!found) return fail(kPaymentNotOfPlay);

  const std::string now = isoFromMillis(ctx.clock.nowMillis());
  return unitOfWork(ctx, now, [&](Changes& changes) -> Status {
    auto v =
        ctx.db.execute("UPDATE finance_transactions SET voided_at = ?, void_reason = ?, updated_at = ? WHERE id = ?",
                       {now, *why, now, transactionId});
    if (!v) return v.takeError();
    // Each write is followed by its patch, and any failure returns its status at once.
    if (Status s = changes.patch("finance_transactions", transactionId, businessId,
                                 Json{{"voided_at", now}, {"void_reason", *why}});
        !s)
      return s;
    // The play points to the payment that stands and carries its amount.
    auto p = ctx.db.execute(
        "UPDATE billiard_sessions SET finance_transaction_id = ?, amount = ?, updated_at = ? WHERE id = ?",
        {kept.id, kept.amount, now, sessionId});
    if (!p) return p.takeError();
    return changes.patch("billiard_sessions", sessionId, businessId,
                         Json{{"finance_transaction_id", kept.id}, {"amount", kept.amount}});
  });
}

}  // namespace kivora::domain
