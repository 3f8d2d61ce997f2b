#pragma once
// PacketReader: reads length-prefixed frames from a TCP socket.
//
// Owns a fixed read chunk (inline up to kInlineChunkBytes, on the heap above) and the
// pending bytes (FrameSplitter). Each socket read reads at most one chunk; frames that
// arrived together are returned one per call without touching the socket again.
// One reader per socket, used by one coroutine at a time (the connection's). It has no
// deadline of its own: callers race read_packet against a timer. It never closes the
// socket; after any error the caller abandons the connection and the reader.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "korvu/minecraft/error.hpp"
#include "korvu/minecraft/frame.hpp"
#include "korvu/result.hpp"

namespace korvu::minecraft {

class PacketReader {
 public:
  static constexpr std::size_t kInlineChunkBytes = 16384;

  // chunk_size: the most bytes one socket read takes (0 is treated as 1).
  explicit PacketReader(std::size_t chunk_size = kInlineChunkBytes);

  // Bytes the caller already took from the socket (e.g. the first byte): they are
  // parsed as the start of the next frame.
  void seed(ByteSpan bytes) { frames_.append(bytes); }

  // The next frame. max_size is the largest canonical wire size accepted; a larger
  // frame is read whole, dropped and refused with PacketTooLarge. Errors: Io (the
  // socket's error code, including operation_aborted on cancellation), UnexpectedEof
  // (end of stream before a whole frame, even with nothing pending), and the frame
  // errors of FrameSplitter::next_frame.
  boost::asio::awaitable<Result<RawPacket, ProtocolError>> read_packet(boost::asio::ip::tcp::socket& stream,
                                                                        std::size_t max_size);

  // The next frame if it has already been received whole, without reading the socket:
  // nullopt when more bytes are needed. Errors as for read_packet's frames. Lets a
  // caller skip the deadline of a read that cannot wait.
  Result<std::optional<RawPacket>, ProtocolError> take_frame(std::size_t max_size) {
    return frames_.next_frame(max_size);
  }

  // Bytes received but not yet returned as frames.
  ByteSpan pending() const noexcept { return frames_.pending(); }
  std::size_t chunk_size() const noexcept { return chunk_size_; }

 private:
  std::span<std::uint8_t> chunk() noexcept {
    return {heap_chunk_ ? heap_chunk_.get() : inline_chunk_.data(), chunk_size_};
  }

  FrameSplitter frames_;
  std::size_t chunk_size_;
  std::unique_ptr<std::uint8_t[]> heap_chunk_;  // chunk_size_ > kInlineChunkBytes
  // Left uninitialised on purpose: only bytes a read stored are ever looked at, and a
  // chunk that is never filled should not cost resident pages (a connection's first
  // frames are small).
  std::array<std::uint8_t, kInlineChunkBytes> inline_chunk_;
};

}  // namespace korvu::minecraft
