/*
 * Keeps accounts, pending registrations, refresh tokens and each business's operation log in
 * PostgreSQL through libpq, and reads back the notifications that pushes send. PgStorage::open
 * makes a first connection, brings the schema forward under a transaction-scoped advisory lock and
 * prepares every named statement on it; it then lends that connection, and others opened lazily,
 * from a bounded pool. Each public method leases one connection, calls ready() to reconnect if it
 * was lost, and runs prepared statements, most inside a Transaction that rolls back unless it was
 * committed. appendGroup writes a whole group of pushes in two pipelined round trips, with one
 * pg_notify per push that takes effect only at commit. PgListener keeps its own non-blocking
 * connection that LISTENs and turns notification payloads into PushNotice values.
 */
#include "server/pg_storage.h"

#include <libpq-fe.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>

namespace kivora::cloud {

namespace {

// The schema, one step per version. A database is brought forward step by
// step; a step once released is never edited, a change is a new step.
const std::vector<const char*> kMigrations = {
    R"sql(
CREATE TABLE users (
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  verified BOOLEAN NOT NULL,
  verification_hash TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL
);
CREATE TABLE businesses (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  currency TEXT NOT NULL,
  type TEXT NOT NULL,
  created_at TEXT NOT NULL,
  version BIGINT NOT NULL DEFAULT 0
);
CREATE TABLE memberships (
  user_id TEXT NOT NULL REFERENCES users(id),
  business_id TEXT NOT NULL REFERENCES businesses(id),
  role TEXT NOT NULL,
  permissions TEXT NOT NULL,
  PRIMARY KEY (user_id, business_id)
);
CREATE TABLE refresh_tokens (
  token_hash TEXT PRIMARY KEY,
  family_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  business_id TEXT NOT NULL,
  expires_at BIGINT NOT NULL,
  spent BOOLEAN NOT NULL DEFAULT FALSE,
  revoked BOOLEAN NOT NULL DEFAULT FALSE
);
CREATE INDEX refresh_tokens_family ON refresh_tokens(family_id);
CREATE INDEX refresh_tokens_expiry ON refresh_tokens(expires_at);
CREATE TABLE operations (
  business_id TEXT NOT NULL,
  version BIGINT NOT NULL,
  entity TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  operation TEXT NOT NULL,
  payload TEXT NOT NULL,
  client_ts TEXT NOT NULL,
  op_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  received_at TEXT NOT NULL,
  PRIMARY KEY (business_id, version)
);
CREATE UNIQUE INDEX operations_op_id ON operations(business_id, op_id) WHERE op_id <> '';
CREATE TABLE entity_rows (
  business_id TEXT NOT NULL,
  entity TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  version BIGINT NOT NULL,
  PRIMARY KEY (business_id, entity, entity_id)
);
)sql",
    // Refresh tokens remember when they were spent and for which successor.
    R"sql(
ALTER TABLE refresh_tokens ADD COLUMN spent_at BIGINT NOT NULL DEFAULT 0,
                           ADD COLUMN successor_hash TEXT NOT NULL DEFAULT '';
)sql",
    // Verification codes expire (a code kept from before has no end recorded
    // and counts as expired), wrong codes are counted with the user, and
    // registrations again of an unverified e-mail wait beside it.
    R"sql(
ALTER TABLE users ADD COLUMN verification_expires_at BIGINT NOT NULL DEFAULT 0,
                  ADD COLUMN verification_failures INTEGER NOT NULL DEFAULT 0,
                  ADD COLUMN verification_window_start BIGINT NOT NULL DEFAULT 0;
CREATE TABLE pending_registrations (
  seq BIGSERIAL PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  email TEXT NOT NULL,
  name TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  business_name TEXT NOT NULL,
  currency TEXT NOT NULL,
  business_type TEXT NOT NULL,
  code_hash TEXT NOT NULL,
  expires_at BIGINT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX pending_registrations_email ON pending_registrations(email);
)sql",
};

// Taken by every instance that migrates, so that two starting together do
// not both create the tables. Any constant does; this one spells "kivora" in ASCII.
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(118100702753377)";

