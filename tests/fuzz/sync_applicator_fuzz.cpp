// A pull page or live update from the cloud service, hostile or broken,
// written into a real migrated SQLite database (in memory, foreign keys
// enforced as on the desktop), then read as a checksum answer for
// reconciliation. Whatever arrives, the schema stays as the migrations made
// it and the tables the service does not sync are never written.
#include <cstdint>
#include <memory>
#include <string>

#include "core/cloud/sync_applicator.h"
#include "core/store/store.h"
#include "native/sql_service.h"
#include "tests/fuzz/fuzz_support.h"

using namespace kivora;

namespace {

struct Fixture {
  fuzz::NullLog log;
  native::SqlService sql{""};
  Store store{[this]() -> Result<std::unique_ptr<Database>> {
                auto name = sql.load("sqlite::memory:");
                if (!name) return name.takeError();
                return std::unique_ptr<Database>(std::make_unique<native::SqlServiceDatabase>(sql, *name));
              },
              log};
  Database* db = nullptr;
  std::string schema;
  std::string versions;

  Fixture() {
    auto migrated = store.runMigrations();
    FUZZ_CHECK(migrated.ok());
    db = *store.database();
    schema = dump("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name");
    versions = dump("SELECT version FROM schema_version ORDER BY version");
  }

  std::string dump(const std::string& query) {
    auto rows = db->select(query, {});
    FUZZ_CHECK(rows.ok());
    std::string out;
    for (const auto& row : *rows) out += row.toJson().dump() + "\n";
    return out;
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture;
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& f = fixture();
  const std::string_view text = fuzz::asText(data, size);
  Json body = Json::parse(text.begin(), text.end(), nullptr, false);
  if (body.is_discarded()) return 0;

  // A fresh applicator, as after a start: it reads the column sets again.
  SyncApplicator applicator(*f.db, f.log);
  const auto ops = SyncOperation::listFromJson(body);
  for (const auto& op : ops) {
    if (auto statement = applicator.buildStatement(op)) {
      FUZZ_CHECK(isSyncedEntity(op.entity));
      // A payload of the key alone inserts nothing it cannot (OR IGNORE).
      FUZZ_CHECK(statement->sql.rfind("INSERT INTO " + op.entity + " (", 0) == 0 ||
                 statement->sql.rfind("INSERT OR IGNORE INTO " + op.entity + " (", 0) == 0 ||
                 statement->sql.rfind("DELETE FROM " + op.entity + " ", 0) == 0);
    }
  }
  applicator.applyOperations(ops);
  (void)applicator.reconcile(body);

  FUZZ_CHECK(f.dump("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name") == f.schema);
  FUZZ_CHECK(f.dump("SELECT version FROM schema_version ORDER BY version") == f.versions);
  // The transaction of the batch is closed whatever happened inside it.
  FUZZ_CHECK(f.db->execute("BEGIN", {}).ok());
  FUZZ_CHECK(f.db->execute("COMMIT", {}).ok());

  // Every input starts from empty tables, children first.
  for (auto entity : kSyncedEntities) FUZZ_CHECK(f.db->execute("DELETE FROM " + std::string(entity), {}).ok());
  return 0;
}
