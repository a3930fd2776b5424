/*
 * Turns the service's sign-in answer into the stored account. It refuses when either token or the
 * business id is missing or empty. When another business is recorded, it wipes local data and
 * resets the sync queue before storing the new tokens, user, business, role and permissions.
 */
#include "core/api/sign_in.h"

#include <optional>
#include <string>
#include <vector>

namespace kivora {

Status completeSignIn(const Json& result, AuthStore& auth, SyncStore& sync, Store& store, Log& log) {
  auto access = stringMember(result, "accessToken");
  auto refresh = stringMember(result, "refreshToken");
  const Json business = result.is_object() && result.contains("business") ? result["business"] : Json(nullptr);
  auto newBusiness = stringMember(business, "id");
  if (!access || access->empty() || !refresh || refresh->empty() || !newBusiness || newBusiness->empty())
    return fail(kSignInResultIncomplete);

  // An empty previous id, as on a first sign-in on this device, skips the wipe, and so does
  // signing in again to the same business.
  const std::string previous = businessScope(auth.state(), true).businessId;
  if (!previous.empty() && previous != *newBusiness) {
    // A failed wipe returns before sync.reset and setAuth run, so neither the queue nor the stored
    // account changes.
    if (auto wiped = store.wipeLocalData(); !wiped) {
      log.warn(std::string("[auth] ") + kSignInWipeFailedPrefix + wiped.error());
      return fail(kSignInWipeFailedPrefix + wiped.error());
    }
    sync.reset();
    log.info("[auth] signed in to another business: local data and sync queue emptied");
  }

  // Non-string entries are dropped, and a missing or non-array "permissions" gives an empty list.
  std::vector<std::string> permissions;
  if (result.contains("permissions") && result["permissions"].is_array())
    for (const Json& p : result["permissions"])
      if (p.is_string()) permissions.push_back(p.get<std::string>());
  const Json user = result.contains("user") ? result["user"] : Json(nullptr);
  auth.setAuth(std::move(access), std::move(refresh), user, business, stringMember(result, "role"),
               std::move(permissions));
  return okStatus();
}

}  // namespace kivora
