// Who is signed in, to which business, with which role and permissions, and
// which installation this is. Persisted under "kivora-billiard-auth" as
// {state, version: 0}; the access token lives only in memory.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/key_value_store.h"
#include "core/platform/log.h"
#include "core/platform/random.h"
#include "core/util/json.h"
#include "core/util/listeners.h"

namespace kivora {

inline constexpr const char* kAuthStorageKey = "kivora-billiard-auth";

struct AuthState {
  std::optional<std::string> accessToken;
  std::optional<std::string> refreshToken;
  Json user = nullptr;      // as the service returned it; `email` is read
  Json business = nullptr;  // `id`, `name`, `currency` are read
  std::optional<std::string> role;
  std::vector<std::string> permissions;
  std::string deviceId;
  bool hasHydrated = false;
};

class AuthStore {
 public:
  using Listener = std::function<void(const AuthState&)>;

  // Creates the initial state (with a fresh deviceId), loads the stored record
  // and marks the store hydrated, which writes the record back.
  AuthStore(KeyValueStore& kv, Random& random, Log& log);

  const AuthState& state() const { return s_; }

  void setAuth(std::optional<std::string> accessToken, std::optional<std::string> refreshToken, Json user,
               Json business, std::optional<std::string> role,
               std::optional<std::vector<std::string>> permissions = std::nullopt);
  void setTokens(std::optional<std::string> accessToken, std::optional<std::string> refreshToken,
                 std::optional<std::vector<std::string>> permissions = std::nullopt);
  void setHasHydrated(bool hydrated);
  void clearAuth();

  bool isAuthenticated() const { return s_.accessToken.has_value() || s_.refreshToken.has_value(); }
  bool hasPermission(const std::string& name) const;

  // Returns a handle for unsubscribe().
  int subscribe(Listener listener);
  void unsubscribe(int handle);

  // The persisted record as JSON text (no access token).
  std::string persistedText() const;

 private:
  void load();
  void changed();

  KeyValueStore& kv_;
  Log& log_;
  AuthState s_;
  Listeners<const AuthState&> listeners_;
};

// The signed-in business's id ("" when none) and whether domain reads may run.
struct BusinessScope {
  std::string businessId;
  bool ready = false;
};

BusinessScope businessScope(const AuthState& auth, bool dbReady);

}  // namespace kivora
