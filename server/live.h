// The live channel: Socket.IO (Engine.IO 4, WebSocket only) namespace "/sync".
//
// A client connects to the namespace, then emits "join_business" with its
// access token; a valid token puts the socket into its business's room (a
// later join with another token moves it). After every accepted push the
// service emits "sync:update" to that room. An invalid token gets a
// CONNECT_ERROR on the namespace and leaves it. A session lasts as long as
// the token it last joined with: when that token expires the hub sends the
// namespace DISCONNECT and closes the connection, so an expired sign-in hears
// nothing more; the device then renews its token and joins again. A join with
// a newer token extends the session. The hub pings every pingInterval and
// drops a socket that does not answer within pingTimeout. A socket that has
// not joined a hall within joinTimeout is closed.
//
// Transport-free: the server hands each socket's text frames in and sends
// what the hub gives back; timers come from the Timers seam.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/platform/clock.h"
#include "core/platform/log.h"
#include "core/platform/random.h"
#include "core/platform/timers.h"
#include "core/util/json.h"
#include "server/tokens.h"

namespace kivora::cloud {

inline constexpr const char* kLiveNamespace = "/sync";

struct LiveTiming {
  int64_t pingIntervalMillis = 25'000;
  int64_t pingTimeoutMillis = 20'000;
  int64_t maxPayload = 1'000'000;
  // A socket that has not joined a hall within this is closed (also after it
  // left one): connections are not held open by anyone without a token.
  int64_t joinTimeoutMillis = 10'000;
};

class LiveHub {
 public:
  using ClientId = uint64_t;
  // One frame, shared by every socket it goes to: an update to a room is
  // held once however many sockets still have it to write.
  using Frame = std::shared_ptr<const std::string>;
  using Send = std::function<void(Frame frame)>;
  using Close = std::function<void()>;

  // The claims of a valid access token; nullopt for anything else.
  using TokenCheck = std::function<std::optional<AccessClaims>(std::string_view token)>;

  // `clock` is the one the token check reads, so expiry timers agree with it.
  LiveHub(TokenCheck check, Timers& timers, const Clock& clock, Random& random, Log& log, LiveTiming timing);
  ~LiveHub();

  // A WebSocket was accepted: sends the Engine.IO open packet through `send`.
  // `close` ends the WebSocket; the server then calls closed().
  ClientId open(Send send, Close close);
  // One text frame from the client.
  void receive(ClientId id, std::string_view frame);
  // The WebSocket is gone (either side closed it).
  void closed(ClientId id);
  // "sync:update" to every socket in the business's room.
  void announce(const std::string& businessId, const Json& update);

  size_t clientCount() const { return clients_.size(); }
  // Whether the socket is in a hall's room.
  bool joined(ClientId id) const;
  // Whether any socket here is in the business's room.
  bool hasRoom(const std::string& businessId) const { return rooms_.count(businessId) > 0; }

 private:
  struct Client;
  void emitTo(Client& c, const std::string& frame);
  void emitTo(Client& c, const Frame& frame);
  // Closes the socket unless it joins a hall in time.
  void awaitJoin(ClientId id, Client& c);
  void leaveRoom(ClientId id, Client& c);
  void drop(ClientId id, const std::string& why);
  void schedulePing(ClientId id);
  // Ends the session when the token it joined with expires.
  void scheduleExpiry(ClientId id, Client& c, int64_t expiresAtSeconds);

  TokenCheck check_;
  Timers& timers_;
  const Clock& clock_;
  Random& random_;
  Log& log_;
  LiveTiming timing_;
  ClientId nextId_ = 1;
  std::map<ClientId, std::unique_ptr<Client>> clients_;
  std::map<std::string, std::set<ClientId>> rooms_;
};

}  // namespace kivora::cloud
