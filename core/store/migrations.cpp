#include <algorithm>
#include <cctype>
#include <set>

#include "core/store/store.h"
#include "core/store/synced_entities.h"
#include "core/store/transaction.h"

namespace kivora {

namespace {
const char* kV1 = R"SQL(
CREATE TABLE IF NOT EXISTS billiard_tables (
  id TEXT PRIMARY KEY,
  business_id TEXT NOT NULL,
  name TEXT NOT NULL,
  type TEXT NOT NULL DEFAULT 'standard',
  status TEXT NOT NULL DEFAULT 'idle',
  light_is_on INTEGER NOT NULL DEFAULT 0,
  light_driver TEXT,
  light_config TEXT,
  sort_order INTEGER NOT NULL DEFAULT 0,
  is_active INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_billiard_tables_biz ON billiard_tables(business_id);

CREATE TABLE IF NOT EXISTS billiard_tariffs (
  id TEXT PRIMARY KEY,
  business_id TEXT NOT NULL,
  name TEXT NOT NULL,
  duration_minutes INTEGER NOT NULL DEFAULT 60,
  price REAL NOT NULL DEFAULT 0,
  sort_order INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_billiard_tariffs_biz ON billiard_tariffs(business_id);

CREATE TABLE IF NOT EXISTS billiard_sessions (
  id TEXT PRIMARY KEY,
  business_id TEXT NOT NULL,
  table_id TEXT NOT NULL,
  tariff_id TEXT,
  started_at TEXT NOT NULL,
  ended_at TEXT,
  duration_minutes INTEGER,
  rate_per_hour REAL NOT NULL,
  amount REAL,
  payment_method TEXT,
  counterparty_id TEXT,
  note TEXT,
  finance_transaction_id TEXT,
  scheduled_end_at TEXT,
  is_unlimited INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  FOREIGN KEY (table_id) REFERENCES billiard_tables(id)
);
CREATE INDEX IF NOT EXISTS idx_billiard_sessions_biz ON billiard_sessions(business_id, started_at);
CREATE INDEX IF NOT EXISTS idx_billiard_sessions_table ON billiard_sessions(table_id, ended_at);

CREATE TABLE IF NOT EXISTS billiard_reservations (
  id TEXT PRIMARY KEY,
  business_id TEXT NOT NULL,
  table_id TEXT NOT NULL,
  client_name TEXT NOT NULL,
  client_phone TEXT,
  reserved_from TEXT NOT NULL,
  reserved_until TEXT NOT NULL,
  tariff_id TEXT,
  status TEXT NOT NULL DEFAULT 'pending',
  note TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  FOREIGN KEY (table_id) REFERENCES billiard_tables(id)
);
CREATE INDEX IF NOT EXISTS idx_billiard_reservations_biz ON billiard_reservations(business_id, reserved_from);
CREATE INDEX IF NOT EXISTS idx_billiard_reservations_table ON billiard_reservations(table_id, reserved_from);

CREATE TABLE IF NOT EXISTS finance_transactions (
  id TEXT PRIMARY KEY,
  business_id TEXT NOT NULL,
  type TEXT NOT NULL CHECK(type IN ('income','expense')),
  category TEXT NOT NULL DEFAULT 'other',
  amount REAL NOT NULL CHECK(amount > 0),
  amount_subunits INTEGER,
  date TEXT NOT NULL,
  description TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_finance_tx_business ON finance_transactions(business_id, date DESC)
)SQL";

// Changes an operation made for the other devices, staged in the operation's own
// transaction and handed to the sync queue after its commit (core/domain/outbox.h).
// Device-only: never synced, emptied with the hall's data.
const char* kV2 = R"SQL(
CREATE TABLE IF NOT EXISTS sync_outbox (
  seq INTEGER PRIMARY KEY,
  op_id TEXT NOT NULL,
  entity TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  operation TEXT NOT NULL,
  payload TEXT NOT NULL,
  client_ts TEXT NOT NULL
)
)SQL";

// Payments that devices of one hall made for one play without hearing of
// each other. An income written by ending play names its play
// (`session_id`), so a play with more than one income that is not voided is
// found on every device from the synced rows alone. A manager resolves it by
// voiding one income with a reason (`voided_at`, `void_reason`), or by
// keeping both (`billiard_sessions.paid_twice_kept_at`). Older incomes have
// no play and take part in no such check.
const char* kV3 = R"SQL(
ALTER TABLE finance_transactions ADD COLUMN session_id TEXT;
ALTER TABLE finance_transactions ADD COLUMN voided_at TEXT;
ALTER TABLE finance_transactions ADD COLUMN void_reason TEXT;
ALTER TABLE billiard_sessions ADD COLUMN paid_twice_kept_at TEXT;
CREATE INDEX IF NOT EXISTS idx_finance_tx_session ON finance_transactions(session_id)
)SQL";

// The price play started with, so a later edit or deletion of its tariff
// leaves running play as it began. Play running when this arrives takes its
// tariff's values of now, once, with the hourly rate they make. And the
// hall's time-of-day rate rules (synced; the table lists are JSON arrays).
const char* kV4 = R"SQL(
ALTER TABLE billiard_sessions ADD COLUMN tariff_price REAL;
ALTER TABLE billiard_sessions ADD COLUMN tariff_duration_minutes INTEGER;
UPDATE billiard_sessions SET
  tariff_price = (SELECT t.price FROM billiard_tariffs t WHERE t.id = billiard_sessions.tariff_id),
  tariff_duration_minutes = (SELECT t.duration_minutes FROM billiard_tariffs t WHERE t.id = billiard_sessions.tariff_id)
WHERE ended_at IS NULL AND tariff_price IS NULL
  AND EXISTS (SELECT 1 FROM billiard_tariffs t WHERE t.id = billiard_sessions.tariff_id);
UPDATE billiard_sessions SET rate_per_hour = tariff_price * 60.0 / tariff_duration_minutes
WHERE ended_at IS NULL AND rate_per_hour = 0 AND tariff_price IS NOT NULL AND tariff_duration_minutes > 0;

CREATE TABLE IF NOT EXISTS billiard_rate_rules (
  id TEXT PRIMARY KEY,
  business_id TEXT NOT NULL,
  name TEXT NOT NULL,
  days INTEGER NOT NULL DEFAULT 127,
  start_minute INTEGER NOT NULL DEFAULT 0,
  end_minute INTEGER NOT NULL DEFAULT 0,
  hourly_rate REAL,
  percent REAL,
  table_ids TEXT NOT NULL DEFAULT '[]',
  table_types TEXT NOT NULL DEFAULT '[]',
  sort_order INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_billiard_rate_rules_biz ON billiard_rate_rules(business_id)
)SQL";

// How a play was settled beyond its amount, kept so the bill can show it:
// a play closed without payment (`voided_at`, `void_reason`: no income, no
// amount, kept in history), the offer the hall made at the end beside the
// amount paid (`offered_amount`), a discount taken off at the end
// (`discount_amount` in money, `discount_percent` when it was given as a
// percentage, `discount_reason`), and the play's pauses (`paused_at` while one
// is open; `pauses`, a JSON array of closed [from, until] instants).
const char* kV5 = R"SQL(
ALTER TABLE billiard_sessions ADD COLUMN voided_at TEXT;
ALTER TABLE billiard_sessions ADD COLUMN void_reason TEXT;
ALTER TABLE billiard_sessions ADD COLUMN offered_amount REAL;
ALTER TABLE billiard_sessions ADD COLUMN discount_amount REAL;
ALTER TABLE billiard_sessions ADD COLUMN discount_percent REAL;
ALTER TABLE billiard_sessions ADD COLUMN discount_reason TEXT;
ALTER TABLE billiard_sessions ADD COLUMN paused_at TEXT;
ALTER TABLE billiard_sessions ADD COLUMN pauses TEXT
)SQL";

// The hall's settings, one synced row per hall whose id is the business id:
// how it bills (base hourly rate, rounding to blocks up or to the nearest,
// minimum charge, extensions and overtime pro rata) and its day (time zone,
// the hour the day starts). The defaults are the hall's behaviour before the
// settings existed; a device without the row keeps its own day until one is
// saved.
const char* kV6 = R"SQL(
CREATE TABLE IF NOT EXISTS billiard_hall_settings (
  id TEXT PRIMARY KEY,
  business_id TEXT NOT NULL,
  base_hourly_rate REAL,
  rounding_minutes INTEGER NOT NULL DEFAULT 0,
  rounding_direction TEXT NOT NULL DEFAULT 'up',
  minimum_charge REAL NOT NULL DEFAULT 0,
  pro_rata_extensions INTEGER NOT NULL DEFAULT 0,
  time_zone TEXT,
  day_start_hour INTEGER,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
)
)SQL";

