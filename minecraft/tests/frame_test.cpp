/*
 * Tests frame splitting, packet re-encoding and error texts. FrameSplitter receives bytes through
 * append, and each next_frame(max_size) call has three possible outcomes: an error, no packet yet
 * with the pending bytes untouched, or a RawPacket with its id, body and wire_size, after which
 * its bytes are gone from pending. wire_size is checked against canonical lengths even when the
 * input pads its VarInts. Other tests cover the size limits of encode_packet, its inline versus
 * heap storage, and how each ProtocolError reads once wrapped in an Error.
 */
#include "korvu/minecraft/frame.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvu::minecraft {
namespace {

using ByteVec = std::vector<std::uint8_t>;

ByteVec to_vec(ByteSpan bytes) { return ByteVec(bytes.begin(), bytes.end()); }

// A canonical frame: VarInt(length), VarInt(id), body.
ByteVec frame_of(std::int32_t id, const ByteVec& body) {
  // The id goes first so that the length prefix counts id and body together; frame_of(0, {}) is
  // {0x01, 0x00}.
  ByteVec inner;
  write_varint(id, inner);
  inner.insert(inner.end(), body.begin(), body.end());
  ByteVec out;
  write_varint(static_cast<std::int32_t>(inner.size()), out);
  out.insert(out.end(), inner.begin(), inner.end());
  return out;
}

TEST(FrameSplitter, FramingTable) {
  struct Case {
    const char* name;
    ByteVec input;
    std::size_t max_size;
    // Expected outcome: an error text, a packet, or neither (more bytes needed).
    std::optional<std::string> error;
    std::optional<std::int32_t> id;
    ByteVec body;
    std::size_t wire_size;
  };
  // wire_size counts a canonical re-encoding: "padded id" writes id 0 in three bytes, yet it
  // counts as a one-byte length plus a one-byte id, which gives 2. The -1 length and the 2097153
  // length are refused from the prefix alone, while 2097152 is accepted and waits for its body.
  // Max size is compared with the whole frame including its prefix: 3 bytes pass at 3 and fail at
  // 2.
  const Case cases[] = {
      {"empty pending", {}, 100, {}, {}, {}, 0},
      {"partial length", {0x80}, 100, {}, {}, {}, 0},
      {"partial body", {0x03, 0x00, 0x01}, 100, {}, {}, {}, 0},
      {"status request", {0x01, 0x00}, 100, {}, 0, {}, 2},
      {"ping", {0x09, 0x01, 1, 2, 3, 4, 5, 6, 7, 8}, 100, {}, 1, {1, 2, 3, 4, 5, 6, 7, 8}, 10},
      {"zero length", {0x00}, 100, "failed to decode packet: failed to decode packet ID", {}, {}, 0},
      {"id truncated in frame", {0x01, 0x80}, 100, "failed to decode packet: failed to decode packet ID", {}, {}, 0},
      {"id too large",
       {0x05, 0x80, 0x80, 0x80, 0x80, 0x80},
       100,
       "failed to decode packet: failed to decode packet ID",
       {},
       {},
       0},
      {"length -1 refused on the prefix",
       {0xFF, 0xFF, 0xFF, 0xFF, 0x0F},
       100,
       "failed to decode packet: packet length of -1 is out of bounds",
       {},
       {},
       0},
      {"malformed length",
       {0xFF, 0xFF, 0xFF, 0xFF, 0x8F},
       100,
       "failed to decode packet: malformed packet length VarInt",
       {},
       {},
       0},
      {"2097153 refused on the prefix",
       {0x81, 0x80, 0x80, 0x01},
       SIZE_MAX,
       "failed to decode packet: packet length of 2097153 is out of bounds",
       {},
       {},
       0},
      {"2097152 waits for its body", {0x80, 0x80, 0x80, 0x01, 0x00}, SIZE_MAX, {}, {}, {}, 0},
      {"padded id counted canonically", {0x03, 0x80, 0x80, 0x00}, 100, {}, 0, {}, 2},
      {"padded length counted canonically", {0x81, 0x80, 0x00, 0x00}, 100, {}, 0, {}, 2},
      {"negative id", {0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 100, {}, -1, {}, 6},
      {"wire size equal to the limit", {0x02, 0x00, 0xAA}, 3, {}, 0, {0xAA}, 3},
      {"wire size one above the limit",
       {0x02, 0x00, 0xAA},
       2,
       "packet is too large: 3 bytes > 2 bytes",
       {},
       {},
       0},
  };
  // Each case gets a new splitter and a single next_frame call.
  for (const Case& c : cases) {
    FrameSplitter frames;
    frames.append(c.input);
    auto result = frames.next_frame(c.max_size);
    if (c.error) {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.error().message(), *c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().message();
    if (!c.id) {
      EXPECT_FALSE(result->has_value()) << c.name;
      // An incomplete frame must not consume anything, so the next append can finish it.
      EXPECT_EQ(frames.pending().size(), c.input.size()) << c.name << ": nothing consumed";
      continue;
    }
    ASSERT_TRUE(result->has_value()) << c.name;
    const RawPacket& packet = **result;
    EXPECT_EQ(packet.id, *c.id) << c.name;
    EXPECT_EQ(to_vec(packet.body), c.body) << c.name;
    EXPECT_EQ(packet.wire_size, c.wire_size) << c.name;
    EXPECT_TRUE(frames.pending().empty()) << c.name;
  }
}

// A refused frame is also removed from pending, so the next call begins at the following frame.
TEST(FrameSplitter, ErrorsCarryTheirVariant) {
  FrameSplitter frames;
  frames.append(ByteVec{0x02, 0x00, 0xAA});
  auto too_large = frames.next_frame(2);
  ASSERT_FALSE(too_large.ok());
  const auto* details = too_large.error().get_if<ProtocolError::PacketTooLarge>();
  ASSERT_NE(details, nullptr);
  EXPECT_EQ(details->size, 3u);
  EXPECT_EQ(details->max_size, 2u);
  EXPECT_TRUE(frames.pending().empty()) << "the refused frame is dropped";
}

TEST(FrameSplitter, AcceptsLargestFrameAndJudgesItAgainstMaxSize) {
  // With the one-byte id, the body fills exactly kMaxPacketLength. The assertion fixes the length
  // prefix for that value at four VarInt bytes.
  ByteVec body(kMaxPacketLength - 1, 0x5A);
  const ByteVec wire = frame_of(0, body);
  ASSERT_EQ(wire.size(), 4 + kMaxPacketLength);

  FrameSplitter accepted;
  accepted.append(wire);
  // A max_size equal to the full wire size passes; one byte less is refused, because the limit
  // applies to prefix plus payload.
  auto packet = accepted.next_frame(wire.size());
  ASSERT_TRUE(packet.ok()) << packet.error().message();
  ASSERT_TRUE(packet->has_value());
  EXPECT_EQ((*packet)->wire_size, wire.size());
  EXPECT_EQ((*packet)->body.size(), body.size());

  FrameSplitter refused;
  refused.append(wire);
  auto too_large = refused.next_frame(wire.size() - 1);
  ASSERT_FALSE(too_large.ok());
  EXPECT_EQ(too_large.error().kind(), ProtocolError::Kind::PacketTooLarge);
}

// Feeding the same bytes all at once or one at a time must give the same two frames. The third
// call after both frames have been taken returns no packet and no error.
TEST(FrameSplitter, ReturnsFramesInOrderWhetherBytesArriveTogetherOrOneByOne) {
  const ByteVec handshake = frame_of(0, {0xFD, 0x05, 0x03, 'a', 'b', 'c', 0x63, 0xDD, 0x01});
  const ByteVec status = frame_of(0, {});
  ByteVec both = handshake;
  both.insert(both.end(), status.begin(), status.end());

  FrameSplitter together;
  together.append(both);
  auto first = together.next_frame(4096);
  auto second = together.next_frame(4096);
  auto third = together.next_frame(4096);
  ASSERT_TRUE(first.ok() && first->has_value());
  ASSERT_TRUE(second.ok() && second->has_value());
  EXPECT_EQ((*first)->body.size(), 9u);
  EXPECT_TRUE((*second)->body.empty());
  ASSERT_TRUE(third.ok());
  EXPECT_FALSE(third->has_value());

  FrameSplitter dribble;
  std::vector<RawPacket> packets;
  for (std::uint8_t byte : both) {
    // The span points at the loop variable, which is gone by the next iteration, so the test
    // depends on append keeping its own copy.
    dribble.append(ByteSpan(&byte, 1));
    auto next = dribble.next_frame(4096);
    ASSERT_TRUE(next.ok());
    if (next->has_value()) packets.push_back(std::move(**next));
  }
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(to_vec(packets[0].body), to_vec((*first)->body));
  EXPECT_EQ(packets[0].wire_size, handshake.size());
  EXPECT_EQ(packets[1].wire_size, 2u);
}

TEST(FrameSplitter, HandedOutBodiesSurviveLaterReadsAndGrowth) {
  FrameSplitter frames;
  std::vector<RawPacket> kept;
  std::vector<ByteVec> expected;
  // Frames of growing size, each delivered in two pieces, so the pending storage is
  // appended to, replaced and grown while earlier bodies are still held.
  for (int i = 0; i < 40; ++i) {
    // Bodies grow by 97 bytes each time, from empty up to 3783 bytes. Half of any frame is never a
    // whole frame, so the first next_frame always returns nothing.
    ByteVec body(static_cast<std::size_t>(i) * 97, static_cast<std::uint8_t>(i));
    const ByteVec wire = frame_of(i, body);
    const std::size_t half = wire.size() / 2;
    frames.append(ByteSpan(wire.data(), half));
    auto none = frames.next_frame(SIZE_MAX);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
    frames.append(ByteSpan(wire.data() + half, wire.size() - half));
    auto packet = frames.next_frame(SIZE_MAX);
    ASSERT_TRUE(packet.ok() && packet->has_value());
    kept.push_back(std::move(**packet));
    expected.push_back(std::move(body));
  }
  // The checks run only after every append, so a body that shared storage later overwritten or
  // moved would fail here.
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i].id, static_cast<std::int32_t>(i));
    EXPECT_EQ(to_vec(kept[i].body), expected[i]) << i;
  }
}

