// The REST API under /api/v1: routes a request to the account or sync
// service and gives the reply. Transport-free, so the HTTP server stays a
// thin shell around it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "server/accounts.h"
#include "server/reply.h"
#include "server/sync_service.h"

namespace kivora::cloud {

inline constexpr const char* kApiPrefix = "/api/v1";
// A push carries at most kMaxPushOperations operations (a device sends its
// offline backlog in pages of that many); the body limit leaves room for a
// page of large rows. Everything else is small.
inline constexpr size_t kMaxPushBody = 32 * 1024 * 1024;
inline constexpr size_t kMaxOtherBody = 64 * 1024;
// Rows are flat; deeper bodies are refused before anything copies or writes
// them out (both recurse once per level).
inline constexpr int kMaxBodyDepth = 32;

struct ApiRequest {
  std::string method;  // "GET", "POST", …
  std::string target;  // path and query as sent
  std::string authorization;
  std::string body;
  std::string address;  // the client's address, for rate limits
};

// A push body larger than this is read and checked before it joins the
// sync lane, and is stored in a group of its own (see Api::ready).
inline constexpr size_t kLargePushBody = 64 * 1024;

class Api {
 public:
  Api(Accounts& accounts, SyncService& sync) : accounts_(accounts), sync_(sync) {}
  Reply handle(const ApiRequest& request);

  // A request that passed routing, parsing and (where needed) the token.
  struct Parsed {
    std::string route;  // after the prefix
    std::optional<AccessClaims> who;
    Json body;
  };
  // A request for the sync lane, possibly read and checked already.
  struct Ready {
    ApiRequest request;
    std::optional<std::variant<Reply, Parsed>> parsed;  // empty: read on the lane
    std::optional<SyncService::CheckedPush> push;       // a push checked ahead
    // A large push: stored in a group of its own, so that the small pushes
    // that came with it do not wait for it.
    bool large = false;
  };
  // Reads, routes, authenticates and (for a push) checks every operation:
  // everything but storing. Thread-safe: a large push's parse and check, most
  // of its cost, can so be done off the sync lane.
  Ready ready(ApiRequest request) const;
  // Requests of the sync lane taken together: each answered as handle()
  // would in the order given, the pushes among them stored together
  // (SyncService::pushGroup).
  std::vector<Reply> handleGroup(std::vector<Ready> requests);
  std::vector<Reply> handleGroup(const std::vector<ApiRequest>& requests);
  // The largest body accepted for a request to `target`.
  static size_t bodyLimit(std::string_view target);

 private:
  std::variant<Reply, Parsed> parse(const ApiRequest& request) const;
  Reply dispatch(const ApiRequest& request, const Parsed& parsed);

  Accounts& accounts_;
  SyncService& sync_;
};

std::string_view pathOf(std::string_view target);
// The raw value of a query parameter (not decoded); nullopt when absent.
std::optional<std::string> rawQueryParam(std::string_view target, std::string_view name);

}  // namespace kivora::cloud
