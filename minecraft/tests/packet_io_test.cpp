/*
 * Tests PacketReader::read_packet on a real loopback TCP pair. peer_ writes with blocking calls, a
 * coroutine spawned on io_ reads from socket_, and finish_read runs the loop for a bounded time
 * until that coroutine stores its result. The cases cover frames arriving one byte at a time, a
 * second frame served from pending bytes with no socket read, seeded bytes, end of stream, length
 * refusal before the body arrives, dropping of an oversize frame, large frames, and keeping a
 * connection reset classifiable.
 */
#include "korvu/minecraft/packet_io.hpp"

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace korvu::minecraft {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using ByteVec = std::vector<std::uint8_t>;
using ReadResult = Result<RawPacket, ProtocolError>;

ByteVec frame_of(std::int32_t id, const ByteVec& body) {
  ByteVec inner;
  write_varint(id, inner);
  inner.insert(inner.end(), body.begin(), body.end());
  ByteVec out;
  write_varint(static_cast<std::int32_t>(inner.size()), out);
  out.insert(out.end(), inner.begin(), inner.end());
  return out;
}

const ByteVec kHandshake = frame_of(0, {0xFD, 0x05, 0x09, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't', 0x63, 0xDD, 0x02});
const ByteVec kLoginStart = frame_of(0, {0x05, 'A', 'l', 'i', 'c', 'e', 0x00});

// A connected loopback pair: `peer` writes, `socket` is read by the reader under test.
class PacketReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose a free port. The acceptor is listening once constructed, so
    // the blocking connect finishes before accept is called.
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    peer_.connect(acceptor.local_endpoint());
    acceptor.accept(socket_);
  }

  void send(const ByteVec& bytes) { asio::write(peer_, asio::buffer(bytes)); }

  // Starts one read; the result lands in `result_` when it completes.
  void start_read(PacketReader& reader, std::size_t max_size, tcp::socket* stream = nullptr) {
    // Cleared so that finish_read can tell whether this read has completed.
    result_.reset();
    // co_spawn's handler form needs a default-constructible result; Result has none,
    // so the coroutine stores it itself.
    auto run = [this, &reader, stream, max_size]() -> asio::awaitable<void> {
      ReadResult result = co_await reader.read_packet(stream ? *stream : socket_, max_size);
      result_.emplace(std::move(result));
    };
    // An exception from the coroutine is rethrown out of the io_context run call, so the test
    // fails instead of hanging silently.
    asio::co_spawn(io_, run, [](std::exception_ptr error) {
      if (error) std::rethrow_exception(error);
    });
  }

  // Runs the loop until the started read completes, bounded.
  ReadResult finish_read() {
    // restart is needed because an earlier run or poll left the context stopped; run_for limits a
    // read that never finishes to five seconds.
    io_.restart();
    io_.run_for(std::chrono::seconds(5));
    if (!result_) {
      ADD_FAILURE() << "read did not complete";
      return ProtocolError::decode("test: read did not complete");
    }
    return std::move(*result_);
  }

  ReadResult read(PacketReader& reader, std::size_t max_size, tcp::socket* stream = nullptr) {
    start_read(reader, max_size, stream);
    return finish_read();
  }

  asio::io_context io_;
  tcp::socket peer_{io_};
  tcp::socket socket_{io_};
  std::optional<ReadResult> result_;
};

TEST_F(PacketReaderTest, ReadsFramesDeliveredOneByteAtATime) {
  PacketReader reader(1);  // one byte per socket read
  ByteVec both = kHandshake;
  both.insert(both.end(), kLoginStart.begin(), kLoginStart.end());

  start_read(reader, 4096);
  // Sends every handshake byte except the last. poll only runs handlers that are ready, so after
  // each byte the read must still be pending.
  for (std::size_t i = 0; i + 1 < kHandshake.size(); ++i) {
    send({both[i]});
    io_.restart();
    io_.poll();
    ASSERT_FALSE(result_.has_value()) << "completed after byte " << i;
  }
  send({both[kHandshake.size() - 1]});
  ReadResult handshake = finish_read();
  ASSERT_TRUE(handshake.ok()) << handshake.error().message();
  EXPECT_EQ(handshake->id, 0);
  EXPECT_EQ(handshake->wire_size, kHandshake.size());
  // Both frames are short, so the length and the id take one byte each and the body starts two
  // bytes in.
  EXPECT_EQ(ByteVec(handshake->body.begin(), handshake->body.end()), ByteVec(kHandshake.begin() + 2, kHandshake.end()));

  send(ByteVec(both.begin() + static_cast<std::ptrdiff_t>(kHandshake.size()), both.end()));
  ReadResult login = read(reader, 1024);
  ASSERT_TRUE(login.ok()) << login.error().message();
  EXPECT_EQ(login->wire_size, kLoginStart.size());
}

