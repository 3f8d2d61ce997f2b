#pragma once
// Length-prefixed frames: the received form (RawPacket, cut out of a FrameSplitter
// without copying the body) and the sent form (EncodedPacket, built by encode_packet
// in a per-thread scratch buffer). No sockets here; PacketReader (packet_io.hpp)
// feeds a FrameSplitter from a socket.
//
// Frame: VarInt(length) VarInt(packet id) body, where length = id bytes + body bytes
// and 0 <= length <= kMaxPacketLength.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "korvu/minecraft/error.hpp"
#include "korvu/minecraft/small_vector.hpp"
#include "korvu/minecraft/wire.hpp"
#include "korvu/result.hpp"

namespace korvu::minecraft {

// Largest id-plus-body length a frame may declare (2 MiB).
inline constexpr std::size_t kMaxPacketLength = 2097152;

// A finished frame, length prefix included; inline up to 256 bytes.
using EncodedPacket = SmallByteVector<256>;

// An immutable, reference-counted slice of a byte buffer. Copies share the bytes;
// the buffer lives as long as any slice of it does.
class Bytes {
 public:
  Bytes() = default;
  Bytes(std::shared_ptr<const std::uint8_t> data, std::size_t size) : data_(std::move(data)), size_(size) {}
  // One allocation holding a copy of the bytes.
  static Bytes copy_from(ByteSpan bytes);

  const std::uint8_t* data() const noexcept { return data_.get(); }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  ByteSpan span() const noexcept { return {data_.get(), size_}; }
  operator ByteSpan() const noexcept { return span(); }
  const std::uint8_t* begin() const noexcept { return data_.get(); }
  const std::uint8_t* end() const noexcept { return data_.get() + size_; }

 private:
  std::shared_ptr<const std::uint8_t> data_;  // aliases the start of the slice
  std::size_t size_ = 0;
};

// Wire size of the canonical frame for this id and body length:
// size(VarInt(n)) + n with n = size(VarInt(id)) + body_length.
constexpr std::size_t canonical_wire_size(std::int32_t id, std::size_t body_length) noexcept {
  const std::size_t n = varint_size(id) + body_length;
  return (n > static_cast<std::size_t>(INT32_MAX) ? kMaxVarIntBytes : varint_size(static_cast<std::int32_t>(n))) + n;
}

// One received frame.
struct RawPacket {
  std::int32_t id = 0;
  Bytes body;  // the bytes after the packet id
  // Canonical wire size (canonical_wire_size), not the count of bytes received:
  // a peer that pads its VarInts is counted as if it had not.
  std::size_t wire_size = 0;

  // Rebuilds the frame canonically: VarInt(size(VarInt(id)) + body length), VarInt(id), body.
  // Fails with Encode "packet exceeds maximum length" above kMaxPacketLength.
  Result<EncodedPacket, ProtocolError> to_wire_bytes() const;
};

// Cuts frames out of a byte stream. Owns `pending`: bytes received but not yet
// returned. Returned bodies are slices of the pending storage, so the storage is
// shared with the packets handed out; appending writes only past every handed-out
// slice, and the storage is compacted or replaced only when no packet uses it.
// Single-threaded, like the connection task that owns it.
class FrameSplitter {
 public:
  FrameSplitter() = default;

  // Appends received bytes (at most one socket read, or bytes a caller consumed
  // before the first frame).
  void append(ByteSpan bytes);

  // Takes the next complete frame from pending.
  // - nullopt: more bytes are needed (nothing consumed);
  // - Decode "malformed packet length VarInt": a fifth length byte with bit 7 set;
  // - Decode "packet length of N is out of bounds": N (signed) above kMaxPacketLength or
  //   negative, judged as soon as the prefix is complete;
  // - Decode "failed to decode packet ID": empty frame or malformed id (frame consumed);
  // - PacketTooLarge: the canonical wire size exceeds max_size (frame consumed).
  Result<std::optional<RawPacket>, ProtocolError> next_frame(std::size_t max_size);

  ByteSpan pending() const noexcept { return {buffer_.get() + begin_, end_ - begin_}; }

 private:
  void make_room(std::size_t extra);

  std::shared_ptr<std::uint8_t[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;  // first pending byte
  std::size_t end_ = 0;    // one past the last pending byte
};

namespace detail {
// The calling thread's scratch buffer, cleared, with room reserved for the length prefix.
std::vector<std::uint8_t>& begin_scratch();
// Checks the length, writes the prefix and copies the frame out of the scratch buffer.
Result<EncodedPacket, ProtocolError> finish_scratch(std::vector<std::uint8_t>& scratch);
}  // namespace detail

// Encodes one packet: VarInt(id), then whatever write_fields appends, framed with its
// length. write_fields: (std::vector<std::uint8_t>&) -> Result<void, ProtocolError>.
// Fails with the writer's error, or Encode "packet exceeds maximum length". Works in
// the calling thread's scratch buffer; never suspends, so never holds it across an await.
template <class WriteFields>
Result<EncodedPacket, ProtocolError> encode_packet(std::int32_t id, WriteFields&& write_fields) {
  std::vector<std::uint8_t>& scratch = detail::begin_scratch();
  write_varint(id, scratch);
  Result<void, ProtocolError> written = std::forward<WriteFields>(write_fields)(scratch);
  if (!written.ok()) return std::move(written).error();
  return detail::finish_scratch(scratch);
}

}  // namespace korvu::minecraft
