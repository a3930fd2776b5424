// The local store: the shared database handle (one opening attempt, whose
// failure is remembered for the life of the program), the migration list and
// runner, the database-ready flag and the wipe of local data.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/database.h"
#include "core/platform/log.h"
#include "core/util/result.h"

namespace kivora {

struct Migration {
  int version;
  std::string sql;  // statements separated by ";"
};

// The ordered migration list; versions rise strictly.
const std::vector<Migration>& migrations();

// Splits a migration text at every ";", trims each piece, drops empty ones.
std::vector<std::string> splitStatements(const std::string& sql);

class Store {
 public:
  using Opener = std::function<Result<std::unique_ptr<Database>>()>;

  Store(Opener opener, Log& log) : opener_(std::move(opener)), log_(log) {}

  // Opens on first call; later calls get the same handle or the same failure.
  Result<Database*> database();

  // Runs every migration of the list not recorded yet, in list order (also
  // one numbered below the newest recorded). Stops at the first statement
  // error that is not a tolerated duplicate column.
  Status runMigrations(const std::vector<Migration>& list = migrations());

  // Current recorded schema version (0 when none).
  Result<int> schemaVersion();

  bool dbReady() const { return dbReady_; }
  void setDbReady(bool ready) { dbReady_ = ready; }

  // Empties the five entity tables (referencing rows first) and the changes
  // staged for the sync queue, in one transaction: all of them or none.
  Status wipeLocalData();

 private:
  Opener opener_;
  Log& log_;
  bool attempted_ = false;
  std::unique_ptr<Database> db_;
  std::optional<std::string> openError_;
  bool dbReady_ = false;
};

inline constexpr const char* kDbStartFailedPrefix = "Local database failed to start: ";

}  // namespace kivora