TEST_F(PacketReaderTest, SecondFrameOfOneBurstNeedsNoSocketRead) {
  PacketReader reader;
  ByteVec burst = kHandshake;
  const ByteVec status_request{0x01, 0x00};
  burst.insert(burst.end(), status_request.begin(), status_request.end());
  send(burst);

  // The later reads depend on this read having taken in the whole burst, handshake and status
  // request together.
  ReadResult first = read(reader, 4096);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->wire_size, kHandshake.size());

  // A socket that was never opened: any read from it would fail.
  tcp::socket closed(io_);
  // Succeeding with an unopened socket shows that the frame came from pending bytes alone.
  ReadResult second = read(reader, 1024, &closed);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second->id, 0);
  EXPECT_EQ(second->wire_size, 2u);
  EXPECT_TRUE(reader.pending().empty());

  ReadResult third = read(reader, 1024, &closed);
  ASSERT_FALSE(third.ok()) << "with nothing pending the reader does read the socket";
  EXPECT_EQ(third.error().kind(), ProtocolError::Kind::Io);
}

TEST_F(PacketReaderTest, SeededBytesStartTheFirstFrame) {
  PacketReader reader;
  // Seeded bytes are the start of the pending data, so the first byte of the frame never comes
  // from the socket.
  reader.seed(ByteSpan(kHandshake.data(), 1));
  send(ByteVec(kHandshake.begin() + 1, kHandshake.end()));
  ReadResult packet = read(reader, 4096);
  ASSERT_TRUE(packet.ok()) << packet.error().message();
  EXPECT_EQ(packet->wire_size, kHandshake.size());
}

TEST_F(PacketReaderTest, EndOfStreamIsUnexpectedEofWithOrWithoutPartialFrame) {
  for (bool partial : {false, true}) {
    SCOPED_TRACE(partial ? "mid-frame" : "before any byte");
    // Each pass rebuilds the socket pair. Closing the write side gives the reader end of stream,
    // whether it has no bytes or five bytes of a frame pending.
    TearDown();
    peer_ = tcp::socket(io_);
    socket_ = tcp::socket(io_);
    SetUp();
    PacketReader reader;
    if (partial) send(ByteVec(kHandshake.begin(), kHandshake.begin() + 5));
    peer_.shutdown(tcp::socket::shutdown_send);
    ReadResult result = read(reader, 4096);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), ProtocolError::Kind::UnexpectedEof);
    EXPECT_EQ(result.error().message(), "connection closed before a full packet arrived");
    EXPECT_EQ(result.error().to_error().io_kind(), IoKind::UnexpectedEof);
  }
}

TEST_F(PacketReaderTest, OutOfBoundsLengthIsRefusedBeforeTheBodyArrives) {
  PacketReader reader;
  // The length alone is enough to refuse the frame; since the peer stays open, the read cannot end
  // through EOF.
  send({0xFF, 0xFF, 0xFF, 0xFF, 0x0F});  // the peer keeps the connection open
  ReadResult result = read(reader, 4096);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "failed to decode packet: packet length of -1 is out of bounds");
}

TEST_F(PacketReaderTest, OversizeFrameIsReadWholeThenRefused) {
  PacketReader reader;
  // 4094 body bytes plus the id make 4095, which needs a two-byte length VarInt, so the frame is
  // 4097 bytes, one over the limit.
  const ByteVec big = frame_of(0, ByteVec(4094, 'x'));  // wire size 4097
  send(big);
  send(kLoginStart);
  ReadResult refused = read(reader, 4096);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "packet is too large: 4097 bytes > 4096 bytes");
  // The whole oversize frame was read and discarded, while the login frame that followed it stays
  // pending.
  EXPECT_EQ(reader.pending().size(), kLoginStart.size()) << "only the refused frame was dropped";
}

TEST_F(PacketReaderTest, HeapChunkReadsLargeFrames) {
  PacketReader reader(65536);
  const ByteVec big = frame_of(0, ByteVec(300000, 'x'));
  ByteVec burst = big;
  burst.insert(burst.end(), kLoginStart.begin(), kLoginStart.end());
  // The read starts before any bytes are sent, so it is already waiting. SIZE_MAX turns off the
  // size limit for the 300000-byte body.
  start_read(reader, SIZE_MAX);
  send(burst);
  ReadResult packet = finish_read();
  ASSERT_TRUE(packet.ok()) << packet.error().message();
  EXPECT_EQ(packet->body.size(), 300000u);
  EXPECT_EQ(packet->wire_size, big.size());
  ReadResult login = read(reader, 1024);
  ASSERT_TRUE(login.ok());
  EXPECT_EQ(login->wire_size, kLoginStart.size());
}

TEST_F(PacketReaderTest, ConnectionResetStaysClassifiable) {
  PacketReader reader;
  // A zero linger timeout makes close send a reset instead of a normal shutdown.
  peer_.set_option(asio::socket_base::linger(true, 0));  // close sends RST
  send(ByteVec(kHandshake.begin(), kHandshake.begin() + 3));
  peer_.close();
  ReadResult result = read(reader, 4096);
  ASSERT_FALSE(result.ok());
  ASSERT_EQ(result.error().kind(), ProtocolError::Kind::Io) << result.error().message();
  Error error = result.error().to_error();
  error.context("read handshake packet").context("handle connection");
  // The reset classification must survive conversion to Error and the added contexts.
  EXPECT_EQ(error.io_kind(), IoKind::ConnectionReset) << error.full();
}

}  // namespace
}  // namespace korvu::minecraft
