// How a domain operation writes: one unit of work, its changes recorded in the
// outbox, handed to the sync queue only after the commit.
//
// The rule for every operation that writes (and the way to add a new one):
//
//  1. Check first, write second. Refusals and reads come before anything is
//     written; a refusal answers its error and leaves nothing behind.
//  2. Write inside `unitOfWork(ctx, now, body)`. Every statement of `body` and
//     every change it records land together or not at all: a failure anywhere
//     (a refused row, a failed statement, a failed commit) rolls back the rows
//     and the recorded changes, and the operation answers that failure.
//  3. Record what the other devices need in `Changes`, never through the sync
//     queue itself:
//       - `insert` for a new row: the whole row as written;
//       - `patch` for a change to a row: only the members the operation
//         changed, with the row's `business_id` and the new `updated_at` (the
//         service checks the business; a rename made elsewhere meanwhile
//         survives a start of play made here, because play does not send the
//         name). A cleared value is sent as JSON null;
//       - `remove` for a deleted row.
//     Use `changedMembers` to keep only what differs from the stored row.
//  4. Nothing after the commit may fail the operation: the light switch and
//     the rereads of the floor follow it and report their own failures.
//
// Worked example (extending play):
//
//   return unitOfWork(ctx, now, [&](Changes& changes) -> Result<std::string> {
//     auto w = ctx.db.execute("UPDATE billiard_sessions SET scheduled_end_at=?, updated_at=? WHERE id=?",
//                             {newEnd, now, sessionId});
//     if (!w) return w.takeError();
//     if (Status s = changes.patch("billiard_sessions", sessionId, businessId,
//                                  Json{{"scheduled_end_at", newEnd}}); !s)
//       return s.takeError();
//     return newEnd;
//   });
//
// Recorded changes are staged in the device-only table `sync_outbox` inside the
// same transaction; after the commit the outbox hands every staged change to
// the queue (in staging order, each with the opId it was staged with) and
// removes them. A crash between the commit and that hand-over loses nothing:
// what is still staged is handed over at the next start (and by the next
// operation), and the queue takes an opId it already holds only once.
//
// REQUIRES: the core's thread. Units nest: a unit opened inside another one
// becomes a savepoint of it and hands nothing over; the outermost hands over
// everything once it has committed.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/domain/context.h"
#include "core/platform/database.h"
#include "core/platform/row.h"
#include "core/store/transaction.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace kivora::domain {

// One change as the other devices are to receive it.
struct OutgoingChange {
  std::string entity;     // SQL table name of a synced table
  std::string entityId;   // the row's id
  std::string operation;  // "upsert" or "delete"
  Json payload;           // by column name; a delete holds only `id`
};

class Outbox {
 public:
  virtual ~Outbox() = default;
  // Whether changes are recorded at all: not while signed out, so a signed-out
  // device only writes locally, now and later.
  virtual bool recording() const = 0;
  // Stages `change` inside the caller's open unit of work, with `clientTs`
  // and a new opId. Answers the statement's failure; the caller's unit then
  // rolls back.
  virtual Status stage(Database& db, const OutgoingChange& change, const std::string& clientTs) = 0;
  // After the outermost commit (and at start-up): hands every staged change to
  // the sync queue in staging order and removes it from the stage. Never
  // fails its caller: what could not be handed over or removed stays staged
  // for the next time (logged).
  virtual void handOver(Database& db) = 0;
};

// The changes of one operation, recorded as the operation writes. Every member
// stages at once into the unit's transaction (nothing while the outbox does not
// record), so a failure to stage fails the operation like any other statement.
class Changes {
 public:
  Changes(const DomainContext& ctx, std::string clientTs) : ctx_(ctx), clientTs_(std::move(clientTs)) {}

  // A new row: the whole row as written.
  Status insert(const std::string& entity, const std::string& id, Json row);
  // A change to row `id`: `members` (by column name; null clears) with `id`,
  // `business_id` and `updated_at` (the unit's time) added.
  Status patch(const std::string& entity, const std::string& id, const std::string& businessId, Json members);
  // A deleted row.
  Status remove(const std::string& entity, const std::string& id);
  // A save of row `id` whose editable columns are `wanted`: the whole new row
  // (keys, `wanted`, created and updated at the unit's time) when `stored`
  // holds no row, else what differs from the stored row, under its business.
  Status save(const std::string& entity, const std::string& id, const std::string& businessId, const Rows& stored,
              const Json& wanted);

  const std::string& clientTs() const { return clientTs_; }

 private:
  Status stage(OutgoingChange change);

  const DomainContext& ctx_;
  std::string clientTs_;
};

// The members of `wanted` whose value differs from the same column of
// `stored` (numbers compared by value, so 1 and 1.0 are equal).
Json changedMembers(const Row& stored, const Json& wanted);

// Runs `body` (Changes& -> Result<T>) as one unit of work stamped `clientTs`.
// On success the unit commits and, when it is the outermost, the outbox hands
// the staged changes over; on any failure (the body's, or the commit's)
// nothing of the unit stays and that failure is answered.
template <class Body>
auto unitOfWork(const DomainContext& ctx, const std::string& clientTs, Body&& body)
    -> std::invoke_result_t<Body&, Changes&> {
  using R = std::invoke_result_t<Body&, Changes&>;
  auto tx = Transaction::open(ctx.db);
  if (!tx) return R(tx.takeError());
  Changes changes(ctx, clientTs);
  R result = body(changes);
  if (!result) {
    tx->rollback();
    return result;
  }
  if (Status committed = tx->commit(); !committed) return R(committed.takeError());
  if (tx->outermost() && ctx.outbox) ctx.outbox->handOver(ctx.db);
  return result;
}

}  // namespace kivora::domain
