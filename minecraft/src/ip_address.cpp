/*
 * Holds an IPv4 or IPv6 address as raw bytes with a family tag, parses and prints its text form,
 * and converts between IPv4 and IPv4-mapped IPv6. IPv4 text is parsed by hand in strict
 * dotted-decimal form, while IPv6 parsing and all printing go through inet_pton and inet_ntop.
 */
#include "korvu/minecraft/ip_address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace korvu::minecraft {
namespace {

// The 12 bytes that mapped() places before the four IPv4 bytes, and that unmapped() looks for to
// find an embedded IPv4 address.
constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// A decimal number 0-255 without leading zeros.
bool parse_octet(std::string_view text, std::uint8_t& out) {
  // Leading zeros are refused, so "010" and "00" fail while a lone "0" passes; more than three
  // characters fails before the loop.
  if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 255) return false;
  out = static_cast<std::uint8_t>(value);
  return true;
}

}  // namespace

IpAddress IpAddress::v4(std::span<const std::uint8_t, 4> bytes) noexcept {
  IpAddress a;
  a.family_ = Family::V4;
  std::copy(bytes.begin(), bytes.end(), a.bytes_.begin());
  return a;
}

IpAddress IpAddress::v6(std::span<const std::uint8_t, 16> bytes) noexcept {
  IpAddress a;
  a.family_ = Family::V6;
  std::copy(bytes.begin(), bytes.end(), a.bytes_.begin());
  return a;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // Text without a colon is taken as IPv4: exactly four dot-separated octets, the last running to
  // the end, so "1.2.3" fails on a missing dot and "1.2.3.4.5" fails because its fourth piece is
  // "4.5".
  if (text.find(':') == std::string_view::npos) {
    std::array<std::uint8_t, 4> bytes{};
    std::size_t start = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const std::size_t dot = i < 3 ? text.find('.', start) : text.size();
      if (dot == std::string_view::npos) return std::nullopt;
      if (!parse_octet(text.substr(start, dot - start), bytes[i])) return std::nullopt;
      start = dot + 1;
    }
    return v4(bytes);
  }
  // inet_pton needs a terminated string; the longest IPv6 text is 45 characters.
  char buffer[64];
  // Text of 64 or more characters is refused before the copy, which keeps room for the terminator.
  if (text.size() >= sizeof buffer) return std::nullopt;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  std::array<std::uint8_t, 16> bytes{};
  if (::inet_pton(AF_INET6, buffer, bytes.data()) != 1) return std::nullopt;
  return v6(bytes);
}

IpAddress IpAddress::unmapped() const noexcept {
  // Anything but an IPv6 address beginning with the mapped prefix comes back unchanged.
  if (family_ != Family::V6 || !std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), bytes_.begin())) {
    return *this;
  }
  return v4(std::span<const std::uint8_t, 4>(bytes_.data() + 12, 4));
}

IpAddress IpAddress::mapped() const noexcept {
  if (family_ == Family::V6) return *this;
  std::array<std::uint8_t, 16> bytes{};
  std::copy(std::begin(kMappedPrefix), std::end(kMappedPrefix), bytes.begin());
  std::copy(bytes_.begin(), bytes_.begin() + 4, bytes.begin() + 12);
  return v6(bytes);
}

std::string IpAddress::to_string() const {
  char buffer[INET6_ADDRSTRLEN];
  const int af = family_ == Family::V4 ? AF_INET : AF_INET6;
  if (::inet_ntop(af, bytes_.data(), buffer, sizeof buffer) == nullptr) return {};
  return buffer;
}

}  // namespace korvu::minecraft
