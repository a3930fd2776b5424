// Frames of the live sync channel as a peer may send them: the Engine.IO
// packet, the handshake it opens with and the Socket.IO packet inside a
// message. What decodes must encode back to a frame that decodes the same.
#include <cstdint>
#include <string>

#include "core/cloud/engine_io.h"
#include "tests/fuzz/fuzz_support.h"

using namespace kivora;

namespace {

void sameSocketPacket(const SocketPacket& a, const SocketPacket& b) {
  FUZZ_CHECK(a.type == b.type);
  FUZZ_CHECK(a.nsp == b.nsp);
  FUZZ_CHECK(a.ackId == b.ackId);
  FUZZ_CHECK(a.data.has_value() == b.data.has_value());
  if (a.data) FUZZ_CHECK(*a.data == *b.data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::asText(data, size);

  if (auto packet = decodeEnginePacket(text)) {
    FUZZ_CHECK(encodeEnginePacket(*packet) == text);
    if (packet->type == EnginePacketType::Open) {
      if (auto open = decodeEngineOpen(packet->data)) {
        FUZZ_CHECK(!open->sid.empty() && open->pingInterval > 0 && open->pingTimeout > 0);
        auto again = decodeEnginePacket(encodeEngineOpen(*open));
        FUZZ_CHECK(again.ok() && again->type == EnginePacketType::Open);
        auto reopened = decodeEngineOpen(again->data);
        FUZZ_CHECK(reopened.ok());
        FUZZ_CHECK(reopened->sid == open->sid && reopened->upgrades == open->upgrades &&
                   reopened->pingInterval == open->pingInterval && reopened->pingTimeout == open->pingTimeout &&
                   reopened->maxPayload == open->maxPayload);
      }
    }
  } else {
    FUZZ_CHECK(!packet.error().empty());
  }

  // The same text as the data of a message.
  auto socket = decodeSocketPacket(text);
  if (!socket) {
    FUZZ_CHECK(!socket.error().empty() && socket.error().find('\n') == std::string::npos);
    return 0;
  }
  (void)socket->eventName();
  (void)socket->eventArgument();
  (void)socket->errorMessage();
  auto again = decodeSocketPacket(encodeSocketPacket(*socket));
  FUZZ_CHECK(again.ok());
  sameSocketPacket(*socket, *again);
  return 0;
}