TEST(RawPacket, ToWireBytesReencodesCanonically) {
  FrameSplitter frames;
  // Login-start-like frame with the id padded (80 00) and the length padded (85 00).
  frames.append(ByteVec{0x85, 0x00, 0x80, 0x00, 0x02, 'h', 'i'});
  auto packet = frames.next_frame(1024);
  ASSERT_TRUE(packet.ok() && packet->has_value());
  EXPECT_EQ((*packet)->wire_size, 5u);
  auto wire = (*packet)->to_wire_bytes();
  ASSERT_TRUE(wire.ok());
  EXPECT_EQ(to_vec(*wire), (ByteVec{0x04, 0x00, 0x02, 'h', 'i'}));
  EXPECT_EQ(wire->size(), (*packet)->wire_size);
}

TEST(RawPacket, ToWireBytesRefusesOversizeFrames) {
  // A kMaxPacketLength body plus the one-byte id is one byte over the limit; wire_size 0 plays no
  // part in the check.
  RawPacket packet{0x7F, Bytes::copy_from(ByteVec(kMaxPacketLength, 0)), 0};
  auto wire = packet.to_wire_bytes();
  ASSERT_FALSE(wire.ok());
  EXPECT_EQ(wire.error().message(), "failed to encode packet: packet exceeds maximum length");
}

