/*
 * Keeps the account state in memory, restores it from one JSON record in the key-value store at
 * construction, and, on every change, rewrites the whole record and notifies subscribers with the
 * new state. The constructor draws a fresh deviceId, lets a stored one replace it, then marks
 * hydration, which itself saves and notifies. businessScope derives the active business id from
 * that state.
 */
#include "core/account/auth_store.h"

#include <algorithm>

namespace kivora {

namespace {
// A value that is absent, null or not a string yields nullopt.
std::optional<std::string> optText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}
}  // namespace

AuthStore::AuthStore(KeyValueStore& kv, Random& random, Log& log) : kv_(kv), log_(log) {
  s_.deviceId = random.uuidV4();
  load();
  setHasHydrated(true);
}

void AuthStore::load() {
  auto text = kv_.get(kAuthStorageKey);
  if (!text) return;
  // A record that cannot be read is treated as absent: the device starts
  // signed out and keeps the fresh deviceId, and the next write replaces it.
  Json doc = Json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("state") || !doc["state"].is_object()) {
    log_.warn(std::string("[auth] stored account record unreadable, starting signed out"));
    return;
  }
  const Json& st = doc["state"];
  // Keys missing from the record keep their current values; a present but non-string token or role
  // becomes empty.
  if (st.contains("refreshToken")) s_.refreshToken = optText(st["refreshToken"]);
  if (st.contains("user")) s_.user = st["user"];
  if (st.contains("business")) s_.business = st["business"];
  if (st.contains("role")) s_.role = optText(st["role"]);
  // The list is replaced only by an array, and non-string entries are dropped.
  if (st.contains("permissions") && st["permissions"].is_array()) {
    s_.permissions.clear();
    for (const Json& p : st["permissions"])
      if (p.is_string()) s_.permissions.push_back(p.get<std::string>());
  }
  if (st.contains("deviceId") && st["deviceId"].is_string() && !st["deviceId"].get<std::string>().empty())
    s_.deviceId = st["deviceId"].get<std::string>();
}

// accessToken and hasHydrated are not written, so after a restart only the refresh token remains.
std::string AuthStore::persistedText() const {
  Json state = Json::object();
  state["refreshToken"] = orNull(s_.refreshToken);
  state["user"] = s_.user;
  state["business"] = s_.business;
  state["role"] = orNull(s_.role);
  state["permissions"] = s_.permissions;
  state["deviceId"] = s_.deviceId;
  Json doc = Json::object();
  doc["state"] = std::move(state);
  doc["version"] = 0;
  return doc.dump();
}

void AuthStore::changed() {
  // A failed write is only logged; listeners are still notified with the in-memory state.
  auto w = kv_.set(kAuthStorageKey, persistedText());
  if (!w) log_.warn("[auth] could not save the account record: " + w.error());
  listeners_.notify(s_);
}

void AuthStore::setAuth(std::optional<std::string> accessToken, std::optional<std::string> refreshToken,
                        Json user, Json business, std::optional<std::string> role,
                        std::optional<std::vector<std::string>> permissions) {
  s_.accessToken = std::move(accessToken);
  s_.refreshToken = std::move(refreshToken);
  s_.user = std::move(user);
  s_.business = std::move(business);
  s_.role = std::move(role);
  // Passing no permissions clears the list here, whereas setTokens keeps the existing one.
  s_.permissions = permissions ? std::move(*permissions) : std::vector<std::string>{};
  changed();
}

void AuthStore::setTokens(std::optional<std::string> accessToken, std::optional<std::string> refreshToken,
                          std::optional<std::vector<std::string>> permissions) {
  s_.accessToken = std::move(accessToken);
  s_.refreshToken = std::move(refreshToken);
  if (permissions) s_.permissions = std::move(*permissions);
  changed();
}

void AuthStore::setHasHydrated(bool hydrated) {
  s_.hasHydrated = hydrated;
  changed();
}

// deviceId is kept, so the device keeps its identity across sign-out.
void AuthStore::clearAuth() {
  s_.accessToken.reset();
  s_.refreshToken.reset();
  s_.user = nullptr;
  s_.business = nullptr;
  s_.role.reset();
  s_.permissions.clear();
  changed();
}

bool AuthStore::hasPermission(const std::string& name) const {
  // The owner role passes every check, whatever the permission list holds.
  if (s_.role && *s_.role == "owner") return true;
  return std::find(s_.permissions.begin(), s_.permissions.end(), name) != s_.permissions.end();
}

int AuthStore::subscribe(Listener listener) { return listeners_.add(std::move(listener)); }

void AuthStore::unsubscribe(int handle) { listeners_.remove(handle); }

BusinessScope businessScope(const AuthState& auth, bool dbReady) {
  BusinessScope scope;
  if (auth.business.is_object() && auth.business.contains("id") && auth.business["id"].is_string())
    scope.businessId = auth.business["id"].get<std::string>();
  // ready needs both a non-empty string business id and a ready database.
  scope.ready = !scope.businessId.empty() && dbReady;
  return scope;
}

}  // namespace kivora
