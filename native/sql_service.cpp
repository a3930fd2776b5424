#include "native/sql_service.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <list>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <variant>

namespace kivora::native {

namespace fs = std::filesystem;

namespace {

std::string dbError(sqlite3* h) {
  return "error returned from database: (code: " + std::to_string(sqlite3_extended_errcode(h)) + ") " +
         sqlite3_errmsg(h);
}

// One use of a prepared statement. When the use ends, however it ends, the
// statement is reset (no read left open, a failed step forgotten) and its
// values are cleared (texts bound without a copy never outlive the call);
// a statement the cache does not keep is finalized instead.
class Use {
 public:
  Use(sqlite3_stmt* s, bool owned) : s(s), owned_(owned) {}
  Use(Use&& other) noexcept : s(std::exchange(other.s, nullptr)), owned_(other.owned_) {}
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  Use& operator=(Use&&) = delete;
  ~Use() {
    if (!s) return;
    if (owned_) {
      sqlite3_finalize(s);
    } else {
      sqlite3_reset(s);
      sqlite3_clear_bindings(s);
    }
  }
  sqlite3_stmt* s;

 private:
  bool owned_;
};

int bindText(sqlite3_stmt* s, int i, const std::string& t, bool stable) {
  return sqlite3_bind_text64(s, i, t.data(), t.size(), stable ? SQLITE_STATIC : SQLITE_TRANSIENT, SQLITE_UTF8);
}

// Binds as `cellOf` converts: null, integer (true/false as 1/0), real (an
// integer beyond int64 too), text, and arrays or objects as their JSON text.
// Texts are bound in place: `values` outlives the statement's use.
Status bindAll(sqlite3* h, sqlite3_stmt* s, const Values& values) {
  int i = 1;
  for (const Json& v : values) {
    int rc;
    switch (v.type()) {
      case Json::value_t::null: rc = sqlite3_bind_null(s, i); break;
      case Json::value_t::string: rc = bindText(s, i, v.get_ref<const std::string&>(), true); break;
      case Json::value_t::boolean: rc = sqlite3_bind_int64(s, i, v.get<bool>() ? 1 : 0); break;
      case Json::value_t::number_integer: rc = sqlite3_bind_int64(s, i, v.get<int64_t>()); break;
      case Json::value_t::number_unsigned: {
        const uint64_t u = v.get<uint64_t>();
        rc = u > static_cast<uint64_t>(INT64_MAX) ? sqlite3_bind_double(s, i, static_cast<double>(u))
                                                  : sqlite3_bind_int64(s, i, static_cast<int64_t>(u));
        break;
      }
      case Json::value_t::number_float: rc = sqlite3_bind_double(s, i, v.get<double>()); break;
      default: rc = bindText(s, i, v.dump(), false); break;
    }
    if (rc != SQLITE_OK && rc != SQLITE_RANGE) return fail(dbError(h));
    ++i;
  }
  return okStatus();
}

// The journal that lets a savepoint or one statement of a transaction undo
// itself is kept in memory: SQLite would move it to a temporary file once it
// passes 64 KiB and keep it there for the rest of the transaction, costing a
// write call for every page a later savepoint touches. This is a setting of
// the whole process that SQLite takes only before it starts, so it is made
// while the program loads, before any thread runs; false when SQLite had
// already started.
const bool kStatementJournalsInMemory = sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, -1) == SQLITE_OK;

Result<sqlite3*> openFile(const std::string& path, bool created) {
  sqlite3* h = nullptr;
  // A connection is only ever used by the thread that runs the service (see
  // the header), so SQLite's per-call connection mutex is left out: it would
  // be taken and released around every step and every cell read.
  int rc = sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string e =
        h ? dbError(h) : "error returned from database: (code: " + std::to_string(rc) + ") " + sqlite3_errstr(rc);
    if (h) sqlite3_close_v2(h);
    return fail(e);
  }
  sqlite3_extended_result_codes(h, 1);
  sqlite3_busy_timeout(h, 5000);
  // Statement journals stay in memory (see kStatementJournalsInMemory). When
  // SQLite was started before that could be set, all temporary storage of
  // the connection goes to memory instead, which keeps those journals there
  // too but makes every sort allocate each of its records on its own.
  std::string setup = created ? "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;" : "PRAGMA foreign_keys=ON;";
  if (!kStatementJournalsInMemory) setup += " PRAGMA temp_store=MEMORY;";
  if (sqlite3_exec(h, setup.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::string e = dbError(h);
    sqlite3_close_v2(h);
    return fail(e);
  }
  return h;
}

}  // namespace

