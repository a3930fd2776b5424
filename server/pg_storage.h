// Storage in a PostgreSQL database, for several kivora-cloud instances
// sharing one database behind a load balancer.
//
// Every statement is prepared once per connection and given its values as
// parameters. A push locks its business's row (SELECT … FOR UPDATE) before it
// looks at the log, so pushes to one business from any number of instances
// take their versions one after another: no gap, no repeat. In the same
// transaction the push notifies kNotifyChannel with its business and
// versions; the notification goes out when the transaction commits, and
// every instance listening (PgListener) reads the operations itself.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "server/storage.h"

namespace kivora::cloud {

inline constexpr const char* kNotifyChannel = "kivora_sync";

// True for a `--database` value this storage takes (postgresql:// or postgres://).
bool isPostgresUri(const std::string& uri);
// The URI with any password replaced by "***", for messages and the log.
std::string redactedUri(const std::string& uri);

class PgStorage : public Storage {
 public:
  // Connects to `uri` (a libpq connection URI) and brings the schema up to
  // date; instances starting together take turns at the migration. Calls
  // may come from several threads at once: each borrows one of at most
  // `connections` connections for its length (a pool), so account work and
  // sync work do not wait for each other.
  static Result<std::unique_ptr<PgStorage>> open(const std::string& uri, size_t connections = 4);
  ~PgStorage() override;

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
  explicit PgStorage(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One accepted push as another instance announced it.
struct PushNotice {
  std::string businessId;
  int64_t firstVersion = 0;  // the push's first operation
  int64_t version = 0;       // the business's version after it
};

// A connection that LISTENs on kNotifyChannel. Its socket goes into the
// caller's event loop; when the socket is readable, read() collects what came.
class PgListener {
 public:
  static Result<std::unique_ptr<PgListener>> open(const std::string& uri);
  ~PgListener();
  int socket() const;
  // Everything that arrived; fails when the connection is gone.
  Result<std::vector<PushNotice>> read();

 private:
  struct Impl;
  explicit PgListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivora::cloud
