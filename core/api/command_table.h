// The named commands the UI may call. Each command declares its arguments;
// a request whose arguments do not fit is refused before the command runs,
// with a text naming the command and the argument. Names not in the table
// are refused without side effects.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/log.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace kivora::api {

// Instant: text in the one stored form, "2026-01-01T09:00:00.000Z" (UTC,
// milliseconds). Amount: a finite number above 0 and at most 1e15, so its
// minor units fit in 64 bits in every currency.
enum class ArgType { String, Number, Integer, Boolean, Object, Array, Any, Instant, Amount };

struct ArgRule {
  std::string name;
  ArgType type = ArgType::Any;
  bool optional = false;  // may be absent (absent and null read the same)
  bool nullable = false;  // may be JSON null
  // For an object: its members, checked the same way ("patch.sortOrder").
  std::vector<ArgRule> fields;

  ArgRule with(std::vector<ArgRule> members) && {
    fields = std::move(members);
    return std::move(*this);
  }
};

// Shorthands for declaring a command's arguments.
inline ArgRule required(std::string name, ArgType type) { return {std::move(name), type, false, false, {}}; }
inline ArgRule nullable(std::string name, ArgType type) { return {std::move(name), type, false, true, {}}; }
inline ArgRule optional(std::string name, ArgType type) { return {std::move(name), type, true, true, {}}; }

// The checked arguments of one request. Readers assume the declared type, so
// a handler only reads what it declared.
class Args {
 public:
  explicit Args(const Json& object) : v_(object) {}
  const Json& raw() const { return v_; }
  // Present and not null.
  bool has(const std::string& name) const;
  const Json& json(const std::string& name) const;  // null when absent
  std::string text(const std::string& name) const;
  std::optional<std::string> optText(const std::string& name) const;
  double number(const std::string& name) const;
  std::optional<double> optNumber(const std::string& name) const;
  int64_t integer(const std::string& name) const;
  std::optional<int64_t> optInteger(const std::string& name) const;
  bool flag(const std::string& name) const;

 private:
  const Json& v_;
};

using Reply = std::function<void(Result<Json>)>;
using Handler = std::function<void(const Args&, Reply)>;

class CommandTable {
 public:
  explicit CommandTable(Log& log) : log_(log) {}

  // Registers (or replaces) a command.
  void add(std::string name, std::vector<ArgRule> args, Handler handler);
  // A command whose answer is ready at once.
  void addSync(std::string name, std::vector<ArgRule> args, std::function<Result<Json>(const Args&)> fn);

  bool contains(const std::string& name) const { return commands_.count(name) > 0; }
  std::vector<std::string> names() const;

  // Binds `args` (absent: an empty object) and runs the command. `reply` runs
  // exactly once, now or later on the core's thread.
  void call(const std::string& name, const Json& args, Reply reply);

  // The binding check alone: the error text, or nullopt when the arguments fit.
  static std::optional<std::string> bind(const std::string& command, const std::vector<ArgRule>& rules,
                                         const Json& args);

 private:
  struct Command {
    std::vector<ArgRule> args;
    Handler handler;
  };
  Log& log_;
  std::map<std::string, Command> commands_;
};

}  // namespace kivora::api
