/*
 * Keeps accounts, refresh tokens, pending registrations and each business's operation log in one
 * SQLite file, behind the SqliteStorage methods. Each method prepares its SQL through the
 * Statement wrapper. When it writes more than one row, it wraps the writes in a Transaction that
 * rolls back on every early return, so a failed call leaves nothing half done. open creates the
 * schema or brings it forward, and must succeed before any other call; after that, every method
 * shares the one connection held in Impl. appendGroup gives operations consecutive versions per
 * business, and operationsAfter and rowIds read them back.
 */
#include "server/sqlite_storage.h"

#include <sqlite3.h>

#include <variant>

namespace kivora::cloud {

namespace {

// 2: refresh tokens remember when they were spent and for which successor.
// 3: verification codes expire, wrong codes are counted with the user, and
//    registrations again of an unverified e-mail wait beside it.
constexpr int kSchemaVersion = 3;

// Every statement is IF NOT EXISTS, so running this against an existing file adds only missing
// tables and indexes and leaves older table shapes untouched; open adds the columns those lack.
// pending_registrations keeps an integer seq so the newest entries of one e-mail can be picked
// out.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS users (
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  verified INTEGER NOT NULL,
  verification_hash TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  verification_expires_at INTEGER NOT NULL DEFAULT 0,
  verification_failures INTEGER NOT NULL DEFAULT 0,
  verification_window_start INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS businesses (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  currency TEXT NOT NULL,
  type TEXT NOT NULL,
  created_at TEXT NOT NULL,
  version INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS memberships (
  user_id TEXT NOT NULL REFERENCES users(id),
  business_id TEXT NOT NULL REFERENCES businesses(id),
  role TEXT NOT NULL,
  permissions TEXT NOT NULL,
  PRIMARY KEY (user_id, business_id)
);
CREATE TABLE IF NOT EXISTS refresh_tokens (
  token_hash TEXT PRIMARY KEY,
  family_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  business_id TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  spent INTEGER NOT NULL DEFAULT 0,
  revoked INTEGER NOT NULL DEFAULT 0,
  spent_at INTEGER NOT NULL DEFAULT 0,
  successor_hash TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS refresh_tokens_family ON refresh_tokens(family_id);
CREATE TABLE IF NOT EXISTS operations (
  business_id TEXT NOT NULL,
  version INTEGER NOT NULL,
  entity TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  operation TEXT NOT NULL,
  payload TEXT NOT NULL,
  client_ts TEXT NOT NULL,
  op_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  received_at TEXT NOT NULL,
  PRIMARY KEY (business_id, version)
) WITHOUT ROWID;
CREATE UNIQUE INDEX IF NOT EXISTS operations_op_id ON operations(business_id, op_id) WHERE op_id <> '';
CREATE TABLE IF NOT EXISTS pending_registrations (
  seq INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  email TEXT NOT NULL,
  name TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  business_name TEXT NOT NULL,
  currency TEXT NOT NULL,
  business_type TEXT NOT NULL,
  code_hash TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS pending_registrations_email ON pending_registrations(email);
CREATE TABLE IF NOT EXISTS entity_rows (
  business_id TEXT NOT NULL,
  entity TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  version INTEGER NOT NULL,
  PRIMARY KEY (business_id, entity, entity_id)
) WITHOUT ROWID;
)sql";

using Value = std::variant<std::nullptr_t, int64_t, std::string>;

// One prepared statement, finalised when it goes out of scope.
class Statement {
 public:
  // A failed prepare leaves stmt_ null and error_ set; bind and step then do nothing, so run
  // reports the prepare error.
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) error_ = sqlite3_errmsg(db);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Resets the statement and clears earlier bindings first, so one prepared statement can be bound
  // and run again, as appendGroup does for each operation. Values bind to parameters 1, 2, 3 in
  // list order, and a nullptr binds NULL. SQLITE_TRANSIENT makes SQLite copy each string, so
  // temporaries in the list may end before the step.
  Statement& bind(std::initializer_list<Value> values) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    int i = 1;
    for (const Value& v : values) {
      if (!stmt_) break;
      if (auto* n = std::get_if<int64_t>(&v)) {
        sqlite3_bind_int64(stmt_, i, *n);
      } else if (auto* s = std::get_if<std::string>(&v)) {
        sqlite3_bind_text(stmt_, i, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
      } else {
        sqlite3_bind_null(stmt_, i);
      }
      ++i;
    }
    return *this;
  }
  // True with a row to read, false when done; a failure leaves error() set.
  bool step() {
    if (!stmt_) return false;
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    // SQLITE_DONE is the normal end; any other code, such as busy after the timeout or a
    // constraint failure, keeps SQLite's message.
    if (rc != SQLITE_DONE) error_ = sqlite3_errmsg(db_);
    return false;
  }
  // For statements that return no rows: one step, then ok unless the prepare or the step left an
  // error.
  Status run() {
    step();
    if (!error_.empty()) return fail(error_);
    return okStatus();
  }
  int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }
  // Takes the length from sqlite3_column_bytes rather than stopping at a NUL. A NULL column reads
  // as an empty string, and integer() on NULL gives 0.
  std::string text(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
  }
  const std::string& error() const { return error_; }
  bool failed() const { return !error_.empty(); }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  std::string error_;
};

// Runs one or more semicolon-separated statements; the message from sqlite3_exec is copied before
// it is freed.
Status exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string text = msg ? msg : sqlite3_errmsg(db);
    sqlite3_free(msg);
    return fail(text);
  }
  return okStatus();
}

