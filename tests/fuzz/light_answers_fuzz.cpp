// What a relay device or cloud answers: the Modbus TCP response header, the
// MQTT CONNACK and the Tuya cloud's JSON answers. The first byte picks the
// reader; the rest is the answer.
#include <cstdint>
#include <cstring>
#include <string>

#include "light/modbus_tcp.h"
#include "light/mqtt.h"
#include "light/tuya.h"
#include "tests/fuzz/fuzz_support.h"

using namespace kivora;
using namespace kivora::light;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t which = data[0] % 4;
  ++data;
  --size;
  switch (which) {
    case 0: {
      // The driver reads exactly 9 bytes before checking them.
      if (size < 10) return 0;
      uint8_t answer[9];
      std::memcpy(answer, data + 1, sizeof answer);
      auto checked = checkModbusTcpAnswer(answer, data[0]);
      if (checked.ok())
        FUZZ_CHECK(answer[0] == 0 && answer[1] == 1 && answer[6] == data[0] && answer[7] == 0x05);
      else
        FUZZ_CHECK(!checked.error().empty());
      break;
    }
    case 1: {
      if (size < 4) return 0;
      auto checked = checkConnack(data);
      if (checked.ok()) FUZZ_CHECK(data[0] == 0x20 && data[1] == 0x02 && data[3] == 0);
      break;
    }
    case 2: {
      const std::string body(fuzz::asText(data, size));
      auto token = readTuyaTokenAnswer(body);
      if (!token) {
        FUZZ_CHECK(!token.error().empty());
        // A body that is not JSON is described without the text the parser
        // last read (it may carry a token).
        if (token.error().rfind("error decoding response body: ", 0) == 0)
          FUZZ_CHECK(token.error().find("last read") == std::string::npos);
      }
      break;
    }
    case 3: {
      const std::string body(fuzz::asText(data, size));
      auto status = readTuyaCommandAnswer(body);
      if (!status.ok()) FUZZ_CHECK(!status.error().empty());
      break;
    }
  }
  return 0;
}
