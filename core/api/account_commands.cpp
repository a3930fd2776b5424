// The account commands: sign-in, registration, e-mail verification and
// sign-out. A refusal answers one line: the service's own message (a list
// joined with ", "), otherwise the generic sign-in failure in the page's
// language. Passwords and tokens are passed on, never logged or echoed.
#include "core/api/core_app.h"
#include "core/api/sign_in.h"
#include "core/cloud/api_client.h"
#include "core/store/synced_entities.h"

namespace kivora::api {

namespace {

using S = ArgType;

std::string trimmed(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The business a sign-in result names, when the result is complete enough to be stored.
std::string signInBusiness(const Json& result) {
  if (!result.is_object()) return "";
  for (const char* token : {"accessToken", "refreshToken"})
    if (!result.contains(token) || !result[token].is_string() || result[token].get<std::string>().empty()) return "";
  const Json& b = result.contains("business") ? result["business"] : Json(nullptr);
  return stringMember(b, "id").value_or("");
}

// Whether the device holds rows or queued changes of a business other than `businessId`.
Result<bool> holdsAnotherBusiness(Store& store, const SyncStore& sync, const std::string& businessId) {
  for (const SyncOperation& op : sync.pendingOps()) {
    if (!op.payload.is_object() || !op.payload.contains("business_id")) continue;
    const Json& id = op.payload["business_id"];
    if (id.is_string() && id.get<std::string>() != businessId) return true;
  }
  auto db = store.database();
  if (!db) return db.takeError();
  for (std::string_view table : kSyncedEntitiesChildrenFirst) {
    auto rows =
        (*db)->select("SELECT 1 AS x FROM " + std::string(table) + " WHERE business_id <> ? LIMIT 1", {businessId});
    if (!rows) return rows.takeError();
    if (!rows->empty()) return true;
  }
  return false;
}

}  // namespace

void CoreApp::registerAccountCommands() {
  // The reply to a failed service call.
  auto refusal = [this](const ApiOutcome& o) -> Error {
    if (auto m = serviceMessage(o)) return fail(*m);
    return fail(i18n_.t("auth.error.generic"));
  };
  // Stores the sign-in; a local failure (logged there) reads as the generic text.
  //
  // A sign-out forgets the business, so after one the account alone cannot tell that the device still
  // holds another hall's rows: they would stay on the device, and its changes still queued would be
  // pushed into the account signed in now. So the rows themselves are asked, and a sign-in to a
  // business other than theirs empties local data and queue as a change of business does.
  auto finish = [this](const Json& result, Reply reply, Json answer) {
    const std::string next = signInBusiness(result);
    if (!next.empty() && businessScope(auth_.state(), true).businessId.empty()) {
      auto other = holdsAnotherBusiness(store_, sync_, next);
      Status wiped = other ? (*other ? store_.wipeLocalData() : okStatus()) : Status(other.takeError());
      if (!wiped) {
        platform_.log.warn("[auth] sign-in not completed: " + std::string(kSignInWipeFailedPrefix) + wiped.error());
        return reply(fail(i18n_.t("auth.error.generic")));
      }
      if (*other) {
        sync_.reset();
        platform_.log.info(
            "[auth] signed in to another business than the one this device held: local data and sync queue emptied");
      }
    }
    Status s = completeSignIn(result, auth_, sync_, store_, platform_.log);
    if (!s) {
      platform_.log.warn("[auth] sign-in not completed: " + s.error());
      return reply(fail(i18n_.t("auth.error.generic")));
    }
    reply(std::move(answer));
  };

  commands_.add("auth.login", {required("email", S::String), required("password", S::String)},
                [this, refusal, finish](const Args& a, Reply reply) {
                  Json body{{"email", trimmed(a.text("email"))}, {"password", a.text("password")}};
                  std::weak_ptr<bool> alive = alive_;
                  api_->post("/auth/login", std::move(body), [alive, refusal, finish, reply](ApiOutcome o) {
                    if (auto l = alive.lock(); !l || !*l) return;
                    if (!o.ok()) return reply(refusal(o));
                    finish(o.body, reply, Json(nullptr));
                  });
                });

  commands_.add(
      "auth.register",
      {required("name", S::String), required("businessName", S::String), required("email", S::String),
       required("password", S::String)},
      [this, refusal, finish](const Args& a, Reply reply) {
        // The currency has no control: every new hall counts in tenge.
        Json body{{"name", trimmed(a.text("name"))},
                  {"email", trimmed(a.text("email"))},
                  {"password", a.text("password")},
                  {"businessName", trimmed(a.text("businessName"))},
                  {"currency", "KZT"},
                  {"businessType", "billiard"}};
        std::weak_ptr<bool> alive = alive_;
        api_->post("/auth/register", std::move(body), [alive, refusal, finish, reply](ApiOutcome o) {
          if (auto l = alive.lock(); !l || !*l) return;
          if (!o.ok()) return reply(refusal(o));
          if (o.body.is_object() && o.body.contains("verificationRequired") && o.body["verificationRequired"] == true)
            return reply(Json{{"verificationRequired", true}});
          finish(o.body, reply, Json{{"verificationRequired", false}});
        });
      });

  commands_.add("auth.verifyEmail",
                {required("email", S::String), required("code", S::String), required("password", S::String)},
                [this, refusal, finish](const Args& a, Reply reply) {
                  const std::string email = trimmed(a.text("email"));
                  const std::string password = a.text("password");
                  std::weak_ptr<bool> alive = alive_;
                  api_->post("/auth/verify-email", Json{{"email", email}, {"code", trimmed(a.text("code"))}},
                             [this, alive, refusal, finish, reply, email, password](ApiOutcome o) {
                               if (auto l = alive.lock(); !l || !*l) return;
                               if (!o.ok()) return reply(refusal(o));
                               api_->post("/auth/login", Json{{"email", email}, {"password", password}},
                                          [alive, refusal, finish, reply](ApiOutcome login) {
                                            if (auto l = alive.lock(); !l || !*l) return;
                                            if (!login.ok()) return reply(refusal(login));
                                            finish(login.body, reply, Json(nullptr));
                                          });
                             });
                });

  // Local data, the queue, its cursor and deviceId stay; the live channel
  // closes because the access token is gone.
  commands_.addSync("auth.signOut", {}, [this](const Args&) -> Result<Json> {
    auth_.clearAuth();
    return Json(nullptr);
  });
}

}  // namespace kivora::api
