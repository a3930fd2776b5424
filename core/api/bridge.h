// The bridge's wire form, shared by every host:
//   request  {"id": 7, "cmd": "floor.startSession", "args": {...}}
//   reply    {"id": 7, "ok": true, "result": ...} | {"id": 7, "ok": false, "error": "one line"}
//   event    {"event": "floor", "data": {...}}
// Every message is one line of JSON text.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/api/command_table.h"
#include "core/util/json.h"
#include "core/util/listeners.h"
#include "core/util/result.h"

namespace kivora::api {

std::string encodeReply(const Json& id, const Result<Json>& result);
std::string encodeEvent(std::string_view event, const Json& data);

// Deepest nesting of arrays and objects a request may have, counting the
// request object itself. Arguments are flat records; a light configuration
// adds a level or two.
inline constexpr size_t kMaxRequestDepth = 64;

struct Request {
  Json id;  // a number or a string, echoed in the reply
  std::string cmd;
  Json args;  // an object, or null when absent
};

// Parses one request text. On failure the error carries the reply to send
// (the id when one could be read, else null).
struct ParsedRequest {
  bool ok = false;
  Request request;
  std::string errorReply;
};
ParsedRequest parseRequest(std::string_view text);

// Decodes the request, runs it through the table and sends the one reply
// line, now or when the command finishes.
void handleRequest(CommandTable& table, std::string_view text, std::function<void(std::string)> send);

// Events from the core to every connected UI.
class EventStream {
 public:
  using Listener = std::function<void(const std::string& line)>;
  int subscribe(Listener listener);
  void unsubscribe(int handle);
  void publish(std::string_view event, const Json& data);

 private:
  Listeners<const std::string&> listeners_;
};

}  // namespace kivora::api
