// Accounts: registration, e-mail verification, sign-in and token renewal.
//
// Registration makes the user, their business (a billiard hall, with its
// currency) and the owner membership in one step. Passwords are kept as
// Argon2id strings; refresh tokens only as SHA-256 hashes, spent on every use:
// a spent token presented again revokes every token of that sign-in, except
// the newest token's immediate predecessor within kRefreshReplayGraceMillis of
// its renewal, which is answered again with the same successor (a device whose
// answer was cut on the way is not locked out). Successors are derived from
// the token they replace (AccessTokens::successorOf), so that answer needs no
// token kept in the clear.
//
// With verification required, a registration answers with a six-digit code in
// the service's log (there is no mail server) that verifies the address within
// kVerificationCodeLifetimeMillis. Registering again an address whose account
// is not verified yet makes a pending registration with its own code and
// leaves the account as it is; whichever code reaches verify-email first wins:
// the account's own verifies it, a pending one's makes the account that
// registration's (its name, password and hall details). Only the address's
// owner reads the codes, so squatting an address keeps nobody out of it, and
// nobody takes over an address they do not read. At most
// kMaxPendingRegistrations wait per address (the newest). Wrong codes for an
// address are counted with the account, in storage: past
// kMaxVerificationFailures within kVerificationFailureWindowMillis every code
// of the address is refused until the window ends, so a six-digit code cannot
// be guessed from many addresses at once, and a restart does not reset it.
//
// Failed sign-ins and verifications are counted per client address and per
// e-mail. Past a few free failures each one makes the next attempt wait
// longer (1 s, 2 s, 4 s … up to 15 minutes); attempts during the wait get 429
// with `retryAfterSeconds` and are not checked. An e-mail's wait applies only
// to addresses that have failed themselves, so guessing at someone's
// password never keeps them out from their own device, and a correct
// password clears both counts. Registrations are limited per address.
// Sign-out revokes the refresh token's whole family; "sign out everywhere"
// and a password change revoke every family of the user.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/platform/clock.h"
#include "core/platform/log.h"
#include "core/platform/random.h"
#include "server/reply.h"
#include "server/storage.h"
#include "server/tokens.h"

namespace kivora::cloud {

inline constexpr size_t kMinPasswordLength = 8;
inline constexpr size_t kMaxPasswordLength = 1024;
// Failures that cost nothing; each one after doubles the wait, from 1 s.
inline constexpr int kFreeFailures = 5;
inline constexpr int64_t kFirstDelayMillis = 1000;
inline constexpr int64_t kMaxDelayMillis = 15 * 60 * 1000;
// A count is forgotten this long after its last failure.
inline constexpr int64_t kFailureMemoryMillis = 60 * 60 * 1000;
inline constexpr int kDefaultRegistrationsPerHour = 20;
inline constexpr int64_t kRegistrationWindowMillis = 60 * 60 * 1000;

inline constexpr int64_t kVerificationCodeLifetimeMillis = 60 * 60 * 1000;
inline constexpr int kMaxVerificationFailures = 10;
inline constexpr int64_t kVerificationFailureWindowMillis = 24 * 60 * 60 * 1000;
inline constexpr size_t kMaxPendingRegistrations = 5;

inline constexpr const char* kBadCredentials = "Invalid email or password";
inline constexpr const char* kTooManyAttempts = "Too many attempts, try again later";
inline constexpr const char* kEmailNotVerified = "Email address not verified";
inline constexpr const char* kRefreshInvalid = "Refresh token is invalid or expired";
inline constexpr const char* kRefreshReused = "Refresh token was already used; sign in again";
inline constexpr const char* kBadCode = "Invalid verification code";

// Failures per key with a growing wait after the free ones. Memory stays
// bounded: forgotten keys are swept as failures come.
class FailureThrottle {
 public:
  // Milliseconds until `key` may try again (0: now).
  int64_t wait(const std::string& key, int64_t now);
  bool hasFailures(const std::string& key, int64_t now);
  void recordFailure(const std::string& key, int64_t now);
  void clear(const std::string& key) { keys_.erase(key); }

 private:
  struct Entry {
    int failures = 0;
    int64_t last = 0;
  };
  Entry* find(const std::string& key, int64_t now);
  std::unordered_map<std::string, Entry> keys_;
  size_t sweepCountdown_ = 1024;
};

// Events per key inside a sliding window. Memory stays bounded: keys whose
// events have all left the window are dropped as they are met.
class FailureLimiter {
 public:
  FailureLimiter(int maxFailures, int64_t windowMillis) : max_(maxFailures), window_(windowMillis) {}
  bool blocked(const std::string& key, int64_t now);
  void recordFailure(const std::string& key, int64_t now);
  void clear(const std::string& key) { failures_.erase(key); }

 private:
  void prune(std::deque<int64_t>& times, int64_t now) const;
  int max_;
  int64_t window_;
  std::unordered_map<std::string, std::deque<int64_t>> failures_;
  size_t sweepCountdown_ = 1024;
};

// The owner's permission names.
std::vector<std::string> ownerPermissions();

class Accounts {
 public:
  Accounts(Storage& storage, const AccessTokens& tokens, const Clock& clock, Random& random, Log& log,
           bool requireVerification, int registrationsPerHour = kDefaultRegistrationsPerHour);

  Reply registerAccount(const Json& body, const std::string& address);
  Reply verifyEmail(const Json& body, const std::string& address);
  Reply login(const Json& body, const std::string& address);
  Reply refresh(const Json& body);
  // Revokes the family of `refreshToken` (answered alike whether it was known).
  Reply logout(const Json& body);
  // Revokes every refresh token of the signed-in user.
  Reply logoutEverywhere(const AccessClaims& who);
  // `currentPassword`, `newPassword`: revokes every refresh token of the
  // user and answers a fresh sign-in for the device that asked.
  Reply changePassword(const AccessClaims& who, const Json& body, const std::string& address);

  // The claims of a valid, unexpired access token given as the value of an
  // Authorization header ("Bearer …"); nullopt otherwise.
  std::optional<AccessClaims> authenticate(std::string_view authorization) const;
  std::optional<AccessClaims> authenticateToken(std::string_view token) const;

 private:
  Reply signIn(const Account& account);
  // A new verification code and its hash.
  std::pair<std::string, std::string> newCode();
  // The 429 for an attempt that must wait; nullopt when it may go ahead.
  std::optional<Reply> throttled(const std::string& address, const std::string& email);
  void recordFailure(const std::string& address, const std::string& email);

  Storage& storage_;
  const AccessTokens& tokens_;
  const Clock& clock_;
  Random& random_;
  Log& log_;
  bool requireVerification_;
  // The service's worker threads share the counts.
  std::mutex limitsMutex_;
  FailureThrottle throttle_;
  FailureLimiter registrations_;
  std::string dummyHash_;  // checked against for unknown e-mails, so timing tells nothing
};

}  // namespace kivora::cloud
