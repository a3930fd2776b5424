/*
 * Serves registration, e-mail verification, sign-in, sign-out, password change, refresh-token
 * renewal and bearer-token checks, each answered as a Reply. Each request is checked for member
 * types and values first. Failed guesses are then slowed by two in-memory limiters shared under
 * limitsMutex_: FailureThrottle gives a doubling delay per address and per e-mail, and
 * FailureLimiter counts attempts in a sliding window and caps registrations per address. Storage
 * holds accounts, pending registrations and refresh-token families. signIn stores a new refresh
 * token's hash and issues an access token, and refresh rotates that hash. Passwords are hashed
 * with libsodium; codes and refresh tokens are kept only as SHA-256 hex.
 */
#include "server/accounts.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <tuple>

#include "core/util/time.h"

namespace kivora::cloud {

namespace {

// Lengths are counted in bytes, not characters.
constexpr size_t kMaxNameLength = 200;
constexpr size_t kMaxEmailLength = 254;

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// E-mail addresses are compared as typed but without case or surrounding spaces.
std::string normalEmail(const std::string& s) {
  std::string out = trim(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool plausibleEmail(const std::string& email) {
  // Only the first '@' is checked: it may be neither the first nor the last character. "a@b"
  // passes and "@b" fails.
  const size_t at = email.find('@');
  return at != std::string::npos && at > 0 && at + 1 < email.size() && email.size() <= kMaxEmailLength &&
         email.find_first_of(" \t\r\n") == std::string::npos;
}

bool currencyCode(const std::string& s) {
  // Exactly three uppercase ASCII letters, so "kzt" is refused.
  return s.size() == 3 && std::all_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

std::optional<std::string> hashPassword(const std::string& password) {
  char out[crypto_pwhash_STRBYTES];
  // Answers none when libsodium fails, which the callers report as running out of memory.
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    return std::nullopt;
  return std::string(out);
}

bool passwordMatches(const std::string& hash, const std::string& password) {
  // The stored string carries its own salt and cost settings, so verification needs nothing else.
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

// PostgreSQL text cannot hold NUL (SQLite could): members that are stored or
// looked up are refused with it on every storage alike.
std::optional<Reply> refuseNul(const Json& body, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const auto m = body.find(name);
    // Only members that are present strings are checked. Absent or other-typed members are left to
    // other checks.
    if (m != body.end() && m->is_string() && m->get_ref<const std::string&>().find('\0') != std::string::npos)
      return errorReply(400, "invalid_request", std::string(name) + " must not contain a NUL character");
  }
  return std::nullopt;
}

// Text from a request as it may go into the log: control characters (C0,
// DEL, C1 such as U+0085) and the line and paragraph separators are written
// as escapes, so nothing a client sends can forge or hide a log line.
std::string loggable(const std::string& text) {
  std::string out;
  char hex[8];
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // A backslash is escaped too, so a literal "\x0a" typed by a client cannot pass for an escape.
    // A newline becomes "\x0a".
    if (c < 0x20 || c == 0x7f || c == '\\') {
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned char>(text[++i]));
      out += hex;
    } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

Json userJson(const UserRecord& u) { return Json{{"id", u.id}, {"email", u.email}, {"name", u.name}}; }

Json businessJson(const BusinessRecord& b) {
  return Json{{"id", b.id}, {"name", b.name}, {"currency", b.currency}, {"type", b.type}};
}

// The detail goes only to the log. The client always gets the same generic 500.
Reply storageFailure(Log& log, const std::string& what, const std::string& error) {
  log.warn("[auth] " + what + " failed: " + error);
  return errorReply(500, "internal_error", "The service could not complete the request");
}

}  // namespace

FailureThrottle::Entry* FailureThrottle::find(const std::string& key, int64_t now) {
  auto it = keys_.find(key);
  if (it == keys_.end()) return nullptr;
  // An entry whose last failure is older than kFailureMemoryMillis is erased on lookup, so a quiet
  // key starts fresh.
  if (now - it->second.last >= kFailureMemoryMillis) {
    keys_.erase(it);
    return nullptr;
  }
  return &it->second;
}

int64_t FailureThrottle::wait(const std::string& key, int64_t now) {
  const Entry* e = find(key, now);
  // No wait until kFreeFailures failures. After that, kFirstDelayMillis doubles for each further
  // failure up to kMaxDelayMillis: kFreeFailures + 2 failures give four times the first delay. The
  // wait runs from the last failure.
  if (!e || e->failures < kFreeFailures) return 0;
  int64_t delay = kFirstDelayMillis;
  for (int i = kFreeFailures; i < e->failures && delay < kMaxDelayMillis; ++i) delay *= 2;
  delay = std::min(delay, kMaxDelayMillis);
  return std::max<int64_t>(0, e->last + delay - now);
}

bool FailureThrottle::hasFailures(const std::string& key, int64_t now) { return find(key, now) != nullptr; }

void FailureThrottle::recordFailure(const std::string& key, int64_t now) {
  // Every 1024th failure sweeps all stale entries, so keys that never come back do not pile up.
  if (--sweepCountdown_ == 0) {
    sweepCountdown_ = 1024;
    for (auto it = keys_.begin(); it != keys_.end();)
      it = now - it->second.last >= kFailureMemoryMillis ? keys_.erase(it) : std::next(it);
  }
  Entry& e = keys_[key];
  // A stale entry that the sweep missed starts again from one failure.
  if (e.failures > 0 && now - e.last >= kFailureMemoryMillis) e.failures = 0;
  ++e.failures;
  e.last = now;
}

bool FailureLimiter::blocked(const std::string& key, int64_t now) {
  auto it = failures_.find(key);
  if (it == failures_.end()) return false;
  prune(it->second, now);
  // Empty after pruning means nothing in the window, so the key is dropped.
  if (it->second.empty()) {
    failures_.erase(it);
    return false;
  }
  return static_cast<int>(it->second.size()) >= max_;
}

// Sweeps every 1024 calls, like FailureThrottle.
void FailureLimiter::recordFailure(const std::string& key, int64_t now) {
  if (--sweepCountdown_ == 0) {
    sweepCountdown_ = 1024;
    for (auto it = failures_.begin(); it != failures_.end();) {
      prune(it->second, now);
      it = it->second.empty() ? failures_.erase(it) : std::next(it);
    }
  }
  auto& times = failures_[key];
  prune(times, now);
  times.push_back(now);
  // Only the count up to the limit matters.
  while (static_cast<int>(times.size()) > max_) times.pop_front();
}

void FailureLimiter::prune(std::deque<int64_t>& times, int64_t now) const {
  while (!times.empty() && times.front() <= now - window_) times.pop_front();
}

std::vector<std::string> ownerPermissions() {
  return {"tables.manage",  "sessions.manage", "tariffs.manage", "reservations.manage",
          "finance.manage", "reports.view",    "settings.manage"};
}

Accounts::Accounts(Storage& storage, const AccessTokens& tokens, const Clock& clock, Random& random, Log& log,
                   bool requireVerification, int registrationsPerHour)
    : storage_(storage),
      tokens_(tokens),
      clock_(clock),
      random_(random),
      log_(log),
      requireVerification_(requireVerification),
      registrations_(registrationsPerHour, kRegistrationWindowMillis) {
  // A hash of 16 random bytes that no password matches. login checks unknown addresses against it
  // so they also cost one hash check. It stays empty when hashing fails.
  std::string filler(16, '\0');
  random_.fill(reinterpret_cast<uint8_t*>(filler.data()), filler.size());
  dummyHash_ = hashPassword(filler).value_or(std::string());
}

std::optional<Reply> Accounts::throttled(const std::string& address, const std::string& email) {
  const int64_t now = clock_.nowMillis();
  std::lock_guard lock(limitsMutex_);
  // The address waits for its own failures whatever the e-mail; the e-mail's
  // wait holds only for addresses that have failed too, so its owner's own
  // device, which has not, is never kept out by someone guessing.
  int64_t wait = throttle_.wait("a:" + address, now);
  // Example: an address with no failures of its own gets in even if its e-mail has a long wait.
  if (throttle_.hasFailures("a:" + address, now)) wait = std::max(wait, throttle_.wait("e:" + email, now));
  if (wait <= 0) return std::nullopt;
  Reply r = errorReply(429, "too_many_attempts", kTooManyAttempts);
  // Rounded up to whole seconds: a wait of 1001 ms becomes 2.
  r.body["retryAfterSeconds"] = (wait + 999) / 1000;
  return r;
}

void Accounts::recordFailure(const std::string& address, const std::string& email) {
  const int64_t now = clock_.nowMillis();
  std::lock_guard lock(limitsMutex_);
  // Both keys count each failure, so both waits grow together.
  throttle_.recordFailure("a:" + address, now);
  throttle_.recordFailure("e:" + email, now);
}

Reply Accounts::registerAccount(const Json& body, const std::string& address) {
  // Member types, then NUL, then normalisation, then value checks, all before any limiter or
  // storage work.
  if (auto bad = requireStrings(body, {"name", "email", "password", "businessName"})) return *bad;
  if (auto bad = refuseNul(body, {"name", "email", "businessName", "businessType"})) return *bad;
  const std::string name = trim(body["name"].get<std::string>());
  const std::string email = normalEmail(body["email"].get<std::string>());
  const std::string password = body["password"].get<std::string>();
  const std::string businessName = trim(body["businessName"].get<std::string>());
  // Without a currency the default is used. A present currency that is not a string, or not three
  // uppercase letters, is refused.
  std::string currency = "KZT";
  if (body.contains("currency")) {
    if (!body["currency"].is_string() || !currencyCode(body["currency"].get<std::string>()))
      return errorReply(400, "invalid_request", "currency must be a three-letter code");
    currency = body["currency"].get<std::string>();
  }
  std::string businessType = "billiard";
  if (body.contains("businessType")) {
    if (!body["businessType"].is_string() || body["businessType"].get<std::string>().empty() ||
        body["businessType"].get<std::string>().size() > 64)
      return errorReply(400, "invalid_request", "businessType must be a short text");
    businessType = body["businessType"].get<std::string>();
  }
  if (name.empty() || name.size() > kMaxNameLength)
    return errorReply(400, "invalid_request", "name must be between 1 and 200 characters");
  if (businessName.empty() || businessName.size() > kMaxNameLength)
    return errorReply(400, "invalid_request", "businessName must be between 1 and 200 characters");
  if (!plausibleEmail(email)) return errorReply(400, "invalid_request", "email must be an e-mail address");
  // The password is not trimmed; spaces count as typed.
  if (password.size() < kMinPasswordLength)
    return errorReply(400, "invalid_request", "password must be at least 8 characters");
  if (password.size() > kMaxPasswordLength)
    return errorReply(400, "invalid_request", "password must be at most 1024 characters");

  // Each registration costs a password hash and makes a hall: a few an
  // hour from one address.
  {
    std::lock_guard lock(limitsMutex_);
    if (registrations_.blocked("r:" + address, clock_.nowMillis()))
      return errorReply(429, "too_many_registrations", "Too many registrations from this address, try again later");
    // Every attempt that gets this far counts, whether or not it later succeeds.
    registrations_.recordFailure("r:" + address, clock_.nowMillis());
  }
  auto existing = storage_.findAccount(email);
  if (!existing) return storageFailure(log_, "registration", existing.error());
  // Another registration of an address not verified yet waits beside the
  // account for its own code (see the header); without verification nobody
  // proves the address, so it stays taken.
  const bool pending = existing->has_value() && requireVerification_ && !(*existing)->user.verified;
  if (existing->has_value() && !pending)
    return errorReply(409, "email_taken", "An account with this email already exists");

  auto hash = hashPassword(password);
  if (!hash) return storageFailure(log_, "registration", "password hashing ran out of memory");
  const int64_t nowMillis = clock_.nowMillis();
  const std::string now = isoFromMillis(nowMillis);
  // The second registration is stored beside the account with its own code and only takes over
  // when verifyEmail matches that code.
  if (pending) {
    const auto [code, codeHash] = newCode();
    PendingRegistration p{random_.uuidV4(),
                          email,
                          name,
                          *hash,
                          businessName,
                          currency,
                          businessType,
                          codeHash,
                          nowMillis + kVerificationCodeLifetimeMillis,
                          now};
    // The cap and the current time are passed to storage with the record.
    if (auto st = storage_.addPendingRegistration(p, kMaxPendingRegistrations, nowMillis); !st.ok())
      return storageFailure(log_, "registration", st.error());
    log_.info("[auth] another registration of the unverified account " + (*existing)->user.id + " waits for its code");
    log_.info("[auth] verification code for " + loggable(email) + ": " + code);
    return Reply{201, Json{{"verificationRequired", true}}};
  }
  Account account;
  // Without required verification the user starts verified.
  account.user = {random_.uuidV4(), email, name, *hash, !requireVerification_, "", now};
  account.business = {random_.uuidV4(), businessName, currency, businessType, now};
  account.membership = {account.user.id, account.business.id, "owner", ownerPermissions()};
  std::string code;
  if (requireVerification_) {
    // Only the code's hash is stored; the code itself appears only in the log.
    std::tie(code, account.user.verificationHash) = newCode();
    account.verification.codeExpiresAtMillis = nowMillis + kVerificationCodeLifetimeMillis;
  }
  if (auto st = storage_.createAccount(account); !st.ok()) {
    // A concurrent registration can take the address between findAccount and here, and is answered
    // as the earlier check would answer.
    if (st.error() == kEmailTaken) return errorReply(409, "email_taken", "An account with this email already exists");
    return storageFailure(log_, "registration", st.error());
  }
  log_.info("[auth] registered business " + account.business.id + " for user " + account.user.id);
  if (requireVerification_) {
    // There is no mail server: the operator reads the code from this log.
    log_.info("[auth] verification code for " + loggable(email) + ": " + code);
    Reply r{201, Json{{"verificationRequired", true}}};
    return r;
  }
  Reply r = signIn(account);
  // The account was just created, so a successful sign-in answers 201.
  if (r.status == 200) r.status = 201;
  return r;
}

Reply Accounts::verifyEmail(const Json& body, const std::string& address) {
  if (auto bad = requireStrings(body, {"email", "code"})) return *bad;
  if (auto bad = refuseNul(body, {"email"})) return *bad;
  const std::string email = normalEmail(body["email"].get<std::string>());
  const std::string code = trim(body["code"].get<std::string>());
  // The throttle applies before the lookup, so known and unknown addresses are slowed alike.
  if (auto wait = throttled(address, email)) return *wait;
  auto found = storage_.findAccount(email);
  if (!found) return storageFailure(log_, "verification", found.error());
  if (!found->has_value()) {
    // An unknown address counts as a failure and gets the same reply as a wrong code.
    recordFailure(address, email);
    return errorReply(400, "invalid_code", kBadCode);
  }
  const UserRecord& user = (*found)->user;
  const VerificationState& state = (*found)->verification;
  const int64_t now = clock_.nowMillis();
  // Past the failures an address may have, no code of it is looked at until
  // its window ends, the right one neither.
  if (state.failures >= kMaxVerificationFailures && now - state.windowStartMillis < kVerificationFailureWindowMillis) {
    recordFailure(address, email);
    return errorReply(400, "invalid_code", kBadCode);
  }
  const std::string codeHash = sha256Hex(code);
  // Only the code itself answers "verified", also once the address is (the
  // hash is kept for that): any other code on a verified account is a
  // failure like on an unknown one, so the answer tells nobody which
  // addresses have accounts.
  if (!user.verificationHash.empty() && sameBytes(codeHash, user.verificationHash) && now < state.codeExpiresAtMillis) {
    if (user.verified) return Reply{200, Json{{"verified", true}}};
    if (auto st = storage_.markVerified(user.id); !st.ok()) return storageFailure(log_, "verification", st.error());
    return Reply{200, Json{{"verified", true}}};
  }
  if (!user.verified) {
    auto waiting = storage_.pendingRegistrations(email);
    if (!waiting) return storageFailure(log_, "verification", waiting.error());
    for (const auto& p : *waiting) {
      // The first unexpired pending registration whose code matches completes; the others are
      // skipped.
      if (!sameBytes(codeHash, p.codeHash) || now >= p.expiresAtMillis) continue;
      if (auto st = storage_.completeRegistration(user.id, p); !st.ok())
        return storageFailure(log_, "verification", st.error());
      log_.info("[auth] the unverified account " + user.id + " was taken over by the registration its code verified");
      return Reply{200, Json{{"verified", true}}};
    }
  }
  // A failure counts both in memory and in storage.
  recordFailure(address, email);
  if (auto st = storage_.recordVerificationFailure(user.id, now, kVerificationFailureWindowMillis); !st.ok())
    return storageFailure(log_, "verification", st.error());
  return errorReply(400, "invalid_code", kBadCode);
}

std::pair<std::string, std::string> Accounts::newCode() {
  uint8_t bytes[4];
  random_.fill(bytes, sizeof bytes);
  const uint32_t n = (uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3]);
  // Always six digits, 100000..999999: n = 0 gives "100000".
  std::string code = std::to_string(100000 + n % 900000);
  return {code, sha256Hex(code)};
}

Reply Accounts::login(const Json& body, const std::string& address) {
  if (auto bad = requireStrings(body, {"email", "password"})) return *bad;
  if (auto bad = refuseNul(body, {"email"})) return *bad;
  const std::string email = normalEmail(body["email"].get<std::string>());
  const std::string password = body["password"].get<std::string>();
  if (auto wait = throttled(address, email)) return *wait;
  auto found = storage_.findAccount(email);
  if (!found) return storageFailure(log_, "sign-in", found.error());
  // An unknown account, or an oversized password, is still checked against the dummy hash,
  // truncated to the maximum, and recorded as a failure.
  if (!found->has_value() || password.size() > kMaxPasswordLength) {
    if (!dummyHash_.empty()) (void)passwordMatches(dummyHash_, password.substr(0, kMaxPasswordLength));
    recordFailure(address, email);
    return errorReply(401, "invalid_credentials", kBadCredentials);
  }
  const Account& account = **found;
  if (!passwordMatches(account.user.passwordHash, password)) {
    recordFailure(address, email);
    return errorReply(401, "invalid_credentials", kBadCredentials);
  }
  // A right password on an unverified account records no failure and clears nothing.
  if (!account.user.verified) return errorReply(403, "email_not_verified", kEmailNotVerified);
  {
    std::lock_guard lock(limitsMutex_);
    // Success forgets both the e-mail's and the address's failures.
    throttle_.clear("e:" + email);
    throttle_.clear("a:" + address);
  }
  return signIn(account);
}

Reply Accounts::logout(const Json& body) {
  if (auto bad = requireStrings(body, {"refreshToken"})) return *bad;
  const std::string presented = body["refreshToken"].get<std::string>();
  // Unknown and known tokens are answered alike: a sign-out tells nothing.
  if (presented.empty() || presented.size() > 512) return Reply{200, Json{{"signedOut", true}}};
  // Tokens are stored only as hashes, so the family is found by the hash of the presented one.
  auto revoked = storage_.revokeFamilyOf(sha256Hex(presented));
  if (!revoked) return storageFailure(log_, "sign-out", revoked.error());
  if (*revoked) log_.info("[auth] a device signed out; its refresh tokens are revoked");
  return Reply{200, Json{{"signedOut", true}}};
}

Reply Accounts::logoutEverywhere(const AccessClaims& who) {
  if (auto st = storage_.revokeUserTokens(who.userId); !st.ok()) return storageFailure(log_, "sign-out", st.error());
  log_.info("[auth] user " + who.userId + " signed out everywhere");
  return Reply{200, Json{{"signedOut", true}}};
}

Reply Accounts::changePassword(const AccessClaims& who, const Json& body, const std::string& address) {
  if (auto bad = requireStrings(body, {"currentPassword", "newPassword"})) return *bad;
  const std::string current = body["currentPassword"].get<std::string>();
  const std::string next = body["newPassword"].get<std::string>();
  // The new password's length is checked before the account lookup and the throttle.
  if (next.size() < kMinPasswordLength)
    return errorReply(400, "invalid_request", "newPassword must be at least 8 characters");
  if (next.size() > kMaxPasswordLength)
    return errorReply(400, "invalid_request", "newPassword must be at most 1024 characters");
  auto found = storage_.findAccountById(who.userId, who.businessId);
  if (!found) return storageFailure(log_, "password change", found.error());
  if (!found->has_value()) return errorReply(401, "unauthorized", "A valid access token is required");
  const Account& account = **found;
  // The throttle is keyed by the account's stored e-mail, not by anything in the body.
  if (auto wait = throttled(address, account.user.email)) return *wait;
  if (current.size() > kMaxPasswordLength || !passwordMatches(account.user.passwordHash, current)) {
    recordFailure(address, account.user.email);
    return errorReply(401, "invalid_credentials", "The current password is not right");
  }
  auto hash = hashPassword(next);
  if (!hash) return storageFailure(log_, "password change", "password hashing ran out of memory");
  if (auto st = storage_.changePassword(account.user.id, *hash); !st.ok())
    return storageFailure(log_, "password change", st.error());
  log_.info("[auth] user " + account.user.id + " changed their password; every sign-in is revoked");
  // The device that asked stays signed in with a new family.
  return signIn(account);
}

Reply Accounts::signIn(const Account& account) {
  const int64_t now = clock_.nowMillis();
  const std::string refresh = newRefreshToken(random_);
  // A new family id for each sign-in; only the token's hash is stored.
  RefreshTokenRecord record{sha256Hex(refresh), random_.uuidV4(), account.user.id, account.business.id,
                            now + kRefreshTokenLifetimeMillis};
  if (auto st = storage_.storeRefreshToken(record); !st.ok()) return storageFailure(log_, "sign-in", st.error());
  const std::string access = tokens_.issue(
      {account.user.id, account.business.id, account.membership.role, (now + kAccessTokenLifetimeMillis) / 1000});
  return Reply{200, Json{{"accessToken", access},
                         {"refreshToken", refresh},
                         {"user", userJson(account.user)},
                         {"business", businessJson(account.business)},
                         {"role", account.membership.role},
                         {"permissions", account.membership.permissions}}};
}

Reply Accounts::refresh(const Json& body) {
  if (auto bad = requireStrings(body, {"refreshToken"})) return *bad;
  const std::string presented = body["refreshToken"].get<std::string>();
  // An empty or oversized token is refused without touching storage.
  if (presented.empty() || presented.size() > 512) return errorReply(401, "invalid_refresh_token", kRefreshInvalid);
  const int64_t now = clock_.nowMillis();
  // Reproducible from the presented token: a renewal sent again because its
  // answer was lost gets the same successor, which nobody has seen yet.
  const std::string next = tokens_.successorOf(presented);
  RefreshTokenRecord nextRecord;
  nextRecord.tokenHash = sha256Hex(next);
  nextRecord.expiresAtMillis = now + kRefreshTokenLifetimeMillis;
  RefreshTokenRecord spent;
  // spent is filled with the presented record's user and business, which issue the new access
  // token.
  auto outcome = storage_.rotateRefreshToken(sha256Hex(presented), nextRecord, now, kRefreshReplayGraceMillis, &spent);
  if (!outcome) return storageFailure(log_, "renewal", outcome.error());
  // A token spent outside the grace period is treated as reuse, and its sign-in is revoked.
  if (*outcome == RotateOutcome::Reused) {
    log_.warn("[auth] a spent refresh token was presented again; its sign-in is revoked");
    return errorReply(401, "refresh_token_reused", kRefreshReused);
  }
  if (*outcome == RotateOutcome::Unknown) return errorReply(401, "invalid_refresh_token", kRefreshInvalid);
  if (*outcome == RotateOutcome::Replayed)
    log_.info("[auth] a renewal was sent again; answered with the same successor");
  auto account = storage_.findAccountById(spent.userId, spent.businessId);
  if (!account) return storageFailure(log_, "renewal", account.error());
  // The account is gone even though its token was valid: answered as an invalid token.
  if (!account->has_value()) return errorReply(401, "invalid_refresh_token", kRefreshInvalid);
  const Account& a = **account;
  const std::string access =
      tokens_.issue({a.user.id, a.business.id, a.membership.role, (now + kAccessTokenLifetimeMillis) / 1000});
  // Unlike signIn, the answer carries no user or business.
  return Reply{200, Json{{"accessToken", access}, {"refreshToken", next}, {"permissions", a.membership.permissions}}};
}

std::optional<AccessClaims> Accounts::authenticate(std::string_view authorization) const {
  constexpr std::string_view kBearer = "Bearer ";
  // The "Bearer " prefix, followed by at least one character, is required: "Bearer " alone fails.
  if (authorization.size() <= kBearer.size() || authorization.substr(0, kBearer.size()) != kBearer) return std::nullopt;
  return authenticateToken(authorization.substr(kBearer.size()));
}

std::optional<AccessClaims> Accounts::authenticateToken(std::string_view token) const {
  // Verified against the current time, so expired tokens are refused.
  return tokens_.verify(token, clock_.nowMillis());
}

}  // namespace kivora::cloud