// The bill in lines a play ended with (core/domain/bill.h), a JSON text that
// syncs like the session's other columns. Play ended before it has none.
const char* kV7 = R"SQL(
ALTER TABLE billiard_sessions ADD COLUMN bill TEXT
)SQL";

// Reads that every turn of the floor makes, kept from growing with the years.
// The whole history's count and sum per hall, kept by the database itself on
// every write of a play (the device's own and every received row), so the
// History tab's line with no filter reads one row however many years the
// hall has played. Only ended play counts, as in the history. Amounts are
// summed in thousandths (every currency's minor unit divides one), so adding
// a play and taking it away again leaves the sum exactly as it was. The
// triggers test for the hall's row rather than INSERT OR IGNORE: inside a
// trigger the conflict rule of the outer statement wins, and a received
// row's upsert would fail on it.
// Running play has an index of its own (a table played twice is looked for
// among running play only), and each play's standing incomes are counted
// (`finance_session_incomes`), so a play paid twice is found among the plays
// counted twice instead of by grouping every income the hall has taken.
const char* kV8 = R"SQL(
CREATE TABLE IF NOT EXISTS billiard_history_totals (
  business_id TEXT PRIMARY KEY,
  sessions INTEGER NOT NULL DEFAULT 0,
  amount_milli INTEGER NOT NULL DEFAULT 0
);
DELETE FROM billiard_history_totals;
INSERT INTO billiard_history_totals (business_id, sessions, amount_milli)
  SELECT business_id, COUNT(*), SUM(CAST(ROUND(COALESCE(amount, 0) * 1000) AS INTEGER))
  FROM billiard_sessions WHERE ended_at IS NOT NULL GROUP BY business_id;
