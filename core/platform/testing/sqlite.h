// Test-only: real SQLite behind `Database`, for the tests of rules that run
// over SQL (migrations, the domain's statements, the sync's pages, the core
// app over its database). The native test build links it over the host's SQL
// service (native/testing/sqlite.cpp), so the statements meet exactly what the
// program runs on; the WebAssembly test build has no implementation, and the
// tests that include this header stay native.
#pragma once

#include <memory>
#include <string>

#include "core/platform/database.h"
#include "core/util/result.h"

namespace kivora::testing {

class Sqlite {
 public:
  // dir: the configuration directory that holds the application's database
  // file (kivora.db, created with write-ahead logging as the program creates
  // it); empty keeps one database in memory.
  explicit Sqlite(std::string dir = {});
  ~Sqlite();
  Sqlite(const Sqlite&) = delete;
  Sqlite& operator=(const Sqlite&) = delete;

  // A handle on the database; every handle opened from one Sqlite shares its
  // connection (and so, in memory, its data).
  Result<std::unique_ptr<Database>> open();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivora::testing
