/*
 * Creates a uniquely named database on the test server that KIVORA_TEST_PG names, returns a URI
 * that points at it, and drops it in the destructor. Each statement runs through onServer on a new
 * connection to the database named in the variable.
 */
#include "server/testing/pg_database.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>

namespace kivora::cloud::testing {

namespace {

// Runs one fixed command on the server's maintenance database.
void onServer(const std::string& server, const std::string& sql) {
  PGconn* conn = PQconnectdb(server.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string why = PQerrorMessage(conn);
    PQfinish(conn);
    throw std::runtime_error("cannot reach the test PostgreSQL server: " + why);
  }
  PGresult* r = PQexec(conn, sql.c_str());
  // CREATE and DROP DATABASE return no rows, so PGRES_COMMAND_OK means success. The message is
  // copied before PQfinish frees the connection.
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  std::string why = PQerrorMessage(conn);
  PQclear(r);
  PQfinish(conn);
  if (!ok) throw std::runtime_error(sql + ": " + why);
}

}  // namespace

std::unique_ptr<PgDatabase> PgDatabase::create() {
  const char* server = std::getenv("KIVORA_TEST_PG");
  if (!server || !*server) return nullptr;
  static std::atomic<int> counter{0};
  // Made here from the process id and a counter: a plain identifier.
  const std::string name = "kivora_test_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
  const std::string base = server;
  const size_t query = base.find('?');
  const size_t slash = base.rfind('/', query == std::string::npos ? std::string::npos : query);
  // A slash that belongs to "://" does not count, so a URI with no database path is rejected.
  if (slash == std::string::npos || slash < base.find("://") + 3)
    throw std::runtime_error("KIVORA_TEST_PG must be a URI ending in /DATABASE");
  std::string uri = base.substr(0, slash + 1) + name + (query == std::string::npos ? "" : base.substr(query));
  onServer(base, "CREATE DATABASE " + name);
  return std::unique_ptr<PgDatabase>(new PgDatabase(base, name, std::move(uri)));
}

PgDatabase::~PgDatabase() {
  try {
    // FORCE ends any sessions still open on the database, so the drop does not fail on them.
    onServer(server_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  } catch (const std::exception&) {
    // The throw-away server goes with its folder anyway.
  }
}

}  // namespace kivora::cloud::testing
