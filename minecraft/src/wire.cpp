/*
 * Encoders and decoders for the protocol's primitive fields: VarInt, VarInt-length-prefixed UTF-8
 * strings, big-endian u16 and i64, strict booleans and raw 16-byte UUIDs. Writers append to a byte
 * vector. Readers take the input span by reference and move it forward past what they consumed.
 * Fixed-size readers check the length first and leave the span untouched when it is too short.
 * Failures are CodecError values built from shared message constants or formatted text.
 */
#include "korvu/minecraft/wire.hpp"

#include <cstring>
#include <limits>

namespace korvu::minecraft {
namespace {

CodecError end_of_input() { return CodecError{std::string(kUnexpectedEnd)}; }

}  // namespace

// Encodes into a stack buffer of the largest VarInt size, then appends only the n bytes that were
// used.
void write_varint(std::int32_t value, std::vector<std::uint8_t>& out) {
  std::uint8_t bytes[kMaxVarIntBytes];
  const std::size_t n = encode_varint(value, bytes);
  out.insert(out.end(), bytes, bytes + n);
}

// peek_varint does the decoding; the span moves only on Ok. Incomplete means the input ended in
// the middle of a VarInt and reports end of input, while TooLarge falls out of the switch to its
// own error.
CodecResult<std::int32_t> read_varint(ByteSpan& input) {
  const VarIntPrefix prefix = peek_varint(input);
  switch (prefix.status) {
    case VarIntPrefix::Status::Ok:
      input = input.subspan(prefix.length);
      return prefix.value;
    case VarIntPrefix::Status::Incomplete:
      return end_of_input();
    case VarIntPrefix::Status::TooLarge:
      break;
  }
  return CodecError{std::string(kVarIntTooLarge)};
}

// Checks each sequence by its lead byte. Leads 0x80–0xC1 and 0xF5–0xFF fall to the else branch and
// are refused, which excludes stray continuation bytes, two-byte overlongs and code points above
// U+10FFFF.
bool is_valid_utf8(ByteSpan bytes) noexcept {
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* const end = p + bytes.size();
  while (p != end) {
    const std::uint8_t lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    std::size_t need;
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      if (lead == 0xE0) lo = 0xA0;  // overlong
      if (lead == 0xED) hi = 0x9F;  // UTF-16 surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      if (lead == 0xF0) lo = 0x90;  // overlong
      if (lead == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    // Needs need+1 bytes from the lead onward: with lead 0xE2 (need 2) and only two bytes left,
    // end - p is 2, so the sequence is refused.
    if (static_cast<std::size_t>(end - p) <= need) return false;
    // Only the second byte has narrowed bounds; for example E0 80 80, an overlong form, fails
    // because after E0 the second byte must be 0xA0–0xBF.
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t i = 2; i <= need; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += need + 1;
  }
  return true;
}

// The limit is int32 max because the length is written as an int32 VarInt.
Result<void, CodecError> write_string(std::string_view text, std::vector<std::uint8_t>& out) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return CodecError{"byte length of string (" + std::to_string(text.size()) + ") exceeds i32::MAX"};
  }
  write_varint(static_cast<std::int32_t>(text.size()), out);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  out.insert(out.end(), bytes, bytes + text.size());
  return {};
}

// Returns a view into the input's storage, not a copy. Once the length VarInt is read the span has
// already moved past it, so a later error leaves it there.
CodecResult<std::string_view> read_string(ByteSpan& input) {
  CodecResult<std::int32_t> length = read_varint(input);
  if (!length.ok()) return std::move(length).error();
  if (*length < 0) return CodecError{std::string(kNegativeLength)};
  const auto n = static_cast<std::size_t>(*length);
  if (input.size() < n) return CodecError{std::string(kStringTooShort)};
  const ByteSpan bytes = input.first(n);
  if (!is_valid_utf8(bytes)) return CodecError{std::string(kInvalidUtf8)};
  input = input.subspan(n);
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), n);
}

void write_u16(std::uint16_t value, std::vector<std::uint8_t>& out) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

CodecResult<std::uint16_t> read_u16(ByteSpan& input) {
  if (input.size() < 2) return end_of_input();
  const auto value = static_cast<std::uint16_t>(input[0] << 8 | input[1]);
  input = input.subspan(2);
  return value;
}

void write_i64(std::int64_t value, std::vector<std::uint8_t>& out) {
  const auto bits = static_cast<std::uint64_t>(value);
  // Most significant byte first; the cast to unsigned gives negative values their two's-complement
  // bytes.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(bits >> shift));
}

CodecResult<std::int64_t> read_i64(ByteSpan& input) {
  if (input.size() < 8) return end_of_input();
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < 8; ++i) bits = bits << 8 | input[i];
  input = input.subspan(8);
  return static_cast<std::int64_t>(bits);
}

CodecResult<bool> read_bool(ByteSpan& input) {
  if (input.empty()) return end_of_input();
  const std::uint8_t byte = input[0];
  // Any byte other than 0 or 1 is an error rather than being read as true.
  if (byte > 1) return CodecError{"decoded boolean is not 0 or 1 (got " + std::to_string(byte) + ")"};
  input = input.subspan(1);
  return byte == 1;
}

// Lowercase hex with dashes before bytes 4, 6, 8 and 10, which gives the 8-4-4-4-12 layout and 36
// characters for 16 bytes.
std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0F]);
  }
  return out;
}

void write_uuid(const Uuid& uuid, std::vector<std::uint8_t>& out) {
  out.insert(out.end(), uuid.bytes.begin(), uuid.bytes.end());
}

CodecResult<Uuid> read_uuid(ByteSpan& input) {
  if (input.size() < 16) return end_of_input();
  Uuid uuid;
  std::memcpy(uuid.bytes.data(), input.data(), 16);
  input = input.subspan(16);
  return uuid;
}

}  // namespace korvu::minecraft
