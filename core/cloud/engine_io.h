// Wire framing of the live sync channel: Engine.IO 4 packets carried in
// WebSocket text frames, and Socket.IO 4 packets carried inside an Engine.IO
// message. Both directions, so the client (LiveChannel) and the cloud service
// speak through the same code.
//
// Text only: binary packets (Engine.IO "b…", Socket.IO BINARY_EVENT/ACK) are
// refused, since neither side ever sends binary data.
//
// Decoding reads untrusted network input: every decode function returns a
// Result with one line of text naming what is wrong and never throws. The
// error text describes the shape only, never the content, so nothing the peer
// sent (a token in an event, say) ends up in a log line through it.
//
// Worked example, a client joining "/sync" and sending one event:
//
//   server → client  0{"sid":"x1","upgrades":[],"pingInterval":25000,"pingTimeout":20000,"maxPayload":1000000}
//   client → server  40/sync,                     (Engine.IO message "4" + Socket.IO CONNECT "0/sync,")
//   server → client  40/sync,{"sid":"n7"}
//   client → server  42/sync,["join_business",{"token":"…"}]
//   server → client  2                            (ping)    client → server  3   (pong)
//
//   encodeSocketPacket(SocketPacket::event("/sync", "join_business", data))
//       == R"(2/sync,["join_business",{...}])"
//   encodeEnginePacket({EnginePacketType::Message, that}) == "4" + that
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/json.h"
#include "core/util/result.h"

namespace kivora {

// ---------------------------------------------------------------- Engine.IO

enum class EnginePacketType { Open = 0, Close = 1, Ping = 2, Pong = 3, Message = 4, Upgrade = 5, Noop = 6 };

struct EnginePacket {
  EnginePacketType type = EnginePacketType::Message;
  std::string data;  // after the type digit; "probe" on an upgrade ping, the Socket.IO text on a message
};

// The handshake the server sends first, as the data of an Open packet.
struct EngineOpen {
  std::string sid;
  std::vector<std::string> upgrades;  // empty: WebSocket is the only transport offered
  int64_t pingInterval = 25000;       // ms between the server's pings
  int64_t pingTimeout = 20000;        // ms the server waits for a pong (and the client adds to the interval)
  int64_t maxPayload = 1000000;       // bytes

  Json toJson() const;
};

// The type digit followed by the data.
std::string encodeEnginePacket(const EnginePacket& packet);
// One WebSocket text frame. Refused: empty text, a type outside 0-6 and
// binary ("b…").
Result<EnginePacket> decodeEnginePacket(std::string_view text);

std::string encodeEngineOpen(const EngineOpen& open);  // the whole frame, "0{...}"
// The data of an Open packet. Needs `sid` (non-empty string) and positive
// integer `pingInterval` and `pingTimeout`; `upgrades` and `maxPayload` are
// optional but checked when present.
Result<EngineOpen> decodeEngineOpen(std::string_view data);

// ---------------------------------------------------------------- Socket.IO

enum class SocketPacketType {
  Connect = 0,
  Disconnect = 1,
  Event = 2,
  Ack = 3,
  ConnectError = 4,
  BinaryEvent = 5,  // never encoded or accepted
  BinaryAck = 6,    // never encoded or accepted
};

// Namespaces are paths of printable ASCII without "," ("/", "/sync"); the
// longest accepted, in bytes.
inline constexpr size_t kMaxNamespaceLength = 256;
// Deepest nesting of arrays and objects accepted in packet data; deeper
// input is refused before it is parsed, so hostile frames cannot exhaust the
// stack of the code that later copies or prints the value.
inline constexpr int kMaxJsonDepth = 64;

struct SocketPacket {
  SocketPacketType type = SocketPacketType::Event;
  std::string nsp = "/";
  std::optional<uint64_t> ackId;
  // What each type carries. CONNECT: an object or nothing (auth from the
  // client, {sid} from the server). DISCONNECT: nothing. EVENT: an array whose
  // first element is the name (a string, not a reserved one, or a number).
  // ACK: an array. CONNECT_ERROR: {"message": ...}, a plain string or nothing.
  std::optional<Json> data;

  static SocketPacket connect(std::string nsp, std::optional<Json> payload = std::nullopt);
  static SocketPacket disconnect(std::string nsp);
  static SocketPacket event(std::string nsp, const std::string& name, const Json& argument);
  static SocketPacket connectError(std::string nsp, const std::string& message);

  // For an EVENT: its name (the first element); "" for other packets.
  std::string eventName() const;
  // For an EVENT: its first argument (the second element), null when absent.
  Json eventArgument() const;
  // For a CONNECT_ERROR: the message text ({"message"} or a plain string).
  std::string errorMessage() const;
};

// Type digit, "nsp," unless the namespace is "/", the ack id, then the JSON
// data. Strings that are not valid UTF-8 are written with U+FFFD in place of
// the bad bytes rather than failing.
std::string encodeSocketPacket(const SocketPacket& packet);
// The data of one Engine.IO message. Refused: unknown or binary types, a bad
// namespace, an ack id out of range, data that is not JSON, and data of the
// wrong kind for the type (see SocketPacket::data), data nested deeper than
// kMaxJsonDepth.
Result<SocketPacket> decodeSocketPacket(std::string_view text);

}  // namespace kivora