// Every statement the storage runs, prepared on each connection by name.
const std::vector<std::pair<const char*, const char*>> kStatements = {
    {"email_taken", "SELECT 1 FROM users WHERE email = $1"},
    {"insert_user",
     "INSERT INTO users (id, email, name, password_hash, verified, verification_hash, created_at, "
     "verification_expires_at) VALUES ($1, $2, $3, $4, $5::boolean, $6, $7, $8::bigint)"},
    {"insert_business", "INSERT INTO businesses (id, name, currency, type, created_at) VALUES ($1, $2, $3, $4, $5)"},
    {"insert_membership", "INSERT INTO memberships (user_id, business_id, role, permissions) VALUES ($1, $2, $3, $4)"},
    {"account_by_email",
     "SELECT u.id, u.email, u.name, u.password_hash, u.verified::int, u.verification_hash, u.created_at, "
     "b.id, b.name, b.currency, b.type, b.created_at, m.role, m.permissions, "
     "u.verification_expires_at, u.verification_failures, u.verification_window_start "
     "FROM users u JOIN memberships m ON m.user_id = u.id JOIN businesses b ON b.id = m.business_id "
     "WHERE u.email = $1 ORDER BY b.created_at LIMIT 1"},
    {"account_by_id",
     "SELECT u.id, u.email, u.name, u.password_hash, u.verified::int, u.verification_hash, u.created_at, "
     "b.id, b.name, b.currency, b.type, b.created_at, m.role, m.permissions, "
     "u.verification_expires_at, u.verification_failures, u.verification_window_start "
     "FROM users u JOIN memberships m ON m.user_id = u.id JOIN businesses b ON b.id = m.business_id "
     "WHERE u.id = $1 AND b.id = $2"},
    {"mark_verified", "UPDATE users SET verified = TRUE WHERE id = $1"},
    {"verification_failure",
     "UPDATE users SET "
     "verification_failures = CASE WHEN verification_failures = 0 OR verification_window_start + $2::bigint <= "
     "$3::bigint THEN 1 ELSE verification_failures + 1 END, "
     "verification_window_start = CASE WHEN verification_failures = 0 OR verification_window_start + $2::bigint <= "
     "$3::bigint THEN $3::bigint ELSE verification_window_start END WHERE id = $1"},
    {"drop_expired_pending", "DELETE FROM pending_registrations WHERE expires_at <= $1::bigint"},
    {"insert_pending",
     "INSERT INTO pending_registrations (id, email, name, password_hash, business_name, currency, business_type, "
     "code_hash, expires_at, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9::bigint, $10)"},
    {"trim_pending",
     "DELETE FROM pending_registrations WHERE email = $1 AND seq NOT IN "
     "(SELECT seq FROM pending_registrations WHERE email = $1 ORDER BY seq DESC LIMIT $2::bigint)"},
    {"pending_of",
     "SELECT id, email, name, password_hash, business_name, currency, business_type, code_hash, expires_at, "
     "created_at FROM pending_registrations WHERE email = $1 ORDER BY seq"},
    {"take_over_user",
     "UPDATE users SET name = $2, password_hash = $3, verified = TRUE, verification_hash = $4, "
     "verification_expires_at = $5::bigint, verification_failures = 0, verification_window_start = 0 "
     "WHERE id = $1 AND NOT verified RETURNING 1"},
    {"take_over_business",
     "UPDATE businesses SET name = $2, currency = $3, type = $4 "
     "WHERE id IN (SELECT business_id FROM memberships WHERE user_id = $1)"},
    {"drop_pending", "DELETE FROM pending_registrations WHERE email = $1"},
    {"insert_token",
     "INSERT INTO refresh_tokens (token_hash, family_id, user_id, business_id, expires_at) "
     "VALUES ($1, $2, $3, $4, $5::bigint)"},
    // Locks the token's row: two instances renewing one token take turns.
    {"find_token",
     "SELECT family_id, user_id, business_id, expires_at, spent::int, revoked::int, spent_at, successor_hash "
     "FROM refresh_tokens WHERE token_hash = $1 FOR UPDATE"},
    {"live_token", "SELECT 1 FROM refresh_tokens WHERE token_hash = $1 AND NOT spent AND NOT revoked"},
    {"revoke_family", "UPDATE refresh_tokens SET revoked = TRUE WHERE family_id = $1"},
    {"revoke_family_of",
     "UPDATE refresh_tokens SET revoked = TRUE WHERE family_id = "
     "(SELECT family_id FROM refresh_tokens WHERE token_hash = $1) RETURNING 1"},
    {"revoke_user_tokens", "UPDATE refresh_tokens SET revoked = TRUE WHERE user_id = $1"},
    {"set_password", "UPDATE users SET password_hash = $2 WHERE id = $1"},
    {"spend_token",
     "UPDATE refresh_tokens SET spent = TRUE, spent_at = $2::bigint, successor_hash = $3 WHERE token_hash = $1"},
    {"sweep_tokens", "DELETE FROM refresh_tokens WHERE expires_at < $1::bigint"},
    // Locks the rows of the group's businesses until the group commits, in
    // the order of their ids (two instances' groups never wait on each other
    // in a circle): versions are handed out one push at a time, whichever
    // instance runs it.
    {"lock_businesses",
     "SELECT id, version FROM businesses WHERE id = ANY (ARRAY(SELECT json_array_elements_text($1::json))) "
     "ORDER BY id FOR UPDATE"},
    {"business_version", "SELECT version FROM businesses WHERE id = $1"},
    {"seen_op_ids",
     "SELECT o.business_id, o.op_id FROM operations o JOIN json_to_recordset($1::json) AS x(b text, k text) "
     "ON o.business_id = x.b AND o.op_id = x.k WHERE o.op_id <> ''"},
    {"insert_operations",
     "INSERT INTO operations (business_id, version, entity, entity_id, operation, payload, client_ts, op_id, "
     "device_id, received_at) SELECT x.b, x.v, x.e, x.i, x.o, x.p, x.t, x.k, x.d, x.r "
     "FROM json_to_recordset($1::json) AS x(b text, v bigint, e text, i text, o text, p text, t text, k text, d text, "
     "r text)"},
    {"upsert_rows",
     "INSERT INTO entity_rows (business_id, entity, entity_id, version) "
     "SELECT x.b, x.e, x.i, x.v FROM json_to_recordset($1::json) AS x(b text, e text, i text, v bigint) "
     "ON CONFLICT (business_id, entity, entity_id) DO UPDATE SET version = excluded.version"},
    {"delete_rows",
     "DELETE FROM entity_rows r USING json_to_recordset($1::json) AS x(b text, e text, i text) "
     "WHERE r.business_id = x.b AND r.entity = x.e AND r.entity_id = x.i"},
    {"set_versions",
     "UPDATE businesses SET version = x.v FROM json_to_recordset($1::json) AS x(b text, v bigint) WHERE id = x.b"},
    // One notification per push, sent in the array's order at commit.
    {"notify", "SELECT pg_notify($1, x.n) FROM json_array_elements_text($2::json) AS x(n)"},
    // The page stops at the operation whose payload reaches $4 bytes, counted
    // in the database, so a page of large rows never crosses the wire whole.
    {"operations_after",
     "SELECT version, entity, entity_id, operation, payload, client_ts, op_id, device_id FROM ("
     "SELECT *, SUM(octet_length(payload)) OVER (ORDER BY version) - octet_length(payload) AS before FROM ("
     "SELECT version, entity, entity_id, operation, payload, client_ts, op_id, device_id FROM operations "
     "WHERE business_id = $1 AND version > $2::bigint ORDER BY version LIMIT $3::bigint) page) counted "
     "WHERE before < $4::bigint ORDER BY version"},
    {"row_ids", "SELECT entity, entity_id FROM entity_rows WHERE business_id = $1 ORDER BY entity, entity_id"},
};

using Params = std::vector<std::string>;

// Lets a unique_ptr own a PGresult and free it with PQclear on every path, including early
// returns.
struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultDeleter>;

// Turns libpq's multi-line error text into a single line for the log and error messages: trailing
// newlines and spaces are dropped and inner newlines become spaces.
std::string oneLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (char& c : text)
    if (c == '\n') c = ' ';
  return text;
}

// SQLSTATE 23505 is PostgreSQL's unique_violation. A null result or a missing field counts as no
// violation.
bool uniqueViolation(const PGresult* r) {
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  return state && std::string(state) == "23505";
}

// Permissions are stored as the text of a JSON array of strings. Text that does not parse gives an
// empty list, and elements that are not strings are dropped.
std::vector<std::string> parsePermissions(const std::string& text) {
  std::vector<std::string> out;
  Json j = Json::parse(text, nullptr, false);
  if (!j.is_array()) return out;
  for (const auto& p : j)
    if (p.is_string()) out.push_back(p.get<std::string>());
  return out;
}