CREATE TRIGGER IF NOT EXISTS billiard_history_totals_insert AFTER INSERT ON billiard_sessions
WHEN NEW.ended_at IS NOT NULL BEGIN
  INSERT INTO billiard_history_totals (business_id) SELECT NEW.business_id
    WHERE NOT EXISTS (SELECT 1 FROM billiard_history_totals WHERE business_id = NEW.business_id);
  UPDATE billiard_history_totals SET sessions = sessions + 1,
    amount_milli = amount_milli + CAST(ROUND(COALESCE(NEW.amount, 0) * 1000) AS INTEGER)
    WHERE business_id = NEW.business_id;
END;
CREATE TRIGGER IF NOT EXISTS billiard_history_totals_update AFTER UPDATE OF business_id, ended_at, amount
ON billiard_sessions BEGIN
  UPDATE billiard_history_totals SET sessions = sessions - 1,
    amount_milli = amount_milli - CAST(ROUND(COALESCE(OLD.amount, 0) * 1000) AS INTEGER)
    WHERE business_id = OLD.business_id AND OLD.ended_at IS NOT NULL;
  INSERT INTO billiard_history_totals (business_id) SELECT NEW.business_id WHERE NEW.ended_at IS NOT NULL
    AND NOT EXISTS (SELECT 1 FROM billiard_history_totals WHERE business_id = NEW.business_id);
  UPDATE billiard_history_totals SET sessions = sessions + 1,
    amount_milli = amount_milli + CAST(ROUND(COALESCE(NEW.amount, 0) * 1000) AS INTEGER)
    WHERE business_id = NEW.business_id AND NEW.ended_at IS NOT NULL;
END;
CREATE TRIGGER IF NOT EXISTS billiard_history_totals_delete AFTER DELETE ON billiard_sessions
WHEN OLD.ended_at IS NOT NULL BEGIN
  UPDATE billiard_history_totals SET sessions = sessions - 1,
    amount_milli = amount_milli - CAST(ROUND(COALESCE(OLD.amount, 0) * 1000) AS INTEGER)
    WHERE business_id = OLD.business_id;
END;
CREATE INDEX IF NOT EXISTS idx_billiard_sessions_running ON billiard_sessions(business_id, table_id)
  WHERE ended_at IS NULL;
