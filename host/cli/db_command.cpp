#include "host/cli/db_command.h"

#include <cstdio>
#include <filesystem>

#include "core/store/store.h"
#include "host/cli/usage.h"
#include "native/native_platform.h"
#include "native/sql_service.h"

namespace kivora::cli {

int dbCommand(const std::vector<std::string>& args) {
  if (args.size() != 1 || (args[0] != "path" && args[0] != "migrate")) return usageError();
  auto dir = native::configDir();
  if (!dir) {
    std::fprintf(stderr, "%s\n", dir.error().c_str());
    return 1;
  }
  native::SqlService sql(*dir);
  auto path = sql.pathFor(native::kConnectionName);
  if (args[0] == "path") {
    std::printf("%s\n", path->c_str());
    return 0;
  }
  const bool existed = std::filesystem::exists(*path);
  native::StderrLog log;
  Store store(
      [&]() -> Result<std::unique_ptr<Database>> {
        auto loaded = sql.load(native::kConnectionName);
        if (!loaded) return loaded.takeError();
        return std::unique_ptr<Database>(std::make_unique<native::SqlServiceDatabase>(sql, *loaded));
      },
      log);
  auto before = Result<int>(0);
  if (existed) {
    auto db = store.database();
    if (db) {
      (void)(*db)->execute("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER PRIMARY KEY)");
      before = store.schemaVersion();
    }
  }
  auto migrated = store.runMigrations();
  if (!migrated) {
    std::fprintf(stderr, "%s%s\n", kDbStartFailedPrefix, migrated.error().c_str());
    return 1;
  }
  store.setDbReady(true);
  auto version = store.schemaVersion();
  if (!version) {
    std::fprintf(stderr, "%s%s\n", kDbStartFailedPrefix, version.error().c_str());
    return 1;
  }
  std::printf("database: %s (%s)\n", path->c_str(), existed ? "opened" : "created");
  if (before && *before == *version)
    std::printf("schema is up to date\n");
  else
    std::printf("applied migrations %d..%d\n", before ? *before + 1 : 1, *version);
  std::printf("schema version: %d\n", *version);
  return 0;
}

}  // namespace kivora::cli