// Uses the byte length libpq reports instead of stopping at the first NUL. A NULL column reads as
// an empty string.
std::string text(const PGresult* r, int row, int col) {
  return std::string(PQgetvalue(r, row, col), static_cast<size_t>(PQgetlength(r, row, col)));
}

// Reads the column's text as a decimal integer; std::stoll throws on text that is not a number.
int64_t integer(const PGresult* r, int row, int col) { return std::stoll(text(r, row, col)); }

// Column positions follow the select list of account_by_email and account_by_id: 0–6 the user,
// 7–11 the business, 12–13 the membership, 14–16 the verification state. Only row 0 is read.
Account readAccount(const PGresult* r) {
  Account a;
  a.user = {text(r, 0, 0),         text(r, 0, 1), text(r, 0, 2), text(r, 0, 3),
            integer(r, 0, 4) == 1, text(r, 0, 5), text(r, 0, 6)};
  a.business = {text(r, 0, 7), text(r, 0, 8), text(r, 0, 9), text(r, 0, 10), text(r, 0, 11)};
  a.membership = {a.user.id, a.business.id, text(r, 0, 12), parsePermissions(text(r, 0, 13))};
  a.verification = {integer(r, 0, 14), static_cast<int>(integer(r, 0, 15)), integer(r, 0, 16)};
  return a;
}

// One connection, with the statements prepared on it. A connection found
// broken is opened again before the next call (the call that found it fails:
// whether its transaction committed is not known, and a device sends a push
// it got no answer for again).
class Connection {
 public:
  explicit Connection(std::string uri) : uri_(std::move(uri)) {}
  ~Connection() {
    if (conn_) PQfinish(conn_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Throws away any earlier connection and opens a new one. PQconnectdb returns an object even on
  // failure, so the status is what tells. Notices are silenced. prepare is false only when tables
  // may not exist yet, because preparing fails for statements that name a missing table or column.
  Status connect(bool prepare) {
    if (conn_) PQfinish(conn_);
    conn_ = PQconnectdb(uri_.c_str());
    if (PQstatus(conn_) != CONNECTION_OK)
      return fail("cannot connect to " + redactedUri(uri_) + ": " + oneLine(PQerrorMessage(conn_)));
    if (PQsetClientEncoding(conn_, "UTF8") != 0) return fail("cannot set the client encoding to UTF8");
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
    prepared_ = false;
    if (prepare) return prepareAll();
    return okStatus();
  }

  // Stops at the first statement that fails to prepare. prepared_ stays false then, so the next
  // ready() reconnects and tries again.
  Status prepareAll() {
    for (const auto& [name, sql] : kStatements) {
      PgResult r(PQprepare(conn_, name, sql, 0, nullptr));
      if (PQresultStatus(r.get()) != PGRES_COMMAND_OK)
        return fail(std::string("cannot prepare ") + name + ": " + oneLine(PQerrorMessage(conn_)));
    }
    prepared_ = true;
    return okStatus();
  }

  // Reconnects when the connection was lost since the last call.
  Status ready() {
    // Reconnects when there is no connection, libpq reports it broken, or the statements were
    // never all prepared. A reconnection prepares everything again, since prepared statements
    // belong to one session.
    if (conn_ && PQstatus(conn_) == CONNECTION_OK && prepared_) return okStatus();
    return connect(true);
  }

  // A fixed command (BEGIN, COMMIT, ROLLBACK, the schema): never built from input.
  Status command(const char* sql) {
    // Accepts both COMMAND_OK and TUPLES_OK so it can also run a SELECT whose rows are not needed,
    // such as the advisory lock.
    PgResult r(PQexec(conn_, sql));
    const auto st = PQresultStatus(r.get());
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) return fail(oneLine(PQerrorMessage(conn_)));
    return okStatus();
  }

  // Runs a prepared statement; `result` receives the answer, failed or not.
  Status run(const char* name, const Params& params, PgResult* result = nullptr) {
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& p : params) {
      // libpq passes values as C strings: a NUL would cut the text short.
      if (p.find('\0') != std::string::npos) return fail("a text with a NUL character cannot be stored");
      values.push_back(p.c_str());
    }
    PgResult r(PQexecPrepared(conn_, name, static_cast<int>(values.size()), values.data(), nullptr, nullptr, 0));
    const auto st = PQresultStatus(r.get());
    Status out = okStatus();
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) out = fail(oneLine(PQerrorMessage(conn_)));
    if (result) *result = std::move(r);
    return out;
  }

  // One step of a pipeline: a prepared statement by name, or a fixed
  // command (BEGIN, COMMIT) when `params` is nullopt.
  struct Step {
    const char* name;
    std::optional<Params> params;
  };

  // Sends every step at once and then reads their answers (libpq's pipeline
  // mode): one wait for the server instead of one per step. `results`
  // receives one answer per step. After a step fails the server skips the
  // rest; the first failure is returned. A connection left in doubt is
  // closed, to be opened again by the next call.
  Status pipeline(const std::vector<Step>& steps, std::vector<PgResult>* results) {
    // Every parameter is checked before pipeline mode is entered, so text containing a NUL fails
    // the call before anything has been sent.
    for (const auto& step : steps)
      if (step.params)
        for (const auto& p : *step.params)
          if (p.find('\0') != std::string::npos) return fail("a text with a NUL character cannot be stored");
    if (PQenterPipelineMode(conn_) != 1) return fail(oneLine(PQerrorMessage(conn_)));
    Status out = okStatus();
    size_t sent = 0;
    for (const auto& step : steps) {
      std::vector<const char*> values;
      if (step.params)
        for (const auto& p : *step.params) values.push_back(p.c_str());
      // A step without params is sent through PQsendQueryParams with zero parameters; its name is
      // the SQL text itself, such as "BEGIN" or "COMMIT".
      const int ok = step.params ? PQsendQueryPrepared(conn_, step.name, static_cast<int>(values.size()),
                                                       values.data(), nullptr, nullptr, 0)
                                 : PQsendQueryParams(conn_, step.name, 0, nullptr, nullptr, nullptr, nullptr, 0);
      if (ok != 1) {
        out = fail(oneLine(PQerrorMessage(conn_)));
        break;
      }
      ++sent;
    }
    // The sync is sent even after a send failed, so that the server closes the pipeline and
    // answers whatever was already queued.
    bool synced = PQpipelineSync(conn_) == 1;
    if (!synced && out.ok()) out = fail(oneLine(PQerrorMessage(conn_)));
    results->clear();
    // Each step answers with one result and a null; the sync with its own.
    for (int nulls = 0; synced && nulls <= static_cast<int>(sent) + 1;) {
      PgResult r(PQgetResult(conn_));
      if (!r) {
        ++nulls;
        if (PQstatus(conn_) != CONNECTION_OK) break;
        continue;
      }
      const auto st = PQresultStatus(r.get());
      if (st == PGRES_PIPELINE_SYNC) {
        synced = false;  // done
        break;
      }
      // Only the first failure is kept. Steps the server skipped after it answer PIPELINE_ABORTED
      // and are still stored, so results stays aligned with steps.
      if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && out.ok())
        out = fail(st == PGRES_PIPELINE_ABORTED ? std::string("a pipeline step was skipped")
                                                : oneLine(PQresultErrorMessage(r.get())));
      results->push_back(std::move(r));
    }
    // Leaving pipeline mode fails while answers remain unread. The connection is then closed and
    // conn_ set to null, so the next ready() opens a fresh one.
    if (PQexitPipelineMode(conn_) != 1) {
      PQfinish(conn_);
      conn_ = nullptr;
      if (out.ok()) out = fail("the connection was left in a pipeline");
    }
    // A call that reports success must have one answer per step, because callers index results by
    // step position.
    if (out.ok() && results->size() != steps.size()) out = fail("a pipeline answered only in part");
    return out;
  }

  PGconn* raw() const { return conn_; }

 private:
  std::string uri_;
  PGconn* conn_ = nullptr;
  bool prepared_ = false;
};