CREATE TABLE IF NOT EXISTS finance_session_incomes (
  session_id TEXT PRIMARY KEY,
  business_id TEXT NOT NULL,
  standing INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_finance_session_incomes_twice ON finance_session_incomes(business_id)
  WHERE standing > 1;
DELETE FROM finance_session_incomes;
INSERT INTO finance_session_incomes (session_id, business_id, standing)
  SELECT session_id, MAX(business_id), COUNT(*) FROM finance_transactions
  WHERE session_id IS NOT NULL AND type = 'income' AND voided_at IS NULL GROUP BY session_id;
CREATE TRIGGER IF NOT EXISTS finance_session_incomes_insert AFTER INSERT ON finance_transactions
WHEN NEW.session_id IS NOT NULL AND NEW.type = 'income' AND NEW.voided_at IS NULL BEGIN
  INSERT INTO finance_session_incomes (session_id, business_id) SELECT NEW.session_id, NEW.business_id
    WHERE NOT EXISTS (SELECT 1 FROM finance_session_incomes WHERE session_id = NEW.session_id);
  UPDATE finance_session_incomes SET standing = standing + 1, business_id = NEW.business_id
    WHERE session_id = NEW.session_id;
END;
CREATE TRIGGER IF NOT EXISTS finance_session_incomes_update AFTER UPDATE OF business_id, type, session_id, voided_at
ON finance_transactions BEGIN
  UPDATE finance_session_incomes SET standing = standing - 1 WHERE session_id = OLD.session_id
    AND OLD.type = 'income' AND OLD.voided_at IS NULL;
  INSERT INTO finance_session_incomes (session_id, business_id) SELECT NEW.session_id, NEW.business_id
    WHERE NEW.session_id IS NOT NULL AND NEW.type = 'income' AND NEW.voided_at IS NULL
    AND NOT EXISTS (SELECT 1 FROM finance_session_incomes WHERE session_id = NEW.session_id);
  UPDATE finance_session_incomes SET standing = standing + 1, business_id = NEW.business_id
    WHERE session_id = NEW.session_id AND NEW.type = 'income' AND NEW.voided_at IS NULL;
END;
CREATE TRIGGER IF NOT EXISTS finance_session_incomes_delete AFTER DELETE ON finance_transactions
WHEN OLD.session_id IS NOT NULL AND OLD.type = 'income' AND OLD.voided_at IS NULL BEGIN
  UPDATE finance_session_incomes SET standing = standing - 1 WHERE session_id = OLD.session_id;
END
)SQL";

// The floor keeps time for bookings and prepaid play. The hall's settings
// say how far ahead an idle card shows its next booking, how long before a
// booking its table is held, how long a booked party may be late before it
// counts as not arrived, and whether fixed-time play's light goes off at its
// end (with a warning so many minutes before). A session keeps the scheduled
// end its light went off at, so the switch happens once on every device
// whatever restarts in between; null columns read as the defaults.
const char* kV9 = R"SQL(
ALTER TABLE billiard_hall_settings ADD COLUMN booking_show_minutes INTEGER;
ALTER TABLE billiard_hall_settings ADD COLUMN booking_hold_minutes INTEGER;
ALTER TABLE billiard_hall_settings ADD COLUMN no_show_grace_minutes INTEGER;
ALTER TABLE billiard_hall_settings ADD COLUMN prepaid_light_off INTEGER;
ALTER TABLE billiard_hall_settings ADD COLUMN prepaid_warning_minutes INTEGER;
ALTER TABLE billiard_sessions ADD COLUMN light_off_at TEXT
)SQL";

// The hall's waitlist: parties waiting for a table, in the order they came.
// A party is waiting, seated (on a table, with the play it started and the
// minutes it waited) or left. Tables may say how many players they take
// (`capacity`; none: any party fits).
const char* kV10 = R"SQL(
CREATE TABLE IF NOT EXISTS billiard_waitlist (
  id TEXT PRIMARY KEY,
  business_id TEXT NOT NULL,
  party_name TEXT NOT NULL,
  party_size INTEGER NOT NULL DEFAULT 1,
  phone TEXT,
  note TEXT,
  status TEXT NOT NULL DEFAULT 'waiting',
  joined_at TEXT NOT NULL,
  seated_at TEXT,
  left_at TEXT,
  table_id TEXT,
  session_id TEXT,
  wait_minutes INTEGER,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_billiard_waitlist_biz ON billiard_waitlist(business_id, status);
ALTER TABLE billiard_tables ADD COLUMN capacity INTEGER
)SQL";

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// The first 80 characters (code points) of a statement, for the warning.
std::string head80(const std::string& s) {
  size_t count = 0, i = 0;
  while (i < s.size() && count < 80) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++count;
  }
  return s.substr(0, std::min(i, s.size()));
}
}  // namespace

