// The host's SQL service over SQLite: "load", "execute", "select", "close" on
// named connections. A new database file is switched to write-ahead logging;
// every connection enforces foreign keys. Error texts are part of the bridge
// contract and must not change.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/platform/database.h"

struct sqlite3;

namespace kivora::native {

class SqlService {
 public:
  // configDir: the per-user configuration directory of the application.
  explicit SqlService(std::string configDir) : configDir_(std::move(configDir)) {}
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

 private:
  struct Conn;
  std::string configDir_;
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
