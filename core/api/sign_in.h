// Completing a sign-in: the service's SignInResult becomes the stored account.
// When the device still records another business than the one signed in to,
// that business's local rows, queued changes and pull cursor go first, so the
// new business's data arrives whole by the initial pull.
#pragma once

#include "core/account/auth_store.h"
#include "core/cloud/sync_store.h"
#include "core/platform/log.h"
#include "core/store/store.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace kivora {

// Refusal texts of completeSignIn (logged; the operator sees the generic
// sign-in failure).
inline constexpr const char* kSignInResultIncomplete = "sign-in answer without tokens or business";
inline constexpr const char* kSignInWipeFailedPrefix = "could not empty the previous business's data: ";

// `result`: {accessToken, refreshToken, user, business: {id, ...}, role,
// permissions}. Fails, storing nothing, when the tokens or the business id are
// missing, or when the wipe on a change of business fails (the account then
// stays as it was rather than mixing two businesses' rows).
Status completeSignIn(const Json& result, AuthStore& auth, SyncStore& sync, Store& store, Log& log);

}  // namespace kivora
