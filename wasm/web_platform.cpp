/*
 * Implements the platform services of the WebAssembly build by calling into the JavaScript object
 * Module.kivora through EM_JS functions. The database, clock, random bytes and log get their
 * answer from the call itself; texts coming back are malloc'ed by JavaScript and released by
 * takeText. Timers, fetch and WebSocket register a callback under a numeric id, pass the id to
 * JavaScript, and finish when fire, complete, opened, message or closed is called with that id.
 * Those handlers ignore ids they do not know, which covers requests cleared or closed in the
 * meantime. The key-value store answers reads from a C++ map and mirrors each write to JavaScript.
 */
#include "wasm/web_platform.h"

#include <emscripten.h>

#include <cstdlib>
#include <utility>

#include "core/platform/row.h"

namespace kivora::web {

// ---- calls into the worker's JavaScript side (Module.kivora) ----
// The bodies are JavaScript: clang-format must not touch them.
// clang-format off

// A text made by JavaScript for C++: malloc'ed here, freed by the caller.
EM_JS(char*, kv_js_db, (int kind, const char* sql, const char* values), {
  var text = Module.kivora.db(kind, UTF8ToString(sql), UTF8ToString(values));
  var n = lengthBytesUTF8(text) + 1;
  var p = _malloc(n);
  stringToUTF8(text, p, n);
  return p;
});
// Returns null when JavaScript reports no problem; takeText turns that into an empty string.
EM_JS(char*, kv_js_db_open_error, (), {
  var text = Module.kivora.dbOpenError();
  if (text == null) return 0;
  var n = lengthBytesUTF8(text) + 1;
  var p = _malloc(n);
  stringToUTF8(text, p, n);
  return p;
});
EM_JS(double, kv_js_now, (), { return Date.now(); });
// getTimezoneOffset gives minutes behind UTC, so it is negated: a zone at UTC+2 yields 120.
EM_JS(int, kv_js_offset, (double ms), { return -new Date(ms).getTimezoneOffset(); });
// The page's Intl knows the IANA zones with their rules: the zone's wall
// clock at the instant, read as UTC, less the instant. 100000 = unknown zone.
EM_JS(int, kv_js_zone_offset, (const char* zone, double ms), {
  try {
    var f = new Intl.DateTimeFormat('en-US', {timeZone: UTF8ToString(zone), hourCycle: 'h23', year: 'numeric',
                                              month: 'numeric', day: 'numeric', hour: 'numeric', minute: 'numeric',
                                              second: 'numeric'});
    var p = {};
    f.formatToParts(new Date(ms)).forEach(function(x) { p[x.type] = x.value; });
    // The hour is taken modulo 24 in case midnight is formatted as 24.
    var wall = Date.UTC(+p.year, +p.month - 1, +p.day, +p.hour % 24, +p.minute, +p.second);
    // The instant is floored to whole seconds because the formatted wall clock has none; at
    // 12:00:00.750 UTC in a zone at UTC+1, wall is 13:00:00 and the result is 60.
    return Math.round((wall - Math.floor(ms / 1000) * 1000) / 60000);
  } catch (e) {
    return 100000;
  }
});
// Yields an empty text when Intl is unavailable or names no zone.
EM_JS(char*, kv_js_zone_name, (), {
  var text = '';
  try { text = Intl.DateTimeFormat().resolvedOptions().timeZone || ''; } catch (e) {}
  var n = lengthBytesUTF8(text) + 1;
  var p = _malloc(n);
  stringToUTF8(text, p, n);
  return p;
});
EM_JS(void, kv_js_random, (uint8_t * out, int count), {
  for (var done = 0; done < count; done += 65536) {
    // getRandomValues fills at most 65536 bytes per call, so the buffer is filled in chunks of
    // that size.
    crypto.getRandomValues(HEAPU8.subarray(out + done, out + Math.min(count, done + 65536)));
  }
});
EM_JS(void, kv_js_log, (int warn, const char* line), { Module.kivora.log(warn, UTF8ToString(line)); });
EM_JS(void, kv_js_kv_set, (const char* key, const char* value),
      { Module.kivora.kvSet(UTF8ToString(key), value ? UTF8ToString(value) : null); });
EM_JS(void, kv_js_set_timer, (double id, double ms, int repeat), { Module.kivora.setTimer(id, ms, !!repeat); });
EM_JS(void, kv_js_clear_timer, (double id), { Module.kivora.clearTimer(id); });
EM_JS(void, kv_js_fetch,
      (double id, const char* method, const char* url, const char* headers, const char* body, double timeoutMs), {
        Module.kivora.fetch(id, UTF8ToString(method), UTF8ToString(url), UTF8ToString(headers), UTF8ToString(body),
                            timeoutMs);
      });
EM_JS(void, kv_js_ws_open, (double id, const char* url, double timeoutMs),
      { Module.kivora.wsOpen(id, UTF8ToString(url), timeoutMs); });
EM_JS(void, kv_js_ws_send, (double id, const char* text), { Module.kivora.wsSend(id, UTF8ToString(text)); });
EM_JS(void, kv_js_ws_close, (double id), { Module.kivora.wsClose(id); });
// clang-format on

namespace {

// Takes ownership of a text from JavaScript: copies it, frees it, and treats null as empty.
std::string takeText(char* p) {
  std::string s = p ? std::string(p) : std::string();
  std::free(p);
  return s;
}

// Values travel typed, so a real stays a real and an integer keeps all its
// digits: [["i","42"], ["r",1.5], ["t","text"], ["n"]]. Conversion as the
// desktop binds: true/false as 1/0, arrays and objects as their JSON text.
std::string encodeValues(const Values& values) {
  Json out = Json::array();
  for (const Json& v : values) {
    // A cell that is none of the three kinds is sent as null.
    const Cell c = cellOf(v);
    if (std::holds_alternative<int64_t>(c))
      out.push_back(Json::array({"i", std::to_string(std::get<int64_t>(c))}));
    else if (std::holds_alternative<double>(c))
      out.push_back(Json::array({"r", std::get<double>(c)}));
    else if (std::holds_alternative<std::string>(c))
      out.push_back(Json::array({"t", std::get<std::string>(c)}));
    else
      out.push_back(Json::array({"n"}));
  }
  return dumpSafe(out);
}

enum DbKind { kSelect = 0, kExecute = 1 };

// {"ok":true,"columns":[...],"rows":[[...]...]} | {"ok":true,"changes":N,"lastInsertId":N}
// | {"ok":false,"error":"..."}
Result<Json> runDb(DbKind kind, const std::string& sql, const Values& values) {
  const std::string encoded = encodeValues(values);
  // Parsed with exceptions off, so unparsable text yields a value that is not an object and is
  // reported as unreadable.
  Json reply = Json::parse(takeText(kv_js_db(kind, sql.c_str(), encoded.c_str())), nullptr, false);
  if (!reply.is_object()) return fail("the database answered something unreadable");
  // Anything but ok:true fails; the error text is used only when it is a string.
  if (reply.value("ok", false) != true) {
    auto e = reply.find("error");
    return fail(e != reply.end() && e->is_string() ? e->get<std::string>() : std::string("database request failed"));
  }
  return reply;
}

}  // namespace

Result<Rows> WebDatabase::select(const std::string& sql, const Values& values) {
  auto reply = runDb(kSelect, sql, values);
  if (!reply) return reply.takeError();
  Rows rows;
  const Json& columns = (*reply)["columns"];
  const Json& data = (*reply)["rows"];
  // A reply missing its columns or rows gives an empty result rather than an error.
  if (!columns.is_array() || !data.is_array()) return rows;
  // A repeated name keeps its first place and the last value, as on the desktop.
  auto names = std::make_shared<Row::Columns>();
  // slot maps each reply column to its place in names. Example: columns [a, b, a] give names [a,
  // b] and slot [0, 1, 0], so the third value overwrites the first.
  std::vector<size_t> slot;
  for (const Json& c : columns) {
    const std::string name = c.is_string() ? c.get<std::string>() : std::string();
    size_t at = 0;
    while (at < names->size() && (*names)[at] != name) ++at;
    if (at == names->size()) names->push_back(name);
    slot.push_back(at);
  }
  // One column list shared by every row.
  std::shared_ptr<const Row::Columns> shared = std::move(names);
  rows.reserve(data.size());
  for (const Json& r : data) {
    std::vector<Cell> cells(shared->size());
    // A row shorter than the columns leaves the remaining cells default; extra values are ignored.
    for (size_t i = 0; i < slot.size() && i < r.size(); ++i) cells[slot[i]] = cellOf(r[i]);
    rows.emplace_back(shared, std::move(cells));
  }
  return rows;
}

Result<ExecResult> WebDatabase::execute(const std::string& sql, const Values& values) {
  auto reply = runDb(kExecute, sql, values);
  if (!reply) return reply.takeError();
  ExecResult r;
  const Json& changes = (*reply)["changes"];
  const Json& last = (*reply)["lastInsertId"];
  // Missing or non-integer counts leave the ExecResult defaults.
  if (changes.is_number_integer()) r.rowsAffected = changes.get<int64_t>();
  if (last.is_number_integer()) r.lastInsertId = last.get<int64_t>();
  return r;
}

Result<std::unique_ptr<Database>> openWebDatabase() {
  const std::string problem = takeText(kv_js_db_open_error());
  // An empty problem text means the database opened.
  if (!problem.empty()) return fail(problem);
  return std::unique_ptr<Database>(std::make_unique<WebDatabase>());
}

int64_t BrowserClock::nowMillis() const { return static_cast<int64_t>(kv_js_now()); }

int BrowserClock::localOffsetMinutes(int64_t unixMillis) const { return kv_js_offset(static_cast<double>(unixMillis)); }

std::optional<int> BrowserClock::zoneOffsetMinutes(const std::string& zone, int64_t unixMillis) const {
  // An empty zone is answered without asking JavaScript.
  if (zone.empty()) return std::nullopt;
  const int offset = kv_js_zone_offset(zone.c_str(), static_cast<double>(unixMillis));
  if (offset == 100000) return std::nullopt;
  return offset;
}

std::string BrowserClock::localZoneName() const { return takeText(kv_js_zone_name()); }

void BrowserRandom::fill(uint8_t* out, size_t count) {
  if (count > 0) kv_js_random(out, static_cast<int>(count));
}

void ConsoleLog::write(LogLevel level, const std::string& line) {
  kv_js_log(level == LogLevel::Warn ? 1 : 0, line.c_str());
}

std::optional<std::string> MirroredKeyValueStore::get(const std::string& key) {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

Status MirroredKeyValueStore::set(const std::string& key, const std::string& value) {
  values_[key] = value;
  kv_js_kv_set(key.c_str(), value.c_str());
  return okStatus();
}

Status MirroredKeyValueStore::remove(const std::string& key) {
  values_.erase(key);
  kv_js_kv_set(key.c_str(), nullptr);
  return okStatus();
}

TimerId BrowserTimers::start(int64_t delayMillis, std::function<void()> callback, bool repeat) {
  const TimerId id = next_++;
  timers_[id] = Entry{std::move(callback), repeat};
  // Negative delays go out as 0; ids and delays travel as doubles.
  kv_js_set_timer(static_cast<double>(id), static_cast<double>(delayMillis < 0 ? 0 : delayMillis), repeat ? 1 : 0);
  return id;
}

TimerId BrowserTimers::setTimeout(int64_t delayMillis, std::function<void()> callback) {
  return start(delayMillis, std::move(callback), false);
}

TimerId BrowserTimers::setInterval(int64_t periodMillis, std::function<void()> callback) {
  return start(periodMillis, std::move(callback), true);
}

void BrowserTimers::clear(TimerId id) {
  // Only known ids are cleared in JavaScript, so clearing twice, or after a one-shot timer fired,
  // does nothing.
  if (timers_.erase(id) > 0) kv_js_clear_timer(static_cast<double>(id));
}

void BrowserTimers::fire(TimerId id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;  // cleared after the browser queued it
  if (it->second.repeat) {
    // A copy: the callback may clear its own timer.
    auto callback = it->second.callback;
    callback();
    return;
  }
  // A one-shot entry is removed before its callback runs, so the callback can start timers or
  // clear this id without touching a stale entry.
  auto callback = std::move(it->second.callback);
  timers_.erase(it);
  callback();
}

void FetchHttpClient::send(HttpRequest request, Done done) {
  const uint32_t id = next_++;
  // The callback is stored before the request leaves, so a completion for this id always finds it.
  pending_[id] = std::move(done);
  Json headers = Json::array();
  // Headers go as [[name, value], ...], keeping their order and any repeated names.
  for (const auto& [name, value] : request.headers) headers.push_back(Json::array({name, value}));
  const std::string headerText = dumpSafe(headers);
  kv_js_fetch(id, request.method.c_str(), request.url.c_str(), headerText.c_str(), request.body.c_str(),
              static_cast<double>(request.timeoutMillis));
}

void FetchHttpClient::complete(uint32_t id, HttpResponse response) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  // The entry is removed before done runs, so each done runs at most once and may start new
  // requests.
  Done done = std::move(it->second);
  pending_.erase(it);
  done(std::move(response));
}

// Closing is idempotent: the first close forgets the handlers, so no callbacks follow, then tells
// JavaScript. The destructor closes too, so dropping the handle ends the connection; owner_ must
// outlive it.
class BrowserWebSocket::Connection : public WebSocketConnection {
 public:
  Connection(BrowserWebSocket& owner, uint32_t id) : owner_(owner), id_(id) {}
  ~Connection() override { close(); }
  void send(std::string text) override {
    // After close, sends are dropped.
    if (!closed_) kv_js_ws_send(id_, text.c_str());
  }
  void close() override {
    if (closed_) return;
    closed_ = true;
    owner_.forget(id_);
    kv_js_ws_close(id_);
  }

