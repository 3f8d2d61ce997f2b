#pragma once
// Wire primitives of the Minecraft Java Edition protocol: VarInt, length-prefixed
// UTF-8 strings, big-endian unsigned short and long, raw 16-byte UUIDs, booleans.
//
// Readers take a byte span by reference and advance it past what they consumed on
// success; on failure the span is left unspecified and the CodecError carries a short
// message that the packet codecs wrap with the field and packet names. Writers append
// to a byte vector. Nothing here allocates except the appended-to vector and error texts.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvu/result.hpp"

namespace korvu::minecraft {

using ByteSpan = std::span<const std::uint8_t>;

// The failure of one primitive: its message only.
struct CodecError {
  std::string message;
};

template <class T>
using CodecResult = Result<T, CodecError>;

// Message texts shared by readers and by the tests that pin them.
inline constexpr std::string_view kVarIntTooLarge = "VarInt is too large";
inline constexpr std::string_view kUnexpectedEnd = "unexpected end of input";
inline constexpr std::string_view kNegativeLength = "attempt to decode struct with negative length";
inline constexpr std::string_view kStringTooShort = "not enough data remaining to decode string";
inline constexpr std::string_view kInvalidUtf8 = "string is not valid UTF-8";

// ---- VarInt ----------------------------------------------------------------

inline constexpr std::size_t kMaxVarIntBytes = 5;

// Bytes VarInt(value) takes: 1..5; every negative value takes 5.
constexpr std::size_t varint_size(std::int32_t value) noexcept {
  const auto bits = static_cast<std::uint32_t>(value);
  if (bits == 0) return 1;
  return ((static_cast<std::size_t>(std::bit_width(bits)) - 1) * 37 >> 8) + 1;
}

// Writes VarInt(value) to out[0..5) and returns the number of bytes written.
constexpr std::size_t encode_varint(std::int32_t value, std::uint8_t* out) noexcept {
  auto bits = static_cast<std::uint32_t>(value);
  std::size_t n = 0;
  while (bits >= 0x80) {
    out[n++] = static_cast<std::uint8_t>(bits | 0x80);
    bits >>= 7;
  }
  out[n++] = static_cast<std::uint8_t>(bits);
  return n;
}

void write_varint(std::int32_t value, std::vector<std::uint8_t>& out);

// Outcome of decoding a VarInt at the start of a span, without consuming it.
// Used by the frame splitter, which must tell "need more bytes" from "malformed".
struct VarIntPrefix {
  enum class Status { Ok, Incomplete, TooLarge };
  Status status;
  std::int32_t value;   // valid when Ok
  std::size_t length;   // bytes taken, valid when Ok
};

constexpr VarIntPrefix peek_varint(ByteSpan input) noexcept {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < kMaxVarIntBytes; ++i) {
    if (i == input.size()) return {VarIntPrefix::Status::Incomplete, 0, 0};
    const std::uint8_t byte = input[i];
    // The fifth byte's bits above bit 31 fall off, as on every other implementation.
    value |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) return {VarIntPrefix::Status::Ok, static_cast<std::int32_t>(value), i + 1};
  }
  return {VarIntPrefix::Status::TooLarge, 0, 0};
}

// "VarInt is too large" when a fifth byte still has its continuation bit, the
// end-of-input error when the span ends first.
CodecResult<std::int32_t> read_varint(ByteSpan& input);

// ---- Strings ----------------------------------------------------------------

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(ByteSpan bytes) noexcept;

// Fails with "byte length of string (N) exceeds i32::MAX" when the length does not fit.
Result<void, CodecError> write_string(std::string_view text, std::vector<std::uint8_t>& out);

// The returned view points into the input span: copy it to keep it.
CodecResult<std::string_view> read_string(ByteSpan& input);

// ---- Fixed-size fields ----------------------------------------------------------

void write_u16(std::uint16_t value, std::vector<std::uint8_t>& out);
CodecResult<std::uint16_t> read_u16(ByteSpan& input);

void write_i64(std::int64_t value, std::vector<std::uint8_t>& out);
CodecResult<std::int64_t> read_i64(ByteSpan& input);

// A boolean byte that must be 0 or 1: "decoded boolean is not 0 or 1 (got N)".
CodecResult<bool> read_bool(ByteSpan& input);

// A player UUID as sent on the wire: 16 bytes, most significant first.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Hyphenated lower-case form, e.g. "dbada1bb-c3b6-3839-a50d-543d675f92fa".
  std::string to_string() const;
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

void write_uuid(const Uuid& uuid, std::vector<std::uint8_t>& out);
CodecResult<Uuid> read_uuid(ByteSpan& input);

}  // namespace korvu::minecraft
