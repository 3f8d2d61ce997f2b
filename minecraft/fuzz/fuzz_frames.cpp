// Frame splitter, fed the input in pieces whose sizes come from the input itself,
// the way socket reads arrive. Every frame must re-encode to its canonical wire size
// and split back to the same id and body; every decoder runs on it.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_util.hpp"
#include "korvu/minecraft/protocol.hpp"

using namespace korvu::minecraft;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::size_t chunk = 1 + (data[0] % 64) * (data[0] >= 128 ? 64 : 1);
  const std::size_t max_size = 2 + (static_cast<std::size_t>(data[1]) << 8 | data[2]) * 4;
  data += 3;
  size -= 3;

  FrameSplitter frames;
  std::vector<RawPacket> kept;  // held packets keep their storage shared while more arrives
  std::size_t offset = 0;
  while (true) {
    auto next = frames.next_frame(max_size);
    if (!next.ok()) break;  // the reader's caller abandons the connection here
    if (!next->has_value()) {
      if (offset == size) break;
      const std::size_t n = std::min(chunk, size - offset);
      frames.append({data + offset, n});
      offset += n;
      continue;
    }
    RawPacket& packet = **next;
    FUZZ_CHECK(packet.wire_size <= max_size);
    auto wire = packet.to_wire_bytes();
    FUZZ_CHECK(wire.ok());
    FUZZ_CHECK(wire->size() == packet.wire_size);
    RawPacket again = fuzz::reread(*wire);
    FUZZ_CHECK(again.id == packet.id);
    FUZZ_CHECK(again.body.size() == packet.body.size());
    FUZZ_CHECK(packet.body.empty() || std::memcmp(again.body.data(), packet.body.data(), packet.body.size()) == 0);

    (void)decode_handshake(packet);
    (void)decode_status_request(packet);
    (void)decode_ping_request(packet);
    (void)decode_status_response(packet);
    (void)decode_login_start(packet);
    kept.push_back(std::move(packet));
  }
  // Bodies handed out earlier must still hold their bytes (ASan catches a stale slice).
  std::size_t sum = 0;
  for (const RawPacket& packet : kept) {
    for (std::uint8_t byte : packet.body) sum += byte;
  }
  FUZZ_CHECK(sum != SIZE_MAX);
  return 0;
}
