// What kivora-cloud keeps, behind one small interface so that a second
// database can stand in for SQLite. None throws: failures come back as one
// line of error text. An implementation is used by one thread at a time
// unless it says otherwise (SerializedStorage makes any of them shared;
// PgStorage is shared through its pool of connections).
//
// Storage holds no rules of its own: the account and sync services validate
// first and hand over only what is to be kept. What storage guarantees is
// atomicity: each call either happens whole or not at all, and a call that
// returned ok is on disk.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/util/json.h"
#include "core/util/result.h"

namespace kivora::cloud {

struct UserRecord {
  std::string id;
  std::string email;  // lower case, as the unique key
  std::string name;
  std::string passwordHash;      // Argon2id string (libsodium's crypto_pwhash_str form)
  bool verified = false;         // e-mail verified (always true when verification is off)
  std::string verificationHash;  // SHA-256 hex of the pending code, empty when none
  std::string createdAt;
};

struct BusinessRecord {
  std::string id;
  std::string name;
  std::string currency;
  std::string type;
  std::string createdAt;
};

struct MembershipRecord {
  std::string userId;
  std::string businessId;
  std::string role;
  std::vector<std::string> permissions;
};

// Where the user's e-mail verification stands, kept with the user.
struct VerificationState {
  int64_t codeExpiresAtMillis = 0;  // the pending code's end; 0 for a code kept from before codes had one
  int failures = 0;                 // wrong codes for the address since windowStartMillis
  int64_t windowStartMillis = 0;    // the first of those failures
};

// A user with the business they belong to (one business per user for now).
struct Account {
  UserRecord user;
  BusinessRecord business;
  MembershipRecord membership;
  VerificationState verification;
};

// A registration again of an e-mail whose account is not verified yet. It is
// kept aside, and the account stays as it is, until its own code is
// verified: then it takes the account over (see Accounts).
struct PendingRegistration {
  std::string id;
  std::string email;
  std::string name;
  std::string passwordHash;
  std::string businessName;
  std::string currency;
  std::string businessType;
  std::string codeHash;  // SHA-256 hex of its code
  int64_t expiresAtMillis = 0;
  std::string createdAt;
};

struct RefreshTokenRecord {
  std::string tokenHash;  // SHA-256 hex of the token; the token itself is never stored
  std::string familyId;   // every token descended from one sign-in
  std::string userId;
  std::string businessId;
  int64_t expiresAtMillis = 0;
};

enum class RotateOutcome {
  Rotated,   // the old token is spent and the new one stored
  Replayed,  // the old token was spent moments ago for this same successor, which is still unused: nothing changes
  Unknown,   // no such token (or expired)
  Reused,    // the token was already spent otherwise: its whole family is now revoked
};

// One operation that passed validation, as it is appended to the log.
struct AcceptedOperation {
  std::string entity;
  std::string entityId;
  std::string operation;  // "upsert" or "delete"
  Json payload;
  std::string clientTs;
  std::string opId;  // may be empty
};

struct LoggedOperation {
  int64_t version = 0;
  AcceptedOperation op;
  std::string deviceId;  // the device that pushed it
};

// One push's operations for the log.
struct AppendRequest {
  std::string businessId;
  std::string deviceId;
  std::vector<AcceptedOperation> ops;
  std::string receivedAt;
};

struct AppendResult {
  int64_t before = 0;   // the business's version before the append
  int64_t version = 0;  // the business's version after the append
  // Per input operation: true when it was appended, false when an operation
  // with the same opId was already in the log (a push sent again after its
  // answer was lost) and was therefore not applied twice.
  std::vector<bool> appended;
};

class Storage {
 public:
  virtual ~Storage() = default;

