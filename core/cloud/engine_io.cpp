/*
 * Encodes and decodes the two framing layers of the live sync channel. An Engine.IO packet is one
 * type digit followed by text kept verbatim. A Socket.IO packet carried in that text adds an
 * optional "/nsp," prefix, an optional decimal ack id and optional JSON data. decodeSocketPacket
 * reads these fields in that order and returns the first failure as a Result. JSON data goes
 * through a depth count before parsing and a per-type shape check after it. The encoders write
 * fields in the same order the decoders read them, and every JSON value they write passes through
 * dumpJson.
 */
#include "core/cloud/engine_io.h"

#include <array>
#include <limits>

namespace kivora {

namespace {

// JavaScript peers read numbers as doubles: ack ids beyond 2^53 - 1 would not
// come back as the same number.
constexpr uint64_t kMaxAckId = (uint64_t{1} << 53) - 1;
// Timer delays the peers can hold (the largest a JavaScript timer accepts).
constexpr int64_t kMaxIntervalMillis = std::numeric_limits<int32_t>::max();

// checkSocketData refuses an EVENT whose string name is one of these six.
constexpr std::array<const char*, 6> kReservedEvents = {"connect",       "connect_error", "disconnect",
                                                        "disconnecting", "newListener",   "removeListener"};

std::string dumpJson(const Json& value) {
  // Replace invalid UTF-8 instead of throwing: the text goes on the wire
  // either way and the peer sees exactly what could be written.
  return dumpSafe(value);
}

// The deepest array/object nesting of JSON text, counted without parsing
// (strings skipped with their escapes). Stops counting past `limit`.
int nestingDepth(std::string_view text, int limit) {
  // depth is the current nesting level and deepest is the largest level seen so far.
  int depth = 0, deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      // A backslash skips the next character, so the quote in "a\"b" does not end the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      // This returns early, so 1000 '[' with a limit of 64 stops at the 65th bracket and gives 65
      // without reading the rest.
      if (deepest > limit) return deepest;
    } else if (c == ']' || c == '}') {
      // Closers only decrement the level; bracket balance is not checked here and is left to the
      // parser.
      --depth;
    }
  }
  return deepest;
}

Result<Json> parseJson(std::string_view text, const char* what) {
  // The count runs before parsing so that the parser, which descends once per level, never sees
  // input deeper than kMaxJsonDepth.
  if (nestingDepth(text, kMaxJsonDepth) > kMaxJsonDepth) return fail(std::string(what) + " nested too deeply");
  // A null callback and allow_exceptions set to false make the parser return a discarded value on
  // bad input instead of throwing.
  Json value = Json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return fail(std::string(what) + " is not valid JSON");
  return value;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// This refuses space, control characters, DEL, the comma and any byte of 0x80 or above, whether
// char is signed or unsigned.
bool validNamespaceChar(char c) { return c > ' ' && c < 0x7f && c != ','; }

bool isReservedEvent(const std::string& name) {
  for (const char* reserved : kReservedEvents)
    if (name == reserved) return true;
  return false;
}

// This runs after parsing and matches the data, or its absence, to what SocketPacket::data allows
// for each type.
Status checkSocketData(SocketPacketType type, const std::optional<Json>& data) {
  switch (type) {
    case SocketPacketType::Connect:
      if (data && !data->is_object()) return fail("Socket.IO CONNECT data must be an object");
      return okStatus();
    case SocketPacketType::Disconnect:
      if (data) return fail("Socket.IO DISCONNECT carries no data");
      return okStatus();
    case SocketPacketType::Event: {
      if (!data || !data->is_array() || data->empty()) return fail("Socket.IO EVENT data must be a non-empty array");
      const Json& name = data->front();
      // A numeric name is accepted without the reserved-name check.
      if (name.is_number()) return okStatus();
      if (!name.is_string()) return fail("Socket.IO EVENT name must be a string or a number");
      if (isReservedEvent(name.get_ref<const std::string&>())) return fail("Socket.IO EVENT name is reserved");
      return okStatus();
    }
    case SocketPacketType::Ack:
      if (!data || !data->is_array()) return fail("Socket.IO ACK data must be an array");
      return okStatus();
    case SocketPacketType::ConnectError:
      if (data && !data->is_object() && !data->is_string())
        return fail("Socket.IO CONNECT_ERROR data must be an object or a string");
      return okStatus();
    case SocketPacketType::BinaryEvent:
    // decodeSocketPacket already refuses these two types before it calls this function.
    case SocketPacketType::BinaryAck: return fail("binary Socket.IO packets are not supported");
  }
  // This is reached only by a value outside the enumerators.
  return fail("unknown Socket.IO packet type");
}

}  // namespace

