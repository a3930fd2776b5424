// The `app` event: what every page needs before and around its screens (the
// start-up gates, who is signed in, how synchronisation stands, the page's
// locale). Each page is sent its own, with its texts in its language, after
// start-up and whenever one of its members changes; tokens never travel in it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/util/json.h"

namespace kivora::api {

// How synchronisation stands, in one word, most pressing first:
//   "refused"  the service refused changes that wait for the operator's word;
//   "offline"  the service cannot be reached (the last push, pull or channel
//              event failed or the channel is down), whatever is waiting;
//   "waiting"  changes are queued or on their way;
//   "synced"   everything this device made has been taken by the service.
inline std::string syncSummary(const std::string& status, size_t pendingCount, size_t refusedCount) {
  if (refusedCount > 0) return "refused";
  if (status == "offline" || status == "error") return "offline";
  if (pendingCount > 0 || status == "syncing") return "waiting";
  return "synced";
}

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
    // The hall's currency (ISO 4217; "KZT" for a hall that never chose) and
    // how the page's language writes it ("KZT ₸").
    std::string currency;
    std::string currencyText;
    std::optional<std::string> role;
    std::vector<std::string> permissions;
  } auth;

  // A change the service refused, as the settings screen lists it.
  struct Refused {
    std::string id;  // the refused operation's opId: what "Send again" and "Discard" name
    std::string entity;
    std::string entityId;
    std::string operation;             // "upsert" or "delete"
    std::optional<std::string> label;  // the row's own name when it has one (table, tariff, booking, payment)
    std::string error;                 // the service's reason
    std::string at;                    // when it was refused
    std::string atText;                // the same in the page's language, at the hall's offset
  };

  struct Sync {
    std::string status = "offline";  // "offline", "syncing", "online", "error"
    size_t pendingCount = 0;
    std::optional<std::string> lastSyncAt;
    std::vector<Refused> refused;
    // The one word the floor's header shows (see syncSummary).
    std::string summary = "offline";
  } sync;

  // Where the hall's data is served from: the service base URL in use, and
  // whether it is this machine's own service (the built-in one the program
  // starts), which other PCs of the hall can be pointed at.
  struct Service {
    std::string address;
    bool onThisMachine = false;
  } service;

  std::string locale;
  bool lightAvailable = false;

  // {started, dbReady, dbError, auth: {isAuthenticated, hasHydrated, ready,
  //  user: {email} | null, business: {id, name, currency, currencyText} | null,
  //  role, permissions}, sync: {status, pendingCount, lastSyncAt, refusedCount,
  //  refused: [{id, entity, entityId, operation, label, error, at, atText}],
  //  summary}, service: {address,
  //  onThisMachine}, locale, lightAvailable}
  Json toJson() const {
    auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
    Json a = Json::object();
    a["isAuthenticated"] = auth.isAuthenticated;
    a["hasHydrated"] = auth.hasHydrated;
    a["ready"] = auth.ready;
    a["user"] = auth.email ? Json{{"email", *auth.email}} : Json(nullptr);
    a["business"] = auth.businessId ? Json{{"id", *auth.businessId},
                                           {"name", opt(auth.businessName)},
                                           {"currency", auth.currency},
                                           {"currencyText", auth.currencyText}}
                                    : Json(nullptr);
    a["role"] = opt(auth.role);
    a["permissions"] = auth.permissions;
    Json s = Json::object();
    s["status"] = sync.status;
    s["pendingCount"] = sync.pendingCount;
    s["lastSyncAt"] = opt(sync.lastSyncAt);
    s["refusedCount"] = sync.refused.size();
    Json refused = Json::array();
    for (const Refused& r : sync.refused)
      refused.push_back(Json{{"id", r.id},
                             {"entity", r.entity},
                             {"entityId", r.entityId},
                             {"operation", r.operation},
                             {"label", opt(r.label)},
                             {"error", r.error},
                             {"at", r.at},
                             {"atText", r.atText}});
    s["refused"] = std::move(refused);
    s["summary"] = sync.summary;
    Json out = Json::object();
    out["started"] = started;
    out["dbReady"] = dbReady;
    out["dbError"] = opt(dbError);
    out["auth"] = std::move(a);
    out["sync"] = std::move(s);
    out["service"] = Json{{"address", service.address}, {"onThisMachine", service.onThisMachine}};
    out["locale"] = locale;
    out["lightAvailable"] = lightAvailable;
    return out;
  }
};

}  // namespace kivora::api
