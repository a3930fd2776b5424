// The account commands: sign-in, registration, e-mail verification and
// sign-out. A refusal answers one line: the service's own message (a list
// joined with ", "), otherwise the generic sign-in failure in the page's
// language. Passwords and tokens are passed on, never logged or echoed.
#include "core/account/sign_in.h"
#include "core/api/core_app.h"
#include "core/cloud/api_client.h"

namespace kivora::api {

namespace {

using S = ArgType;

std::string trimmed(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

void CoreApp::registerAccountCommands() {
  // The reply to a failed service call.
  auto refusal = [this](const ApiOutcome& o) -> Error {
    if (auto m = serviceMessage(o)) return fail(*m);
    return fail(i18n_.t("auth.error.generic"));
  };
  // Stores the sign-in; a local failure (logged there) reads as the generic text.
  auto finish = [this](const Json& result, Reply reply, Json answer) {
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
