/*
 * Implements the SQL service over SQLite. load turns a "sqlite:" name into a file under the config
 * directory (or an in-memory database), opens it and keeps the handle in a map keyed by that name.
 * execute and select look the handle up, prepare the query, bind the JSON values in order and step
 * it, so they fail until load has run for the same name. Stmt finalizes each statement and Conn
 * closes the handle when its map entry goes, so close only has to erase.
 */
#include "host/platform/sql_service.h"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace kivora::native {

namespace fs = std::filesystem;

// Owns one open handle and closes it when the last shared_ptr to it is released.
struct SqlService::Conn {
  sqlite3* handle = nullptr;
  ~Conn() {
    if (handle) sqlite3_close_v2(handle);
  }
};

SqlService::~SqlService() = default;

namespace {

// Reads the handle's most recent error, reporting the extended code because openFile turns
// extended codes on.
std::string dbError(sqlite3* h) {
  return "error returned from database: (code: " + std::to_string(sqlite3_extended_errcode(h)) + ") " +
         sqlite3_errmsg(h);
}

class Stmt {
 public:
  ~Stmt() {
    if (s) sqlite3_finalize(s);
  }
  sqlite3_stmt* s = nullptr;
};

// Parameters are numbered from 1 in value order. SQLITE_RANGE is tolerated, so surplus values are
// ignored: with two ? and three values, the third bind is skipped.
Status bindAll(sqlite3* h, sqlite3_stmt* s, const Values& values) {
  int i = 1;
  for (const Json& v : values) {
    const Cell cell = cellOf(v);
    int rc;
    if (const auto* n = std::get_if<int64_t>(&cell)) {
      rc = sqlite3_bind_int64(s, i, *n);
    } else if (const auto* d = std::get_if<double>(&cell)) {
      rc = sqlite3_bind_double(s, i, *d);
    } else if (const auto* t = std::get_if<std::string>(&cell)) {
      // SQLITE_TRANSIENT makes SQLite copy the text, because the cell is destroyed at the end of
      // this iteration.
      rc = sqlite3_bind_text(s, i, t->data(), static_cast<int>(t->size()), SQLITE_TRANSIENT);
    } else {
      rc = sqlite3_bind_null(s, i);
    }
    if (rc != SQLITE_OK && rc != SQLITE_RANGE) return fail(dbError(h));
    ++i;
  }
  return okStatus();
}

Result<sqlite3*> openFile(const std::string& path, bool created) {
  sqlite3* h = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // Without a handle there is no errmsg, so the message is built from the return code in the
    // same format.
    std::string e = h ? dbError(h) : "error returned from database: (code: " + std::to_string(rc) + ") " +
                                         sqlite3_errstr(rc);
    if (h) sqlite3_close_v2(h);
    return fail(e);
  }
  sqlite3_extended_result_codes(h, 1);
  // Waits up to 5000 ms on a locked database before a call fails as busy.
  sqlite3_busy_timeout(h, 5000);
  // The journal mode is stored in the file, so it is set only on creation; foreign keys are per
  // connection and are set every time.
  const char* setup = created ? "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;" : "PRAGMA foreign_keys=ON;";
  if (sqlite3_exec(h, setup, nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::string e = dbError(h);
    sqlite3_close_v2(h);
    return fail(e);
  }
  return h;
}

}  // namespace

// Splits at the first colon: "sqlite:kivora.db" gives configDir/kivora.db, "sqlite::memory:" gives
// ":memory:", and "sqlite:" or "x:y" fail.
Result<std::string> SqlService::pathFor(const std::string& db) const {
  auto colon = db.find(':');
  if (colon == std::string::npos || db.substr(0, colon) != "sqlite" || colon + 1 >= db.size())
    return fail("invalid connection url: " + db);
  std::string file = db.substr(colon + 1);
  if (file == ":memory:") return file;
  return (fs::path(configDir_) / file).string();
}

