// The core as one object for a host: it owns the store (with the start-up
// migration and the database gate), the account, the locale, the floor and
// the command table, and speaks the bridge to any number of UI connections.
//
// A host gives it the platform, calls start() once, then for every UI page
// connect()s with a sink for outgoing lines, feeds it each request line with
// receive(), and disconnect()s when the page goes away. Everything runs on the
// core's thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/account/auth_store.h"
#include "core/api/app_state.h"
#include "core/api/bridge.h"
#include "core/api/command_table.h"
#include "core/cloud/api_client.h"
#include "core/cloud/sync_applicator.h"
#include "core/cloud/sync_engine.h"
#include "core/cloud/sync_store.h"
#include "core/cloud/sync_transport.h"
#include "core/floor/floor_controller.h"
#include "core/floor/toast_store.h"
#include "core/i18n/i18n.h"
#include "core/platform/clock.h"
#include "core/platform/http_client.h"
#include "core/platform/key_value_store.h"
#include "core/platform/light_bridge.h"
#include "core/platform/log.h"
#include "core/platform/random.h"
#include "core/platform/timers.h"
#include "core/platform/web_socket.h"
#include "core/store/read_cache.h"
#include "core/store/store.h"
#include "core/util/json.h"

namespace kivora::api {

// What a host provides. The references must outlive the CoreApp.
struct CorePlatform {
  Store::Opener openDatabase;
  KeyValueStore& kv;
  Clock& clock;
  Timers& timers;
  Random& random;
  Log& log;
  LightBridge* light = nullptr;  // null: no light control (browser build)
  // The cloud service's transports; null: the host offers no network (sign-in
  // and sync then fail with a clear text, the floor works on local data).
  HttpClient* http = nullptr;
  WebSocket* webSocket = nullptr;
};

class CoreApp {
 public:
  using ClientId = int;
  using Sink = std::function<void(const std::string& line)>;

  explicit CoreApp(CorePlatform platform);
  ~CoreApp();
  CoreApp(const CoreApp&) = delete;
  CoreApp& operator=(const CoreApp&) = delete;

  // The start-up chain: open the database and migrate it (the gate: dbReady,
  // or dbError "Local database failed to start: {message}"), then settle the
  // account. Runs once; later calls do nothing.
  void start();

  // One UI page. `sink` receives reply and event lines until disconnect().
  ClientId connect(Sink sink);
  void disconnect(ClientId client);
  // One request line from that page; its reply goes to the page's sink.
  void receive(ClientId client, std::string_view requestText);

  // The `app` snapshot of a page: gates, account, sync state, the page's
  // locale and texts in it, light availability. Client 0 (or one not
  // connected): in the program's locale.
  AppState appSnapshot(ClientId client = 0) const;
  Json appState(ClientId client = 0) const { return appSnapshot(client).toJson(); }

  bool dbReady() const { return store_.dbReady(); }
  const std::optional<std::string>& dbError() const { return dbError_; }
  // The program's locale: the language of a page that has not chosen its own.
  const std::string& locale() const { return i18n_.locale(); }
  // That page's language (the program's while it has not chosen).
  std::string locale(ClientId client) const;
  BusinessScope scope() const;
  // Whether the account gate has settled (hydrated and, when a renewal is
  // due, the first renewal settled or the network known to be absent).
  bool authReady() const;

  Store& store() { return store_; }
  AuthStore& auth() { return auth_; }
  SyncStore& sync() { return sync_; }
  ApiClient& api() { return *api_; }
  AuthGate& authGate() { return *gate_; }
  SyncTransport& transport() { return *transport_; }
  // Null until start() opened the database (and for good when it failed).
  SyncEngine* syncEngine() { return engine_.get(); }
  ReadCache& cache() { return cache_; }
  ToastStore& toasts() { return toasts_; }
  const I18n& i18n() const { return i18n_; }
  FloorController& floor() { return *floor_; }
  CommandTable& commands() { return commands_; }
  EventStream& events() { return events_; }
  const CorePlatform& platform() const { return platform_; }

 private:
  struct Client;
  void registerCommands();
  void registerFloorCommands();
  void registerAccountCommands();
  // Sends each page its `app` event when it differs from the last one it was sent.
  void publishApp();
  void publishApp(ClientId id, Client& client);
  // The translator of the page whose request is being dispatched (the
  // program's outside a dispatch): replies are made in that page's language.
  I18n pageI18n();
  // The page whose request is being dispatched (null outside a dispatch).
  Client* currentClient();
  // The floor view of the page whose request is being dispatched (0: none).
  ViewId currentView();
  // One event to the page with that floor view only.
  void sendToView(ViewId view, const char* event, const Json& data);

  CorePlatform platform_;
  CommandTable commands_;
  EventStream events_;
  Store store_;
  AuthStore auth_;
  SyncStore sync_;
  I18n i18n_;
  ReadCache cache_;
  ToastStore toasts_;
  std::unique_ptr<ApiClient> api_;
  std::unique_ptr<AuthGate> gate_;
  std::unique_ptr<SyncTransport> transport_;
  std::unique_ptr<SyncApplicator> applicator_;
  std::unique_ptr<SyncEngine> engine_;
  std::unique_ptr<FloorController> floor_;  // after what it uses, so it goes first
  std::optional<std::string> dbError_;
  bool started_ = false;
  int authListener_ = 0;
  int syncListener_ = 0;

  ClientId nextClient_ = 1;
  std::map<ClientId, std::shared_ptr<Client>> clients_;
  ClientId currentClient_ = 0;  // the page whose request is being dispatched
  // Replies that outlive the app (a late device answer) find this expired.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kivora::api
