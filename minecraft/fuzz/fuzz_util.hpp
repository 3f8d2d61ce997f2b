#pragma once
// Helpers shared by the fuzz targets: a checked abort and a frame re-read.

#include <cstdio>
#include <cstdlib>

#include "korvu/minecraft/frame.hpp"

#define FUZZ_CHECK(cond)                                                       \
  do {                                                                         \
    if (!(cond)) {                                                             \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                            \
    }                                                                          \
  } while (0)

namespace korvu::minecraft::fuzz {

inline RawPacket raw_packet(std::int32_t id, const std::uint8_t* data, std::size_t size) {
  return RawPacket{id, Bytes::copy_from({data, size}), canonical_wire_size(id, size)};
}

// Splits an encoded frame back into a packet; the frame must be exactly one canonical frame.
inline RawPacket reread(const EncodedPacket& frame) {
  FrameSplitter frames;
  frames.append(frame);
  auto packet = frames.next_frame(SIZE_MAX);
  FUZZ_CHECK(packet.ok() && packet->has_value());
  FUZZ_CHECK(frames.pending().empty());
  FUZZ_CHECK((*packet)->wire_size == frame.size());
  return std::move(**packet);
}

}  // namespace korvu::minecraft::fuzz
