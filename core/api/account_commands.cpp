// The account commands: sign-in, registration, e-mail verification and
// sign-out, and the sync commands that stand beside them (refused changes,
// the page's "the network is back"). A refusal answers one line: the
// service's own message (a list joined with ", "), otherwise the generic
// sign-in failure in the page's language. Passwords and tokens are passed on,
// never logged or echoed.
//
// Nothing unsent leaves quietly. Sign-out first pushes what waits; when
// changes remain (queued or refused) it answers {signedOut: false, unsent}
// and the page asks; only `confirmed` signs out regardless (the changes stay
// on the device and go out at the next sign-in to the same hall). A sign-in
// that would empty the device (another hall) while it holds unsent changes
// is held, answered {confirmSwitch: {unsent}}, and completed or dropped by
// auth.confirmSwitch.
#include "core/api/core_app.h"
#include "core/api/sign_in.h"
#include "core/cloud/api_client.h"
#include "core/domain/sessions.h"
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

// The dictionary key for a refusal of the service's accounts API by its code.
const char* serviceRefusalKey(const std::string& code) {
  static const std::pair<const char*, const char*> keys[] = {
      {"invalid_credentials", "auth.error.invalidCredentials"},
      {"email_taken", "auth.error.emailTaken"},
      {"email_not_verified", "auth.error.emailNotVerified"},
      {"invalid_code", "auth.error.invalidCode"},
      {"too_many_attempts", "auth.error.tooManyAttempts"},
      {"too_many_registrations", "auth.error.tooManyRegistrations"},
      {"invalid_request", "auth.error.invalidRequest"},
  };
  for (const auto& [c, key] : keys)
    if (code == c) return key;
  return nullptr;
}

// Sign-out's push waits at most this often, this many times, for a push
// already under way (which itself ends within the API time-out).
constexpr int64_t kSignOutFlushPollMillis = 250;
constexpr int kSignOutFlushPolls = 100;

// The register command refuses a currency outside the offered list before
// anything reaches the service.
constexpr const char* kUnofferedCurrency = "auth.register: argument \"currency\" must be one of auth.currencies";

bool offeredCurrency(const std::string& code) {
  for (const i18n::Currency& c : i18n::currencies())
    if (c.code == code) return true;
  return false;
}

}  // namespace

