/*
 * Checks both framing layers against hand-written frames. Engine.IO packets must decode and
 * re-encode to the same text, and handshakes must parse or be refused field by field. Socket.IO
 * packets must decode to their type, namespace, ack id and data, and every refusal must carry its
 * exact one-line error. The last test mangles valid frames thousands of times: each decoder must
 * either refuse the result or accept something that re-encodes to an equal packet.
 */
#include "core/cloud/engine_io.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/platform/testing/fakes.h"

namespace kivora {
namespace {

TEST(EngineIo, EnginePacketsRoundTrip) {
  struct Case {
    std::string text;
    EnginePacketType type;
    std::string data;
  };
  // Decoding keeps everything after the type digit as data, so encoding gives back the exact text.
  // "40/sync," is a Socket.IO CONNECT inside an Engine.IO message.
  const std::vector<Case> cases = {
      {"1", EnginePacketType::Close, ""},
      {"2", EnginePacketType::Ping, ""},
      {"2probe", EnginePacketType::Ping, "probe"},
      {"3", EnginePacketType::Pong, ""},
      {"40/sync,", EnginePacketType::Message, "0/sync,"},
      {"4", EnginePacketType::Message, ""},
      {"5", EnginePacketType::Upgrade, ""},
      {"6", EnginePacketType::Noop, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = decodeEnginePacket(c.text);
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(p->type, c.type);
    EXPECT_EQ(p->data, c.data);
    EXPECT_EQ(encodeEnginePacket(*p), c.text);
  }
}

TEST(EngineIo, EnginePacketRefusals) {
  struct Case {
    std::string text;
    std::string error;
  };
  // "x2" and a NUL byte fall outside '0'-'6'. A leading 'b' is refused as binary, with its own
  // message.
  const std::vector<Case> cases = {
      {"", "empty Engine.IO packet"},
      {"7", "unknown Engine.IO packet type"},
      {"x2", "unknown Engine.IO packet type"},
      {std::string("\0", 1), "unknown Engine.IO packet type"},
      {"bAQID", "binary Engine.IO packets are not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = decodeEnginePacket(c.text);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error(), c.error);
  }
}

TEST(EngineIo, HandshakeReadsWhatTheServerSends) {
  // The leading 0 marks an Open packet, and the remaining text is the handshake JSON passed to
  // decodeEngineOpen.
  auto p = decodeEnginePacket(
      R"(0{"sid":"lv_VI97HAXpY6yYWAAAC","upgrades":["websocket"],"pingInterval":25000,"pingTimeout":20000,"maxPayload":1000000})");
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(p->type, EnginePacketType::Open);
  auto open = decodeEngineOpen(p->data);
  ASSERT_TRUE(open.ok()) << open.error();
  EXPECT_EQ(open->sid, "lv_VI97HAXpY6yYWAAAC");
  EXPECT_EQ(open->upgrades, std::vector<std::string>{"websocket"});
  EXPECT_EQ(open->pingInterval, 25000);
  EXPECT_EQ(open->pingTimeout, 20000);
  EXPECT_EQ(open->maxPayload, 1000000);

  // The service's side writes what the client reads back.
  EngineOpen mine{"s1", {}, 300, 200, 5000};
  auto frame = decodeEnginePacket(encodeEngineOpen(mine));
  ASSERT_TRUE(frame.ok());
  auto back = decodeEngineOpen(frame->data);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->toJson(), mine.toJson());

  // upgrades and maxPayload may be left out.
  auto minimal = decodeEngineOpen(R"({"sid":"a","pingInterval":1,"pingTimeout":1})");
  ASSERT_TRUE(minimal.ok()) << minimal.error();
  EXPECT_TRUE(minimal->upgrades.empty());
}

TEST(EngineIo, HandshakeRefusals) {
  struct Case {
    std::string data;
    std::string error;
  };
  // Strings and fractions read as missing, while zero, negative and above-2147483647 integers read
  // as out of range. The 23-digit timeout exceeds uint64 and parses as floating point, so it also
  // reads as missing. The 100-deep brackets are caught by the depth count before parsing.
  const std::vector<Case> cases = {
      {"", "Engine.IO handshake is not valid JSON"},
      {"{\"sid\":", "Engine.IO handshake is not valid JSON"},
      {"[]", "Engine.IO handshake must be an object"},
      {R"({"pingInterval":1,"pingTimeout":1})", "Engine.IO handshake has no sid"},
      {R"({"sid":"","pingInterval":1,"pingTimeout":1})", "Engine.IO handshake has no sid"},
      {R"({"sid":7,"pingInterval":1,"pingTimeout":1})", "Engine.IO handshake has no sid"},
      {R"({"sid":"a","pingTimeout":1})", "Engine.IO handshake has no pingInterval"},
      {R"({"sid":"a","pingInterval":"25000","pingTimeout":1})", "Engine.IO handshake has no pingInterval"},
      {R"({"sid":"a","pingInterval":2.5,"pingTimeout":1})", "Engine.IO handshake has no pingInterval"},
      {R"({"sid":"a","pingInterval":0,"pingTimeout":1})", "Engine.IO handshake pingInterval out of range"},
      {R"({"sid":"a","pingInterval":-5,"pingTimeout":1})", "Engine.IO handshake pingInterval out of range"},
      {R"({"sid":"a","pingInterval":1,"pingTimeout":2147483648})", "Engine.IO handshake pingTimeout out of range"},
      {R"({"sid":"a","pingInterval":1,"pingTimeout":99999999999999999999999})",
       "Engine.IO handshake has no pingTimeout"},
      {R"({"sid":"a","pingInterval":1,"pingTimeout":1,"upgrades":"websocket"})",
       "Engine.IO handshake upgrades must be an array of strings"},
      {R"({"sid":"a","pingInterval":1,"pingTimeout":1,"upgrades":[1]})",
       "Engine.IO handshake upgrades must be an array of strings"},
      {R"({"sid":"a","pingInterval":1,"pingTimeout":1,"maxPayload":-1})",
       "Engine.IO handshake maxPayload must be a non-negative integer"},
      {std::string(100, '[') + std::string(100, ']'), "Engine.IO handshake nested too deeply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    auto open = decodeEngineOpen(c.data);
    ASSERT_FALSE(open.ok());
    EXPECT_EQ(open.error(), c.error);
  }
}

TEST(EngineIo, SocketPacketsDecode) {
  struct Case {
    std::string text;
    SocketPacketType type;
    std::string nsp;
    std::optional<uint64_t> ackId;
    std::optional<Json> data;
  };
  // A namespace needs a leading slash and may end at a comma or at the end of the text. Digits
  // right after it form the ack id, 9007199254740991 (2^53 - 1) being the largest accepted. EVENT
  // names may also be numbers.
  const std::vector<Case> cases = {
      {"0", SocketPacketType::Connect, "/", {}, {}},
      {"0/sync,", SocketPacketType::Connect, "/sync", {}, {}},
      {"0/sync", SocketPacketType::Connect, "/sync", {}, {}},
      {R"(0/sync,{"sid":"n7"})", SocketPacketType::Connect, "/sync", {}, Json{{"sid", "n7"}}},
      {R"(0{"token":"t"})", SocketPacketType::Connect, "/", {}, Json{{"token", "t"}}},
      {"1/sync,", SocketPacketType::Disconnect, "/sync", {}, {}},
      {R"(2["hello",1])", SocketPacketType::Event, "/", {}, Json::array({"hello", 1})},
      {R"(2/sync,["sync:update",{"currentVersion":"9"}])",
       SocketPacketType::Event,
       "/sync",
       {},
       Json::array({"sync:update", Json{{"currentVersion", "9"}}})},
      {R"(2/sync,12["ask"])", SocketPacketType::Event, "/sync", 12, Json::array({"ask"})},
      {R"(2[7,"x"])", SocketPacketType::Event, "/", {}, Json::array({7, "x"})},
      {"3/sync,12[]", SocketPacketType::Ack, "/sync", 12, Json::array()},
      {R"(39007199254740991["ok"])", SocketPacketType::Ack, "/", 9007199254740991, Json::array({"ok"})},
      {R"(4/sync,{"message":"Not authorized"})",
       SocketPacketType::ConnectError,
       "/sync",
       {},
       Json{{"message", "Not authorized"}}},
      {R"(4"Invalid namespace")", SocketPacketType::ConnectError, "/", {}, Json("Invalid namespace")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = decodeSocketPacket(c.text);
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(p->type, c.type);
    EXPECT_EQ(p->nsp, c.nsp);
    EXPECT_EQ(p->ackId, c.ackId);
    EXPECT_EQ(p->data, c.data);
  }
}

TEST(EngineIo, SocketPacketRefusals) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Refusals follow decoding order: type digit, binary types, namespace character and length, ack
  // id length (17 digits) then value (2^53), JSON validity including invalid UTF-8 and depth, then
  // shape per type. In "2sync,…" there is no slash, so the parser gets it all. In "3/sync,1" the 1
  // becomes the ack id and the ACK is left with no data.
  const std::vector<Case> cases = {
      {"", "empty Socket.IO packet"},
      {"9", "unknown Socket.IO packet type"},
      {"-1", "unknown Socket.IO packet type"},
      {R"(51-["a",{"_placeholder":true,"num":0}])", "binary Socket.IO packets are not supported"},
      {R"(61-/sync,3[{"_placeholder":true,"num":0}])", "binary Socket.IO packets are not supported"},
      {R"(2/sy nc,["a"])", "Socket.IO namespace has an invalid character"},
      {"2/" + std::string(300, 'a') + R"(,["a"])", "Socket.IO namespace too long"},
      {R"(2/sync,99999999999999999["a"])", "Socket.IO ack id out of range"},
      {R"(29007199254740992["a"])", "Socket.IO ack id out of range"},
      {"2/sync,[\"a\"", "Socket.IO packet data is not valid JSON"},
      {"2/sync,x", "Socket.IO packet data is not valid JSON"},
      {"2sync,[\"a\"]", "Socket.IO packet data is not valid JSON"},
      {"2[\"\xff\"]", "Socket.IO packet data is not valid JSON"},
      {"2" + std::string(1000, '[') + std::string(1000, ']'), "Socket.IO packet data nested too deeply"},
      {"2/sync,", "Socket.IO EVENT data must be a non-empty array"},
      {"2[]", "Socket.IO EVENT data must be a non-empty array"},
      {R"(2{"a":1})", "Socket.IO EVENT data must be a non-empty array"},
      {R"(2[null])", "Socket.IO EVENT name must be a string or a number"},
      {R"(2/sync,["connect"])", "Socket.IO EVENT name is reserved"},
      {R"(2["disconnect"])", "Socket.IO EVENT name is reserved"},
      {R"(0/sync,"x")", "Socket.IO CONNECT data must be an object"},
      {R"(1/sync,{})", "Socket.IO DISCONNECT carries no data"},
      {"3/sync,1", "Socket.IO ACK data must be an array"},
      {"4/sync,[1]", "Socket.IO CONNECT_ERROR data must be an object or a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = decodeSocketPacket(c.text);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error(), c.error);
  }
}

TEST(EngineIo, SocketPacketsEncodeAsTheClientLibraryDoes) {
  EXPECT_EQ(encodeSocketPacket(SocketPacket::connect("/sync")), "0/sync,");
  // The root namespace is written as nothing rather than as "/,".
  EXPECT_EQ(encodeSocketPacket(SocketPacket::connect("/")), "0");
  EXPECT_EQ(encodeSocketPacket(SocketPacket::connect("/sync", Json{{"sid", "n7"}})), R"(0/sync,{"sid":"n7"})");
  EXPECT_EQ(encodeSocketPacket(SocketPacket::disconnect("/sync")), "1/sync,");
  EXPECT_EQ(encodeSocketPacket(SocketPacket::event("/sync", "join_business", Json{{"token", "t"}})),
            R"(2/sync,["join_business",{"token":"t"}])");
  // A null argument is still written, so the array always has two elements.
  EXPECT_EQ(encodeSocketPacket(SocketPacket::event("/", "ping", nullptr)), R"(2["ping",null])");
  EXPECT_EQ(encodeSocketPacket(SocketPacket::connectError("/sync", "Not authorized")),
            R"(4/sync,{"message":"Not authorized"})");
  SocketPacket ack;
  ack.type = SocketPacketType::Ack;
  ack.nsp = "/sync";
  ack.ackId = 12;
  ack.data = Json::array({"ok"});
  EXPECT_EQ(encodeSocketPacket(ack), R"(3/sync,12["ok"])");

  // Bytes that are not UTF-8 go out replaced rather than failing the send.
  auto bad = decodeSocketPacket(encodeSocketPacket(SocketPacket::event("/sync", "n", Json("a\xff"))));
  ASSERT_TRUE(bad.ok()) << bad.error();
  EXPECT_EQ(bad->eventArgument(), Json("a\xef\xbf\xbd"));
}

TEST(EngineIo, PacketAccessors) {
  // Elements after the second are ignored by both accessors.
  auto event = decodeSocketPacket(R"(2/sync,["sync:update",{"v":1},"extra"])");
  ASSERT_TRUE(event.ok());
  EXPECT_EQ(event->eventName(), "sync:update");
  EXPECT_EQ(event->eventArgument(), Json({{"v", 1}}));

  auto bare = decodeSocketPacket(R"(2["tick"])");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->eventName(), "tick");
  // An event with only a name has a null argument.
  EXPECT_TRUE(bare->eventArgument().is_null());

  auto numbered = decodeSocketPacket(R"(2[7])");
  ASSERT_TRUE(numbered.ok());
  // A numeric name comes back as its JSON text.
  EXPECT_EQ(numbered->eventName(), "7");

  // Both forms of CONNECT_ERROR give the same message, and extra members of the object are
  // ignored.
  for (std::string text : {R"(4/sync,{"message":"Not authorized","data":{}})", R"(4/sync,"Not authorized")"}) {
    auto error = decodeSocketPacket(text);
    ASSERT_TRUE(error.ok());
    EXPECT_EQ(error->errorMessage(), "Not authorized");
    EXPECT_EQ(error->eventName(), "");
  }
  // A CONNECT_ERROR with no data is accepted and gives an empty message.
  auto silent = decodeSocketPacket("4/sync,");
  ASSERT_TRUE(silent.ok());
  EXPECT_EQ(silent->errorMessage(), "");
}

// Mangled frames (bytes changed, cut, repeated) never crash a decoder, and
// whatever a decoder accepts encodes back to text that decodes to the same
// packet.
TEST(EngineIo, MangledFramesAreRefusedOrRoundTrip) {
  // One seed for each kind the decoders handle: handshake, event with ack id and a unicode escape,
  // connect, connect error, ack, and an upgrade ping.
  const std::vector<std::string> seeds = {
      R"(0{"sid":"a","upgrades":[],"pingInterval":25000,"pingTimeout":20000,"maxPayload":1000000})",
      R"(42/sync,17["sync:update",{"operations":[{"payload":{"name":"x\u00e9"}}],"v":-1.5e3}])",
      R"(40/sync,{"sid":"n"})",
      R"(44/sync,{"message":"no"})",
      "3/sync,9[]",
      "2probe",
  };
  testing::SeededRandom random(7);
  // This takes four random bytes as a big-endian 32-bit value and reduces it modulo bound. bound
  // is never zero, since every call passes a non-empty container's size, 4, or a size plus one.
  auto next = [&random](size_t bound) {
    uint8_t b[4];
    random.fill(b, 4);
    return ((size_t(b[0]) << 24) | (size_t(b[1]) << 16) | (size_t(b[2]) << 8) | b[3]) % bound;
  };
  // The characters feed each decoder step: digits for types and ack ids, separators, JSON
  // punctuation, letters such as e, b, n and t, backslash for escapes, a space for namespaces and
  // \xff for invalid UTF-8.
  const std::string alphabet = "0123456789/,[]{}\":-.ebnt\\ \xff";
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text = seeds[next(seeds.size())];
    // Each frame gets one to four edits. An edit inserts a character, replaces one, cuts the text
    // at the position, or inserts a copy of a prefix there.
    for (size_t edits = 1 + next(4); edits > 0; --edits) {
      size_t at = next(text.size() + 1);
      switch (next(4)) {
        case 0: text.insert(at, 1, alphabet[next(alphabet.size())]); break;
        case 1:
          if (at < text.size()) text[at] = alphabet[next(alphabet.size())];
          break;
        case 2: text = text.substr(0, at); break;
        case 3: text.insert(at, text.substr(0, next(text.size() + 1))); break;
      }
    }
    SCOPED_TRACE(text);
    auto engine = decodeEnginePacket(text);
    if (!engine) continue;
    // Engine.IO keeps its data verbatim, so any accepted frame must re-encode to identical text.
    ASSERT_EQ(encodeEnginePacket(*engine), text);
    if (engine->type == EnginePacketType::Open) {
      auto open = decodeEngineOpen(engine->data);
      if (!open) continue;
      // A re-encoded handshake may differ in key order and spacing, so decoded values are compared
      // instead of text.
      auto again = decodeEngineOpen(decodeEnginePacket(encodeEngineOpen(*open))->data);
      ASSERT_TRUE(again.ok()) << again.error();
      ASSERT_EQ(again->toJson(), open->toJson());
      ++accepted;
    } else if (engine->type == EnginePacketType::Message) {
      auto packet = decodeSocketPacket(engine->data);
      if (!packet) continue;
      // A second decode of the re-encoded text must match the first on every field.
      auto again = decodeSocketPacket(encodeSocketPacket(*packet));
      ASSERT_TRUE(again.ok()) << again.error();
      ASSERT_EQ(again->type, packet->type);
      ASSERT_EQ(again->nsp, packet->nsp);
      ASSERT_EQ(again->ackId, packet->ackId);
      ASSERT_EQ(again->data, packet->data);
      ++accepted;
    }
  }
  // This guards against edits so heavy that every frame is refused and the round-trip checks never
  // run.
  EXPECT_GT(accepted, 100) << "the mangling should leave some frames valid";
}

}  // namespace
}  // namespace kivora
