// Storage in one SQLite file in the service's data folder.
//
// The file runs in WAL mode with synchronous=FULL: a push is answered only
// after its transaction is on disk, so neither a killed process nor a power
// cut loses an answered push. Versions live in the same transaction as the
// log append and the row set, so they have no gap and no repeat.
#pragma once

#include <memory>
#include <string>

#include "server/storage.h"

namespace kivora::cloud {

class SqliteStorage : public Storage {
 public:
  // Opens (creating when absent) `path` and brings its schema up to date.
  static Result<std::unique_ptr<SqliteStorage>> open(const std::string& path);
  ~SqliteStorage() override;

  Status createAccount(const Account& account) override;
  Result<std::optional<Account>> findAccount(const std::string& email) override;
  Result<std::optional<Account>> findAccountById(const std::string& userId, const std::string& businessId) override;
  Status markVerified(const std::string& userId) override;
  Status recordVerificationFailure(const std::string& userId, int64_t nowMillis, int64_t windowMillis) override;
  Status addPendingRegistration(const PendingRegistration& pending, size_t keep, int64_t nowMillis) override;
  Result<std::vector<PendingRegistration>> pendingRegistrations(const std::string& email) override;
  Status completeRegistration(const std::string& userId, const PendingRegistration& pending) override;
  Status changePassword(const std::string& userId, const std::string& passwordHash) override;
  Result<bool> revokeFamilyOf(const std::string& tokenHash) override;
  Status revokeUserTokens(const std::string& userId) override;
  Status storeRefreshToken(const RefreshTokenRecord& token) override;
  Result<RotateOutcome> rotateRefreshToken(const std::string& oldHash, RefreshTokenRecord next, int64_t nowMillis,
                                           int64_t graceMillis, RefreshTokenRecord* spent) override;
  Result<std::vector<AppendResult>> appendGroup(const std::vector<AppendRequest>& group) override;
  Result<std::vector<LoggedOperation>> operationsAfter(const std::string& businessId, int64_t sinceVersion, int limit,
                                                       size_t maxBytes) override;
  Result<int64_t> currentVersion(const std::string& businessId) override;
  Result<std::map<std::string, std::vector<std::string>>> rowIds(const std::string& businessId) override;

 private:
  struct Impl;
  explicit SqliteStorage(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivora::cloud
