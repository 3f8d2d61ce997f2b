/*
 * Checks that a byte string is well-formed UTF-8 one sequence at a time. sequence_length decodes
 * one lead byte and its continuation bytes into a code point, and first_invalid_utf8 moves forward
 * by each length it returns and stops at the first offset where it returns 0.
 */
#include "config/utf8.hpp"

#include <cstdint>

namespace vardel_korvu::config {
namespace {

// Length of the valid sequence starting at text[i], or 0.
std::size_t sequence_length(std::string_view text, std::size_t i) noexcept {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t len = 0;
  std::uint32_t cp = 0;
  if (lead >= 0xc2 && lead <= 0xdf) {
    len = 2;
    cp = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    len = 3;
    cp = lead & 0x0f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    len = 4;
    cp = lead & 0x07;
  } else {
    return 0;
  }
  if (len > text.size() - i) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3f);
  }
  // Rejects overlong 3- and 4-byte forms, UTF-16 surrogates and values past U+10FFFF. Two-byte
  // overlongs never get this far because lead bytes below 0xC2 are refused above. For example, the
  // bytes E0 80 80 decode to 0, which is below 0x800, so the result is 0.
  if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10ffff ||
      (cp >= 0xd800 && cp <= 0xdfff)) {
    return 0;
  }
  return len;
}

}  // namespace

std::optional<std::size_t> first_invalid_utf8(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = sequence_length(text, i);
    if (len == 0) return i;
    i += len;
  }
  return std::nullopt;
}

}  // namespace vardel_korvu::config
