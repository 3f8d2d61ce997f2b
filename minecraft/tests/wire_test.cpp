/*
 * Exercises the Minecraft wire codec through its free functions: VarInt encoding, sizing and
 * decoding, length-prefixed UTF-8 strings, fixed-width big-endian fields, strict booleans and UUID
 * formatting. Each read function takes a ByteSpan by reference and advances it past what it
 * consumed, so the tests check both the decoded value and the bytes left over. Failures come back
 * as results, and their messages are compared against the exported message constants.
 */
#include "korvu/minecraft/wire.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvu::minecraft {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Values are encoded in 7-bit groups, low group first, and 0x80 marks that another byte follows.
// For example, 25565 is 0x63DD, so its groups are 0x5D, 0x47 and 1, which gives 0xDD, 0xC7, 0x01.
// Negative values always take five bytes because their 32 bits are encoded unsigned; for -1 the
// last byte is 0x0F, the top four bits.
TEST(VarInt, EncodesAndDecodesCanonicalForms) {
  struct Case {
    std::int32_t value;
    Bytes wire;
  };
  const Case cases[] = {
      {0, {0x00}},
      {1, {0x01}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {255, {0xFF, 0x01}},
      {25565, {0xDD, 0xC7, 0x01}},
      {2097151, {0xFF, 0xFF, 0x7F}},
      {2097152, {0x80, 0x80, 0x80, 0x01}},
      {std::numeric_limits<std::int32_t>::max(), {0xFF, 0xFF, 0xFF, 0xFF, 0x07}},
      {-1, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {std::numeric_limits<std::int32_t>::min(), {0x80, 0x80, 0x80, 0x80, 0x08}},
  };
  for (const Case& c : cases) {
    Bytes out;
    write_varint(c.value, out);
    EXPECT_EQ(out, c.wire) << c.value;
    EXPECT_EQ(varint_size(c.value), c.wire.size()) << c.value;

    // The extra 0xAB byte shows that decoding stops at the first byte without the continuation bit
    // instead of running to the end of the input.
    Bytes with_tail = c.wire;
    with_tail.push_back(0xAB);
    ByteSpan input(with_tail);
    auto decoded = read_varint(input);
    ASSERT_TRUE(decoded.ok()) << c.value;
    EXPECT_EQ(*decoded, c.value);
    EXPECT_EQ(input.size(), 1u) << "only the VarInt is consumed";
  }
}

TEST(VarInt, SizeMatchesEncodingAtEveryBitWidth) {
  for (int bit = 0; bit < 32; ++bit) {
    // For each bit position, two values are tested: the lowest value with that top bit set, and
    // the value with every lower bit set too. This covers both ends of each encoded length. At bit
    // 31 the casts produce negative numbers, which must still size the same as their encoding.
    for (std::uint32_t bits : {1u << bit, (1u << bit) | ((1u << bit) - 1)}) {
      const auto value = static_cast<std::int32_t>(bits);
      Bytes out;
      write_varint(value, out);
      EXPECT_EQ(varint_size(value), out.size()) << bits;
    }
  }
}

// Encodings padded with zero groups are not canonical but still decode to the same value. In a
// five-byte form, bits past the 32nd are dropped instead of being rejected.
TEST(VarInt, DecodesPaddedFormsAndDropsBitsBeyond32) {
  struct Case {
    Bytes wire;
    std::int32_t value;
  };
  const Case cases[] = {
      {{0x80, 0x00}, 0},
      {{0x81, 0x80, 0x80, 0x80, 0x00}, 1},
      // Fifth byte 0x7F: only its low four bits land inside 32 bits.
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, -1},
  };
  for (const Case& c : cases) {
    ByteSpan input(c.wire);
    auto decoded = read_varint(input);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(*decoded, c.value);
    EXPECT_TRUE(input.empty());
  }
}

// These are two separate failures. A fifth byte that still has its continuation bit set is too
// large, even when more bytes follow. Running out of bytes before a terminating byte is an
// unexpected end, and that includes four continuation bytes with nothing after them.
TEST(VarInt, RejectsFifthContinuationByteAndShortInput) {
  struct Case {
    Bytes wire;
    std::string_view message;
  };
  const Case cases[] = {
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x8F}, kVarIntTooLarge},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, kVarIntTooLarge},
      {{}, kUnexpectedEnd},
      {{0x80}, kUnexpectedEnd},
      {{0xFF, 0xFF, 0xFF, 0xFF}, kUnexpectedEnd},
  };
  for (const Case& c : cases) {
    ByteSpan input(c.wire);
    auto decoded = read_varint(input);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().message, c.message);
  }
}

// The multibyte text makes the byte length differ from the character count, yet it still fits in a
// one-byte length prefix, so out[0] is the whole prefix.
TEST(String, RoundTripsUtf8) {
  const std::string text = "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80";
  Bytes out;
  ASSERT_TRUE(write_string(text, out).ok());
  EXPECT_EQ(out[0], text.size()) << "the prefix counts bytes, not characters";
  ByteSpan input(out);
  auto decoded = read_string(input);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, text);
  EXPECT_TRUE(input.empty());
}