// BEGIN … COMMIT; rolled back unless committed.
class Transaction {
 public:
  // BEGIN runs in the constructor, and callers must check begun() before relying on the
  // transaction. The destructor rolls back only when BEGIN worked and commit was never tried, so
  // any early return undoes the writes.
  explicit Transaction(Connection& c) : c_(c) { begun_ = c.command("BEGIN"); }
  ~Transaction() {
    if (begun_.ok() && !done_) (void)c_.command("ROLLBACK");
  }
  const Status& begun() const { return begun_; }
  // done_ is set before COMMIT so the destructor does not roll back again. A failed COMMIT gets an
  // explicit ROLLBACK, which leaves the connection out of the failed transaction.
  Status commit() {
    done_ = true;
    auto st = c_.command("COMMIT");
    if (!st.ok()) (void)c_.command("ROLLBACK");
    return st;
  }

 private:
  Connection& c_;
  Status begun_;
  bool done_ = false;
};

// Runs in one transaction that holds the advisory lock until it ends, so a second instance
// starting alongside waits and then finds the schema current. kivora_schema keeps a single row
// with the latest applied step.
Status migrate(Connection& c) {
  Transaction tx(c);
  if (!tx.begun().ok()) return tx.begun();
  if (auto st = c.command(kMigrationLock); !st.ok()) return st;
  if (auto st = c.command("CREATE TABLE IF NOT EXISTS kivora_schema (version INTEGER NOT NULL)"); !st.ok()) return st;
  // Run through PQexec directly because command() discards the rows and the version value is
  // needed here.
  PgResult r(PQexec(c.raw(), "SELECT coalesce(max(version), 0) FROM kivora_schema"));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return fail(oneLine(PQerrorMessage(c.raw())));
  const int64_t current = integer(r.get(), 0, 0);
  const auto latest = static_cast<int64_t>(kMigrations.size());
  if (current > latest)
    return fail("the database was written by a newer kivora-cloud (schema " + std::to_string(current) + ")");
  // Example: stored version 1 and three steps known, so steps 2 and 3 run (kMigrations[1] and [2])
  // and the row is then replaced with 3. When the stored version equals the count, nothing runs.
  for (int64_t v = current + 1; v <= latest; ++v) {
    if (auto st = c.command(kMigrations[static_cast<size_t>(v - 1)]); !st.ok())
      return fail("schema step " + std::to_string(v) + ": " + st.error());
  }
  if (current < latest) {
    if (auto st = c.command("DELETE FROM kivora_schema"); !st.ok()) return st;
    const std::string value = std::to_string(latest);
    const char* values[] = {value.c_str()};
    // The version is passed as a text parameter and cast to integer by the statement.
    PgResult set(PQexecParams(c.raw(), "INSERT INTO kivora_schema (version) VALUES ($1::integer)", 1, nullptr, values,
                              nullptr, nullptr, 0));
    if (PQresultStatus(set.get()) != PGRES_COMMAND_OK) return fail(oneLine(PQerrorMessage(c.raw())));
  }
  return tx.commit();
}

}  // namespace

bool isPostgresUri(const std::string& uri) {
  // rfind(prefix, 0) == 0 is a starts-with test. Both spellings of the scheme are accepted.
  return uri.rfind("postgresql://", 0) == 0 || uri.rfind("postgres://", 0) == 0;
}

std::string redactedUri(const std::string& uri) {
  // scheme://[user[:password]@]host…: the password sits between the first
  // ':' after the scheme and the last '@' before any '/', '?' or '#'.
  const size_t start = uri.find("://");
  if (start == std::string::npos) return uri;
  const size_t authorityEnd = uri.find_first_of("/?#", start + 3);
  const std::string authority =
      uri.substr(start + 3, authorityEnd == std::string::npos ? std::string::npos : authorityEnd - start - 3);
  std::string out = uri;
  // The last '@' is used so that a password containing '@' is masked whole. A colon after it
  // belongs to the port, not to a password.
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    const size_t colon = authority.find(':');
    if (colon != std::string::npos && colon < at)
      out = uri.substr(0, start + 3 + colon + 1) + "***" + uri.substr(start + 3 + at);
  }
  // A password given as a query parameter.
  const size_t q = out.find("password=");
  // Example: "…?password=x&sslmode=require" becomes "…?password=***&sslmode=require". The password
  // is only masked when "password=" starts a parameter, right after '?' or '&'.
  if (q != std::string::npos && (out[q - 1] == '?' || out[q - 1] == '&')) {
    const size_t end = out.find('&', q);
    out = out.substr(0, q + 9) + "***" + (end == std::string::npos ? std::string() : out.substr(end));
  }
  return out;
}

// The pool: up to `size` connections, opened as they are first needed. A
// call borrows one for its whole length and gives it back; a call that finds
// every connection lent waits for one.
struct PgStorage::Impl {
  // A pool size of zero is raised to one, so lease() always has a connection it can wait for.
  Impl(std::string u, size_t n) : uri(std::move(u)), size(std::max<size_t>(1, n)) {}

