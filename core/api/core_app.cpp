#include "core/api/core_app.h"

#include "core/domain/sync_outbox.h"
#include "core/floor/light_form.h"
#include "core/util/time.h"

namespace kivora::api {

namespace {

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
  std::string locale;    // this page's language; empty until it chose one
  Json lastApp;          // the `app` snapshot it was last sent
};

CoreApp::CoreApp(CorePlatform platform)
    : platform_(std::move(platform)),
      commands_(platform_.log),
      store_(platform_.openDatabase, platform_.log),
      auth_(platform_.kv, platform_.random, platform_.log),
      sync_(platform_.kv, auth_, platform_.clock, platform_.random, platform_.log),
      cache_(platform_.clock, platform_.timers, platform_.log),
      toasts_(platform_.timers, platform_.random) {
  api_ = std::make_unique<ApiClient>(platform_.http, platform_.kv, auth_, platform_.timers, platform_.log);
  gate_ = std::make_unique<AuthGate>(*api_, auth_, platform_.timers, platform_.log);
  transport_ = std::make_unique<SyncTransport>(sync_, *api_, auth_, platform_.kv, platform_.webSocket, platform_.timers,
                                               platform_.random, platform_.log);
  sync_.setPushRunner([this] { transport_->runPush(); });
  gate_->onReady([this] {
    // Synchronisation sits behind the account gate, like every screen.
    if (engine_) engine_->start();
    if (started_) publishApp();
  });
  floor_ =
      std::make_unique<FloorController>(FloorDeps{store_, auth_, platform_.clock, platform_.timers, platform_.random,
                                                  platform_.log, cache_, toasts_, i18n_, &sync_, platform_.light,
                                                  &platform_.kv});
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
  syncListener_ = sync_.subscribe([this] {
    if (started_) publishApp();
  });
  registerCommands();
  registerFloorCommands();
  registerAccountCommands();
}

CoreApp::~CoreApp() {
  *alive_ = false;
  for (auto& [id, client] : clients_) events_.unsubscribe(client->eventHandle);
  clients_.clear();
  floor_.reset();
  engine_.reset();
  applicator_.reset();
  sync_.setPushRunner(nullptr);
  transport_.reset();
  gate_.reset();
  api_.reset();
  sync_.unsubscribe(syncListener_);
  auth_.unsubscribe(authListener_);
}

void CoreApp::start() {
  if (started_) return;
  started_ = true;
  // The database gate: once per run; a failure stays for the rest of it.
  auto migrated = store_.runMigrations();
  if (migrated) {
    store_.setDbReady(true);
    if (auto db = store_.database()) {
      // Changes committed just before the program stopped may still wait in
      // the outbox: they go to the queue before anything else runs.
      domain::handOverStagedChanges(**db, sync_, platform_.log);
      applicator_ = std::make_unique<SyncApplicator>(**db, platform_.log);
      engine_ = std::make_unique<SyncEngine>(
          SyncEngineDeps{auth_, sync_, *transport_, *applicator_, *api_, cache_, platform_.timers, platform_.log});
    }
  } else {
    dbError_ = std::string(kDbStartFailedPrefix) + migrated.error();
    platform_.log.warn("[migrations] " + *dbError_);
  }
  floor_->scopeChanged();
  // The account gate follows the database gate: it restores the account and,
  // holding only a refresh token, settles the first renewal.
  gate_->start();
  publishApp();
}

bool CoreApp::authReady() const { return gate_->ready(); }

BusinessScope CoreApp::scope() const { return businessScope(auth_.state(), store_.dbReady()); }

std::string CoreApp::locale(ClientId client) const {
  auto it = clients_.find(client);
  return it == clients_.end() || it->second->locale.empty() ? i18n_.locale() : it->second->locale;
}

I18n CoreApp::pageI18n() {
  I18n out = i18n_;
  if (Client* c = currentClient(); c && !c->locale.empty()) out.setLocale(c->locale);
  return out;
}

AppState CoreApp::appSnapshot(ClientId client) const {
  auto found = clients_.find(client);
  const ViewId view = found == clients_.end() ? 0 : found->second->floorView;
  const Wording words = floor_->wording(view);
  const AuthState& a = auth_.state();
  AppState out;
  out.started = started_;
  out.dbReady = store_.dbReady();
  out.dbError = dbError_;
  out.auth.isAuthenticated = auth_.isAuthenticated();
  out.auth.hasHydrated = a.hasHydrated;
  out.auth.ready = authReady();
  if (a.user.is_object() && a.user.contains("email") && a.user["email"].is_string())
    out.auth.email = a.user["email"].get<std::string>();
  if (auto id = scope().businessId; !id.empty()) {
    out.auth.businessId = id;
    if (a.business.contains("name") && a.business["name"].is_string())
      out.auth.businessName = a.business["name"].get<std::string>();
    out.auth.currency = words.currency();
    out.auth.currencyText = words.currency() + " " + i18n::currencySymbol(words.locale(), words.currency());
  }
  out.auth.role = a.role;
  out.auth.permissions = a.permissions;
  out.sync.status = sync_.status();
  out.sync.pendingCount = sync_.pendingCount();
  out.sync.lastSyncAt = sync_.lastSyncAt();
  for (const RefusedChange& r : sync_.refused()) {
    AppState::Refused item{r.op.opId, r.op.entity, r.op.entityId, r.op.operation, std::nullopt, r.error, r.at, {}};
    if (auto at = millisFromIso(r.at)) item.atText = words.shortDateTime(*at);
    // The row's own name, as the operator knows it.
    for (const char* column : {"name", "client_name", "description"})
      if (r.op.payload.contains(column) && r.op.payload[column].is_string() &&
          !r.op.payload[column].get<std::string>().empty()) {
        item.label = r.op.payload[column].get<std::string>();
        break;
      }
    out.sync.refused.push_back(std::move(item));
  }
  out.sync.summary = syncSummary(out.sync.status, out.sync.pendingCount, out.sync.refused.size());
  out.service.address = api_->baseUrl();
  out.service.onThisMachine = thisMachineListenAddress(out.service.address).has_value();
  out.locale = words.locale();
  out.lightAvailable = platform_.light != nullptr && platform_.light->available();
  return out;
}

void CoreApp::publishApp() {
  // A listener may connect or drop a page: walk a copy.
  auto clients = clients_;
  for (auto& [id, client] : clients) publishApp(id, *client);
}

void CoreApp::publishApp(ClientId id, Client& client) {
  Json now = appState(id);
  if (now == client.lastApp) return;
  client.lastApp = now;
  client.sink(encodeEvent("app", now));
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
  commands_.addSync("app.hello", {}, [this](const Args&) -> Result<Json> {
    Json state = appState(currentClient_);
    // What the page is answered it has seen: no event repeats it.
    if (Client* c = currentClient()) c->lastApp = state;
    return state;
  });

  commands_.addSync("app.setLocale", {required("locale", ArgType::String)}, [this](const Args& a) -> Result<Json> {
    const std::string code = a.text("locale");
    if (!plausibleLocale(code)) return fail("app.setLocale: \"locale\" is not a locale code");
    // The page's own language: the other pages keep theirs.
    Client* c = currentClient();
    if (!c) return fail("app.setLocale: no page");
    c->locale = code;
    floor_->setLocale(c->floorView, code);
    publishApp(currentClient_, *c);
    return Json(nullptr);
  });

  commands_.addSync("light.listSerialPorts", {},
                    [this](const Args&) -> Result<Json> { return Json(listSerialPorts(platform_.light)); });

  commands_.add(
      "light.test",
      {required("driver", ArgType::String), optional("config", ArgType::Any), optional("draft", ArgType::Object),
       required("on", ArgType::Boolean), optional("table", ArgType::String)},
      [this](const Args& a, Reply reply) {
        const Json& draftArg = a.json("draft");
        const Json& config = a.json("config");
        const std::string driver = a.text("driver");
        std::string text;
        if (draftArg.is_object()) {
          // The settings form's fields: the text a save would store.
          auto draft = LightDraft::fromJson(draftArg);
          if (!draft) return reply(fail("light.test: " + draft.error()));
          text = lightConfigFromDraft(driver, *draft).value_or("{}");
        } else if (config.is_object()) {
          text = dumpSafe(config);
        } else if (config.is_string()) {
          text = config.get<std::string>();
        } else {
          return reply(fail("light.test: argument \"draft\" must be an object, or \"config\" an object or a string"));
        }
        // What a save of the form would refuse is not sent either.
        if (const char* refused = lightDraftRefusal(driver, lightDraftFromConfig(text)))
          return reply(fail(pageI18n().t(refused)));
        // Whether the device answers what it did: one that cannot (an LCUS
        // frame, an ASCII line, an MQTT publish) is "sent", never "successful".
        auto request = light::buildLightRequest(driver, text, a.flag("on"));
        const bool confirms = request && *request && light::confirmsSwitch(**request);
        std::weak_ptr<bool> alive = alive_;
        sendLightCommand(
            platform_.light, driver, text, a.flag("on"), LightCommandOptions{true},
            [this, alive, reply, confirms, on = a.flag("on"), words = pageI18n(),
             table = a.has("table") ? a.text("table") : std::string()](Status s) {
              auto live = alive.lock();
              if (!live || !*live) return;
              // Refused before anything was sent: the host cannot switch relays.
              if (!s && s.error() == kLightDesktopOnly) return reply(s.takeError());
              if (s) {
                const char* key =
                    confirms ? (on ? "billiard.tableSettings.testSuccess" : "billiard.tableSettings.testOffSuccess")
                             : (on ? "billiard.tableSettings.testSentOn" : "billiard.tableSettings.testSentOff");
                return reply(Json{{"ok", true}, {"confirmed", confirms}, {"text", words.t(key)}});
              }
              platform_.log.warn("[light] test switch failed: " + s.error());
              // A fault of the hardware in the operator's words, the driver's own
              // text behind it; a configuration the driver refuses as it stands.
              const std::string shown = s.code().empty()
                                            ? words.t("billiard.tableSettings.testError", {{"error", s.error()}})
                                            : words.t(lightFaultKey(s.code()), {{"table", table}});
              reply(Json{{"ok", false}, {"confirmed", false}, {"text", shown}, {"details", s.error()}});
            });
      });
}

}  // namespace kivora::api
