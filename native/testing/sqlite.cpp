/*
 * Opens a Database over a native SqlService for tests: an empty dir gives the in-memory
 * connection, any other dir the regular connection file inside it.
 */
#include "core/platform/testing/sqlite.h"

#include "native/sql_service.h"

namespace kivora::testing {

struct Sqlite::Impl {
  explicit Impl(std::string dir)
      : connection(dir.empty() ? "sqlite::memory:" : native::kConnectionName), service(std::move(dir)) {}
  std::string connection;
  native::SqlService service;
};

Sqlite::Sqlite(std::string dir) : impl_(std::make_unique<Impl>(std::move(dir))) {}
Sqlite::~Sqlite() = default;

Result<std::unique_ptr<Database>> Sqlite::open() {
  auto name = impl_->service.load(impl_->connection);
  if (!name) return name.takeError();
  return std::unique_ptr<Database>(std::make_unique<native::SqlServiceDatabase>(impl_->service, *name));
}

}  // namespace kivora::testing
