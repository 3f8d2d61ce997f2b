#pragma once
// CidrSet: a list of IPv4 and IPv6 networks ("10.0.0.0/8", "2001:db8::/32", or a
// bare address for one host), such as the fronts trusted to send a PROXY header.
// Immutable once built; safe to share between threads. Lookups scan the list, which
// is a handful of networks in practice.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvu/minecraft/ip_address.hpp"
#include "korvu/result.hpp"

namespace korvu::network {

class CidrSet {
 public:
  CidrSet() = default;

  // Parses every text. Errors name the text:
  //   "invalid network `<text>`: expected an IPv4 or IPv6 address"
  //   "invalid network `<text>`: invalid prefix length" (not 0-32 / 0-128 in decimal)
  //   "invalid network `<text>`: bits set after the prefix" (10.0.0.1/8 is a typo for
  //   either a host or a network; which one is the operator's to say)
  // An IPv4-mapped IPv6 network (::ffff:10.0.0.0/104) is kept as its IPv4 network.
  static Result<CidrSet> parse(std::span<const std::string> texts);

  // True when `address` lies in one of the networks. An IPv4-mapped IPv6 address (a
  // dual-stack socket's IPv4 peer) matches as its IPv4 address.
  bool contains(const minecraft::IpAddress& address) const noexcept;
  bool empty() const noexcept { return networks_.empty(); }

 private:
  struct Network {
    minecraft::IpAddress base;
    std::uint8_t prefix = 0;
  };
  std::vector<Network> networks_;
};

}  // namespace korvu::network
