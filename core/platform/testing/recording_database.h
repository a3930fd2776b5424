// Test-only: a Database that passes every statement to the one it wraps and
// keeps what it saw, and refuses the statements it is told to refuse (before
// they reach the database), the way a locked or failing database would.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/platform/database.h"

namespace kivora::testing {

class RecordingDatabase : public Database {
 public:
  struct Statement {
    std::string sql;
    Values values;
    bool write = false;
  };

  explicit RecordingDatabase(Database& inner) : inner_(inner) {}

  Result<Rows> select(const std::string& sql, const Values& values) override {
    statements.push_back({sql, values, false});
    if (auto error = refusal(sql)) return fail(*error);
    return inner_.select(sql, values);
  }
  Result<ExecResult> execute(const std::string& sql, const Values& values) override {
    statements.push_back({sql, values, true});
    if (auto error = refusal(sql)) return fail(*error);
    return inner_.execute(sql, values);
  }

  // Every statement since the start or the last clear(), in order.
  std::vector<Statement> statements;
  void clear() { statements.clear(); }

  // The SQL of every statement; of the reads; of the writes.
  std::vector<std::string> sql() const {
    return pick([](const Statement&) { return true; });
  }
  std::vector<std::string> reads() const {
    return pick([](const Statement& s) { return !s.write; });
  }
  std::vector<std::string> writes() const {
    return pick([](const Statement& s) { return s.write; });
  }
  // Whether any statement contained `part`.
  bool saw(std::string_view part) const {
    for (const auto& s : statements)
      if (s.sql.find(part) != std::string::npos) return true;
    return false;
  }
  // How many reads contained `part`.
  int countReads(std::string_view part) const {
    int n = 0;
    for (const auto& s : statements) n += !s.write && s.sql.find(part) != std::string::npos;
    return n;
  }
  // The last read (an empty statement when there was none).
  Statement lastRead() const {
    for (auto it = statements.rbegin(); it != statements.rend(); ++it)
      if (!it->write) return *it;
    return {};
  }

  // Refuses every statement containing `part` with `error`.
  void refuseContaining(std::string part, std::string error) {
    refuse_ = [part = std::move(part), error = std::move(error)](const std::string& sql) -> std::optional<std::string> {
      if (sql.find(part) != std::string::npos) return error;
      return std::nullopt;
    };
  }
  // Refuses every statement starting with `prefix` with "refused: <the SQL>";
  // an empty prefix refuses nothing.
  void refuseStartingWith(std::string prefix) {
    if (prefix.empty()) return acceptAll();
    refuse_ = [prefix = std::move(prefix)](const std::string& sql) -> std::optional<std::string> {
      if (sql.rfind(prefix, 0) == 0) return "refused: " + sql;
      return std::nullopt;
    };
  }
  void acceptAll() { refuse_ = nullptr; }

 private:
  std::optional<std::string> refusal(const std::string& sql) const { return refuse_ ? refuse_(sql) : std::nullopt; }
  template <typename Keep>
  std::vector<std::string> pick(Keep keep) const {
    std::vector<std::string> out;
    for (const auto& s : statements)
      if (keep(s)) out.push_back(s.sql);
    return out;
  }

  Database& inner_;
  std::function<std::optional<std::string>(const std::string&)> refuse_;
};

}  // namespace kivora::testing
