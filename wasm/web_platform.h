// The browser platform of the core: the core runs inside one dedicated worker
// of the page and reaches the browser through the worker's JavaScript side
// (wasm/worker_host.mjs), which the module receives as `Module.kivora`.
//
// Everything runs on the worker's one thread: calls into JavaScript return at
// once (the database synchronously, everything else by starting the work), and
// completions come back through the exported kv_* entry points of
// wasm/worker_main.cpp from the worker's event loop, never from inside the
// call that started them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/platform/clock.h"
#include "core/platform/database.h"
#include "core/platform/http_client.h"
#include "core/platform/key_value_store.h"
#include "core/platform/log.h"
#include "core/platform/random.h"
#include "core/platform/timers.h"
#include "core/platform/web_socket.h"

namespace kivora::web {

// The worker's SQLite database ("kivora.db" in the origin-private file system
// through the SAH-pool VFS "kivora-opfs"; in memory under Node). Statements run
// synchronously; a failed statement answers the engine's error as
// "error returned from database: (code: N) message", the desktop's form.
class WebDatabase : public Database {
 public:
  Result<Rows> select(const std::string& sql, const Values& values = {}) override;
  Result<ExecResult> execute(const std::string& sql, const Values& values = {}) override;
};

// Opens the database the worker prepared; fails with the worker's reason when
// the engine or the file system could not be opened.
Result<std::unique_ptr<Database>> openWebDatabase();

class BrowserClock : public Clock {
 public:
  int64_t nowMillis() const override;
  int localOffsetMinutes(int64_t unixMillis) const override;
  std::optional<int> zoneOffsetMinutes(const std::string& zone, int64_t unixMillis) const override;
  std::string localZoneName() const override;
};

// crypto.getRandomValues.
class BrowserRandom : public Random {
 public:
  void fill(uint8_t* out, size_t count) override;
};

// console.log / console.warn.
class ConsoleLog : public Log {
 public:
  void write(LogLevel level, const std::string& line) override;
};

// The page's localStorage as the worker sees it: the page hands over its
// "kivora-billiard-*" records at start; every change is kept here and sent
// back to the page, which writes it to localStorage. The worker cannot reach
// localStorage itself.
class MirroredKeyValueStore : public KeyValueStore {
 public:
  explicit MirroredKeyValueStore(std::map<std::string, std::string> initial) : values_(std::move(initial)) {}
  std::optional<std::string> get(const std::string& key) override;
  Status set(const std::string& key, const std::string& value) override;
  Status remove(const std::string& key) override;

 private:
  std::map<std::string, std::string> values_;
};

// setTimeout / setInterval of the worker.
class BrowserTimers : public Timers {
 public:
  TimerId setTimeout(int64_t delayMillis, std::function<void()> callback) override;
  TimerId setInterval(int64_t periodMillis, std::function<void()> callback) override;
  void clear(TimerId id) override;

  // From the worker's event loop: the timer with this id fired.
  void fire(TimerId id);

 private:
  struct Entry {
    std::function<void()> callback;
    bool repeat = false;
  };
  TimerId start(int64_t delayMillis, std::function<void()> callback, bool repeat);
  TimerId next_ = 1;
  std::map<TimerId, Entry> timers_;
};

// fetch, with an AbortController for the time limit.
class FetchHttpClient : public HttpClient {
 public:
  void send(HttpRequest request, Done done) override;

  // From the worker's event loop: the exchange with this id ended.
  void complete(uint32_t id, HttpResponse response);

 private:
  uint32_t next_ = 1;
  std::map<uint32_t, Done> pending_;
};

// The worker's WebSocket.
class BrowserWebSocket : public WebSocket {
 public:
  std::unique_ptr<WebSocketConnection> connect(const std::string& url, int64_t connectTimeoutMillis,
                                               WebSocketHandlers handlers) override;

  // From the worker's event loop.
  void opened(uint32_t id);
  void message(uint32_t id, std::string text);
  void closed(uint32_t id, std::string reason);

 private:
  class Connection;
  // Handlers of the connections still open; a connection closed by the core
  // leaves the map at once, so nothing of it runs afterwards.
  uint32_t next_ = 1;
  std::map<uint32_t, WebSocketHandlers> live_;
  void forget(uint32_t id);
};

}  // namespace kivora::web
