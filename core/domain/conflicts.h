// Conflicts the hall must know about: what devices of one hall did to the same
// play without hearing of each other, found from the synced rows alone, so
// every device that holds the same rows finds the same conflicts.
//
// Two kinds:
//  - paid twice: a play with more than one income that is not voided. Two
//    devices ended the same play before they heard of each other; both
//    payments were taken and both stay recorded. The play keeps the end that
//    reached the service last; its incomes all name it (`session_id`). A
//    manager resolves it: keep both (the play's `paid_twice_kept_at`), or void
//    one income with a reason (its `voided_at`, `void_reason`; the play then
//    points to the income kept and carries its amount).
//  - played twice: a table with more than one running play. Two devices
//    started play on a table that was free on each. Both plays run; the card
//    shows the one that started first (then by id), everywhere, and the other
//    is listed here until the operator ends it.
// A change to a record another device deleted is not a conflict of this list:
// the record stays deleted on every device (docs/sync.md).
//
// REQUIRES: the core's thread; the migrations have run.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/domain/context.h"
#include "core/domain/records.h"
#include "core/util/result.h"

namespace kivora::domain {

struct ConflictPayment {
  std::string id;  // the income record
  double amount = 0;
  std::string createdAt;
  OptText description;
  Json toJson() const;  // {id, amount, createdAt, description}
};

struct PaidTwice {
  std::string sessionId;
  std::string tableId;
  OptText tableName;  // none when the table is gone
  std::string startedAt;
  OptText endedAt;
  std::vector<ConflictPayment> payments;  // the incomes not voided, oldest first (then by id)
  Json toJson() const;                    // {sessionId, tableId, tableName, startedAt, endedAt, payments}
};

struct PlayedTwice {
  std::string tableId;
  std::string tableName;
  // The running plays, first started first (then by id): the first is the
  // one the card shows.
  std::vector<std::string> sessionIds;
  std::vector<std::string> startedAts;
  Json toJson() const;  // {tableId, tableName, sessions: [{id, startedAt}]}
};

struct Conflicts {
  std::vector<PaidTwice> paidTwice;      // by the play's start, then id
  std::vector<PlayedTwice> playedTwice;  // by table name, then id
  bool empty() const { return paidTwice.empty() && playedTwice.empty(); }
  Json toJson() const;  // {paidTwice, playedTwice}
};

// Every open conflict of the business.
Result<Conflicts> findConflicts(Database& db, const std::string& businessId);

// Refusals of a resolution.
inline constexpr const char* kNotPaidTwice = "This play is not paid twice";
inline constexpr const char* kPaymentNotOfPlay = "This payment does not belong to this play";
inline constexpr const char* kVoidNeedsReason = "Enter the reason for voiding this payment";

// Keeps every payment of a play paid twice: the play is marked resolved
// (`paid_twice_kept_at`), the incomes stay as they are. Refused (kNotPaidTwice)
// when the play has fewer than two incomes not voided.
Status keepBothPayments(const DomainContext& ctx, const std::string& sessionId);

// Voids one income of a play paid twice with the operator's reason (trimmed,
// required): the income gets `voided_at` and `void_reason` and counts no
// more; the play points to the newest income still standing and carries its
// amount. Refused before anything is written when the play is not paid
// twice, the income is not one of its incomes not voided, or the reason is
// empty. One transaction; the changed members are handed over as patches.
Status voidPayment(const DomainContext& ctx, const std::string& sessionId, const std::string& transactionId,
                   const std::string& reason);

}  // namespace kivora::domain
