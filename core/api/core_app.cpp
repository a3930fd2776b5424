#include "core/api/core_app.h"

namespace kivora::api {

namespace {

Json optionalText(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Locale codes are short tags ("ru", "pt_BR"); any such code is kept, and one
// without a dictionary reads as English.
bool plausibleLocale(const std::string& code) {
  if (code.empty() || code.size() > 35) return false;
  for (char c : code)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

}  // namespace

struct CoreApp::Client {
  Sink sink;
  int eventHandle = 0;
  ViewId floorView = 0;  // this page's own view of the floor
};

CoreApp::CoreApp(CorePlatform platform)
    : platform_(std::move(platform)),
      commands_(platform_.log),
      store_(platform_.openDatabase, platform_.log),
      auth_(platform_.kv, platform_.random, platform_.log),
      sync_(platform_.kv, auth_, platform_.clock, platform_.random, platform_.log),
      cache_(platform_.clock, platform_.timers, platform_.log),
      toasts_(platform_.timers, platform_.random) {
  floor_ = std::make_unique<FloorController>(FloorDeps{store_, auth_, platform_.clock, platform_.timers,
                                                        platform_.random, platform_.log, cache_, toasts_, i18n_,
                                                        &sync_, platform_.light});
  // Each page hears its own floor view, its own chime and the toasts of its
  // own actions; toasts meant for no page in particular go to every page.
  floor_->subscribe([this](ViewId view, const Json& snapshot) { sendToView(view, "floor", snapshot); });
  floor_->onChime([this](ViewId view) { sendToView(view, "chime", Json::object()); });
  toasts_.subscribe([this](ToastStore::Change change, const Toast& toast) {
    if (change != ToastStore::Change::Added) return;
    if (toast.page == 0)
      events_.publish("toast", toastToJson(toast));
    else
      sendToView(toast.page, "toast", toastToJson(toast));
  });
  authListener_ = auth_.subscribe([this](const AuthState&) {
    if (started_) publishApp();
  });
  registerCommands();
  registerFloorCommands();
}

CoreApp::~CoreApp() {
  *alive_ = false;
  for (auto& [id, client] : clients_) events_.unsubscribe(client->eventHandle);
  clients_.clear();
  floor_.reset();
  auth_.unsubscribe(authListener_);
}

void CoreApp::start() {
  if (started_) return;
  started_ = true;
  // The database gate: once per run; a failure stays for the rest of it.
  auto migrated = store_.runMigrations();
  if (migrated) {
    store_.setDbReady(true);
  } else {
    dbError_ = std::string(kDbStartFailedPrefix) + migrated.error();
    platform_.log.warn("[migrations] " + *dbError_);
  }
  floor_->scopeChanged();
  publishApp();
}

bool CoreApp::authReady() const {
  // Token renewal is not part of this build: holding only a refresh token the
  // account counts as restored and the screens work on local data.
  return auth_.state().hasHydrated;
}

BusinessScope CoreApp::scope() const { return businessScope(auth_.state(), store_.dbReady()); }

Json CoreApp::appState() const {
  const AuthState& a = auth_.state();
  Json auth = Json::object();
  auth["isAuthenticated"] = auth_.isAuthenticated();
  auth["hasHydrated"] = a.hasHydrated;
  auth["ready"] = authReady();
  auth["user"] = a.user;
  auth["business"] = a.business;
  auth["role"] = optionalText(a.role);
  auth["permissions"] = a.permissions;

  Json out = Json::object();
  out["started"] = started_;
  out["dbReady"] = store_.dbReady();
  out["dbError"] = optionalText(dbError_);
  out["auth"] = std::move(auth);
  out["locale"] = i18n_.locale();
  out["lightAvailable"] = platform_.light != nullptr && platform_.light->available();
  return out;
}

void CoreApp::publishApp() { events_.publish("app", appState()); }

void CoreApp::setLocale(const std::string& code) {
  if (i18n_.setLocale(code)) publishApp();
}

CoreApp::ClientId CoreApp::connect(Sink sink) {
  const ClientId id = nextClient_++;
  auto client = std::make_shared<Client>();
  client->sink = std::move(sink);
  std::weak_ptr<Client> weak = client;
  client->eventHandle = events_.subscribe([weak](const std::string& line) {
    if (auto c = weak.lock()) c->sink(line);
  });
  client->floorView = floor_->openView();
  clients_[id] = std::move(client);
  return id;
}

void CoreApp::disconnect(ClientId id) {
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  std::shared_ptr<Client> client = it->second;
  events_.unsubscribe(client->eventHandle);
  clients_.erase(it);
  floor_->closeView(client->floorView);
}

void CoreApp::receive(ClientId id, std::string_view requestText) {
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  std::weak_ptr<Client> weak = it->second;
  std::weak_ptr<bool> alive = alive_;
  const ClientId previous = currentClient_;
  currentClient_ = id;
  handleRequest(commands_, requestText, [weak, alive](std::string line) {
    // The page may have gone, or the app ended, before a late answer.
    auto a = alive.lock();
    if (!a || !*a) return;
    if (auto c = weak.lock()) c->sink(line);
  });
  currentClient_ = previous;
}

CoreApp::Client* CoreApp::currentClient() {
  auto it = clients_.find(currentClient_);
  return it == clients_.end() ? nullptr : it->second.get();
}

void CoreApp::sendToView(ViewId view, const char* event, const Json& data) {
  for (auto& [id, c] : clients_)
    if (c->floorView == view) c->sink(encodeEvent(event, data));
}

ViewId CoreApp::currentView() {
  Client* c = currentClient();
  return c ? c->floorView : 0;
}

void CoreApp::registerCommands() {
  commands_.addSync("app.hello", {}, [this](const Args&) -> Result<Json> { return appState(); });

  commands_.addSync("app.setLocale", {required("locale", ArgType::String)},
                    [this](const Args& a) -> Result<Json> {
                      const std::string code = a.text("locale");
                      if (!plausibleLocale(code)) return fail("app.setLocale: \"locale\" is not a locale code");
                      setLocale(code);
                      return Json(nullptr);
                    });

  commands_.addSync("auth.signOut", {}, [this](const Args&) -> Result<Json> {
    auth_.clearAuth();
    return Json(nullptr);
  });

  commands_.addSync("light.listSerialPorts", {}, [this](const Args&) -> Result<Json> {
    return Json(listSerialPorts(platform_.light));
  });

  commands_.add("light.test",
                {required("driver", ArgType::String), required("config", ArgType::Any),
                 required("on", ArgType::Boolean)},
                [this](const Args& a, Reply reply) {
                  const Json& config = a.json("config");
                  std::string text;
                  if (config.is_object())
                    text = config.dump();
                  else if (config.is_string())
                    text = config.get<std::string>();
                  else
                    return reply(fail("light.test: argument \"config\" must be an object or a string"));
                  std::weak_ptr<bool> alive = alive_;
                  sendLightCommand(platform_.light, a.text("driver"), text, a.flag("on"),
                                   LightCommandOptions{true}, [alive, reply](Status s) {
                                     auto live = alive.lock();
                                     if (!live || !*live) return;
                                     if (s)
                                       reply(Json(nullptr));
                                     else
                                       reply(s.takeError());
                                   });
                });
}

}  // namespace kivora::api
