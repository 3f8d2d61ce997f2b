#include "korvu/minecraft/frame.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

namespace korvu::minecraft {
namespace {

// Smallest pending allocation: a handshake plus a login start fit comfortably.
constexpr std::size_t kMinPendingCapacity = 512;
// Doubling stops here: the largest frame plus its prefix. A bigger request (a frame
// nearly complete plus one more read chunk) is allocated exactly.
constexpr std::size_t kPendingGrowthLimit = kMaxPacketLength + kMaxVarIntBytes;

// True when no handed-out packet shares the storage, so bytes before begin_ may be
// overwritten. A packet may have been dropped on another thread: the acquire fence
// orders its last reads of the bytes before our writes.
// ThreadSanitizer does not model fences (g++ refuses them under -fsanitize=thread), so
// it would see that ordering as a race: its builds give up the reuse and allocate anew.
bool sole_owner(const std::shared_ptr<std::uint8_t[]>& buffer) noexcept {
#if defined(__SANITIZE_THREAD__)
  (void)buffer;
  return false;
#else
  if (buffer.use_count() != 1) return false;
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
#endif
}

}  // namespace

Bytes Bytes::copy_from(ByteSpan bytes) {
  if (bytes.empty()) return {};
  std::shared_ptr<std::uint8_t[]> copy = std::make_shared_for_overwrite<std::uint8_t[]>(bytes.size());
  std::memcpy(copy.get(), bytes.data(), bytes.size());
  const std::uint8_t* start = copy.get();
  return Bytes(std::shared_ptr<const std::uint8_t>(std::move(copy), start), bytes.size());
}

Result<EncodedPacket, ProtocolError> RawPacket::to_wire_bytes() const {
  const std::size_t n = varint_size(id) + body.size();
  if (n > kMaxPacketLength) return ProtocolError::encode("packet exceeds maximum length");
  std::uint8_t header[2 * kMaxVarIntBytes];
  std::size_t header_size = encode_varint(static_cast<std::int32_t>(n), header);
  header_size += encode_varint(id, header + header_size);
  EncodedPacket out;
  out.reserve(header_size + body.size());
  out.append({header, header_size});
  out.append(body.span());
  return out;
}

void FrameSplitter::make_room(std::size_t extra) {
  if (capacity_ - end_ >= extra) return;
  const std::size_t live = end_ - begin_;
  const std::size_t needed = live + extra;
  // Handed-out bodies may still point into [0, begin_): only move bytes when no
  // packet shares the storage.
  if (buffer_ && needed <= capacity_ && sole_owner(buffer_)) {
    std::memmove(buffer_.get(), buffer_.get() + begin_, live);
    begin_ = 0;
    end_ = live;
    return;
  }
  std::size_t capacity = std::max(needed, kMinPendingCapacity);
  if (needed > capacity_) capacity = std::max(capacity, std::min(capacity_ * 2, kPendingGrowthLimit));
  std::shared_ptr<std::uint8_t[]> grown = std::make_shared_for_overwrite<std::uint8_t[]>(capacity);
  if (live != 0) std::memcpy(grown.get(), buffer_.get() + begin_, live);
  buffer_ = std::move(grown);
  capacity_ = capacity;
  begin_ = 0;
  end_ = live;
}

void FrameSplitter::append(ByteSpan bytes) {
  if (bytes.empty()) return;
  if (begin_ == end_ && buffer_ && sole_owner(buffer_)) begin_ = end_ = 0;
  make_room(bytes.size());
  std::memcpy(buffer_.get() + end_, bytes.data(), bytes.size());
  end_ += bytes.size();
}

Result<std::optional<RawPacket>, ProtocolError> FrameSplitter::next_frame(std::size_t max_size) {
  const ByteSpan input = pending();
  if (input.empty()) return std::optional<RawPacket>();

  const VarIntPrefix length = peek_varint(input);
  if (length.status == VarIntPrefix::Status::Incomplete) return std::optional<RawPacket>();
  if (length.status == VarIntPrefix::Status::TooLarge) {
    return ProtocolError::decode("malformed packet length VarInt");
  }
  // Compared unsigned, so a negative length is out of bounds as well.
  if (static_cast<std::uint32_t>(length.value) > kMaxPacketLength) {
    return ProtocolError::decode("packet length of " + std::to_string(length.value) + " is out of bounds");
  }
  const auto frame_length = static_cast<std::size_t>(length.value);
  if (input.size() - length.length < frame_length) return std::optional<RawPacket>();

  const std::size_t frame_start = begin_ + length.length;
  begin_ = frame_start + frame_length;

  const VarIntPrefix id = peek_varint({buffer_.get() + frame_start, frame_length});
  if (id.status != VarIntPrefix::Status::Ok) return ProtocolError::decode("failed to decode packet ID");

  const std::size_t body_length = frame_length - id.length;
  const std::size_t wire_size = canonical_wire_size(id.value, body_length);
  if (wire_size > max_size) return ProtocolError::packet_too_large(wire_size, max_size);

  const std::uint8_t* body_start = buffer_.get() + frame_start + id.length;
  return std::optional<RawPacket>(
      RawPacket{id.value, Bytes(std::shared_ptr<const std::uint8_t>(buffer_, body_start), body_length), wire_size});
}

namespace detail {

std::vector<std::uint8_t>& begin_scratch() {
  // One per thread, kept for the thread's life so its capacity is reused.
  thread_local std::vector<std::uint8_t> scratch;
  scratch.clear();
  scratch.resize(kMaxVarIntBytes);  // the length prefix is written right-aligned here
  return scratch;
}

Result<EncodedPacket, ProtocolError> finish_scratch(std::vector<std::uint8_t>& scratch) {
  const std::size_t n = scratch.size() - kMaxVarIntBytes;
  if (n > kMaxPacketLength) return ProtocolError::encode("packet exceeds maximum length");
  const std::size_t prefix = varint_size(static_cast<std::int32_t>(n));
  const std::size_t start = kMaxVarIntBytes - prefix;
  encode_varint(static_cast<std::int32_t>(n), scratch.data() + start);
  return EncodedPacket(ByteSpan(scratch.data() + start, prefix + n));
}

}  // namespace detail
}  // namespace korvu::minecraft