struct SqlService::Conn {
  struct Kept {
    std::string sql;
    sqlite3_stmt* stmt;
    size_t lastRows = 0;  // rows of its latest result: room for the next one
  };

  sqlite3* handle = nullptr;
  size_t capacity = 0;
  std::list<Kept> kept;  // most recently used first
  // Keys view the texts held by `kept`, whose nodes never move.
  std::unordered_map<std::string_view, std::list<Kept>::iterator> bySql;

  // The statement for `query`: the kept one, or a new one kept in place of
  // the least recently used. Null for an empty statement. `entry` is set to
  // its entry when the cache keeps it.
  Result<Use> prepare(const std::string& query, Kept** entry = nullptr);

  ~Conn() {
    for (Kept& k : kept) sqlite3_finalize(k.stmt);
    if (handle) sqlite3_close_v2(handle);
  }
};

SqlService::~SqlService() = default;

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
    // The hall's sessions and money are its user's alone: the folder and
    // the database (with its journal files, which SQLite creates with the
    // database's mode) are private, also where an older version left them
    // readable to everyone.
    ::chmod(configDir_.c_str(), 0700);
    created = !fs::exists(*path, ec);
    if (created) {
      const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
    }
    for (const char* suffix : {"", "-wal", "-shm"})
      if (fs::exists(*path + suffix, ec)) ::chmod((*path + suffix).c_str(), 0600);
  }
  auto h = openFile(*path, created);
  if (!h) return h.takeError();
  auto conn = std::make_shared<Conn>();
  conn->handle = *h;
  conn->capacity = statementCacheSize_;
  conns_[db] = std::move(conn);
  return db;
}

Status SqlService::close(const std::string& db) {
  conns_.erase(db);  // finalizes its statements, then closes it
  return okStatus();
}

std::vector<std::string> SqlService::cachedStatements(const std::string& db) const {
  std::vector<std::string> out;
  if (auto it = conns_.find(db); it != conns_.end())
    for (const Conn::Kept& k : it->second->kept) out.push_back(k.sql);
  return out;
}

Result<Use> SqlService::Conn::prepare(const std::string& query, Kept** entry) {
  if (auto hit = bySql.find(query); hit != bySql.end()) {
    kept.splice(kept.begin(), kept, hit->second);
    if (entry) *entry = &*hit->second;
    return Use(hit->second->stmt, false);
  }
  sqlite3_stmt* s = nullptr;
  const unsigned flags = capacity > 0 ? SQLITE_PREPARE_PERSISTENT : 0;
  if (sqlite3_prepare_v3(handle, query.c_str(), static_cast<int>(query.size()), flags, &s, nullptr) != SQLITE_OK)
    return fail(dbError(handle));
  if (!s || capacity == 0) return Use(s, true);
  kept.push_front({query, s});
  bySql.emplace(kept.front().sql, kept.begin());
  if (kept.size() > capacity) {
    bySql.erase(kept.back().sql);
    sqlite3_finalize(kept.back().stmt);
    kept.pop_back();
  }
  if (entry) *entry = &kept.front();
  return Use(s, false);
}