const std::vector<Migration>& migrations() {
  static const std::vector<Migration> list{{1, kV1}, {2, kV2}, {3, kV3}, {4, kV4}, {5, kV5},
                                           {6, kV6}, {7, kV7}, {8, kV8}, {9, kV9}, {10, kV10}};
  return list;
}

std::vector<std::string> splitStatements(const std::string& sql) {
  std::vector<std::string> out;
  // A trigger's body holds statements of its own: its pieces are joined
  // again up to the one that ends with END.
  bool inTrigger = false;
  size_t start = 0;
  for (;;) {
    size_t pos = sql.find(';', start);
    std::string piece = trim(sql.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (inTrigger) {
      out.back() += ";\n" + piece;
      const std::string low = lower(piece);
      if (low == "end" ||
          (low.size() > 4 && low.ends_with("end") && std::isspace(static_cast<unsigned char>(low[low.size() - 4]))))
        inTrigger = false;
    } else if (!piece.empty()) {
      inTrigger = lower(piece).starts_with("create trigger");
      out.push_back(std::move(piece));
    }
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  return out;
}

Result<Database*> Store::database() {
  if (db_) return db_.get();
  if (attempted_) return fail(openError_.value_or("database unavailable"));
  attempted_ = true;
  auto opened = opener_();
  if (!opened) {
    openError_ = opened.error();
    return opened.takeError();
  }
  db_ = std::move(opened).value();
  return db_.get();
}

Result<int> Store::schemaVersion() {
  auto db = database();
  if (!db) return db.takeError();
  auto rows = (*db)->select("SELECT MAX(version) as version FROM schema_version");
  if (!rows) return rows.takeError();
  if (rows->empty() || !(*rows)[0]["version"].is_number_integer()) return 0;
  return (*rows)[0]["version"].get<int>();
}

Status Store::runMigrations(const std::vector<Migration>& list) {
  auto db = database();
  if (!db) return db.takeError();
  Database& d = **db;
  auto created = d.execute("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER PRIMARY KEY)");
  if (!created) return created.takeError();
  // Every migration not recorded yet runs, in list order: one numbered below
  // the newest recorded (written beside another on a parallel line of work)
  // is not skipped.
  auto recorded = d.select("SELECT version FROM schema_version");
  if (!recorded) return recorded.takeError();
  std::set<int> done;
  for (const Row& r : *recorded)
    if (r["version"].is_number_integer()) done.insert(r["version"].get<int>());
  for (const Migration& m : list) {
    if (done.count(m.version)) continue;
    for (const std::string& piece : splitStatements(m.sql)) {
      auto r = d.execute(piece);
      if (r) continue;
      if (lower(piece).find("alter table") != std::string::npos &&
          lower(r.error()).find("duplicate column name") != std::string::npos) {
        log_.warn("[migrations] column already exists, skipping: " + head80(piece));
        continue;
      }
      return r.takeError();
    }
    auto rec = d.execute("INSERT OR REPLACE INTO schema_version (version) VALUES (?)", {Json(m.version)});
    if (!rec) return rec.takeError();
  }
  return okStatus();
}

Status Store::wipeLocalData() {
  auto db = database();
  if (!db) return db.takeError();
  // All of it or nothing: a half-emptied hall would mix with the next one's rows.
  auto tx = Transaction::open(**db);
  if (!tx) return tx.takeError();
  std::vector<std::string_view> tables(kSyncedEntitiesChildrenFirst.begin(), kSyncedEntitiesChildrenFirst.end());
  tables.push_back("sync_outbox");  // what this device had not handed over yet
  for (std::string_view table : tables) {
    auto r = (*db)->execute("DELETE FROM " + std::string(table));
    if (!r) return r.takeError();  // the unit rolls back
  }
  return tx->commit();
}

}  // namespace kivora