TEST(String, RejectsBadLengthsAndInvalidUtf8) {
  struct Case {
    const char* name;
    Bytes wire;
    std::string_view message;
  };
  // The length VarInt is read first, so its errors take precedence over any body check. A negative
  // length is refused before the body is looked at, while a huge positive length fails only once
  // the body turns out shorter. Every remaining case has a well-formed length and a body that must
  // be refused as invalid UTF-8.
  const Case cases[] = {
      {"length -1", {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, kNegativeLength},
      {"short body", {0x03, 'a', 'b'}, kStringTooShort},
      {"huge length", {0xFF, 0xFF, 0xFF, 0xFF, 0x07, 'a'}, kStringTooShort},
      {"no length", {}, kUnexpectedEnd},
      {"bad length", {0x80, 0x80, 0x80, 0x80, 0x80}, kVarIntTooLarge},
      {"lone continuation", {0x01, 0x80}, kInvalidUtf8},
      {"overlong slash", {0x02, 0xC0, 0xAF}, kInvalidUtf8},
      {"overlong 3-byte", {0x03, 0xE0, 0x80, 0xAF}, kInvalidUtf8},
      {"surrogate", {0x03, 0xED, 0xA0, 0x80}, kInvalidUtf8},
      {"above U+10FFFF", {0x04, 0xF4, 0x90, 0x80, 0x80}, kInvalidUtf8},
      {"truncated sequence", {0x02, 0xE2, 0x82}, kInvalidUtf8},
      {"0xFF byte", {0x01, 0xFF}, kInvalidUtf8},
  };
  for (const Case& c : cases) {
    ByteSpan input(c.wire);
    auto decoded = read_string(input);
    ASSERT_FALSE(decoded.ok()) << c.name;
    EXPECT_EQ(decoded.error().message, c.message) << c.name;
  }
}

TEST(String, AcceptsBoundaryCodePoints) {
  // The NUL entry is built with an explicit length because a plain literal would end at the first
  // zero byte and give an empty string.
  const std::string texts[] = {std::string("\0", 1), "\x7F", "\xC2\x80", "\xDF\xBF", "\xE0\xA0\x80", "\xED\x9F\xBF",
                               "\xEE\x80\x80", "\xEF\xBF\xBF", "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF"};
  for (const std::string& text : texts) {
    // Validation takes a raw byte span, hence the reinterpret_cast from the string's char data.
    EXPECT_TRUE(is_valid_utf8({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()})) << text.size();
  }
}

TEST(FixedFields, BigEndianRoundTripsAndShortInputFails) {
  Bytes out;
  write_u16(25565, out);
  write_i64(-2, out);
  Uuid uuid;
  for (std::size_t i = 0; i < 16; ++i) uuid.bytes[i] = static_cast<std::uint8_t>(i * 17);
  write_uuid(uuid, out);
  // 25565 is 0x63DD written high byte first. -2 as a 64-bit two's complement value is seven 0xFF
  // bytes followed by 0xFE. Only these first ten bytes are checked here; the UUID bytes follow
  // them.
  EXPECT_EQ((Bytes(out.begin(), out.begin() + 10)), (Bytes{0x63, 0xDD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}));

  ByteSpan input(out);
  EXPECT_EQ(*read_u16(input), 25565);
  EXPECT_EQ(*read_i64(input), -2);
  EXPECT_EQ(*read_uuid(input), uuid);
  EXPECT_TRUE(input.empty());

  // Seven bytes are one short of an i64 and well short of the sixteen a UUID needs, so both reads
  // fail.
  const Bytes seven(7, 0);
  ByteSpan short_input(seven);
  EXPECT_EQ(read_i64(short_input).error().message, kUnexpectedEnd);
  ByteSpan one(seven.data(), 1);
  EXPECT_EQ(read_u16(one).error().message, kUnexpectedEnd);
  EXPECT_EQ(read_uuid(short_input).error().message, kUnexpectedEnd);
}

TEST(FixedFields, BooleanIsStrict) {
  const Bytes bytes{0x00, 0x01, 0x02};
  ByteSpan input(bytes);
  // Only 0 and 1 decode; any other byte is an error whose message includes the byte's value.
  EXPECT_FALSE(*read_bool(input));
  EXPECT_TRUE(*read_bool(input));
  EXPECT_EQ(read_bool(input).error().message, "decoded boolean is not 0 or 1 (got 2)");
}

TEST(Uuid, FormatsHyphenatedLowerCase) {
  Uuid uuid;
  const std::uint8_t bytes[] = {0xdb, 0xad, 0xa1, 0xbb, 0xc3, 0xb6, 0x38, 0x39,
                                0xa5, 0x0d, 0x54, 0x3d, 0x67, 0x5f, 0x92, 0xfa};
  std::copy(std::begin(bytes), std::end(bytes), uuid.bytes.begin());
  EXPECT_EQ(uuid.to_string(), "dbada1bb-c3b6-3839-a50d-543d675f92fa");
}

}  // namespace
}  // namespace korvu::minecraft
