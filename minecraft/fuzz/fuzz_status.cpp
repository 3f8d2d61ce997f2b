// The status-state decoders (status request, ping request, status response) on
// arbitrary bodies, the first byte choosing the decoder and the packet id. Whatever
// decodes must survive encode → split → decode unchanged.

#include <cstdint>

#include "fuzz_util.hpp"
#include "korvu/minecraft/protocol.hpp"

using namespace korvu::minecraft;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t selector = data[0];
  const std::int32_t id = (selector >> 2) % 3;  // 0, 1 and a wrong id 2
  const RawPacket packet = fuzz::raw_packet(id, data + 1, size - 1);
  switch (selector % 3) {
    case 0: {
      if (decode_status_request(packet).ok()) {
        FUZZ_CHECK(packet.id == 0 && packet.body.empty());
        FUZZ_CHECK(decode_status_request(fuzz::reread(EncodedPacket(kStatusRequestFrame))).ok());
      }
      break;
    }
    case 1: {
      auto payload = decode_ping_request(packet);
      if (payload.ok()) {
        auto pong = encode_pong(*payload);
        FUZZ_CHECK(pong.ok());
        auto again = decode_ping_request(fuzz::reread(*pong));
        FUZZ_CHECK(again.ok() && *again == *payload);
      }
      break;
    }
    default: {
      auto json = decode_status_response(packet);
      if (json.ok()) {
        auto encoded = encode_status_response(*json);
        FUZZ_CHECK(encoded.ok());
        auto again = decode_status_response(fuzz::reread(*encoded));
        FUZZ_CHECK(again.ok() && *again == *json);
      }
      break;
    }
  }
  return 0;
}