// ---------------------------------------------------------------- Engine.IO

Json EngineOpen::toJson() const {
  // All five fields are written every time, so for a non-empty sid and in-range intervals the
  // output holds everything decodeEngineOpen requires.
  Json j = Json::object();
  j["sid"] = sid;
  j["upgrades"] = upgrades;
  j["pingInterval"] = pingInterval;
  j["pingTimeout"] = pingTimeout;
  j["maxPayload"] = maxPayload;
  return j;
}

std::string encodeEnginePacket(const EnginePacket& packet) {
  std::string out;
  out.reserve(1 + packet.data.size());
  // The type becomes one digit, e.g. Message (4) becomes '4'.
  out.push_back(static_cast<char>('0' + static_cast<int>(packet.type)));
  out += packet.data;
  return out;
}

Result<EnginePacket> decodeEnginePacket(std::string_view text) {
  if (text.empty()) return fail("empty Engine.IO packet");
  char c = text.front();
  // This is tested before the range check so that binary gets its own message, because 'b' is also
  // above '6'.
  if (c == 'b') return fail("binary Engine.IO packets are not supported");
  if (c < '0' || c > '6') return fail("unknown Engine.IO packet type");
  EnginePacket packet;
  packet.type = static_cast<EnginePacketType>(c - '0');
  // The rest is kept byte for byte, so encodeEnginePacket gives back the exact text.
  packet.data.assign(text.substr(1));
  return packet;
}

std::string encodeEngineOpen(const EngineOpen& open) {
  return encodeEnginePacket({EnginePacketType::Open, dumpJson(open.toJson())});
}

Result<EngineOpen> decodeEngineOpen(std::string_view data) {
  auto parsed = parseJson(data, "Engine.IO handshake");
  if (!parsed) return parsed.takeError();
  const Json& j = *parsed;
  if (!j.is_object()) return fail("Engine.IO handshake must be an object");

  EngineOpen open;
  auto sid = j.find("sid");
  // A missing sid, a non-string sid and an empty string are all reported as "has no sid".
  if (sid == j.end() || !sid->is_string() || sid->get_ref<const std::string&>().empty())
    return fail("Engine.IO handshake has no sid");
  open.sid = sid->get<std::string>();

  auto readMillis = [&j](const char* name, int64_t& out) -> Status {
    auto it = j.find(name);
    // A string, a fraction such as 2.5, or an integer too large for uint64 (which the parser reads
    // as floating point) all count as missing.
    if (it == j.end() || !it->is_number_integer()) return fail(std::string("Engine.IO handshake has no ") + name);
    // Non-negative integers parse as unsigned; a signed one is negative.
    uint64_t v = it->is_number_unsigned() ? it->get<uint64_t>() : 0;
    // v is 0 for both a zero and a negative value. The upper bound is 2147483647, so 2147483648 is
    // refused.
    if (v == 0 || v > uint64_t(kMaxIntervalMillis))
      return fail(std::string("Engine.IO handshake ") + name + " out of range");
    out = static_cast<int64_t>(v);
    return okStatus();
  };
  if (auto s = readMillis("pingInterval", open.pingInterval); !s) return s.takeError();
  if (auto s = readMillis("pingTimeout", open.pingTimeout); !s) return s.takeError();

  // The upgrades field is optional, but one non-string element refuses the whole handshake.
  if (auto it = j.find("upgrades"); it != j.end()) {
    if (!it->is_array()) return fail("Engine.IO handshake upgrades must be an array of strings");
    for (const Json& u : *it) {
      if (!u.is_string()) return fail("Engine.IO handshake upgrades must be an array of strings");
      open.upgrades.push_back(u.get<std::string>());
    }
  }
  if (auto it = j.find("maxPayload"); it != j.end()) {
    // Negative integers parse as signed and fractions as floating point, so both fail this test.
    if (!it->is_number_unsigned()) return fail("Engine.IO handshake maxPayload must be a non-negative integer");
    uint64_t v = it->get<uint64_t>();
    constexpr uint64_t kMax = uint64_t(std::numeric_limits<int64_t>::max());
    // Values above the int64 maximum are clamped rather than refused, so 2^63 becomes 2^63 - 1.
    open.maxPayload = static_cast<int64_t>(v > kMax ? kMax : v);
  }
  return open;
}

// ---------------------------------------------------------------- Socket.IO

SocketPacket SocketPacket::connect(std::string nsp, std::optional<Json> payload) {
  SocketPacket p;
  p.type = SocketPacketType::Connect;
  p.nsp = std::move(nsp);
  p.data = std::move(payload);
  return p;
}

SocketPacket SocketPacket::disconnect(std::string nsp) {
  SocketPacket p;
  p.type = SocketPacketType::Disconnect;
  p.nsp = std::move(nsp);
  return p;
}

