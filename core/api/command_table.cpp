/*
 * Registers named commands with argument rules and dispatches requests to them. add and addSync
 * store a handler under a name. call looks the name up, checks the arguments against the rules
 * (nested fields included) and then runs the handler with an Args view and a reply that passes on
 * only the first answer. An unknown name, an argument that breaks a rule or a thrown exception
 * each come back as a fail result through that same reply. The typed Args getters do not check the
 * type themselves; they rely on the rules having done it.
 */
#include "core/api/command_table.h"

#include <cmath>
#include <exception>
#include <memory>

#include "core/domain/finance.h"
#include "core/util/time.h"

namespace kivora::api {

namespace {

// json() returns a reference, so an absent name needs a null that outlives the call.
const Json kNull = nullptr;

bool isInteger(const Json& v) {
  if (v.is_number_integer()) return true;
  if (!v.is_number_float()) return false;
  const double d = v.get<double>();
  // NaN, infinities and fractional values fail, as does any magnitude at or past the bound. For
  // example, 3.0 passes and 3.5 does not.
  return std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.007199254740992e15;
}

bool fits(const Json& v, ArgType type) {
  switch (type) {
    case ArgType::String: return v.is_string();
    case ArgType::Number: return v.is_number();
    case ArgType::Integer: return isInteger(v);
    case ArgType::Boolean: return v.is_boolean();
    case ArgType::Object: return v.is_object();
    case ArgType::Array: return v.is_array();
    case ArgType::Any: return true;
    case ArgType::Instant: return v.is_string() && isCanonicalInstant(v.get<std::string>());
    case ArgType::Amount: return v.is_number() && domain::isValidAmount(v.get<double>());
  }
  return false;
}

const char* typeName(ArgType type) {
  switch (type) {
    case ArgType::String: return "a string";
    case ArgType::Number: return "a number";
    case ArgType::Integer: return "an integer";
    case ArgType::Boolean: return "a boolean";
    case ArgType::Object: return "an object";
    case ArgType::Array: return "an array";
    case ArgType::Any: return "a value";
    case ArgType::Instant: return "a UTC instant with milliseconds (2026-01-01T09:00:00.000Z)";
    case ArgType::Amount: return "an amount above 0 and at most 1e15";
  }
  return "a value";
}

}  // namespace

bool Args::has(const std::string& name) const {
  auto it = v_.find(name);
  // A member that is present but null counts as absent, so the opt getters return nullopt for an
  // explicit null too.
  return it != v_.end() && !it->is_null();
}

const Json& Args::json(const std::string& name) const {
  auto it = v_.find(name);
  return it == v_.end() ? kNull : *it;
}

// get throws on a mismatched or absent value; this holds only for names whose rules were checked
// by bind.
std::string Args::text(const std::string& name) const { return json(name).get<std::string>(); }

std::optional<std::string> Args::optText(const std::string& name) const {
  if (!has(name)) return std::nullopt;
  return text(name);
}

double Args::number(const std::string& name) const { return json(name).get<double>(); }

std::optional<double> Args::optNumber(const std::string& name) const {
  if (!has(name)) return std::nullopt;
  return number(name);
}

int64_t Args::integer(const std::string& name) const {
  const Json& v = json(name);
  if (v.is_number_integer()) return v.get<int64_t>();
  // A float gets here only after passing the Integer rule, so it is whole and converts exactly:
  // 5.0 becomes 5.
  return static_cast<int64_t>(v.get<double>());
}

std::optional<int64_t> Args::optInteger(const std::string& name) const {
  if (!has(name)) return std::nullopt;
  return integer(name);
}

bool Args::flag(const std::string& name) const { return json(name).get<bool>(); }

void CommandTable::add(std::string name, std::vector<ArgRule> args, Handler handler) {
  // Adding under an existing name replaces the earlier command.
  commands_[std::move(name)] = Command{std::move(args), std::move(handler)};
}

void CommandTable::addSync(std::string name, std::vector<ArgRule> args, std::function<Result<Json>(const Args&)> fn) {
  // The function's result is sent as the reply at once, so the command never answers late.
  add(std::move(name), std::move(args), [fn = std::move(fn)](const Args& a, Reply reply) { reply(fn(a)); });
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(commands_.size());
  for (auto& [name, c] : commands_) out.push_back(name);
  return out;
}

namespace {

std::optional<std::string> bindMembers(const std::string& command, const std::string& prefix,
                                       const std::vector<ArgRule>& rules, const Json& object) {
  // Rules are checked in order and the first problem is returned. The prefix builds a dotted path:
  // a field "id" under a rule "table" is reported as "table.id".
  for (const ArgRule& rule : rules) {
    const std::string name = prefix + rule.name;
    auto it = object.find(rule.name);
    if (it == object.end()) {
      if (rule.optional) continue;
      return command + ": missing argument \"" + name + "\"";
    }
    // A null passes only when the rule is nullable; otherwise it goes on to the type check and
    // fails there.
    if (it->is_null() && rule.nullable) continue;
    if (!fits(*it, rule.type)) {
      std::string want = typeName(rule.type);
      if (rule.nullable) want += " or null";
      return command + ": argument \"" + name + "\" must be " + want;
    }
    // Nested rules apply only when the value is an object.
    if (!rule.fields.empty() && it->is_object())
      if (auto problem = bindMembers(command, name + ".", rule.fields, *it)) return problem;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> CommandTable::bind(const std::string& command, const std::vector<ArgRule>& rules,
                                              const Json& args) {
  // A non-object at the top level yields one error, and no member is checked.
  if (!args.is_object()) return command + ": arguments must be an object";
  return bindMembers(command, "", rules, args);
}

void CommandTable::call(const std::string& name, const Json& args, Reply reply) {
  // A handler may answer late or (by mistake) twice; the caller hears once.
  auto answered = std::make_shared<bool>(false);
  // Every copy of once shares the flag, so a second call from any of them is dropped.
  Reply once = [answered, reply = std::move(reply)](Result<Json> r) {
    if (*answered) return;
    *answered = true;
    reply(std::move(r));
  };

  auto it = commands_.find(name);
  if (it == commands_.end()) {
    // The name comes from outside; a long one is cut rather than echoed whole.
    return once(fail("unknown command: " + (name.size() > 100 ? name.substr(0, 100) + "..." : name)));
  }
  // Absent arguments arrive as null and are bound as an empty object, so only commands whose rules
  // are all optional accept them.
  const Json bound = args.is_null() ? Json::object() : args;
  if (auto problem = bind(name, it->second.args, bound)) return once(fail(*problem));

  // Copy the handler: a command may replace table entries while it runs.
  Handler handler = it->second.handler;
  try {
    handler(Args(bound), once);
  } catch (const std::exception& e) {
    // A fault inside one command must not take the host down with it.
    log_.warn("[api] " + name + " failed: " + e.what());
    // This goes through once, so a handler that replied before throwing keeps its reply and the
    // error is dropped.
    once(fail(name + ": internal error: " + e.what()));
  }
}

}  // namespace kivora::api
