/*
 * Routes requests under kApiPrefix to Accounts and SyncService. parse checks the path, the method,
 * the JSON body's depth and push size and, for every route but /health and the open auth routes,
 * the access token; dispatch then calls the handler for the route. handleGroup answers a batch in
 * the order given, sending runs of consecutive authenticated pushes to sync_.pushGroup together.
 * ready does the parsing and push check ahead of time and frees the raw body, so handleGroup only
 * has to store.
 */
#include "server/api.h"

#include <algorithm>
#include <iterator>

#include "core/cloud/sync_transport.h"

namespace kivora::cloud {

// Cuts at the first '?' or '#': "/api/v1/sync/pull?since_version=3" gives "/api/v1/sync/pull";
// with neither, find_first_of gives npos and the whole target is kept.
std::string_view pathOf(std::string_view target) { return target.substr(0, target.find_first_of("?#")); }

// The first pair whose name matches wins, and its value is returned without percent-decoding:
// "?x=1&since_version=7#f" gives "7", a bare "since_version" gives an empty string, and an absent
// name gives nullopt.
std::optional<std::string> rawQueryParam(std::string_view target, std::string_view name) {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name)
      return eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return std::nullopt;
}

// Compared after pathOf, so a query string does not change which limit applies.
size_t Api::bodyLimit(std::string_view target) {
  return pathOf(target) == "/api/v1/sync/push" ? kMaxPushBody : kMaxOtherBody;
}

Reply Api::handle(const ApiRequest& req) {
  auto parsed = parse(req);
  if (auto* reply = std::get_if<Reply>(&parsed)) return std::move(*reply);
  return dispatch(req, std::get<Parsed>(parsed));
}

Api::Ready Api::ready(ApiRequest request) const {
  Ready r{std::move(request), std::nullopt, std::nullopt, false};
  // Measured before the body is cleared below.
  r.large = r.request.body.size() > kLargePushBody;
  r.parsed = parse(r.request);
  // The parsed Json holds what dispatch needs, which from the request is only address and target;
  // the raw body's memory is released.
  r.request.body.clear();
  r.request.body.shrink_to_fit();
  if (auto* p = std::get_if<Parsed>(&*r.parsed); p && p->route == "/sync/push" && p->who)
    r.push = sync_.check(*p->who, std::move(p->body));
  return r;
}

std::vector<Reply> Api::handleGroup(const std::vector<ApiRequest>& requests) {
  std::vector<Ready> ready;
  ready.reserve(requests.size());
  // With parsed left empty, handleGroup parses each request itself.
  for (const auto& request : requests) ready.push_back(Ready{request, std::nullopt, std::nullopt, false});
  return handleGroup(std::move(ready));
}

std::vector<Reply> Api::handleGroup(std::vector<Ready> requests) {
  std::vector<Reply> out(requests.size());
  // Consecutive pushes go to storage together; anything else between them
  // waits for the pushes before it, so the order is the order given.
  std::vector<SyncService::CheckedPush> pushes;
  std::vector<size_t> pushAt;
  auto flush = [&] {
    if (pushes.empty()) return;
    auto replies = sync_.pushGroup(std::move(pushes));
    // Reply k belongs to the push recorded at pushAt[k], putting each answer back at its request's
    // position.
    for (size_t k = 0; k < replies.size(); ++k) out[pushAt[k]] = std::move(replies[k]);
    pushes.clear();
    pushAt.clear();
  };
  for (size_t i = 0; i < requests.size(); ++i) {
    Ready& r = requests[i];
    if (!r.parsed) r.parsed = parse(r.request);
    if (auto* reply = std::get_if<Reply>(&*r.parsed)) {
      out[i] = std::move(*reply);
      continue;
    }
    Parsed& p = std::get<Parsed>(*r.parsed);
    if (p.route == "/sync/push" && p.who) {
      // Reuses the check made in ready when there is one, otherwise checks now.
      pushes.push_back(r.push ? std::move(*r.push) : sync_.check(*p.who, std::move(p.body)));
      pushAt.push_back(i);
      continue;
    }
    // Earlier pushes are stored first, so a pull that follows them in the group sees their data.
    flush();
    out[i] = dispatch(r.request, p);
  }
  flush();
  return out;
}