// BEGIN IMMEDIATE … COMMIT; rolled back unless committed.
class Transaction {
 public:
  // IMMEDIATE takes the write lock at once, so a read followed by a write inside the transaction
  // cannot be overtaken by another connection's write. Examples are the e-mail check in
  // createAccount and the token lookup in rotateRefreshToken. Waiting for the lock is bounded by
  // the busy timeout set in open.
  explicit Transaction(sqlite3* db) : db_(db) { begun_ = exec(db, "BEGIN IMMEDIATE"); }
  // Callers return early on any failed step, and this rollback is what undoes the writes already
  // made; if BEGIN itself failed there is nothing to roll back.
  ~Transaction() {
    if (begun_.ok() && !done_) (void)exec(db_, "ROLLBACK");
  }
  const Status& begun() const { return begun_; }
  // done_ is set before COMMIT so the destructor does not roll back again; a failed COMMIT is
  // rolled back here instead.
  Status commit() {
    done_ = true;
    auto st = exec(db_, "COMMIT");
    if (!st.ok()) (void)exec(db_, "ROLLBACK");
    return st;
  }

 private:
  sqlite3* db_;
  Status begun_;
  bool done_ = false;
};

// Permissions are stored as a JSON array of strings. Text that does not parse, or is not an array,
// gives an empty list, and non-string entries are skipped.
std::vector<std::string> parsePermissions(const std::string& text) {
  std::vector<std::string> out;
  Json j = Json::parse(text, nullptr, false);
  if (!j.is_array()) return out;
  for (const auto& p : j)
    if (p.is_string()) out.push_back(p.get<std::string>());
  return out;
}

// The column order is fixed by readAccount's indices: user 0–6, business 7–11, membership 12–13,
// verification state 14–16. The trailing space lets callers append a WHERE clause.
constexpr const char* kAccountSelect =
    "SELECT u.id, u.email, u.name, u.password_hash, u.verified, u.verification_hash, u.created_at, "
    "b.id, b.name, b.currency, b.type, b.created_at, m.role, m.permissions, "
    "u.verification_expires_at, u.verification_failures, u.verification_window_start "
    "FROM users u JOIN memberships m ON m.user_id = u.id JOIN businesses b ON b.id = m.business_id ";