Result<ExecResult> SqlService::execute(const std::string& db, const std::string& query, const Values& values) {
  auto it = conns_.find(db);
  if (it == conns_.end()) return fail("database " + db + " not loaded");
  sqlite3* h = it->second->handle;
  auto st = it->second->prepare(query);
  if (!st) return st.takeError();
  if (!st->s) return ExecResult{0, sqlite3_last_insert_rowid(h)};  // empty statement
  auto b = bindAll(h, st->s, values);
  if (!b) return b.takeError();
  int rc;
  while ((rc = sqlite3_step(st->s)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return fail(dbError(h));
  return ExecResult{sqlite3_changes(h), sqlite3_last_insert_rowid(h)};
}

namespace {

// Appends the current row's cell `c` as SQLite hands it over; false for a
// type the service does not read (a blob).
bool appendCell(sqlite3_stmt* s, int c, std::vector<Cell>& cells) {
  switch (sqlite3_column_type(s, c)) {
    case SQLITE_NULL: cells.emplace_back(); return true;
    case SQLITE_INTEGER: cells.emplace_back(std::in_place_type<int64_t>, sqlite3_column_int64(s, c)); return true;
    case SQLITE_FLOAT: cells.emplace_back(std::in_place_type<double>, sqlite3_column_double(s, c)); return true;
    case SQLITE_TEXT: {
      const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
      cells.emplace_back(std::in_place_type<std::string>, t, static_cast<size_t>(sqlite3_column_bytes(s, c)));
      return true;
    }
    default: return false;
  }
}

Error unsupported(sqlite3_stmt* s, int c) {
  const char* decl = sqlite3_column_decltype(s, c);
  return fail(std::string("unsupported datatype: ") + (decl && *decl ? decl : "BLOB"));
}

// Room reserved for a result from the size of the statement's previous one,
// bounded so that one large result does not make every later one large.
constexpr size_t kMaxReservedRows = 4096;

}  // namespace

Result<Rows> SqlService::select(const std::string& db, const std::string& query, const Values& values) {
  auto it = conns_.find(db);
  if (it == conns_.end()) return fail("database " + db + " not loaded");
  sqlite3* h = it->second->handle;
  Conn::Kept* entry = nullptr;
  auto st = it->second->prepare(query, &entry);
  if (!st) return st.takeError();
  sqlite3_stmt* s = st->s;
  Rows rows;
  if (!s) return rows;
  auto b = bindAll(h, s, values);
  if (!b) return b.takeError();
  if (entry) rows.reserve(std::min(entry->lastRows, kMaxReservedRows));
  int n = 0;
  std::shared_ptr<const Row::Columns> shared;
  std::vector<size_t> slot;
  bool inOrder = true;  // every column has its own cell, in column order
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    if (!shared) {
      // Column names once per result, shared by every row, read after the
      // first step: a kept statement prepared again after a schema change
      // may have other columns than before it. A repeated name keeps its
      // first place and the last value, as a JSON object would.
      n = sqlite3_column_count(s);
      auto columns = std::make_shared<Row::Columns>();
      columns->reserve(static_cast<size_t>(n));
      slot.resize(static_cast<size_t>(n));
      for (int c = 0; c < n; ++c) {
        const char* name = sqlite3_column_name(s, c);
        auto found = std::find(columns->begin(), columns->end(), name);
        slot[static_cast<size_t>(c)] = static_cast<size_t>(found - columns->begin());
        if (found == columns->end()) columns->emplace_back(name);
      }
      inOrder = columns->size() == static_cast<size_t>(n);
      shared = std::move(columns);
    }
    std::vector<Cell> cells;
    cells.reserve(static_cast<size_t>(n));
    for (int c = 0; c < n; ++c)
      if (!appendCell(s, c, cells)) return unsupported(s, c);
    if (!inOrder) {
      std::vector<Cell> placed(shared->size());
      for (size_t c = 0; c < cells.size(); ++c) placed[slot[c]] = std::move(cells[c]);
      cells = std::move(placed);
    }
    rows.emplace_back(shared, std::move(cells));
  }
  if (rc != SQLITE_DONE) return fail(dbError(h));
  if (entry) entry->lastRows = rows.size();
  return rows;
}

}  // namespace kivora::native
