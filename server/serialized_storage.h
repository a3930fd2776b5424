// A Storage shared by the service's worker threads: each call runs whole
// under one lock, so the calls of different requests never interleave on the
// one database connection beneath (every call is one transaction already).
// Password hashing and the rest of a request's work run outside the lock.
#pragma once

#include <mutex>

#include "server/storage.h"

namespace kivora::cloud {

class SerializedStorage : public Storage {
 public:
  explicit SerializedStorage(Storage& inner) : inner_(inner) {}

  Status createAccount(const Account& account) override {
    std::lock_guard lock(mutex_);
    return inner_.createAccount(account);
  }
  Result<std::optional<Account>> findAccount(const std::string& email) override {
    std::lock_guard lock(mutex_);
    return inner_.findAccount(email);
  }
  Result<std::optional<Account>> findAccountById(const std::string& userId, const std::string& businessId) override {
    std::lock_guard lock(mutex_);
    return inner_.findAccountById(userId, businessId);
  }
  Status markVerified(const std::string& userId) override {
    std::lock_guard lock(mutex_);
    return inner_.markVerified(userId);
  }
  Status recordVerificationFailure(const std::string& userId, int64_t nowMillis, int64_t windowMillis) override {
    std::lock_guard lock(mutex_);
    return inner_.recordVerificationFailure(userId, nowMillis, windowMillis);
  }
  Status addPendingRegistration(const PendingRegistration& pending, size_t keep, int64_t nowMillis) override {
    std::lock_guard lock(mutex_);
    return inner_.addPendingRegistration(pending, keep, nowMillis);
  }
  Result<std::vector<PendingRegistration>> pendingRegistrations(const std::string& email) override {
    std::lock_guard lock(mutex_);
    return inner_.pendingRegistrations(email);
  }
  Status completeRegistration(const std::string& userId, const PendingRegistration& pending) override {
    std::lock_guard lock(mutex_);
    return inner_.completeRegistration(userId, pending);
  }
  Status changePassword(const std::string& userId, const std::string& passwordHash) override {
    std::lock_guard lock(mutex_);
    return inner_.changePassword(userId, passwordHash);
  }
  Status storeRefreshToken(const RefreshTokenRecord& token) override {
    std::lock_guard lock(mutex_);
    return inner_.storeRefreshToken(token);
  }
  Result<bool> revokeFamilyOf(const std::string& tokenHash) override {
    std::lock_guard lock(mutex_);
    return inner_.revokeFamilyOf(tokenHash);
  }
  Status revokeUserTokens(const std::string& userId) override {
    std::lock_guard lock(mutex_);
    return inner_.revokeUserTokens(userId);
  }
  Result<RotateOutcome> rotateRefreshToken(const std::string& oldHash, RefreshTokenRecord next, int64_t nowMillis,
                                           int64_t graceMillis, RefreshTokenRecord* spent) override {
    std::lock_guard lock(mutex_);
    return inner_.rotateRefreshToken(oldHash, std::move(next), nowMillis, graceMillis, spent);
  }
  Result<std::vector<AppendResult>> appendGroup(const std::vector<AppendRequest>& group) override {
    std::lock_guard lock(mutex_);
    return inner_.appendGroup(group);
  }
  Result<std::vector<LoggedOperation>> operationsAfter(const std::string& businessId, int64_t sinceVersion, int limit,
                                                       size_t maxBytes) override {
    std::lock_guard lock(mutex_);
    return inner_.operationsAfter(businessId, sinceVersion, limit, maxBytes);
  }
  Result<int64_t> currentVersion(const std::string& businessId) override {
    std::lock_guard lock(mutex_);
    return inner_.currentVersion(businessId);
  }
  Result<std::map<std::string, std::vector<std::string>>> rowIds(const std::string& businessId) override {
    std::lock_guard lock(mutex_);
    return inner_.rowIds(businessId);
  }

 private:
  Storage& inner_;
  std::mutex mutex_;
};

}  // namespace kivora::cloud