  class Lease {
   public:
    // A Lease holds the connection for one call. Its destructor puts the connection back in idle
    // and wakes one waiter, whether the call succeeded or not.
    Lease(Impl& pool, std::unique_ptr<Connection> c) : pool_(pool), conn_(std::move(c)) {}
    ~Lease() {
      {
        std::lock_guard lock(pool_.mutex);
        pool_.idle.push_back(std::move(conn_));
      }
      pool_.freed.notify_one();
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Connection& operator*() { return *conn_; }

   private:
    Impl& pool_;
    std::unique_ptr<Connection> conn_;
  };

  // A new Connection is made only when none is idle and fewer than size exist; it does not connect
  // until the caller's ready(). Otherwise the call blocks until a Lease gives one back. made only
  // grows, so a connection that failed to connect still counts toward size.
  Lease lease() {
    std::unique_lock lock(mutex);
    if (idle.empty() && made < size) {
      ++made;
      return Lease(*this, std::make_unique<Connection>(uri));  // connects on first use
    }
    freed.wait(lock, [this] { return !idle.empty(); });
    auto c = std::move(idle.back());
    idle.pop_back();
    return Lease(*this, std::move(c));
  }

  std::string uri;
  size_t size;
  std::mutex mutex;
  std::condition_variable freed;
  std::vector<std::unique_ptr<Connection>> idle;
  size_t made = 0;
};

PgStorage::PgStorage(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PgStorage::~PgStorage() = default;

// The first connection connects without preparing, runs the migration, and only then prepares,
// because the statements use columns added by later steps. It is placed in idle with made = 1 so
// the pool counts it.
Result<std::unique_ptr<PgStorage>> PgStorage::open(const std::string& uri, size_t connections) {
  auto impl = std::make_unique<Impl>(uri, connections);
  auto first = std::make_unique<Connection>(uri);
  if (auto st = first->connect(false); !st.ok()) return st.takeError();
  if (auto st = migrate(*first); !st.ok()) return fail("cannot create the schema: " + st.error());
  if (auto st = first->prepareAll(); !st.ok()) return st.takeError();
  impl->idle.push_back(std::move(first));
  impl->made = 1;
  return std::unique_ptr<PgStorage>(new PgStorage(std::move(impl)));
}

// The e-mail check and all three inserts share one transaction; an error at any point rolls
// everything back through the Transaction's destructor.
Status PgStorage::createAccount(const Account& a) {
  auto lease = impl_->lease();
  Connection& c = *lease;
  if (auto st = c.ready(); !st.ok()) return st;
  Transaction tx(c);
  if (!tx.begun().ok()) return tx.begun();
  PgResult r;
  if (auto st = c.run("email_taken", {a.user.email}, &r); !st.ok()) return st;
  if (PQntuples(r.get()) > 0) return fail(kEmailTaken);
  // Another instance may insert the same e-mail between the check and this insert. The table's
  // UNIQUE constraint then fails the insert, and that is reported as kEmailTaken too.
  if (auto st = c.run("insert_user",
                      {a.user.id, a.user.email, a.user.name, a.user.passwordHash, a.user.verified ? "true" : "false",
                       a.user.verificationHash, a.user.createdAt, std::to_string(a.verification.codeExpiresAtMillis)},
                      &r);
      !st.ok())
    // Another instance registered the same e-mail a moment before.
    return uniqueViolation(r.get()) ? fail(kEmailTaken) : st;
  if (auto st = c.run("insert_business",
                      {a.business.id, a.business.name, a.business.currency, a.business.type, a.business.createdAt});
      !st.ok())
    return st;
  // Permissions are stored as JSON array text, which parsePermissions reads back.
  Json permissions = Json::array();
  for (const auto& p : a.membership.permissions) permissions.push_back(p);
  if (auto st = c.run("insert_membership", {a.user.id, a.business.id, a.membership.role, permissions.dump()}); !st.ok())
    return st;
  return tx.commit();
}

// A user with several memberships gets the business created earliest (ORDER BY created_at LIMIT
// 1). No matching row gives an empty optional, not an error.
Result<std::optional<Account>> PgStorage::findAccount(const std::string& email) {
  auto lease = impl_->lease();
  Connection& c = *lease;
  if (auto st = c.ready(); !st.ok()) return st.takeError();
  PgResult r;
  if (auto st = c.run("account_by_email", {email}, &r); !st.ok()) return st.takeError();
  if (PQntuples(r.get()) == 0) return std::optional<Account>();
  return std::optional<Account>(readAccount(r.get()));
}

// Looks the account up by user and business id together, so it returns the membership in that one
// business.
Result<std::optional<Account>> PgStorage::findAccountById(const std::string& userId, const std::string& businessId) {
  auto lease = impl_->lease();
  Connection& c = *lease;
  if (auto st = c.ready(); !st.ok()) return st.takeError();
  PgResult r;
  if (auto st = c.run("account_by_id", {userId, businessId}, &r); !st.ok()) return st.takeError();
  if (PQntuples(r.get()) == 0) return std::optional<Account>();
  return std::optional<Account>(readAccount(r.get()));
}

Status PgStorage::markVerified(const std::string& userId) {
  auto lease = impl_->lease();
  Connection& c = *lease;
  if (auto st = c.ready(); !st.ok()) return st;
  return c.run("mark_verified", {userId});
}

// The counting is done in SQL. Example with windowMillis 600000: two failures counted since 1000
// and a new one at 500000 make three. A failure at 601000 finds the window over (1000 + 600000 <=
// 601000) and restarts the count at 1 from 601000.
Status PgStorage::recordVerificationFailure(const std::string& userId, int64_t nowMillis, int64_t windowMillis) {
  auto lease = impl_->lease();
  Connection& c = *lease;
  if (auto st = c.ready(); !st.ok()) return st;
  return c.run("verification_failure", {userId, std::to_string(windowMillis), std::to_string(nowMillis)});
}

// In one transaction: pending entries that have expired are dropped for every e-mail, the new one
// is added, and only the newest keep entries of this e-mail are kept. Example with keep 3 and seqs
// 5, 7, 8, 9: seq 5 is deleted.
Status PgStorage::addPendingRegistration(const PendingRegistration& p, size_t keep, int64_t nowMillis) {
  auto lease = impl_->lease();
  Connection& c = *lease;
  if (auto st = c.ready(); !st.ok()) return st;
  Transaction tx(c);
  if (!tx.begun().ok()) return tx.begun();
  if (auto st = c.run("drop_expired_pending", {std::to_string(nowMillis)}); !st.ok()) return st;
  if (auto st = c.run("insert_pending", {p.id, p.email, p.name, p.passwordHash, p.businessName, p.currency,
                                         p.businessType, p.codeHash, std::to_string(p.expiresAtMillis), p.createdAt});
      !st.ok())
    return st;
  if (auto st = c.run("trim_pending", {p.email, std::to_string(keep)}); !st.ok()) return st;
  return tx.commit();
}

// Entries come back in seq order, oldest first.
Result<std::vector<PendingRegistration>> PgStorage::pendingRegistrations(const std::string& email) {
  auto lease = impl_->lease();
  Connection& c = *lease;
  if (auto st = c.ready(); !st.ok()) return st.takeError();
  PgResult r;
  if (auto st = c.run("pending_of", {email}, &r); !st.ok()) return st.takeError();
  std::vector<PendingRegistration> out;
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    const PGresult* p = r.get();
    out.push_back({text(p, i, 0), text(p, i, 1), text(p, i, 2), text(p, i, 3), text(p, i, 4), text(p, i, 5),
                   text(p, i, 6), text(p, i, 7), integer(p, i, 8), text(p, i, 9)});
  }
  return out;
}

// take_over_user matches only an unverified user, so RETURNING gives one row or none. None means
// the account is verified already, and the transaction rolls back untouched. The user's refresh
// tokens are then revoked and every pending entry for the e-mail removed, all in one commit.
Status PgStorage::completeRegistration(const std::string& userId, const PendingRegistration& p) {
  auto lease = impl_->lease();
  Connection& c = *lease;
  if (auto st = c.ready(); !st.ok()) return st;
  Transaction tx(c);
  if (!tx.begun().ok()) return tx.begun();
  PgResult r;
  if (auto st =
          c.run("take_over_user", {userId, p.name, p.passwordHash, p.codeHash, std::to_string(p.expiresAtMillis)}, &r);
      !st.ok())
    return st;
  if (PQntuples(r.get()) != 1) return fail("the account is verified already");
  if (auto st = c.run("take_over_business", {userId, p.businessName, p.currency, p.businessType}); !st.ok()) return st;
  if (auto st = c.run("revoke_user_tokens", {userId}); !st.ok()) return st;
  if (auto st = c.run("drop_pending", {p.email}); !st.ok()) return st;
  return tx.commit();
}

// The new password and the revocation of every refresh token of the user commit together, so
// sessions never outlive the password change.
Status PgStorage::changePassword(const std::string& userId, const std::string& passwordHash) {
  auto lease = impl_->lease();
  Connection& c = *lease;
  if (auto st = c.ready(); !st.ok()) return st;
  Transaction tx(c);
  if (!tx.begun().ok()) return tx.begun();
  if (auto st = c.run("set_password", {userId, passwordHash}); !st.ok()) return st;
  if (auto st = c.run("revoke_user_tokens", {userId}); !st.ok()) return st;
  return tx.commit();
}

// True when the hash was found: RETURNING yields one row per revoked token of its family, and none
// when the hash is unknown.
Result<bool> PgStorage::revokeFamilyOf(const std::string& tokenHash) {
  auto lease = impl_->lease();
  Connection& c = *lease;
  if (auto st = c.ready(); !st.ok()) return st.takeError();
  PgResult r;
  if (auto st = c.run("revoke_family_of", {tokenHash}, &r); !st.ok()) return st.takeError();
  return PQntuples(r.get()) > 0;
}

Status PgStorage::revokeUserTokens(const std::string& userId) {
  auto lease = impl_->lease();
  Connection& c = *lease;
  if (auto st = c.ready(); !st.ok()) return st;
  return c.run("revoke_user_tokens", {userId});
}

Status PgStorage::storeRefreshToken(const RefreshTokenRecord& t) {
  auto lease = impl_->lease();
  Connection& c = *lease;
  if (auto st = c.ready(); !st.ok()) return st;
  return c.run("insert_token", {t.tokenHash, t.familyId, t.userId, t.businessId, std::to_string(t.expiresAtMillis)});
}

// Outcomes: Unknown for a missing, revoked or expired token; Replayed when the same renewal comes
// again within graceMillis; Reused (family revoked) for any other return of a spent token; Rotated
// otherwise. Paths that return without commit roll back and release the row lock. On Replayed and
// Rotated, *spent receives the old record.
Result<RotateOutcome> PgStorage::rotateRefreshToken(const std::string& oldHash, RefreshTokenRecord next,
                                                    int64_t nowMillis, int64_t graceMillis, RefreshTokenRecord* spent) {
  auto lease = impl_->lease();
  Connection& c = *lease;
  if (auto st = c.ready(); !st.ok()) return st.takeError();
  Transaction tx(c);
  if (!tx.begun().ok()) return tx.begun().takeError();
  PgResult found;
  if (auto st = c.run("find_token", {oldHash}, &found); !st.ok()) return st.takeError();
  if (PQntuples(found.get()) == 0) return RotateOutcome::Unknown;
  const PGresult* f = found.get();
  // Fields are read in the column order of find_token; column 3 is expires_at, compared with
  // nowMillis below.
  RefreshTokenRecord old{oldHash, text(f, 0, 0), text(f, 0, 1), text(f, 0, 2), integer(f, 0, 3)};
  const bool wasSpent = integer(f, 0, 4) == 1;
  const bool revoked = integer(f, 0, 5) == 1;
  const int64_t spentAt = integer(f, 0, 6);
  const std::string successor = text(f, 0, 7);
  if (revoked) return RotateOutcome::Unknown;
  if (wasSpent) {
    // The same renewal again, its answer lost on the way: the successor it
    // was spent for is still the newest token of the family. (The row lock
    // above makes a renewal running on another instance finish first.)
    if (!successor.empty() && successor == next.tokenHash && nowMillis >= spentAt &&
        nowMillis - spentAt <= graceMillis) {
      PgResult live;
      if (auto st = c.run("live_token", {successor}, &live); !st.ok()) return st.takeError();
      if (PQntuples(live.get()) > 0) {
        if (spent) *spent = old;
        return RotateOutcome::Replayed;
      }
    }
    // Otherwise a spent token comes back only when two holders have it:
    // revoke the family so that whoever holds the newest one must sign in again.
    if (auto st = c.run("revoke_family", {old.familyId}); !st.ok()) return st.takeError();
    if (auto st = tx.commit(); !st.ok()) return st.takeError();
    return RotateOutcome::Reused;
  }
  // Expiry is checked only after the spent case, so a spent token comes back as Reused even when
  // it has also expired.
  if (old.expiresAtMillis <= nowMillis) return RotateOutcome::Unknown;
  if (auto st = c.run("spend_token", {oldHash, std::to_string(nowMillis), next.tokenHash}); !st.ok())
    return st.takeError();
  // The new token inherits the old one's family, user and business, whatever the caller put in
  // next.
  next.familyId = old.familyId;
  next.userId = old.userId;
  next.businessId = old.businessId;
  if (auto st = c.run("insert_token", {next.tokenHash, next.familyId, next.userId, next.businessId,
                                       std::to_string(next.expiresAtMillis)});
      !st.ok())
    return st.takeError();
  // Tokens past their end are of no use to anyone, spent or not.
  if (auto st = c.run("sweep_tokens", {std::to_string(nowMillis)}); !st.ok()) return st.takeError();
  if (auto st = tx.commit(); !st.ok()) return st.takeError();
  if (spent) *spent = old;
  return RotateOutcome::Rotated;
}

// Each business gets its own version count, and ops go into the log in group order. An op whose
// opId the log already holds, or that appears earlier in the same group, is not appended. Example:
// business at 5, ops A (new), B (seen), C (new) → appended [true, false, true], before 5, version
// 7, notice firstVersion 6 version 7.
Result<std::vector<AppendResult>> PgStorage::appendGroup(const std::vector<AppendRequest>& group) {
  auto lease = impl_->lease();
  Connection& c = *lease;
  if (auto st = c.ready(); !st.ok()) return st.takeError();
  // Two round trips for the whole group, however large: the rows locked and
  // the repeats found, then everything written and committed. Until the
  // commit went through, a failure rolls back.
  struct Rollback {
    // Rolls back on any return before the commit went through. A null raw() means pipeline()
    // closed the connection, so there is nothing to roll back on.
    Connection& c;
    bool done = false;
    ~Rollback() {
      if (!done && c.raw()) (void)c.command("ROLLBACK");
    }
  } rollback{c};
  // The versions of the group's businesses, their rows locked; the
  // operations the log already holds (a push sent again), looked up in the
  // same breath: the locks are taken first, so no other push of these
  // businesses can add to the log meanwhile.
  std::map<std::string, int64_t> versions;
  Json businesses = Json::array();
  // Each business appears once in the lock list, in the order the group first names it; versions
  // starts it at 0 until the locked row gives its real value.
  for (const auto& request : group)
    if (versions.emplace(request.businessId, 0).second) businesses.push_back(request.businessId);
  Json opIds = Json::array();
  for (const auto& request : group)
    for (const auto& op : request.ops)
      if (!op.opId.empty()) opIds.push_back(Json{{"b", request.businessId}, {"k", op.opId}});
  std::vector<PgResult> answers;
  if (auto st = c.pipeline({{"BEGIN", std::nullopt},
                            {"lock_businesses", Params{businesses.dump()}},
                            {"seen_op_ids", Params{opIds.dump()}}},
                           &answers);
      !st.ok())
    return st.takeError();
  // answers[0] is BEGIN's answer; [1] the locked businesses; [2] the op ids already in the log.
  const PGresult* locked = answers[1].get();
  for (int i = 0; i < PQntuples(locked); ++i) versions[text(locked, i, 0)] = integer(locked, i, 1);
  // A business with no row is not locked, so fewer rows come back than businesses asked for; the
  // whole group then fails and rolls back.
  if (PQntuples(locked) != static_cast<int>(versions.size())) return fail("unknown business");
  std::set<std::pair<std::string, std::string>> seen;
  const PGresult* repeats = answers[2].get();
  for (int i = 0; i < PQntuples(repeats); ++i) seen.emplace(text(repeats, i, 0), text(repeats, i, 1));

  std::vector<AppendResult> results;
  results.reserve(group.size());
  Json rows = Json::array();
  Json notices = Json::array();
  // The row sets after the group: the last operation on each row decides.
  std::map<std::tuple<std::string, std::string, std::string>, std::pair<int64_t, bool>> last;
  for (const auto& request : group) {
    int64_t& version = versions[request.businessId];
    AppendResult result;
    result.before = version;
    result.appended.reserve(request.ops.size());
    for (const auto& op : request.ops) {
      // seen holds the log's op ids and gains each new one, so a second op with the same opId in
      // this group is also skipped. Ops with an empty opId are always appended.
      if (!op.opId.empty() && !seen.emplace(request.businessId, op.opId).second) {
        result.appended.push_back(false);
        continue;
      }
      ++version;
      rows.push_back(Json{{"b", request.businessId},
                          {"v", version},
                          {"e", op.entity},
                          {"i", op.entityId},
                          {"o", op.operation},
                          {"p", op.payload.dump()},
                          {"t", op.clientTs},
                          {"k", op.opId},
                          {"d", request.deviceId},
                          {"r", request.receivedAt}});
      // A later op on the same row overwrites the earlier entry, so only the last op decides
      // between keeping the row (with its version) and deleting it.
      last[{request.businessId, op.entity, op.entityId}] = {version, op.operation == "delete"};
      result.appended.push_back(true);
    }
    result.version = version;
    // Sent to the other instances when the transaction commits, in commit
    // order; a push that added nothing has nothing to announce.
    if (result.version != result.before)
      notices.push_back(
          Json{{"businessId", request.businessId}, {"firstVersion", result.before + 1}, {"version", result.version}}
              .dump());
    results.push_back(std::move(result));
  }
  // With nothing to write, the Rollback guard ends the transaction and frees the row locks. The
  // results still report every op as not appended.
  if (rows.empty()) return results;  // nothing new: nothing to write or announce (rolled back: only locks)

  Json upserts = Json::array(), deletes = Json::array();
  for (const auto& [key, state] : last) {
    const auto& [business, entity, id] = key;
    if (state.second)
      deletes.push_back(Json{{"b", business}, {"e", entity}, {"i", id}});
    else
      upserts.push_back(Json{{"b", business}, {"e", entity}, {"i", id}, {"v", state.first}});
  }
  Json changed = Json::array();
  // Every business of the group is written back, including those whose version did not move.
  for (const auto& [business, version] : versions) changed.push_back(Json{{"b", business}, {"v", version}});
  // The writes go in this order: operations, row upserts, row deletes, versions, notifications,
  // then COMMIT. Empty upsert and delete batches are left out, so the number of answers varies.
  std::vector<Connection::Step> writes = {{"insert_operations", Params{rows.dump()}}};
  if (!upserts.empty()) writes.push_back({"upsert_rows", Params{upserts.dump()}});
  if (!deletes.empty()) writes.push_back({"delete_rows", Params{deletes.dump()}});
  writes.push_back({"set_versions", Params{changed.dump()}});
  writes.push_back({"notify", Params{kNotifyChannel, notices.dump()}});
  writes.push_back({"COMMIT", std::nullopt});
  if (auto st = c.pipeline(writes, &answers); !st.ok()) return st.takeError();
  // A COMMIT of a transaction that failed answers "ROLLBACK".
  if (std::string(PQcmdStatus(answers.back().get())) != "COMMIT") return fail("the group was rolled back");
  // Disarms the guard only after the server answered COMMIT, so a failed commit is still rolled
  // back.
  rollback.done = true;
  return results;
}

// The page ends at the first operation that brings the payload total to maxBytes or over, and
// includes it. Example with budget 1000 and payloads of 400, 500 and 300 bytes: running totals
// before each are 0, 400 and 900, so all three come back (1200 bytes). A fourth would start at
// 1200 and be left out. A budget of 0 returns nothing.
Result<std::vector<LoggedOperation>> PgStorage::operationsAfter(const std::string& businessId, int64_t sinceVersion,
                                                                int limit, size_t maxBytes) {
  auto lease = impl_->lease();
  Connection& c = *lease;
  if (auto st = c.ready(); !st.ok()) return st.takeError();
  PgResult r;
  // Clamped so the decimal text always fits the bigint cast in the statement.
  const size_t budget = std::min<size_t>(maxBytes, static_cast<size_t>(INT64_MAX));
  if (auto st = c.run("operations_after",
                      {businessId, std::to_string(sinceVersion), std::to_string(limit), std::to_string(budget)}, &r);
      !st.ok())
    return st.takeError();
  std::vector<LoggedOperation> out;
  const int n = PQntuples(r.get());
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    LoggedOperation l;
    l.version = integer(r.get(), i, 0);
    l.op.entity = text(r.get(), i, 1);
    l.op.entityId = text(r.get(), i, 2);
    l.op.operation = text(r.get(), i, 3);
    // A stored payload that no longer parses as JSON is returned as an empty object instead of
    // failing the whole page.
    l.op.payload = Json::parse(text(r.get(), i, 4), nullptr, false);
    if (l.op.payload.is_discarded()) l.op.payload = Json::object();
    l.op.clientTs = text(r.get(), i, 5);
    l.op.opId = text(r.get(), i, 6);
    l.deviceId = text(r.get(), i, 7);
    out.push_back(std::move(l));
  }
  return out;
}

