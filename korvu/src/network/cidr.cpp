/*
 * Parses a list of CIDR texts into a set of networks and tests peer addresses against it. Parsing
 * stops at the first bad entry and returns its error, and a bare address becomes a full-length
 * network. Entries whose address unmaps to IPv4 with a prefix of at least 96 are stored as IPv4
 * networks. contains unmaps the peer as well, so both forms of an IPv4 peer match the same
 * entries.
 */
#include "korvu/network/cidr.hpp"

#include <charconv>
#include <optional>

namespace korvu::network {
namespace {

using minecraft::IpAddress;

constexpr std::uint8_t kMappedPrefixBits = 96;

// True when the first `prefix` bits of a and b agree.
bool same_prefix(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, unsigned prefix) noexcept {
  // With prefix 20, two whole bytes are compared, then the top 4 bits of the third byte under mask
  // 0xF0. A full-length prefix returns before indexing past the end.
  const unsigned whole = prefix / 8;
  for (unsigned i = 0; i < whole; ++i) {
    if (a[i] != b[i]) return false;
  }
  const unsigned rest = prefix % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

bool host_bits_clear(std::span<const std::uint8_t> bytes, unsigned prefix) noexcept {
  for (unsigned bit = prefix; bit < bytes.size() * 8; ++bit) {
    if (bytes[bit / 8] & (0x80 >> (bit % 8))) return false;
  }
  return true;
}

Error invalid(std::string_view text, std::string_view why) {
  return Error("invalid network `" + std::string(text) + "`: " + std::string(why));
}

}  // namespace

Result<CidrSet> CidrSet::parse(std::span<const std::string> texts) {
  CidrSet set;
  for (const std::string& text : texts) {
    const std::size_t slash = text.find('/');
    const std::string_view address_text = std::string_view(text).substr(0, slash);
    const std::optional<IpAddress> address = IpAddress::parse(address_text);
    if (!address) return invalid(text, "expected an IPv4 or IPv6 address");
    const unsigned max_prefix = address->family() == IpAddress::Family::V4 ? 32 : 128;
    unsigned prefix = max_prefix;
    if (slash != std::string::npos) {
      const char* first = text.data() + slash + 1;
      const char* last = text.data() + text.size();
      const auto [end, ec] = std::from_chars(first, last, prefix);
      // One or more decimal digits only: from_chars takes no sign, but check the
      // length so "08" and "" are told apart from "8".
      if (ec != std::errc() || end != last || first == last || (last - first > 1 && *first == '0') ||
          prefix > max_prefix) {
        return invalid(text, "invalid prefix length");
      }
    }
    if (!host_bits_clear(address->bytes(), prefix)) return invalid(text, "bits set after the prefix");
    Network network{*address, static_cast<std::uint8_t>(prefix)};
    if (address->unmapped().family() == IpAddress::Family::V4 && prefix >= kMappedPrefixBits) {
      // A /104 whose address unmaps to IPv4 becomes a /8 over that IPv4 address.
      network = {address->unmapped(), static_cast<std::uint8_t>(prefix - kMappedPrefixBits)};
    }
    set.networks_.push_back(network);
  }
  return set;
}

bool CidrSet::contains(const IpAddress& address) const noexcept {
  const IpAddress peer = address.unmapped();
  for (const Network& network : networks_) {
    // The family check keeps a 4-byte base from being compared with 16 peer bytes. An empty set
    // contains nothing.
    if (network.base.family() == peer.family() && same_prefix(network.base.bytes(), peer.bytes(), network.prefix)) {
      return true;
    }
  }
  return false;
}

}  // namespace korvu::network