Account readAccount(const Statement& s) {
  Account a;
  // verified is true only for the stored value 1.
  a.user = {s.text(0), s.text(1), s.text(2), s.text(3), s.integer(4) == 1, s.text(5), s.text(6)};
  a.business = {s.text(7), s.text(8), s.text(9), s.text(10), s.text(11)};
  a.membership = {a.user.id, a.business.id, s.text(12), parsePermissions(s.text(13))};
  a.verification = {s.integer(14), static_cast<int>(s.integer(15)), s.integer(16)};
  return a;
}

}  // namespace

struct SqliteStorage::Impl {
  sqlite3* db = nullptr;
  ~Impl() {
    // close_v2 lets SQLite put off the close while any statement is still unfinalised.
    if (db) sqlite3_close_v2(db);
  }
};

SqliteStorage::SqliteStorage(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SqliteStorage::~SqliteStorage() = default;

Result<std::unique_ptr<SqliteStorage>> SqliteStorage::open(const std::string& path) {
  auto impl = std::make_unique<Impl>();
  // NOMUTEX opens the connection without SQLite's own serialising lock, so it must not be used
  // from two threads at once. A handle may come back even on failure; Impl's destructor closes it
  // on the early return.
  if (sqlite3_open_v2(path.c_str(), &impl->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    std::string msg = impl->db ? sqlite3_errmsg(impl->db) : "out of memory";
    return fail("cannot open the database " + path + ": " + msg);
  }
  // While another connection holds the write lock, a statement waits up to 5000 ms before failing
  // as busy.
  sqlite3_busy_timeout(impl->db, 5000);
  // These run before the transaction below, since foreign_keys has no effect inside one. WAL lets
  // readers go on while a writer commits, and FULL syncs at each commit.
  for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", "PRAGMA foreign_keys=ON"}) {
    if (auto st = exec(impl->db, pragma); !st.ok()) return fail("cannot prepare the database: " + st.error());
  }
  {
    // Schema creation, column additions and the version number run in one transaction, so a
    // failure part way returns before commit and the ALTERs are rolled back.
    Transaction tx(impl->db);
    if (!tx.begun().ok()) return fail("cannot prepare the database: " + tx.begun().error());
    if (auto st = exec(impl->db, kSchema); !st.ok()) return fail("cannot create the schema: " + st.error());
    Statement v(impl->db, "PRAGMA user_version");
    // A new file reads 0 here. Its tables were just made at the current shape, so only the version
    // number below is written.
    const int64_t current = v.step() ? v.integer(0) : 0;
    if (current > kSchemaVersion)
      return fail("the database was written by a newer kivora-cloud (schema " + std::to_string(current) + ")");
    // A database of schema 1 kept its table above as it was.
    if (current == 1) {
      // Only schema 1 lacks these two columns; schema 2 already has them.
      if (auto st = exec(impl->db,
                         "ALTER TABLE refresh_tokens ADD COLUMN spent_at INTEGER NOT NULL DEFAULT 0;"
                         "ALTER TABLE refresh_tokens ADD COLUMN successor_hash TEXT NOT NULL DEFAULT ''");
          !st.ok())
        return fail("cannot bring the schema forward: " + st.error());
    }
    // Schema 1 and 2 kept their users table as it was. A code kept from
    // then has no end recorded and is taken as expired: registering again
    // gives a new one.
    if (current >= 1 && current <= 2) {
      for (const char* column : {"verification_expires_at", "verification_failures", "verification_window_start"}) {
        Statement has(impl->db, "SELECT 1 FROM pragma_table_info('users') WHERE name = ?");
        if (has.bind({std::string(column)}).step()) continue;  // a table made by the statement above
        if (has.failed()) return fail("cannot bring the schema forward: " + has.error());
        const std::string add = std::string("ALTER TABLE users ADD COLUMN ") + column + " INTEGER NOT NULL DEFAULT 0";
        if (auto st = exec(impl->db, add.c_str()); !st.ok())
          return fail("cannot bring the schema forward: " + st.error());
      }
    }
    // Written only after every step above has succeeded, and only when the stored number is lower.
    if (current < kSchemaVersion) {
      const std::string set = "PRAGMA user_version=" + std::to_string(kSchemaVersion);
      if (auto st = exec(impl->db, set.c_str()); !st.ok()) return fail(st.error());
    }
    if (auto st = tx.commit(); !st.ok()) return fail("cannot create the schema: " + st.error());
  }
  return std::unique_ptr<SqliteStorage>(new SqliteStorage(std::move(impl)));
}

// User, business and membership are inserted together: a failure at any insert returns before
// commit, and the destructor rolls back all three. The e-mail is checked first so a taken address
// gives kEmailTaken rather than the UNIQUE constraint's message.
Status SqliteStorage::createAccount(const Account& a) {
  sqlite3* db = impl_->db;
  Transaction tx(db);
  if (!tx.begun().ok()) return tx.begun();
  {
    Statement taken(db, "SELECT 1 FROM users WHERE email = ?");
    if (taken.bind({a.user.email}).step()) return fail(kEmailTaken);
    if (taken.failed()) return fail(taken.error());
  }
  Statement user(db,
                 "INSERT INTO users (id, email, name, password_hash, verified, verification_hash, created_at, "
                 "verification_expires_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  // Of the verification state only the code's expiry is written; the failure count and window
  // start take their default 0.
  if (auto st = user.bind({a.user.id, a.user.email, a.user.name, a.user.passwordHash, int64_t{a.user.verified ? 1 : 0},
                           a.user.verificationHash, a.user.createdAt, a.verification.codeExpiresAtMillis})
                    .run();
      !st.ok())
    return st;
  Statement business(db, "INSERT INTO businesses (id, name, currency, type, created_at) VALUES (?, ?, ?, ?, ?)");
  if (auto st =
          business.bind({a.business.id, a.business.name, a.business.currency, a.business.type, a.business.createdAt})
              .run();
      !st.ok())
    return st;
  // Stored as JSON array text and read back by parsePermissions.
  Json permissions = Json::array();
  for (const auto& p : a.membership.permissions) permissions.push_back(p);
  Statement member(db, "INSERT INTO memberships (user_id, business_id, role, permissions) VALUES (?, ?, ?, ?)");
  if (auto st = member.bind({a.user.id, a.business.id, a.membership.role, permissions.dump()}).run(); !st.ok())
    return st;
  return tx.commit();
}

Result<std::optional<Account>> SqliteStorage::findAccount(const std::string& email) {
  // A user with several memberships gets the one whose business was created first, comparing the
  // created_at text.
  Statement s(impl_->db, (std::string(kAccountSelect) + "WHERE u.email = ? ORDER BY b.created_at LIMIT 1").c_str());
  if (s.bind({email}).step()) return std::optional<Account>(readAccount(s));
  if (s.failed()) return fail(s.error());
  return std::optional<Account>();
}

Result<std::optional<Account>> SqliteStorage::findAccountById(const std::string& userId,
                                                              const std::string& businessId) {
  // Both ids must meet in one membership row; a user who is not a member of that business reads as
  // no account.
  Statement s(impl_->db, (std::string(kAccountSelect) + "WHERE u.id = ? AND b.id = ?").c_str());
  if (s.bind({userId, businessId}).step()) return std::optional<Account>(readAccount(s));
  if (s.failed()) return fail(s.error());
  return std::optional<Account>();
}

Status SqliteStorage::markVerified(const std::string& userId) {
  // An unknown id changes no row and still returns ok.
  Statement s(impl_->db, "UPDATE users SET verified = 1 WHERE id = ?");
  return s.bind({userId}).run();
}

Status SqliteStorage::recordVerificationFailure(const std::string& userId, int64_t nowMillis, int64_t windowMillis) {
  // Both CASE expressions read the row's values from before the update, so they agree on whether a
  // new window starts. A new window starts on the first failure or once window_start + window ≤
  // now. Example with window 600000, start 1000 and failures 2: at now 500000, failures becomes 3
  // and start stays; at now 700000, failures becomes 1 and start becomes 700000.
  Statement s(impl_->db,
              "UPDATE users SET "
              "verification_failures = CASE WHEN verification_failures = 0 OR verification_window_start + ?1 <= ?2 "
              "THEN 1 ELSE verification_failures + 1 END, "
              "verification_window_start = CASE WHEN verification_failures = 0 OR verification_window_start + ?1 <= ?2 "
              "THEN ?2 ELSE verification_window_start END WHERE id = ?3");
  // ?1, ?2 and ?3 are bound by position: window, now, user id.
  return s.bind({windowMillis, nowMillis, userId}).run();
}

Status SqliteStorage::addPendingRegistration(const PendingRegistration& p, size_t keep, int64_t nowMillis) {
  sqlite3* db = impl_->db;
  Transaction tx(db);
  if (!tx.begun().ok()) return tx.begun();
  // Expired entries of every e-mail are dropped here, not only those of p.email.
  Statement expired(db, "DELETE FROM pending_registrations WHERE expires_at <= ?");
  if (auto st = expired.bind({nowMillis}).run(); !st.ok()) return st;
  Statement insert(db,
                   "INSERT INTO pending_registrations (id, email, name, password_hash, business_name, currency, "
                   "business_type, code_hash, expires_at, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (auto st = insert
                    .bind({p.id, p.email, p.name, p.passwordHash, p.businessName, p.currency, p.businessType,
                           p.codeHash, p.expiresAtMillis, p.createdAt})
                    .run();
      !st.ok())
    return st;
  // Keeps the `keep` newest entries of this e-mail by seq. Example with keep 3 and seqs 5, 7, 9
  // plus the new 12: seq 5 is deleted. A keep of 0 deletes every row of the e-mail, the new one
  // too.
  Statement trim(db,
                 "DELETE FROM pending_registrations WHERE email = ? AND seq NOT IN "
                 "(SELECT seq FROM pending_registrations WHERE email = ? ORDER BY seq DESC LIMIT ?)");
  // The e-mail is bound twice, once for each ?.
  if (auto st = trim.bind({p.email, p.email, static_cast<int64_t>(keep)}).run(); !st.ok()) return st;
  return tx.commit();
}

// Returned oldest first by seq; expired entries stay listed until the next addPendingRegistration
// removes them.
Result<std::vector<PendingRegistration>> SqliteStorage::pendingRegistrations(const std::string& email) {
  Statement s(impl_->db,
              "SELECT id, email, name, password_hash, business_name, currency, business_type, code_hash, expires_at, "
              "created_at FROM pending_registrations WHERE email = ? ORDER BY seq");
  s.bind({email});
  std::vector<PendingRegistration> out;
  while (s.step())
    out.push_back({s.text(0), s.text(1), s.text(2), s.text(3), s.text(4), s.text(5), s.text(6), s.text(7), s.integer(8),
                   s.text(9)});
  if (s.failed()) return fail(s.error());
  return out;
}

Status SqliteStorage::completeRegistration(const std::string& userId, const PendingRegistration& p) {
  sqlite3* db = impl_->db;
  Transaction tx(db);
  if (!tx.begun().ok()) return tx.begun();
  // Copies the pending password hash and code hash onto the user, marks it verified and clears its
  // failure count and window.
  Statement user(db,
                 "UPDATE users SET name = ?, password_hash = ?, verified = 1, verification_hash = ?, "
                 "verification_expires_at = ?, verification_failures = 0, verification_window_start = 0 "
                 "WHERE id = ? AND verified = 0");
  if (auto st = user.bind({p.name, p.passwordHash, p.codeHash, p.expiresAtMillis, userId}).run(); !st.ok()) return st;
  // sqlite3_changes counts the rows of the UPDATE just run. Zero means the user is unknown or
  // already verified, and returning here rolls back.
  if (sqlite3_changes(db) != 1) return fail("the account is verified already");
  // Every business the user is a member of takes the pending business details.
  Statement business(db,
                     "UPDATE businesses SET name = ?, currency = ?, type = ? "
                     "WHERE id IN (SELECT business_id FROM memberships WHERE user_id = ?)");
  if (auto st = business.bind({p.businessName, p.currency, p.businessType, userId}).run(); !st.ok()) return st;
  // Runs on the same connection, so the revocation belongs to this transaction and is undone with
  // it on failure.
  if (auto st = revokeUserTokens(userId); !st.ok()) return st;
  // Removes every pending entry of that e-mail, not only the one applied.
  Statement drop(db, "DELETE FROM pending_registrations WHERE email = ?");
  if (auto st = drop.bind({p.email}).run(); !st.ok()) return st;
  return tx.commit();
}

Status SqliteStorage::changePassword(const std::string& userId, const std::string& passwordHash) {
  sqlite3* db = impl_->db;
  Transaction tx(db);
  if (!tx.begun().ok()) return tx.begun();
  // The new hash and the revocation of all the user's refresh tokens commit together, so one never
  // stands without the other.
  Statement set(db, "UPDATE users SET password_hash = ? WHERE id = ?");
  if (auto st = set.bind({passwordHash, userId}).run(); !st.ok()) return st;
  if (auto st = revokeUserTokens(userId); !st.ok()) return st;
  return tx.commit();
}

Result<bool> SqliteStorage::revokeFamilyOf(const std::string& tokenHash) {
  // Returns false for an unknown hash. Otherwise it returns true once the whole family is marked
  // revoked, including when it already was; the lookup and the update run without a Transaction.
  Statement find(impl_->db, "SELECT family_id FROM refresh_tokens WHERE token_hash = ?");
  if (!find.bind({tokenHash}).step()) {
    if (find.failed()) return fail(find.error());
    return false;
  }
  Statement revoke(impl_->db, "UPDATE refresh_tokens SET revoked = 1 WHERE family_id = ?");
  if (auto st = revoke.bind({find.text(0)}).run(); !st.ok()) return st.takeError();
  return true;
}

Status SqliteStorage::revokeUserTokens(const std::string& userId) {
  Statement s(impl_->db, "UPDATE refresh_tokens SET revoked = 1 WHERE user_id = ?");
  return s.bind({userId}).run();
}

Status SqliteStorage::storeRefreshToken(const RefreshTokenRecord& t) {
  // spent and revoked start at 0; a hash already stored fails on the primary key.
  Statement s(impl_->db,
              "INSERT INTO refresh_tokens (token_hash, family_id, user_id, business_id, expires_at) "
              "VALUES (?, ?, ?, ?, ?)");
  return s.bind({t.tokenHash, t.familyId, t.userId, t.businessId, t.expiresAtMillis}).run();
}

Result<RotateOutcome> SqliteStorage::rotateRefreshToken(const std::string& oldHash, RefreshTokenRecord next,
                                                        int64_t nowMillis, int64_t graceMillis,
                                                        RefreshTokenRecord* spent) {
  sqlite3* db = impl_->db;
  Transaction tx(db);
  if (!tx.begun().ok()) return tx.begun().takeError();
  // Outcomes: Unknown for a missing, revoked or unspent expired token, with nothing written.
  // Replayed for a repeat of the last renewal within graceMillis. Reused for any other spent
  // token, after revoking its family. Rotated otherwise. `spent`, when given, receives the old
  // record on Replayed and Rotated.
  Statement find(db,
                 "SELECT family_id, user_id, business_id, expires_at, spent, revoked, spent_at, successor_hash "
                 "FROM refresh_tokens WHERE token_hash = ?");
  if (!find.bind({oldHash}).step()) {
    if (find.failed()) return fail(find.error());
    return RotateOutcome::Unknown;
  }
  RefreshTokenRecord old{oldHash, find.text(0), find.text(1), find.text(2), find.integer(3)};
  const bool wasSpent = find.integer(4) == 1;
  const bool revoked = find.integer(5) == 1;
  const int64_t spentAt = find.integer(6);
  const std::string successor = find.text(7);
  if (revoked) return RotateOutcome::Unknown;
  if (wasSpent) {
    // The same renewal again, its answer lost on the way: the successor it
    // was spent for is still the newest token of the family.
    if (!successor.empty() && successor == next.tokenHash && nowMillis >= spentAt &&
        nowMillis - spentAt <= graceMillis) {
      Statement live(db, "SELECT 1 FROM refresh_tokens WHERE token_hash = ? AND spent = 0 AND revoked = 0");
      if (live.bind({successor}).step()) {
        if (spent) *spent = old;
        return RotateOutcome::Replayed;
      }
      if (live.failed()) return fail(live.error());
    }
    // Otherwise a spent token comes back only when two holders have it:
    // revoke the family so that whoever holds the newest one must sign in again.
    Statement revoke(db, "UPDATE refresh_tokens SET revoked = 1 WHERE family_id = ?");
    if (auto st = revoke.bind({old.familyId}).run(); !st.ok()) return st.takeError();
    // Committed although a failure outcome is returned, so the revocation stands.
    if (auto st = tx.commit(); !st.ok()) return st.takeError();
    return RotateOutcome::Reused;
  }
  // Reached only for unspent tokens, so a spent token past its end still goes through the reuse
  // branch above.
  if (old.expiresAtMillis <= nowMillis) return RotateOutcome::Unknown;
  Statement spend(db, "UPDATE refresh_tokens SET spent = 1, spent_at = ?, successor_hash = ? WHERE token_hash = ?");
  if (auto st = spend.bind({nowMillis, next.tokenHash, oldHash}).run(); !st.ok()) return st.takeError();
  // next inherits family, user and business from the old token, whatever the caller put in those
  // fields.
  next.familyId = old.familyId;
  next.userId = old.userId;
  next.businessId = old.businessId;
  Statement insert(db,
                   "INSERT INTO refresh_tokens (token_hash, family_id, user_id, business_id, expires_at) "
                   "VALUES (?, ?, ?, ?, ?)");
  if (auto st = insert.bind({next.tokenHash, next.familyId, next.userId, next.businessId, next.expiresAtMillis}).run();
      !st.ok())
    return st.takeError();
  // Tokens past their end are of no use to anyone, spent or not.
  Statement sweep(db, "DELETE FROM refresh_tokens WHERE expires_at < ?");
  if (auto st = sweep.bind({nowMillis}).run(); !st.ok()) return st.takeError();
  if (auto st = tx.commit(); !st.ok()) return st.takeError();
  if (spent) *spent = old;
  return RotateOutcome::Rotated;
}

// Each request's operations go to its business's log in one transaction, with one result per
// request in order. Any failure returns before commit, and nothing of the group is kept. Each
// statement is prepared once and rebound for every operation.
Result<std::vector<AppendResult>> SqliteStorage::appendGroup(const std::vector<AppendRequest>& group) {
  sqlite3* db = impl_->db;
  Transaction tx(db);
  if (!tx.begun().ok()) return tx.begun().takeError();
  Statement current(db, "SELECT version FROM businesses WHERE id = ?");
  // The `op_id <> ''` term lets SQLite use the partial index on op_id.
  Statement seen(db, "SELECT 1 FROM operations WHERE business_id = ? AND op_id = ? AND op_id <> ''");
  Statement insert(db,
                   "INSERT INTO operations (business_id, version, entity, entity_id, operation, payload, client_ts, "
                   "op_id, device_id, received_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  Statement upsertRow(db,
                      "INSERT INTO entity_rows (business_id, entity, entity_id, version) VALUES (?, ?, ?, ?) "
                      "ON CONFLICT (business_id, entity, entity_id) DO UPDATE SET version = excluded.version");
  Statement deleteRow(db, "DELETE FROM entity_rows WHERE business_id = ? AND entity = ? AND entity_id = ?");
  Statement bump(db, "UPDATE businesses SET version = ? WHERE id = ?");
  std::vector<AppendResult> results;
  results.reserve(group.size());
  for (const AppendRequest& request : group) {
    const std::string& businessId = request.businessId;
    // Read inside the transaction: an earlier push of the same business in
    // this group is counted.
    if (!current.bind({businessId}).step()) return fail(current.failed() ? current.error() : "unknown business");
    AppendResult result;
    result.before = result.version = current.integer(0);
    result.appended.reserve(request.ops.size());
    for (const auto& op : request.ops) {
      // An operation whose non-empty opId is already in the log, including one inserted earlier in
      // this group, is skipped and takes no version.
      if (!op.opId.empty()) {
        if (seen.bind({businessId, op.opId}).step()) {
          result.appended.push_back(false);
          continue;
        }
        if (seen.failed()) return fail(seen.error());
      }
      // Example: a business at version 10 with three ops, the second's opId already seen. Versions
      // 11 and 12 are used, appended is {true, false, true}, before is 10 and version is 12.
      const int64_t version = ++result.version;
      if (auto st = insert
                        .bind({businessId, version, op.entity, op.entityId, op.operation, op.payload.dump(),
                               op.clientTs, op.opId, request.deviceId, request.receivedAt})
                        .run();
          !st.ok())
        return st.takeError();
      // entity_rows holds each live entity with the version of its last change: a delete removes
      // it, any other operation inserts or updates it.
      Status row = op.operation == "delete" ? deleteRow.bind({businessId, op.entity, op.entityId}).run()
                                            : upsertRow.bind({businessId, op.entity, op.entityId, version}).run();
      if (!row.ok()) return row.takeError();
      result.appended.push_back(true);
    }
    // The business row is written only when at least one operation was appended.
    if (result.version != result.before) {
      if (auto st = bump.bind({result.version, businessId}).run(); !st.ok()) return st.takeError();
    }
    results.push_back(std::move(result));
  }
  if (auto st = tx.commit(); !st.ok()) return st.takeError();
  return results;
}

Result<std::vector<LoggedOperation>> SqliteStorage::operationsAfter(const std::string& businessId, int64_t sinceVersion,
                                                                    int limit, size_t maxBytes) {
  Statement s(impl_->db,
              "SELECT version, entity, entity_id, operation, payload, client_ts, op_id, device_id FROM operations "
              "WHERE business_id = ? AND version > ? ORDER BY version LIMIT ?");
  s.bind({businessId, sinceVersion, int64_t{limit}});
  std::vector<LoggedOperation> out;
  size_t bytes = 0;
  // maxBytes is checked before each row and counts payload text only, so the last row may go past
  // it. Example with maxBytes 100 and two 60-byte payloads: both are returned, 120 bytes, then the
  // loop stops.
  while (bytes < maxBytes && s.step()) {
    LoggedOperation l;
    l.version = s.integer(0);
    l.op.entity = s.text(1);
    l.op.entityId = s.text(2);
    l.op.operation = s.text(3);
    const std::string payload = s.text(4);
    bytes += payload.size();
    // A payload that does not parse becomes an empty object instead of failing the read.
    l.op.payload = Json::parse(payload, nullptr, false);
    if (l.op.payload.is_discarded()) l.op.payload = Json::object();
    l.op.clientTs = s.text(5);
    l.op.opId = s.text(6);
    l.deviceId = s.text(7);
    out.push_back(std::move(l));
  }
  if (s.failed()) return fail(s.error());
  return out;
}

Result<int64_t> SqliteStorage::currentVersion(const std::string& businessId) {
  Statement s(impl_->db, "SELECT version FROM businesses WHERE id = ?");
  if (s.bind({businessId}).step()) return s.integer(0);
  // An unknown business is an error, not version 0.
  return fail(s.failed() ? s.error() : "unknown business");
}

Result<std::map<std::string, std::vector<std::string>>> SqliteStorage::rowIds(const std::string& businessId) {
  // Entity ids are grouped by entity name, both sorted by the ORDER BY; only rows left by
  // appendGroup's upserts and deletes are listed.
  Statement s(impl_->db, "SELECT entity, entity_id FROM entity_rows WHERE business_id = ? ORDER BY entity, entity_id");
  s.bind({businessId});
  std::map<std::string, std::vector<std::string>> out;
  while (s.step()) out[s.text(0)].push_back(s.text(1));
  if (s.failed()) return fail(s.error());
  return out;
}

}  // namespace kivora::cloud