TEST(EncodePacket, FramesSmallPacketsInlineAndLargeOnesOnTheHeap) {
  auto small = encode_packet(1, [](std::vector<std::uint8_t>& out) -> Result<void, ProtocolError> {
    write_i64(0x0102030405060708, out);
    return {};
  });
  ASSERT_TRUE(small.ok());
  // 8 body bytes plus the id give length 9, so the frame is 10 bytes.
  EXPECT_EQ(to_vec(*small), (ByteVec{0x09, 0x01, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_TRUE(small->is_inline());

  auto large = encode_packet(0, [](std::vector<std::uint8_t>& out) -> Result<void, ProtocolError> {
    out.insert(out.end(), 300, 0xEE);
    return {};
  });
  ASSERT_TRUE(large.ok());
  EXPECT_FALSE(large->is_inline());
  EXPECT_EQ(large->size(), 2 + 1 + 300u);
  // 301 is the 300-byte body plus the one-byte id; its low seven bits with the continuation bit
  // set make 0xAD, and 301 >> 7 is 2.
  EXPECT_EQ((*large)[0], 0xAD);  // 301 = 0xAD 0x02
  EXPECT_EQ((*large)[1], 0x02);
}

TEST(EncodePacket, RefusesPacketsAboveTheFrameLimit) {
  // Body kMaxPacketLength - 1 plus the id is exactly the limit and is accepted; the next case is
  // one byte over.
  auto exact = encode_packet(0, [](std::vector<std::uint8_t>& out) -> Result<void, ProtocolError> {
    out.insert(out.end(), kMaxPacketLength - 1, 0);
    return {};
  });
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->size(), 4 + kMaxPacketLength);

  auto over = encode_packet(0, [](std::vector<std::uint8_t>& out) -> Result<void, ProtocolError> {
    out.insert(out.end(), kMaxPacketLength, 0);
    return {};
  });
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "failed to encode packet: packet exceeds maximum length");

  // The writer's own error comes back unchanged, keeping its Encode kind rather than becoming a
  // size error.
  auto failed = encode_packet(0, [](std::vector<std::uint8_t>&) -> Result<void, ProtocolError> {
    return ProtocolError::encode("failed to encode field `json` in `StatusResponse`");
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), ProtocolError::Kind::Encode);

  // The scratch buffer is reusable after a failure.
  auto after = encode_packet(0, [](std::vector<std::uint8_t>&) -> Result<void, ProtocolError> { return {}; });
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(to_vec(*after), (ByteVec{0x01, 0x00}));
}

// io_kind is set only for the I/O error and unexpected EOF; every other variant maps to
// IoKind::None.
TEST(ProtocolError, DisplayTextsAndConversion) {
  struct Case {
    ProtocolError error;
    std::string text;
    IoKind kind;
  };
  const Case cases[] = {
      {ProtocolError::io(std::error_code(ECONNRESET, std::system_category())),
       std::system_category().message(ECONNRESET), IoKind::ConnectionReset},
      {ProtocolError::packet_too_large(4097, 4096), "packet is too large: 4097 bytes > 4096 bytes", IoKind::None},
      {ProtocolError::unexpected_eof(), "connection closed before a full packet arrived", IoKind::UnexpectedEof},
      {ProtocolError::invalid_next_state(0), "invalid next state: 0", IoKind::None},
      {ProtocolError::decode("x"), "failed to decode packet: x", IoKind::None},
      {ProtocolError::encode("y"), "failed to encode packet: y", IoKind::None},
      {ProtocolError::invalid_text_json("z"), "invalid text json: z", IoKind::None},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    Error error = c.error.to_error();
    // Each context call wraps the previous text, so full() shows the last context first.
    error.context("read handshake packet").context("handle connection");
    EXPECT_EQ(error.full(), "handle connection: read handshake packet: " + c.text);
    EXPECT_EQ(error.io_kind(), c.kind) << c.text;
  }
}

}  // namespace
}  // namespace korvu::minecraft
