#include "core/api/bridge.h"

#include <algorithm>

namespace kivora::api {

namespace {

// Replies and events are single lines; an error text never spans lines.
std::string oneLine(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

std::string dumpLine(const Json& doc) {
  // Text from the database or a device may hold invalid UTF-8; replace it
  // rather than fail the whole message.
  return dumpSafe(doc);
}

bool usableId(const Json& id) { return id.is_number() || id.is_string(); }

const std::string kTooDeep = "invalid request: nested deeper than " + std::to_string(kMaxRequestDepth) + " levels";

}  // namespace

std::string encodeReply(const Json& id, const Result<Json>& result) {
  Json doc = Json::object();
  doc["id"] = id;
  doc["ok"] = result.ok();
  if (result.ok())
    doc["result"] = result.value();
  else
    doc["error"] = oneLine(result.error());
  return dumpLine(doc);
}

std::string encodeEvent(std::string_view event, const Json& data) {
  Json doc = Json::object();
  doc["event"] = std::string(event);
  doc["data"] = data;
  return dumpLine(doc);
}

ParsedRequest parseRequest(std::string_view text) {
  ParsedRequest out;
  // Copying and writing a JSON value recurse once per level: a page's request
  // nested without bound would run the stack out. Too deep a value is dropped
  // while parsing, so no deep tree is ever built, and the request refused.
  bool tooDeep = false;
  Json doc = Json::parse(
      text.begin(), text.end(),
      [&tooDeep](int depth, Json::parse_event_t event, Json&) {
        if (event != Json::parse_event_t::object_start && event != Json::parse_event_t::array_start) return true;
        if (static_cast<size_t>(depth) < kMaxRequestDepth) return true;
        tooDeep = true;
        return false;
      },
      false);
  if (tooDeep) {
    const auto id = doc.is_object() ? doc.find("id") : doc.end();
    out.errorReply = encodeReply(id != doc.end() && usableId(*id) ? *id : Json(nullptr), fail(kTooDeep));
    return out;
  }
  if (doc.is_discarded() || !doc.is_object()) {
    out.errorReply = encodeReply(nullptr, fail("invalid request: not a JSON object"));
    return out;
  }
  auto id = doc.find("id");
  if (id == doc.end() || !usableId(*id)) {
    out.errorReply = encodeReply(nullptr, fail("invalid request: \"id\" must be a number or a string"));
    return out;
  }
  out.request.id = *id;
  auto cmd = doc.find("cmd");
  if (cmd == doc.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) {
    out.errorReply = encodeReply(*id, fail("invalid request: \"cmd\" must be a command name"));
    return out;
  }
  out.request.cmd = cmd->get<std::string>();
  auto args = doc.find("args");
  out.request.args = args == doc.end() ? Json(nullptr) : std::move(*args);
  out.ok = true;
  return out;
}

void handleRequest(CommandTable& table, std::string_view text, std::function<void(std::string)> send) {
  ParsedRequest parsed = parseRequest(text);
  if (!parsed.ok) return send(std::move(parsed.errorReply));
  Json id = parsed.request.id;
  table.call(parsed.request.cmd, parsed.request.args,
             [id, send = std::move(send)](Result<Json> r) { send(encodeReply(id, r)); });
}

int EventStream::subscribe(Listener listener) { return listeners_.add(std::move(listener)); }

void EventStream::unsubscribe(int handle) { listeners_.remove(handle); }

void EventStream::publish(std::string_view event, const Json& data) {
  // A listener may unsubscribe (a closing connection) while we deliver.
  listeners_.notify(encodeEvent(event, data));
}

}  // namespace kivora::api