void CoreApp::registerAccountCommands() {
  // The currencies a new hall can count in, in the registration list's order,
  // as the page's language writes them.
  commands_.addSync("auth.currencies", {}, [this](const Args&) -> Result<Json> {
    const I18n words = pageI18n();
    Json out = Json::array();
    for (const i18n::Currency& c : i18n::currencies()) {
      const std::string code(c.code);
      out.push_back(Json{{"code", code},
                         {"symbol", i18n::currencySymbol(words.locale(), code)},
                         {"minorDigits", c.minorDigits},
                         {"label", code + " " + i18n::currencySymbol(words.locale(), code)},
                         {"example", words.money(code, 1234.5)}});
    }
    return out;
  });

  // The reply to a failed service call: the service's refusal in the
  // operator's language by its code, its own words only for a code this
  // program does not know.
  auto refusal = [](const ApiOutcome& o, const I18n& words) -> Error {
    const std::string code = o.body.is_object() && o.body.contains("code") && o.body["code"].is_string()
                                 ? o.body["code"].get<std::string>()
                                 : std::string();
    if (const char* key = serviceRefusalKey(code)) return fail(code, words.t(key));
    if (auto m = serviceMessage(o)) return fail(code, *m);
    return fail(words.t("auth.error.generic"));
  };
  // Stores the sign-in; a local failure (logged there) reads as the generic text.
  //
  // A sign-out forgets the business, so after one the account alone cannot tell that the device still
  // holds another hall's rows: they would stay on the device, and its changes still queued would be
  // pushed into the account signed in now. So the rows themselves are asked, and a sign-in to a
  // business other than theirs empties local data and queue as a change of business does.
  auto proceed = [this](const Json& result, Reply reply, Json answer, const I18n& words) {
    const std::string next = signInBusiness(result);
    if (!next.empty() && businessScope(auth_.state(), true).businessId.empty()) {
      auto other = holdsAnotherBusiness(store_, sync_, next);
      Status wiped = other ? (*other ? store_.wipeLocalData() : okStatus()) : Status(other.takeError());
      if (!wiped) {
        platform_.log.warn("[auth] sign-in not completed: " + std::string(kSignInWipeFailedPrefix) + wiped.error());
        return reply(fail(words.t("auth.error.generic")));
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
      return reply(fail(words.t("auth.error.generic")));
    }
    reply(std::move(answer));
  };

  // A sign-in held for the operator's word: it would empty a device that
  // holds unsent changes. One at a time; a newer one replaces it.
  struct HeldSignIn {
    Json result;
    Json answer;
  };
  auto held = std::make_shared<std::optional<HeldSignIn>>();

  auto finish = [this, proceed, held](const Json& result, Reply reply, Json answer, const I18n& words) {
    held->reset();
    const std::string next = signInBusiness(result);
    if (!next.empty() && sync_.unsentCount() > 0) {
      const std::string previous = businessScope(auth_.state(), true).businessId;
      bool emptiesDevice = !previous.empty() && previous != next;
      if (previous.empty()) {
        auto other = holdsAnotherBusiness(store_, sync_, next);
        if (!other) {
          platform_.log.warn("[auth] sign-in not completed: " + std::string(kSignInWipeFailedPrefix) + other.error());
          return reply(fail(words.t("auth.error.generic")));
        }
        emptiesDevice = *other;
      }
      if (emptiesDevice) {
        platform_.log.info("[auth] sign-in to another hall waits for the operator: " +
                           std::to_string(sync_.unsentCount()) + " unsent changes on this device");
        *held = HeldSignIn{result, answer};
        return reply(Json{{"confirmSwitch", Json{{"unsent", sync_.unsentCount()}}}});
      }
    }
    proceed(result, std::move(reply), std::move(answer), words);
  };

  // The operator's word on a held sign-in: `proceed` true empties the device
  // and signs in; false forgets the sign-in (the device stays as it was).
  commands_.add("auth.confirmSwitch", {required("proceed", S::Boolean)},
                [this, proceed, held](const Args& a, Reply reply) {
                  const I18n words = pageI18n();
                  if (!held->has_value()) return reply(fail(words.t("auth.error.generic")));
                  HeldSignIn h = std::move(**held);
                  held->reset();
                  if (!a.flag("proceed")) {
                    platform_.log.info("[auth] sign-in to another hall cancelled; the unsent changes stay");
                    return reply(Json(nullptr));
                  }
                  platform_.log.info("[auth] the operator chose to drop " + std::to_string(sync_.unsentCount()) +
                                     " unsent changes for another hall");
                  proceed(h.result, std::move(reply), std::move(h.answer), words);
                });

  commands_.add("auth.login", {required("email", S::String), required("password", S::String)},
                [this, refusal, finish](const Args& a, Reply reply) {
                  const I18n words = pageI18n();
                  Json body{{"email", trimmed(a.text("email"))}, {"password", a.text("password")}};
                  std::weak_ptr<bool> alive = alive_;
                  api_->post("/auth/login", std::move(body), [alive, refusal, finish, reply, words](ApiOutcome o) {
                    if (auto l = alive.lock(); !l || !*l) return;
                    if (!o.ok()) return reply(refusal(o, words));
                    finish(o.body, reply, Json(nullptr), words);
                  });
                });

  commands_.add(
      "auth.register",
      {required("name", S::String), required("businessName", S::String), required("email", S::String),
       required("password", S::String), optional("currency", S::String)},
      [this, refusal, finish](const Args& a, Reply reply) {
        const I18n words = pageI18n();
        // The hall's currency, one of the offered list; tenge when none is chosen.
        const std::string currency = a.has("currency") ? a.text("currency") : std::string(i18n::kDefaultCurrency);
        if (!offeredCurrency(currency)) return reply(fail(kUnofferedCurrency));
        Json body{{"name", trimmed(a.text("name"))},
                  {"email", trimmed(a.text("email"))},
                  {"password", a.text("password")},
                  {"businessName", trimmed(a.text("businessName"))},
                  {"currency", currency},
                  {"businessType", "billiard"}};
        std::weak_ptr<bool> alive = alive_;
        api_->post("/auth/register", std::move(body), [alive, refusal, finish, reply, words](ApiOutcome o) {
          if (auto l = alive.lock(); !l || !*l) return;
          if (!o.ok()) return reply(refusal(o, words));
          if (o.body.is_object() && o.body.contains("verificationRequired") && o.body["verificationRequired"] == true)
            return reply(Json{{"verificationRequired", true}});
          finish(o.body, reply, Json{{"verificationRequired", false}}, words);
        });
      });

  commands_.add("auth.verifyEmail",
                {required("email", S::String), required("code", S::String), required("password", S::String)},
                [this, refusal, finish](const Args& a, Reply reply) {
                  const I18n words = pageI18n();
                  const std::string email = trimmed(a.text("email"));
                  const std::string password = a.text("password");
                  std::weak_ptr<bool> alive = alive_;
                  api_->post("/auth/verify-email", Json{{"email", email}, {"code", trimmed(a.text("code"))}},
                             [this, alive, refusal, finish, reply, words, email, password](ApiOutcome o) {
                               if (auto l = alive.lock(); !l || !*l) return;
                               if (!o.ok()) return reply(refusal(o, words));
                               api_->post("/auth/login", Json{{"email", email}, {"password", password}},
                                          [alive, refusal, finish, reply, words](ApiOutcome login) {
                                            if (auto l = alive.lock(); !l || !*l) return;
                                            if (!login.ok()) return reply(refusal(login, words));
                                            finish(login.body, reply, Json(nullptr), words);
                                          });
                             });
                });

  // Local data, the queue, its cursor and deviceId stay; the live channel
  // closes because the access token is gone. Answers {signedOut, unsent}.
  commands_.add(
      "auth.signOut", {optional("confirmed", S::Boolean), optional("playingConfirmed", S::Boolean)},
      [this](const Args& a, Reply reply) {
        const bool confirmed = a.has("confirmed") && a.flag("confirmed");
        // Signing out takes every page of this program to the sign-in screen:
        // with play running the operator is asked first, naming how much.
        if (auth_.isAuthenticated() && !(a.has("playingConfirmed") && a.flag("playingConfirmed"))) {
          int64_t playing = 0;
          const BusinessScope where = scope();
          if (auto db = store_.database(); db && where.ready) {
            auto counted = domain::countRunningSessions(**db, where.businessId);
            if (counted) playing = *counted;
          }
          if (playing > 0)
            return reply(Json{{"signedOut", false}, {"playing", playing}, {"unsent", sync_.unsentCount()}});
        }
        auto signOut = [this, reply] {
          if (sync_.unsentCount() > 0)
            platform_.log.info("[auth] signed out with " + std::to_string(sync_.unsentCount()) +
                               " unsent changes kept on this device");
          api_->revokeSignIn();
          auth_.clearAuth();
          reply(Json{{"signedOut", true}, {"unsent", sync_.unsentCount()}});
        };
        if (confirmed || !auth_.isAuthenticated() || sync_.unsentCount() == 0) return signOut();
        auto ask = [this, reply] { reply(Json{{"signedOut", false}, {"unsent", sync_.unsentCount()}}); };
        // Only queued changes can still go out on their own; refused ones wait for the operator.
        if (sync_.pendingCount() == 0) return ask();
        // Send what waits first; a push already under way is waited for. The
        // pending callback holds the attempt, the attempt only a weak reference
        // to itself, so nothing outlives the app.
        auto attempt = std::make_shared<std::function<void(int)>>();
        std::weak_ptr<std::function<void(int)>> weakAttempt = attempt;
        std::weak_ptr<bool> alive = alive_;
        *attempt = [this, alive, weakAttempt, signOut, ask](int polls) {
          auto self = weakAttempt.lock();
          if (!self) return;
          transport_->runPush([this, alive, self, signOut, ask, polls](Status s) {
            auto l = alive.lock();
            if (!l || !*l) return;
            const bool busy = !s && s.error() == kPushInFlightText;
            if ((busy || (s && sync_.pendingCount() > 0)) && polls < kSignOutFlushPolls && auth_.isAuthenticated()) {
              platform_.timers.setTimeout(kSignOutFlushPollMillis, [alive, self, polls] {
                auto l2 = alive.lock();
                if (l2 && *l2) (*self)(polls + 1);
              });
              return;
            }
            if (sync_.unsentCount() == 0) return signOut();
            ask();
          });
        };
        (*attempt)(0);
      });

  // --- refused changes: the operator's word on each, by its id.
  commands_.addSync("sync.resendRefused", {required("id", S::String)}, [this](const Args& a) -> Result<Json> {
    if (!sync_.resendRefused(a.text("id"))) return fail("sync.resendRefused: no refused change with that id");
    return Json(nullptr);
  });
  commands_.addSync("sync.discardRefused", {required("id", S::String)}, [this](const Args& a) -> Result<Json> {
    if (!sync_.discardRefused(a.text("id"))) return fail("sync.discardRefused: no refused change with that id");
    return Json(nullptr);
  });

  // The page saw the network come back or itself become visible: renew a
  // token that is due at once, rejoin the live channel and send what waits,
  // rather than wait for the next retry.
  commands_.addSync("app.wake", {}, [this](const Args&) -> Result<Json> {
    gate_->trigger();
    if (auth_.state().accessToken) {
      transport_->connectWebSocket();
      if (sync_.pendingCount() > 0) transport_->runPush();
    }
    return Json(nullptr);
  });
}

}  // namespace kivora::api
