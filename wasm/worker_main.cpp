// The core inside the browser build's worker: the entry points its JavaScript
// side (wasm/worker_host.mjs) calls. kv_start builds the platform and the
// core once; the page is one bridge connection whose lines go out through
// Module.kivora.postLine. Every entry point runs on the worker's thread.
#include <emscripten.h>

#include <map>
#include <memory>
#include <string>

#include "core/api/core_app.h"
#include "wasm/web_platform.h"

namespace {

using namespace kivora;

// clang-format off
EM_JS(void, kv_js_post_line, (int client, const char* line), { Module.kivora.postLine(client, UTF8ToString(line)); });
// clang-format on

struct Worker {
  web::MirroredKeyValueStore kv;
  web::BrowserClock clock;
  web::BrowserTimers timers;
  web::BrowserRandom random;
  web::ConsoleLog log;
  web::FetchHttpClient http;
  web::BrowserWebSocket webSocket;
  std::unique_ptr<api::CoreApp> app;

  explicit Worker(std::map<std::string, std::string> stored) : kv(std::move(stored)) {}
};

Worker* worker = nullptr;

std::map<std::string, std::string> readRecords(const char* json) {
  std::map<std::string, std::string> out;
  Json doc = Json::parse(json ? json : "", nullptr, false);
  if (!doc.is_object()) return out;
  for (auto it = doc.begin(); it != doc.end(); ++it)
    if (it.value().is_string()) out[it.key()] = it.value().get<std::string>();
  return out;
}

}  // namespace

extern "C" {

// `records`: the page's stored records as one JSON object of texts. Returns 0,
// or 1 when the core was already started.
EMSCRIPTEN_KEEPALIVE int kv_start(const char* records) {
  if (worker) return 1;
  worker = new Worker(readRecords(records));
  // No light bridge: lights only record their state here, the strict form
  // refuses with the desktop-only text and the port list is empty.
  api::CorePlatform platform{
      []() { return web::openWebDatabase(); },
      worker->kv,
      worker->clock,
      worker->timers,
      worker->random,
      worker->log,
      nullptr,
      &worker->http,
      &worker->webSocket,
  };
  worker->app = std::make_unique<api::CoreApp>(std::move(platform));
  worker->app->start();
  return 0;
}

// One page; its lines go to Module.kivora.postLine(client, line).
EMSCRIPTEN_KEEPALIVE int kv_connect() {
  if (!worker) return 0;
  // The id is known only once connect() returns; the sink reads it then.
  auto slot = std::make_shared<int>(0);
  const int id = worker->app->connect([slot](const std::string& line) { kv_js_post_line(*slot, line.c_str()); });
  *slot = id;
  return id;
}

EMSCRIPTEN_KEEPALIVE void kv_receive(int client, const char* text) {
  if (worker && text) worker->app->receive(client, text);
}

EMSCRIPTEN_KEEPALIVE void kv_disconnect(int client) {
  if (worker) worker->app->disconnect(client);
}

EMSCRIPTEN_KEEPALIVE void kv_timer_fire(double id) {
  if (worker) worker->timers.fire(static_cast<TimerId>(id));
}

EMSCRIPTEN_KEEPALIVE void kv_http_done(double id, int status, const char* body, const char* error, int timedOut) {
  if (!worker) return;
  HttpResponse r;
  r.status = status;
  r.body = body ? body : "";
  r.error = error ? error : "";
  r.timedOut = timedOut != 0;
  worker->http.complete(static_cast<uint32_t>(id), std::move(r));
}

EMSCRIPTEN_KEEPALIVE void kv_ws_open(double id) {
  if (worker) worker->webSocket.opened(static_cast<uint32_t>(id));
}

EMSCRIPTEN_KEEPALIVE void kv_ws_message(double id, const char* text) {
  if (worker) worker->webSocket.message(static_cast<uint32_t>(id), text ? text : "");
}

EMSCRIPTEN_KEEPALIVE void kv_ws_close(double id, const char* reason) {
  if (worker) worker->webSocket.closed(static_cast<uint32_t>(id), reason ? reason : "");
}

}  // extern "C"
