// One unit of work on the local database: every statement of it lands, or none
// does. The unit opens a transaction (BEGIN ... COMMIT); when one is already
// open (the caller runs inside another unit, or inside the applicator's batch)
// it nests as a SAVEPOINT in it instead, and only the enclosing unit's commit
// is final.
//
//   auto tx = Transaction::open(db);
//   if (!tx) return tx.takeError();
//   ... statements; on a failure: return it (the destructor rolls back) ...
//   if (Status done = tx->commit(); !done) return done;   // rolled back
//   if (tx->outermost()) { the writes are durable now }
//
// REQUIRES: the core's thread, and no other caller's statements between open
// and commit (the core runs one operation at a time).
#pragma once

#include "core/platform/database.h"
#include "core/util/result.h"

namespace kivora {

class Transaction {
 public:
  // Opens the unit: BEGIN, or a savepoint when BEGIN is refused. Fails, with
  // nothing opened, when neither can be opened.
  static Result<Transaction> open(Database& db);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  // A unit neither committed nor rolled back is rolled back.
  ~Transaction();

  // Ends the unit keeping its writes. When the commit (or the savepoint's
  // release) fails, the unit is rolled back and the failure answered: then
  // nothing of it stays.
  Status commit();
  // Ends the unit undoing its writes. Never fails the caller: a rollback
  // that the database refuses leaves nothing a later unit could commit
  // (SQLite ends a failed transaction itself).
  void rollback();

  // True when this unit opened the transaction itself, so its commit made the
  // writes durable; false when it nested in a transaction it did not open.
  bool outermost() const { return outermost_; }

 private:
  Transaction(Database& db, bool outermost) : db_(&db), outermost_(outermost) {}

  Database* db_;
  bool outermost_;
  bool open_ = true;
};

}  // namespace kivora