// An id with no business row is an error, not version 0.
Result<int64_t> PgStorage::currentVersion(const std::string& businessId) {
  auto lease = impl_->lease();
  Connection& c = *lease;
  if (auto st = c.ready(); !st.ok()) return st.takeError();
  PgResult r;
  if (auto st = c.run("business_version", {businessId}, &r); !st.ok()) return st.takeError();
  if (PQntuples(r.get()) == 0) return fail("unknown business");
  return integer(r.get(), 0, 0);
}

// Ids are grouped by entity name, each list sorted because the query orders by entity and then
// entity_id.
Result<std::map<std::string, std::vector<std::string>>> PgStorage::rowIds(const std::string& businessId) {
  auto lease = impl_->lease();
  Connection& c = *lease;
  if (auto st = c.ready(); !st.ok()) return st.takeError();
  PgResult r;
  if (auto st = c.run("row_ids", {businessId}, &r); !st.ok()) return st.takeError();
  std::map<std::string, std::vector<std::string>> out;
  for (int i = 0; i < PQntuples(r.get()); ++i) out[text(r.get(), i, 0)].push_back(text(r.get(), i, 1));
  return out;
}

// The listener has a single connection of its own, outside the pool, and never prepares statements
// on it.
struct PgListener::Impl {
  explicit Impl(std::string uri) : conn(std::move(uri)) {}
  Connection conn;
};

