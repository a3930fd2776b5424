// The one handle on the local database. Statements take positional "?"
// placeholders; values are JSON null, integer, real or text. Outside values
// only ever travel as bound values, never inside the SQL text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/platform/row.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace kivora {

using Rows = std::vector<Row>;
using Values = std::vector<Json>;

struct ExecResult {
  int64_t rowsAffected = 0;
  int64_t lastInsertId = 0;
};

class Database {
 public:
  virtual ~Database() = default;
  virtual Result<Rows> select(const std::string& sql, const Values& values = {}) = 0;
  virtual Result<ExecResult> execute(const std::string& sql, const Values& values = {}) = 0;
};

}  // namespace kivora
