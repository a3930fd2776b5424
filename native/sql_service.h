// The host's SQL service over SQLite: "load", "execute", "select", "close" on
// named connections. A new database file is switched to write-ahead logging;
// every connection enforces foreign keys, and the journal that lets a
// savepoint undo itself stays in memory. Error texts are part of the bridge
// contract and must not change.
//
// Each connection keeps its most recently used prepared statements, keyed by
// their SQL text, so a statement run again skips SQLite's parser. A statement
// is reset and its values cleared after every use (also after a failure), so
// none holds a read open or keeps the previous call's values; SQLite prepares
// it again by itself after a schema change. Statements are finalized when
// they drop out of the cache and when their connection closes.
//
// Not thread-safe: a service and its connections belong to one thread at a
// time (the core's thread), like the statement cache they share. The
// connections are opened without SQLite's own per-connection mutex, which
// would only guard against a use this class already rules out.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/platform/database.h"

struct sqlite3;

namespace kivora::native {

class SqlService {
 public:
  // Prepared statements kept per connection unless told otherwise.
  static constexpr size_t kStatementCacheSize = 100;

  // configDir: the per-user configuration directory of the application.
  // statementCacheSize: statements kept per connection (0 keeps none).
  explicit SqlService(std::string configDir, size_t statementCacheSize = kStatementCacheSize)
      : configDir_(std::move(configDir)), statementCacheSize_(statementCacheSize) {}
  ~SqlService();
  SqlService(const SqlService&) = delete;
  SqlService& operator=(const SqlService&) = delete;

  // Answers the connection name, used as `db` by the later requests.
  Result<std::string> load(const std::string& db);
  Result<ExecResult> execute(const std::string& db, const std::string& query, const Values& values);
  Result<Rows> select(const std::string& db, const std::string& query, const Values& values);
  Status close(const std::string& db);

  // The file a connection name refers to (no directory created).
  Result<std::string> pathFor(const std::string& db) const;

  // The SQL texts of a connection's kept statements, most recently used
  // first (empty for a connection not loaded).
  std::vector<std::string> cachedStatements(const std::string& db) const;

 private:
  struct Conn;
  std::string configDir_;
  size_t statementCacheSize_;
  std::map<std::string, std::shared_ptr<Conn>> conns_;
};

// `Database` over one named connection of a SqlService.
class SqlServiceDatabase : public Database {
 public:
  SqlServiceDatabase(SqlService& service, std::string db) : service_(service), db_(std::move(db)) {}
  Result<Rows> select(const std::string& sql, const Values& values) override {
    return service_.select(db_, sql, values);
  }
  Result<ExecResult> execute(const std::string& sql, const Values& values) override {
    return service_.execute(db_, sql, values);
  }

 private:
  SqlService& service_;
  std::string db_;
};

inline constexpr const char* kConnectionName = "sqlite:kivora.db";

}  // namespace kivora::native
