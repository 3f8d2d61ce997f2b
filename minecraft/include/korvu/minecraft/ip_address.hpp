#pragma once
// IpAddress: an IPv4 or IPv6 address as plain bytes, with a port where one is needed.
// The value type of the PROXY protocol header and of the address-keyed limits and
// trusted networks above it. No sockets: converting from a socket's endpoint is the
// caller's business (bytes() and port() map onto sockaddr_in / sockaddr_in6).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvu::minecraft {

class IpAddress {
 public:
  enum class Family : std::uint8_t { V4, V6 };

  IpAddress() = default;  // 0.0.0.0
  static IpAddress v4(std::span<const std::uint8_t, 4> bytes) noexcept;
  static IpAddress v6(std::span<const std::uint8_t, 16> bytes) noexcept;

  // Strict text forms: a dotted quad of four decimal numbers 0-255 without leading
  // zeros, or an IPv6 address as inet_pton(3) reads it (no zone, no brackets).
  static std::optional<IpAddress> parse(std::string_view text);

  Family family() const noexcept { return family_; }
  // 4 bytes for V4, 16 for V6, in network order.
  std::span<const std::uint8_t> bytes() const noexcept {
    return {bytes_.data(), family_ == Family::V4 ? 4u : 16u};
  }
  // An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as its IPv4 address; any other
  // address unchanged. Dual-stack sockets report IPv4 peers this way.
  IpAddress unmapped() const noexcept;
  // The IPv4 address as an IPv4-mapped IPv6 address; IPv6 unchanged.
  IpAddress mapped() const noexcept;

  // "192.0.2.1" or the compressed IPv6 form ("2001:db8::1").
  std::string to_string() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;

 private:
  Family family_ = Family::V4;
  std::array<std::uint8_t, 16> bytes_{};  // IPv4 uses the first 4
};

// An address and a TCP port.
struct IpEndpoint {
  IpAddress address;
  std::uint16_t port = 0;

  friend bool operator==(const IpEndpoint&, const IpEndpoint&) = default;
};

}  // namespace korvu::minecraft
