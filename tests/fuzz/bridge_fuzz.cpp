// The command bridge as the UI (or anything that reaches the socket) speaks
// it: one request line in, exactly one reply line out. The table declares
// commands with every kind of argument, nested ones included; each handler
// reads every argument it declared with the typed readers, which is safe only
// when the binding refused every request that does not fit.
#include <cmath>
#include <cstdint>
#include <exception>
#include <string>

#include "core/api/bridge.h"
#include "core/api/command_table.h"
#include "tests/fuzz/fuzz_support.h"

using namespace kivora;
using namespace kivora::api;

namespace {

void readDeclared(const Args& args, const std::vector<ArgRule>& rules) {
  for (const ArgRule& rule : rules) {
    if (!args.has(rule.name)) {
      FUZZ_CHECK(rule.optional || rule.nullable);
      continue;
    }
    switch (rule.type) {
      case ArgType::String:
      case ArgType::Instant: (void)args.text(rule.name); break;
      case ArgType::Number: (void)args.number(rule.name); break;
      case ArgType::Amount: {
        const double amount = args.number(rule.name);
        FUZZ_CHECK(std::isfinite(amount) && amount > 0 && amount <= 1e15);
        break;
      }
      case ArgType::Integer: (void)args.integer(rule.name); break;
      case ArgType::Boolean: (void)args.flag(rule.name); break;
      case ArgType::Object:
        FUZZ_CHECK(args.json(rule.name).is_object());
        if (!rule.fields.empty()) readDeclared(Args(args.json(rule.name)), rule.fields);
        break;
      case ArgType::Array: FUZZ_CHECK(args.json(rule.name).is_array()); break;
      case ArgType::Any: break;
    }
  }
}

CommandTable& table() {
  static fuzz::NullLog log;
  static CommandTable* t = [] {
    auto* table = new CommandTable(log);
    auto declare = [table](std::string name, std::vector<ArgRule> rules, bool echo) {
      table->addSync(name, rules, [rules, echo](const Args& args) -> Result<Json> {
        try {
          readDeclared(args, rules);
        } catch (const std::exception& e) {
          fuzz::failCheck(e.what(), __FILE__, __LINE__);
        }
        // Echoing the arguments sends outside text back through the reply
        // writer (invalid UTF-8 and all).
        if (echo) return args.raw();
        return Json(nullptr);
      });
    };
    declare("floor.startSession",
            {required("tableId", ArgType::String), nullable("tariffId", ArgType::String),
             optional("minutes", ArgType::Integer), optional("note", ArgType::String)},
            false);
    declare("floor.endSession",
            {required("sessionId", ArgType::String), required("amount", ArgType::Amount),
             required("paymentMethod", ArgType::String), optional("endedAt", ArgType::Instant)},
            false);
    declare("tables.update",
            {required("id", ArgType::String),
             required("patch", ArgType::Object)
                 .with({optional("name", ArgType::String), optional("sortOrder", ArgType::Integer),
                        optional("isActive", ArgType::Boolean), optional("rate", ArgType::Number),
                        optional("nested", ArgType::Object).with({required("at", ArgType::Instant)})})},
            true);
    declare("lists.any", {optional("items", ArgType::Array), optional("value", ArgType::Any)}, true);
    declare("none", {}, false);
    // A handler that throws is answered with an error, not a crash.
    table->add("fault.throws", {}, [](const Args&, Reply) { throw std::runtime_error("broken"); });
    // A handler that answers twice is heard once.
    table->add("fault.twice", {}, [](const Args&, Reply reply) {
      reply(Json(1));
      reply(Json(2));
    });
    return table;
  }();
  return *t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int replies = 0;
  std::string line;
  handleRequest(table(), fuzz::asText(data, size), [&](std::string reply) {
    ++replies;
    line = std::move(reply);
  });
  FUZZ_CHECK(replies == 1);
  FUZZ_CHECK(line.find('\n') == std::string::npos && line.find('\r') == std::string::npos);
  Json reply = Json::parse(line, nullptr, false);
  FUZZ_CHECK(reply.is_object());
  FUZZ_CHECK(reply.contains("id") && reply.contains("ok") && reply["ok"].is_boolean());
  if (reply["ok"].get<bool>())
    FUZZ_CHECK(reply.contains("result"));
  else
    FUZZ_CHECK(reply.contains("error") && reply["error"].is_string() && !reply["error"].get<std::string>().empty());
  return 0;
}
