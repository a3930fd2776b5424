// A database of its own for one test on the throw-away PostgreSQL server
// that scripts/pg_cluster.sh starts (KIVORA_TEST_PG names it, PGPASSFILE
// holds its password). Made empty on creation, dropped on destruction.
#pragma once

#include <memory>
#include <string>

namespace kivora::cloud::testing {

class PgDatabase {
 public:
  // Nullptr when KIVORA_TEST_PG is not set; throws when the server refuses.
  static std::unique_ptr<PgDatabase> create();
  ~PgDatabase();
  PgDatabase(const PgDatabase&) = delete;
  PgDatabase& operator=(const PgDatabase&) = delete;

  // The connection URI of the new database (no password in it).
  const std::string& uri() const { return uri_; }

 private:
  PgDatabase(std::string server, std::string name, std::string uri)
      : server_(std::move(server)), name_(std::move(name)), uri_(std::move(uri)) {}
  std::string server_;
  std::string name_;
  std::string uri_;
};

// The test parameter of suites that run on either storage.
inline constexpr const char* kSqlite = "sqlite";
inline constexpr const char* kPostgres = "postgresql";
inline constexpr const char* kNoTestServer =
    "KIVORA_TEST_PG is not set: start a server with scripts/pg_cluster.sh (scripts/test.sh does)";

}  // namespace kivora::cloud::testing