std::variant<Reply, Api::Parsed> Api::parse(const ApiRequest& req) const {
  const std::string_view path = pathOf(req.target);
  if (path.substr(0, std::string_view(kApiPrefix).size()) != kApiPrefix)
    return errorReply(404, "not_found", "No such resource");
  const std::string_view route = path.substr(std::string_view(kApiPrefix).size());

  struct Route {
    std::string_view path;
    const char* method;
  };
  static constexpr Route kRoutes[] = {
      {"/health", "GET"},           {"/auth/register", "POST"},        {"/auth/verify-email", "POST"},
      {"/auth/login", "POST"},      {"/auth/refresh", "POST"},         {"/auth/logout", "POST"},
      {"/auth/logout-all", "POST"}, {"/auth/change-password", "POST"}, {"/sync/push", "POST"},
      {"/sync/pull", "GET"},        {"/sync/checksum", "GET"}};
  const Route* found = nullptr;
  for (const auto& r : kRoutes)
    if (r.path == route) found = &r;
  if (!found) return errorReply(404, "not_found", "No such resource");
  // Checked before the token, so a wrong method answers 405 even without authorization.
  if (req.method != found->method) return errorReply(405, "method_not_allowed", "Method not allowed");
  // Answered before any body parsing or authentication.
  if (route == "/health") return Reply{200, Json{{"status", "ok"}}};

  Json body = Json::object();
  if (req.method == "POST") {
    bool tooDeep = false;
    // The elements of the top-level "operations" array, counted as they are
    // read: past the limit each further one is dropped as soon as it is read,
    // so an oversized push is refused without ever being held whole.
    const bool isPush = route == "/sync/push";
    bool inOperations = false;
    size_t operations = 0;
    body = Json::parse(
        req.body,
        [&](int depth, Json::parse_event_t event, Json& parsed) {
          // Sets the flag and drops the element; the flag alone decides the 400 below.
          if (depth > kMaxBodyDepth) {
            tooDeep = true;
            return false;
          }
          if (!isPush) return true;
          // A key at depth 1 is a top-level key; only elements inside the top-level "operations"
          // array are counted.
          if (depth == 1 && event == Json::parse_event_t::key) inOperations = parsed == "operations";
          if (depth == 2 && inOperations &&
              (event == Json::parse_event_t::value || event == Json::parse_event_t::object_start ||
               event == Json::parse_event_t::array_start))
            ++operations;
          return operations <= kMaxPushOperations;
        },
        false);
    if (tooDeep) return errorReply(400, "invalid_request", "Request body is nested too deeply");
    // Checked before is_discarded so an oversized push answers 413 rather than malformed_json.
    if (operations > kMaxPushOperations)
      return errorReply(413, "too_many_operations",
                        "A push carries at most " + std::to_string(kMaxPushOperations) + " operations");
    if (body.is_discarded()) return errorReply(400, "malformed_json", "Request body is not valid JSON");
    if (!body.is_object()) return errorReply(400, "invalid_request", "Request body must be a JSON object");
  }

  Parsed parsed{std::string(route), std::nullopt, std::move(body)};
  static constexpr std::string_view kOpen[] = {"/auth/register", "/auth/verify-email", "/auth/login", "/auth/refresh",
                                               "/auth/logout"};
  // Open routes return with who unset; dispatch handles all of them before it dereferences who.
  if (std::find(std::begin(kOpen), std::end(kOpen), route) != std::end(kOpen)) return parsed;
  parsed.who = accounts_.authenticate(req.authorization);
  if (!parsed.who) return errorReply(401, "unauthorized", "A valid access token is required");
  return parsed;
}

Reply Api::dispatch(const ApiRequest& req, const Parsed& p) {
  const std::string_view route = p.route;
  const Json& body = p.body;
  if (route == "/auth/register") return accounts_.registerAccount(body, req.address);
  if (route == "/auth/verify-email") return accounts_.verifyEmail(body, req.address);
  if (route == "/auth/login") return accounts_.login(body, req.address);
  if (route == "/auth/refresh") return accounts_.refresh(body);
  if (route == "/auth/logout") return accounts_.logout(body);
  // Only authenticated routes get here, and parse refused those without claims, so who is set.
  const AccessClaims& who = *p.who;
  if (route == "/auth/logout-all") return accounts_.logoutEverywhere(who);
  if (route == "/auth/change-password") return accounts_.changePassword(who, body, req.address);
  if (route == "/sync/push") return sync_.push(who, body);
  if (route == "/sync/pull") return sync_.pull(who, rawQueryParam(req.target, "since_version"));
  // /sync/checksum is the only route left here.
  return sync_.checksum(who);
}

}  // namespace kivora::cloud
