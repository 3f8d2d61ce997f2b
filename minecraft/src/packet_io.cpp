/*
 * Reads whole packets from a TCP socket by feeding received chunks into a frame splitter until one
 * complete frame is available. Each pass first tries to cut a frame from bytes already buffered,
 * so a packet left over from an earlier read is returned without touching the socket.
 */
#include "korvu/minecraft/packet_io.hpp"

#include <algorithm>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvu::minecraft {

// A chunk size of zero is raised to one; sizes above kInlineChunkBytes get a heap buffer allocated
// once, here.
PacketReader::PacketReader(std::size_t chunk_size) : chunk_size_(std::max<std::size_t>(chunk_size, 1)) {
  if (chunk_size_ > kInlineChunkBytes) heap_chunk_ = std::make_unique_for_overwrite<std::uint8_t[]>(chunk_size_);
}

boost::asio::awaitable<Result<RawPacket, ProtocolError>> PacketReader::read_packet(
    boost::asio::ip::tcp::socket& stream, std::size_t max_size) {
  for (;;) {
    Result<std::optional<RawPacket>, ProtocolError> frame = frames_.next_frame(max_size);
    if (!frame.ok()) co_return std::move(frame).error();
    if (frame->has_value()) co_return std::move(**frame);

    const std::span<std::uint8_t> buffer = chunk();
    auto [ec, n] = co_await stream.async_read_some(boost::asio::buffer(buffer.data(), buffer.size()),
                                                   boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec == boost::asio::error::eof) co_return ProtocolError::unexpected_eof();
    if (ec) co_return ProtocolError::io(ec);
    // A read that ends with no error and no bytes is treated like the peer closing mid-packet.
    if (n == 0) co_return ProtocolError::unexpected_eof();
    frames_.append({buffer.data(), n});
  }
}

}  // namespace korvu::minecraft