Result<std::string> SqlService::load(const std::string& db) {
  auto path = pathFor(db);
  if (!path) return path.takeError();
  bool created = false;
  if (*path != ":memory:") {
    if (configDir_.empty()) return fail("No App config path was found!");
    std::error_code ec;
    fs::create_directories(configDir_, ec);
    if (ec || !fs::is_directory(configDir_)) return fail("Couldn't create app config dir");
    // Checked before opening, because SQLITE_OPEN_CREATE makes the file.
    created = !fs::exists(*path, ec);
  }
  auto h = openFile(*path, created);
  if (!h) return h.takeError();
  auto conn = std::make_shared<Conn>();
  conn->handle = *h;
  // Loading a name again replaces its entry and releases the old connection.
  conns_[db] = std::move(conn);
  return db;
}

Status SqlService::close(const std::string& db) {
  // Erasing a name that was never loaded still succeeds.
  conns_.erase(db);
  return okStatus();
}

Result<ExecResult> SqlService::execute(const std::string& db, const std::string& query, const Values& values) {
  auto it = conns_.find(db);
  if (it == conns_.end()) return fail("database " + db + " not loaded");
  sqlite3* h = it->second->handle;
  Stmt st;
  if (sqlite3_prepare_v2(h, query.c_str(), static_cast<int>(query.size()), &st.s, nullptr) != SQLITE_OK)
    return fail(dbError(h));
  // An empty or comment-only query prepares to a null statement and reports zero changes.
  if (!st.s) return ExecResult{0, sqlite3_last_insert_rowid(h)};  // empty statement
  auto b = bindAll(h, st.s, values);
  if (!b) return b.takeError();
  int rc;
  // Any rows produced are discarded; only completion matters.
  while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return fail(dbError(h));
  return ExecResult{sqlite3_changes(h), sqlite3_last_insert_rowid(h)};
}

Result<Rows> SqlService::select(const std::string& db, const std::string& query, const Values& values) {
  auto it = conns_.find(db);
  if (it == conns_.end()) return fail("database " + db + " not loaded");
  sqlite3* h = it->second->handle;
  Stmt st;
  if (sqlite3_prepare_v2(h, query.c_str(), static_cast<int>(query.size()), &st.s, nullptr) != SQLITE_OK)
    return fail(dbError(h));
  Rows rows;
  if (!st.s) return rows;
  auto b = bindAll(h, st.s, values);
  if (!b) return b.takeError();
  const int n = sqlite3_column_count(st.s);
  // Column names once per statement, shared by every row. A repeated name
  // keeps its first place and the last value, as a JSON object would.
  auto columns = std::make_shared<Row::Columns>();
  // slot maps each result column to its cell: SELECT a, b, a gives columns [a, b] and slot [0, 1,
  // 0], so the third column overwrites cell 0.
  std::vector<size_t> slot(static_cast<size_t>(n));
  for (int c = 0; c < n; ++c) {
    const char* name = sqlite3_column_name(st.s, c);
    auto found = std::find(columns->begin(), columns->end(), name);
    slot[static_cast<size_t>(c)] = static_cast<size_t>(found - columns->begin());
    if (found == columns->end()) columns->emplace_back(name);
  }
  std::shared_ptr<const Row::Columns> shared = std::move(columns);
  int rc;
  while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
    std::vector<Cell> cells(shared->size());
    for (int c = 0; c < n; ++c) {
      Cell& cell = cells[slot[static_cast<size_t>(c)]];
      switch (sqlite3_column_type(st.s, c)) {
        case SQLITE_NULL: cell = Cell(); break;
        case SQLITE_INTEGER: cell.emplace<int64_t>(sqlite3_column_int64(st.s, c)); break;
        case SQLITE_FLOAT: cell.emplace<double>(sqlite3_column_double(st.s, c)); break;
        case SQLITE_TEXT: {
          const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st.s, c));
          cell.emplace<std::string>(t, static_cast<size_t>(sqlite3_column_bytes(st.s, c)));
          break;
        }
        // Only BLOB remains here; it fails the whole select and drops the rows read so far.
        default: {
          const char* decl = sqlite3_column_decltype(st.s, c);
          // An expression column has no declared type, so "BLOB" is named instead.
          return fail(std::string("unsupported datatype: ") + (decl && *decl ? decl : "BLOB"));
        }
      }
    }
    rows.emplace_back(shared, std::move(cells));
  }
  if (rc != SQLITE_DONE) return fail(dbError(h));
  return rows;
}

}  // namespace kivora::native
