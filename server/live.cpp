/*
 * LiveHub runs the server side of Engine.IO connections for live sync. open registers a client,
 * sends the Engine.IO open handshake, and starts a ping interval and a join deadline. receive
 * decodes each incoming frame and handles pongs, namespace connects and disconnects, and the
 * join_business event, whose token check places the client in a room keyed by business id.
 * announce broadcasts a sync:update event to one room. Each client holds four timer ids; closed
 * clears them, and every timer callback looks the client up by id again because it may already be
 * gone.
 */
#include "server/live.h"

#include <algorithm>

#include "core/cloud/engine_io.h"
#include "server/tokens.h"

namespace kivora::cloud {

namespace {

constexpr const char* kJoinEvent = "join_business";
constexpr const char* kUpdateEvent = "sync:update";
constexpr const char* kBadToken = "invalid or expired access token";

// Fifteen random bytes encode to exactly 20 base64url characters with no padding, since 15 is a
// multiple of 3.
std::string randomSid(Random& random) {
  std::string bytes(15, '\0');
  random.fill(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
  return base64UrlEncode(bytes);
}

// Every Socket.IO packet travels inside an Engine.IO Message packet, so outgoing namespace traffic
// goes through here.
std::string message(const SocketPacket& packet) {
  return encodeEnginePacket({EnginePacketType::Message, encodeSocketPacket(packet)});
}

}  // namespace

struct LiveHub::Client {
  Send send;
  Close close;
  bool inNamespace = false;
  std::string businessId;  // the room joined, empty before a valid join
  TimerId pingTimer = 0;
  // Nonzero while a ping waits for its pong; the ping interval skips sending while it is set.
  TimerId pongDeadline = 0;
  TimerId expiry = 0;  // the joined token's end
  // Nonzero while a client without a room is on the clock to join one.
  TimerId joinDeadline = 0;
};

LiveHub::LiveHub(TokenCheck check, Timers& timers, const Clock& clock, Random& random, Log& log, LiveTiming timing)
    : check_(std::move(check)), timers_(timers), clock_(clock), random_(random), log_(log), timing_(timing) {}

// The timer callbacks capture this, so each pending timer is cleared before the hub goes away.
LiveHub::~LiveHub() {
  for (auto& [id, c] : clients_) {
    timers_.clear(c->pingTimer);
    timers_.clear(c->pongDeadline);
    timers_.clear(c->expiry);
    timers_.clear(c->joinDeadline);
  }
}

bool LiveHub::joined(ClientId id) const {
  auto it = clients_.find(id);
  return it != clients_.end() && !it->second->businessId.empty();
}

// Does nothing if a deadline is already armed, so repeated calls from leaveRoom never stack
// timers; when it fires, the client is dropped only if it still has no room.
void LiveHub::awaitJoin(ClientId id, Client& c) {
  if (c.joinDeadline) return;
  c.joinDeadline = timers_.setTimeout(timing_.joinTimeoutMillis, [this, id] {
    auto it = clients_.find(id);
    if (it == clients_.end()) return;
    it->second->joinDeadline = 0;
    if (it->second->businessId.empty()) drop(id, "did not join a hall in time");
  });
}

LiveHub::ClientId LiveHub::open(Send send, Close close) {
  const ClientId id = nextId_++;
  auto c = std::make_unique<Client>();
  c->send = std::move(send);
  c->close = std::move(close);
  EngineOpen hello;
  hello.sid = randomSid(random_);
  hello.pingInterval = timing_.pingIntervalMillis;
  hello.pingTimeout = timing_.pingTimeoutMillis;
  hello.maxPayload = timing_.maxPayload;
  // The reference stays valid after the move because the unique_ptr keeps the Client at the same
  // address.
  Client& ref = *c;
  clients_[id] = std::move(c);
  emitTo(ref, encodeEngineOpen(hello));
  schedulePing(id);
  awaitJoin(id, ref);
  return id;
}

void LiveHub::schedulePing(ClientId id) {
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  it->second->pingTimer = timers_.setInterval(timing_.pingIntervalMillis, [this, id] {
    auto found = clients_.find(id);
    if (found == clients_.end()) return;
    Client& c = *found->second;
    if (c.pongDeadline) return;  // the last ping is still waiting for its pong
    emitTo(c, encodeEnginePacket({EnginePacketType::Ping, ""}));
    // Sending may have closed a connection that stopped reading.
    found = clients_.find(id);
    if (found == clients_.end()) return;
    found->second->pongDeadline = timers_.setTimeout(timing_.pingTimeoutMillis, [this, id] {
      // The id is zeroed before drop, so closed does not clear the timer that is already firing.
      if (auto again = clients_.find(id); again != clients_.end()) again->second->pongDeadline = 0;
      drop(id, "missed its pong");
    });
  });
}

void LiveHub::scheduleExpiry(ClientId id, Client& c, int64_t expiresAtSeconds) {
  timers_.clear(c.expiry);
  // For example, expiresAtSeconds 1000 with nowMillis 999500 gives a delay of 500; a token that
  // has already expired gives 0 rather than a negative delay.
  const int64_t left = std::max<int64_t>(0, expiresAtSeconds * 1000 - clock_.nowMillis());
  c.expiry = timers_.setTimeout(left, [this, id] {
    auto it = clients_.find(id);
    if (it == clients_.end()) return;
    Client& client = *it->second;
    client.expiry = 0;
    log_.info("[live] a session's access token expired; closing its connection");
    // The namespace DISCONNECT first: a Socket.IO client takes it as the
    // server's decision and does not rejoin with the same token.
    leaveRoom(id, client);
    client.inNamespace = false;
    emitTo(client, message(SocketPacket::disconnect(kLiveNamespace)));
    drop(id, "");
  });
}

void LiveHub::leaveRoom(ClientId id, Client& c) {
  // A client that never joined has nothing to leave and does not re-arm the join deadline here.
  if (c.businessId.empty()) return;
  auto room = rooms_.find(c.businessId);
  if (room != rooms_.end()) {
    room->second.erase(id);
    // Empty rooms are erased, so rooms_ holds only occupied business ids.
    if (room->second.empty()) rooms_.erase(room);
  }
  c.businessId.clear();
  // Leaving a room starts the join clock again, so a client must rejoin or be dropped.
  awaitJoin(id, c);
}

// The string is copied into a shared Frame; announce builds one Frame and shares it across all
// members.
void LiveHub::emitTo(Client& c, const std::string& frame) { emitTo(c, std::make_shared<const std::string>(frame)); }

void LiveHub::emitTo(Client& c, const Frame& frame) {
  if (c.send) c.send(frame);
}

void LiveHub::receive(ClientId id, std::string_view frame) {
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  Client& c = *it->second;
  auto packet = decodeEnginePacket(frame);
  if (!packet) return drop(id, "sent a malformed frame (" + packet.error() + ")");
  switch (packet->type) {
    case EnginePacketType::Pong:
      timers_.clear(c.pongDeadline);
      c.pongDeadline = 0;
      return;
    case EnginePacketType::Close: return drop(id, "");
    case EnginePacketType::Noop: return;
    case EnginePacketType::Message: break;
    default: return drop(id, "sent an unexpected Engine.IO packet");
  }
  auto sp = decodeSocketPacket(packet->data);
  if (!sp) return drop(id, "sent a malformed packet (" + sp.error() + ")");
  // Traffic for any other namespace is ignored and the connection stays open; only a connect
  // attempt gets an error back.
  if (sp->nsp != kLiveNamespace) {
    if (sp->type == SocketPacketType::Connect)
      emitTo(c, message(SocketPacket::connectError(sp->nsp, "Invalid namespace")));
    return;
  }
  switch (sp->type) {
    case SocketPacketType::Connect:
      c.inNamespace = true;
      emitTo(c, message(SocketPacket::connect(kLiveNamespace, Json{{"sid", randomSid(random_)}})));
      return;
    case SocketPacketType::Disconnect:
      c.inNamespace = false;
      // Expiry is cancelled because the client no longer holds a joined token; leaveRoom then
      // re-arms the join deadline.
      timers_.clear(c.expiry);
      c.expiry = 0;
      leaveRoom(id, c);
      return;
    case SocketPacketType::Event: break;
    default: return;  // acks and the rest carry nothing for the service
  }
  // A join sent before the namespace connect is silently ignored.
  if (!c.inNamespace || sp->eventName() != kJoinEvent) return;
  const Json arg = sp->eventArgument();
  std::optional<AccessClaims> who;
  // Any argument that is not an object with a string token leaves who empty and is handled like a
  // rejected token.
  if (arg.is_object() && arg.contains("token") && arg["token"].is_string())
    who = check_(arg["token"].get<std::string>());
  if (!who) {
    // Out of the namespace and out of any room: the client hears why.
    timers_.clear(c.expiry);
    c.expiry = 0;
    leaveRoom(id, c);
    c.inNamespace = false;
    emitTo(c, message(SocketPacket::connectError(kLiveNamespace, kBadToken)));
    return;
  }
  // Rejoining the same business keeps the membership and only refreshes the expiry timer below.
  if (c.businessId != who->businessId) {
    leaveRoom(id, c);
    c.businessId = who->businessId;
    rooms_[c.businessId].insert(id);
  }
  timers_.clear(c.joinDeadline);
  c.joinDeadline = 0;
  scheduleExpiry(id, c, who->expiresAtSeconds);
  // The ack is sent only when the client asked for one, and it carries [{"ok": true}].
  if (sp->ackId) {
    SocketPacket ack;
    ack.type = SocketPacketType::Ack;
    ack.nsp = kLiveNamespace;
    ack.ackId = sp->ackId;
    ack.data = Json::array({Json{{"ok", true}}});
    emitTo(c, message(ack));
  }
}

void LiveHub::drop(ClientId id, const std::string& why) {
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  if (!why.empty()) log_.warn("[live] closing a connection that " + why);
  // The callback is copied out first because closed destroys the Client that owns it, and it runs
  // only after the hub's state is already gone.
  Close close = it->second->close;
  closed(id);
  if (close) close();
}

void LiveHub::closed(ClientId id) {
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  Client& c = *it->second;
  timers_.clear(c.pingTimer);
  timers_.clear(c.pongDeadline);
  timers_.clear(c.expiry);
  leaveRoom(id, c);
  // This is cleared after leaveRoom, because leaveRoom may have just armed a new join deadline.
  timers_.clear(c.joinDeadline);
  clients_.erase(it);
}

void LiveHub::announce(const std::string& businessId, const Json& update) {
  auto room = rooms_.find(businessId);
  if (room == rooms_.end()) return;
  const Frame frame =
      std::make_shared<const std::string>(message(SocketPacket::event(kLiveNamespace, kUpdateEvent, update)));
  // A send may close a connection that stopped reading, which leaves the room.
  const std::set<ClientId> members = room->second;
  for (ClientId id : members) {
    auto it = clients_.find(id);
    if (it != clients_.end()) emitTo(*it->second, frame);
  }
}

}  // namespace kivora::cloud