 private:
  BrowserWebSocket& owner_;
  uint32_t id_;
  bool closed_ = false;
};

std::unique_ptr<WebSocketConnection> BrowserWebSocket::connect(const std::string& url, int64_t connectTimeoutMillis,
                                                               WebSocketHandlers handlers) {
  const uint32_t id = next_++;
  // Handlers are registered before JavaScript is asked to open, so the earliest event finds them.
  live_[id] = std::move(handlers);
  kv_js_ws_open(id, url.c_str(), static_cast<double>(connectTimeoutMillis));
  return std::make_unique<Connection>(*this, id);
}

void BrowserWebSocket::forget(uint32_t id) { live_.erase(id); }

void BrowserWebSocket::opened(uint32_t id) {
  auto it = live_.find(id);
  if (it != live_.end() && it->second.onOpen) {
    auto handler = it->second.onOpen;  // a copy: the handler may close the connection
    handler();
  }
}

void BrowserWebSocket::message(uint32_t id, std::string text) {
  auto it = live_.find(id);
  if (it != live_.end() && it->second.onMessage) {
    auto handler = it->second.onMessage;
    handler(std::move(text));
  }
}

void BrowserWebSocket::closed(uint32_t id, std::string reason) {
  auto it = live_.find(id);
  if (it == live_.end()) return;
  // The entry is removed before the handler runs, so onClose runs at most once, and a handle its
  // owner closed first never gets it.
  auto handler = std::move(it->second.onClose);
  live_.erase(it);  // the last callback of this connection
  if (handler) handler(std::move(reason));
}

}  // namespace kivora::web