PgListener::PgListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PgListener::~PgListener() = default;

// LISTEN runs while the connection still blocks. It is then made non-blocking so that read() never
// waits once the caller's poll finds socket() readable.
Result<std::unique_ptr<PgListener>> PgListener::open(const std::string& uri) {
  auto impl = std::make_unique<Impl>(uri);
  if (auto st = impl->conn.connect(false); !st.ok()) return st.takeError();
  // The channel is a constant of ours, never input.
  if (auto st = impl->conn.command("LISTEN kivora_sync"); !st.ok()) return fail("cannot listen: " + st.error());
  if (PQsetnonblocking(impl->conn.raw(), 1) != 0) return fail("cannot make the listening connection non-blocking");
  return std::unique_ptr<PgListener>(new PgListener(std::move(impl)));
}

// The descriptor for the caller's poll loop; it changes if the connection is ever opened again.
int PgListener::socket() const { return PQsocket(impl_->conn.raw()); }

// Takes in whatever has arrived and drains every queued notification. A payload that is not an
// object with a string businessId and integer firstVersion and version is skipped. A lost
// connection is an error, and the caller has to open a new listener.
Result<std::vector<PushNotice>> PgListener::read() {
  PGconn* conn = impl_->conn.raw();
  if (PQconsumeInput(conn) == 0 || PQstatus(conn) != CONNECTION_OK)
    return fail("the listening connection was lost: " + oneLine(PQerrorMessage(conn)));
  std::vector<PushNotice> out;
  while (PGnotify* n = PQnotifies(conn)) {
    Json j = Json::parse(n->extra ? n->extra : "", nullptr, false);
    if (j.is_object() && j.contains("businessId") && j["businessId"].is_string() && j.contains("firstVersion") &&
        j["firstVersion"].is_number_integer() && j.contains("version") && j["version"].is_number_integer()) {
      out.push_back(
          {j["businessId"].get<std::string>(), j["firstVersion"].get<int64_t>(), j["version"].get<int64_t>()});
    }
    // Each notification is freed with PQfreemem whether or not its payload was used.
    PQfreemem(n);
  }
  return out;
}

}  // namespace kivora::cloud
