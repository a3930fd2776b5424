// The `app` event: what every page needs before and around its screens (the
// start-up gates, who is signed in, how synchronisation stands, the locale).
// Published after start-up and whenever one of its members changes; tokens
// never travel in it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/util/json.h"

namespace kivora::api {

struct AppState {
  bool started = false;
  bool dbReady = false;
  std::optional<std::string> dbError;  // the whole text to show

  struct Account {
    bool isAuthenticated = false;
    bool hasHydrated = false;
    bool ready = false;  // the account gate: restored, and a due renewal settled
    std::optional<std::string> email;
    std::optional<std::string> businessId;
    std::optional<std::string> businessName;
    std::optional<std::string> role;
    std::vector<std::string> permissions;
  } auth;

  struct Sync {
    std::string status = "offline";  // "offline", "syncing", "online", "error"
    size_t pendingCount = 0;
    std::optional<std::string> lastSyncAt;
  } sync;

  std::string locale;
  bool lightAvailable = false;

  // {started, dbReady, dbError, auth: {isAuthenticated, hasHydrated, ready,
  //  user: {email} | null, business: {id, name} | null, role, permissions},
  //  sync: {status, pendingCount, lastSyncAt}, locale, lightAvailable}
  Json toJson() const {
    auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
    Json a = Json::object();
    a["isAuthenticated"] = auth.isAuthenticated;
    a["hasHydrated"] = auth.hasHydrated;
    a["ready"] = auth.ready;
    a["user"] = auth.email ? Json{{"email", *auth.email}} : Json(nullptr);
    a["business"] = auth.businessId ? Json{{"id", *auth.businessId}, {"name", opt(auth.businessName)}} : Json(nullptr);
    a["role"] = opt(auth.role);
    a["permissions"] = auth.permissions;
    Json s = Json::object();
    s["status"] = sync.status;
    s["pendingCount"] = sync.pendingCount;
    s["lastSyncAt"] = opt(sync.lastSyncAt);
    Json out = Json::object();
    out["started"] = started;
    out["dbReady"] = dbReady;
    out["dbError"] = opt(dbError);
    out["auth"] = std::move(a);
    out["sync"] = std::move(s);
    out["locale"] = locale;
    out["lightAvailable"] = lightAvailable;
    return out;
  }
};

}  // namespace kivora::api
