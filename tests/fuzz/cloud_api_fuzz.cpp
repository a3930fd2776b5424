// Requests to kivora-cloud's REST API as a client on the internet can send
// them, handled by the service itself over a real SQLite store (in memory)
// with one signed-up hall. Whatever arrives, the handler answers without
// throwing, never with a server error, and every refusal carries the error
// body the application reads.
//
// Input: the first byte picks the route (or takes the path from the input),
// the second whether a valid, an expired or a forged access token comes
// along; then the rest of the target (a query) up to the first newline, and
// the request body.
#include <sodium.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/platform/testing/fakes.h"
#include "server/accounts.h"
#include "server/api.h"
#include "server/sqlite_storage.h"
#include "server/sync_service.h"
#include "server/tokens.h"
#include "tests/fuzz/fuzz_support.h"

using namespace kivora;
using namespace kivora::cloud;

namespace {

struct Fixture {
  testing::FakeClock clock;
  testing::SeededRandom random;
  fuzz::NullLog log;
  std::unique_ptr<Storage> storage;
  AccessTokens tokens{std::string(32, 'k')};
  std::unique_ptr<Accounts> accounts;
  std::unique_ptr<SyncService> sync;
  std::unique_ptr<Api> api;
  std::string valid, expired, forged;

  Fixture() {
    FUZZ_CHECK(sodium_init() >= 0);
    auto opened = SqliteStorage::open(":memory:");
    FUZZ_CHECK(opened.ok());
    storage = std::move(*opened);
    Account a;
    a.user = {"user-1", "owner@example.test", "Owner", "hash", true, "", "2026-01-01T00:00:00.000Z"};
    a.business = {"biz-1", "Hall", "KZT", "billiard", "2026-01-01T00:00:00.000Z"};
    a.membership = {"user-1", "biz-1", "owner", ownerPermissions()};
    FUZZ_CHECK(storage->createAccount(a).ok());
    accounts = std::make_unique<Accounts>(*storage, tokens, clock, random, log, false);
    sync = std::make_unique<SyncService>(*storage, clock, log);
    api = std::make_unique<Api>(*accounts, *sync);
    const int64_t now = clock.nowMillis() / 1000;
    valid = "Bearer " + tokens.issue(AccessClaims{"user-1", "biz-1", "owner", now + 900});
    expired = "Bearer " + tokens.issue(AccessClaims{"user-1", "biz-1", "owner", now - 1});
    forged = "Bearer " + AccessTokens(std::string(32, 'x')).issue(AccessClaims{"user-1", "biz-1", "owner", now + 900});
  }
};

// The store grows with every accepted push or sign-up; a fresh one now and
// then keeps a long run within its memory limit.
Fixture& fixture() {
  static Fixture* f = nullptr;
  static unsigned used = 0;
  if (f == nullptr || ++used % 20000 == 0) {
    delete f;
    f = new Fixture;
  }
  return *f;
}

struct Route {
  const char* method;
  const char* path;
};
constexpr Route kRoutes[] = {
    {"POST", "/api/v1/sync/push"},     {"GET", "/api/v1/sync/pull"},     {"GET", "/api/v1/sync/checksum"},
    {"POST", "/api/v1/auth/login"},    {"POST", "/api/v1/auth/refresh"}, {"POST", "/api/v1/auth/verify-email"},
    {"POST", "/api/v1/auth/register"}, {"GET", "/api/v1/health"},
};
constexpr size_t kRouteCount = sizeof kRoutes / sizeof kRoutes[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Fixture& f = fixture();
  const size_t pick = data[0] % (kRouteCount + 1);
  const uint8_t auth = data[1];
  std::string_view rest = fuzz::asText(data + 2, size - 2);
  const size_t newline = rest.find('\n');
  const std::string_view suffix = newline == std::string_view::npos ? rest : rest.substr(0, newline);
  const std::string_view body = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);

  ApiRequest request;
  if (pick < kRouteCount) {
    request.method = kRoutes[pick].method;
    request.target = std::string(kRoutes[pick].path) + std::string(suffix);
  } else {
    // Method and target from the input: "METHOD /path?query".
    const size_t space = suffix.find(' ');
    request.method = std::string(suffix.substr(0, space));
    request.target = space == std::string_view::npos ? "" : std::string(suffix.substr(space + 1));
  }
  switch (auth % 4) {
    case 0: request.authorization = f.valid; break;
    case 1: request.authorization = f.expired; break;
    case 2: request.authorization = f.forged; break;
    default: request.authorization = ""; break;
  }
  request.body = std::string(body);
  request.address = "203.0.113." + std::to_string(auth >> 2);

  Reply reply = f.api->handle(request);
  FUZZ_CHECK(reply.status >= 200 && reply.status < 500);
  FUZZ_CHECK(reply.body.is_object());
  if (reply.status >= 400) {
    FUZZ_CHECK(reply.body.contains("statusCode") && reply.body["statusCode"] == reply.status);
    FUZZ_CHECK(reply.body.contains("code") && reply.body["code"].is_string());
    FUZZ_CHECK(reply.body.contains("message") && reply.body["message"].is_string());
  }
  // As the server writes it: any text the reply echoes must not stop it.
  (void)reply.body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}