  // Creates user, business and membership together. Fails with kEmailTaken
  // when the e-mail already belongs to a user.
  virtual Status createAccount(const Account& account) = 0;
  // The account of a user by e-mail (lower case); nullopt when there is none.
  virtual Result<std::optional<Account>> findAccount(const std::string& email) = 0;
  // The account of a user by id and business (for renewals).
  virtual Result<std::optional<Account>> findAccountById(const std::string& userId, const std::string& businessId) = 0;
  virtual Status markVerified(const std::string& userId) = 0;
  // Counts a wrong verification code against the user. The count starts
  // again from one when `windowMillis` have passed since the first failure it
  // holds.
  virtual Status recordVerificationFailure(const std::string& userId, int64_t nowMillis, int64_t windowMillis) = 0;
  // Keeps `pending` beside its e-mail's unverified account, with at most
  // `keep` of the newest for that e-mail; drops those expired by `nowMillis`.
  virtual Status addPendingRegistration(const PendingRegistration& pending, size_t keep, int64_t nowMillis) = 0;
  virtual Result<std::vector<PendingRegistration>> pendingRegistrations(const std::string& email) = 0;
  // The pending registration's code was verified: the unverified user takes
  // its name, password and code (expiring at `codeExpiresAtMillis`), their
  // business its name, currency and type; the user is verified, its refresh
  // tokens revoked, its failure count cleared and every pending registration
  // of the e-mail dropped, in one step. Fails when the user is verified
  // already.
  virtual Status completeRegistration(const std::string& userId, const PendingRegistration& pending) = 0;
  // Replaces the user's password hash and revokes every refresh token of the
  // user, in one step.
  virtual Status changePassword(const std::string& userId, const std::string& passwordHash) = 0;

  virtual Status storeRefreshToken(const RefreshTokenRecord& token) = 0;
  // Revokes every token of the family `tokenHash` belongs to (a sign-out);
  // false when no token has that hash.
  virtual Result<bool> revokeFamilyOf(const std::string& tokenHash) = 0;
  // Revokes every refresh token of the user (sign-out everywhere).
  virtual Status revokeUserTokens(const std::string& userId) = 0;
  // Spends `oldHash` and stores `next` (same family, user and business as the
  // old one, filled in here) in one step, remembering the time and the
  // successor's hash on the spent record. On Rotated and Replayed, *spent
  // receives the old record.
  //
  // A spent token presented again is Replayed, and nothing is written, only
  // when all of these hold: it was spent at most `graceMillis` before
  // `nowMillis`, `next.tokenHash` is the successor it was spent for, and that
  // successor is neither spent nor revoked (so only the newest token's
  // immediate predecessor qualifies). Any other spent token revokes its
  // family (Reused). The caller makes successors reproducible (see
  // AccessTokens::successorOf); storage only compares hashes.
  virtual Result<RotateOutcome> rotateRefreshToken(const std::string& oldHash, RefreshTokenRecord next,
                                                   int64_t nowMillis, int64_t graceMillis,
                                                   RefreshTokenRecord* spent) = 0;

  // Appends each request's operations to its business's log, one version
  // each, and updates the row sets: every request of the group in one
  // transaction and one commit (a group commit), taken in the group's order,
  // so two pushes of one business get their versions in that order. One
  // result per request; a request without operations only reads its
  // business's version. Fails whole: then nothing of the group is kept.
  virtual Result<std::vector<AppendResult>> appendGroup(const std::vector<AppendRequest>& group) = 0;
  // One push alone.
  Result<AppendResult> appendOperations(const std::string& businessId, const std::string& deviceId,
                                        const std::vector<AcceptedOperation>& ops, const std::string& receivedAt) {
    auto results = appendGroup({AppendRequest{businessId, deviceId, ops, receivedAt}});
    if (!results) return results.takeError();
    return std::move(results->front());
  }
  // At most `limit` operations with a version above `sinceVersion`, in order,
  // and no more once their payloads reach `maxBytes` (the operation that
  // crosses it is the last; the first is always given).
  virtual Result<std::vector<LoggedOperation>> operationsAfter(const std::string& businessId, int64_t sinceVersion,
                                                               int limit, size_t maxBytes) = 0;
  virtual Result<int64_t> currentVersion(const std::string& businessId) = 0;
  // entity -> every row id the business currently holds (deleted rows gone).
  virtual Result<std::map<std::string, std::vector<std::string>>> rowIds(const std::string& businessId) = 0;
};

inline constexpr const char* kEmailTaken = "email already registered";

}  // namespace kivora::cloud
