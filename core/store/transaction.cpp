#include "core/store/transaction.h"

namespace kivora {

namespace {
// Nested units share the name: RELEASE and ROLLBACK TO act on the most recent.
constexpr const char* kSavepoint = "unit_of_work";
}  // namespace

Result<Transaction> Transaction::open(Database& db) {
  if (db.execute("BEGIN")) return Transaction(db, true);
  // BEGIN is refused inside a transaction: nest in it. A savepoint also
  // opens a transaction of its own when none is open (BEGIN failed for
  // another reason); then its release commits, but this unit cannot tell,
  // so it counts itself nested and its caller waits for a later commit.
  auto nested = db.execute(std::string("SAVEPOINT ") + kSavepoint);
  if (!nested) return nested.takeError();
  return Transaction(db, false);
}

Transaction::Transaction(Transaction&& other) noexcept
    : db_(other.db_), outermost_(other.outermost_), open_(other.open_) {
  other.open_ = false;
}

Transaction::~Transaction() {
  if (open_) rollback();
}

Status Transaction::commit() {
  if (!open_) return fail("the unit of work has already ended");
  auto done = outermost_ ? db_->execute("COMMIT") : db_->execute(std::string("RELEASE ") + kSavepoint);
  if (done) {
    open_ = false;
    return okStatus();
  }
  rollback();
  return done.takeError();
}

void Transaction::rollback() {
  if (!open_) return;
  open_ = false;
  if (outermost_) {
    (void)db_->execute("ROLLBACK");
    return;
  }
  // Undo the savepoint's writes, then end it, so the enclosing unit goes on
  // as if this one had never run.
  (void)db_->execute(std::string("ROLLBACK TO ") + kSavepoint);
  (void)db_->execute(std::string("RELEASE ") + kSavepoint);
}

}  // namespace kivora