SocketPacket SocketPacket::event(std::string nsp, const std::string& name, const Json& argument) {
  SocketPacket p;
  p.type = SocketPacketType::Event;
  p.nsp = std::move(nsp);
  // The data is always two elements, name then argument, even for a null argument: ["ping",null].
  p.data = Json::array({name, argument});
  return p;
}

SocketPacket SocketPacket::connectError(std::string nsp, const std::string& message) {
  SocketPacket p;
  p.type = SocketPacketType::ConnectError;
  p.nsp = std::move(nsp);
  p.data = Json{{"message", message}};
  return p;
}

std::string SocketPacket::eventName() const {
  // This returns "" for non-events and for data that is not a non-empty array.
  if (type != SocketPacketType::Event || !data || !data->is_array() || data->empty()) return "";
  const Json& name = data->front();
  if (name.is_string()) return name.get<std::string>();
  // A numeric name is given as its JSON text, so 7 becomes "7".
  if (name.is_number()) return dumpJson(name);
  return "";
}

Json SocketPacket::eventArgument() const {
  if (type != SocketPacketType::Event || !data || !data->is_array() || data->size() < 2) return nullptr;
  // Elements after the second are ignored.
  return (*data)[1];
}

std::string SocketPacket::errorMessage() const {
  if (type != SocketPacketType::ConnectError || !data) return "";
  if (data->is_string()) return data->get<std::string>();
  // This gives "" when stringMember finds no message text in the object.
  return stringMember(*data, "message").value_or("");
}

std::string encodeSocketPacket(const SocketPacket& packet) {
  std::string out;
  out.push_back(static_cast<char>('0' + static_cast<int>(packet.type)));
  // Both "/" and "" are written as nothing, and either one decodes back as "/".
  if (!packet.nsp.empty() && packet.nsp != "/") {
    out += packet.nsp;
    out.push_back(',');
  }
  // The ack id digits come straight after the namespace comma. EVENT and ACK data start with '['
  // and CONNECT data with '{', so the digit run ends before the data.
  if (packet.ackId) out += std::to_string(*packet.ackId);
  if (packet.data) out += dumpJson(*packet.data);
  return out;
}

Result<SocketPacket> decodeSocketPacket(std::string_view text) {
  if (text.empty()) return fail("empty Socket.IO packet");
  char c = text.front();
  // This accepts digits 0-6 only; types 5 and 6 are refused on the next line.
  if (c < '0' || c > '6') return fail("unknown Socket.IO packet type");
  SocketPacket packet;
  packet.type = static_cast<SocketPacketType>(c - '0');
  if (packet.type == SocketPacketType::BinaryEvent || packet.type == SocketPacketType::BinaryAck)
    return fail("binary Socket.IO packets are not supported");
  size_t i = 1;

  // "/nsp," — a namespace runs to the first comma (or to the end).
  if (i < text.size() && text[i] == '/') {
    size_t end = text.find(',', i);
    // Without a comma the namespace runs to the end of the text, as in "0/sync".
    std::string_view nsp = text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (nsp.size() > kMaxNamespaceLength) return fail("Socket.IO namespace too long");
    for (char n : nsp)
      if (!validNamespaceChar(n)) return fail("Socket.IO namespace has an invalid character");
    packet.nsp.assign(nsp);
    // The comma itself is skipped.
    i = end == std::string_view::npos ? text.size() : end + 1;
  }

  // Ack id: the digits that follow.
  size_t digitsStart = i;
  while (i < text.size() && isDigit(text[i])) ++i;
  if (i > digitsStart) {
    // 2^53 - 1 has 16 digits, and any 16-digit number fits in uint64, so the loop below cannot
    // overflow. Longer runs are refused without being computed.
    if (i - digitsStart > 16) return fail("Socket.IO ack id out of range");
    uint64_t id = 0;
    for (size_t k = digitsStart; k < i; ++k) id = id * 10 + static_cast<uint64_t>(text[k] - '0');
    // 9007199254740992 has 16 digits and is refused here.
    if (id > kMaxAckId) return fail("Socket.IO ack id out of range");
    packet.ackId = id;
  }

  // Whatever follows the ack id must be JSON. An empty remainder leaves data absent and is judged
  // by type next.
  if (i < text.size()) {
    auto parsed = parseJson(text.substr(i), "Socket.IO packet data");
    if (!parsed) return parsed.takeError();
    packet.data = std::move(*parsed);
  }
  // The shape check runs last, after the namespace, ack id and JSON have all passed.
  if (auto s = checkSocketData(packet.type, packet.data); !s) return s.takeError();
  return packet;
}

}  // namespace kivora
