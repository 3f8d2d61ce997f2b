/*
 * Tests CidrSet parsing and matching. It covers IPv4 and IPv6 networks, bare addresses taken as
 * full-length networks, and IPv4-mapped IPv6 peers matched against IPv4 entries. It also checks
 * the exact error text for malformed entries.
 */
#include "korvu/network/cidr.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvu::network {
namespace {

using minecraft::IpAddress;

// On a parse error it records a test failure and returns an empty set, so the caller's checks fail
// instead of reading an error result.
CidrSet parse_ok(std::vector<std::string> texts) {
  auto set = CidrSet::parse(texts);
  EXPECT_TRUE(set.ok()) << set.error().message();
  return set.ok() ? *set : CidrSet();
}

TEST(CidrSet, MatchesIpv4AndIpv6NetworksAndMappedPeers) {
  const CidrSet set = parse_ok({"10.0.0.0/8", "192.0.2.7", "2001:db8::/32", "172.16.0.0/12", "::ffff:198.51.100.0/120"});
  struct Probe {
    const char* address;
    bool trusted;
  };
  const Probe probes[] = {
      {"10.0.0.0", true},          {"10.255.255.255", true},   {"11.0.0.0", false},
      {"9.255.255.255", false},    {"192.0.2.7", true},        {"192.0.2.8", false},
      {"172.31.255.255", true},    {"172.32.0.0", false},      {"2001:db8::1", true},
      {"2001:db8:ffff::", true},   {"2001:db9::", false},      {"::ffff:10.1.2.3", true},
      {"::ffff:11.1.2.3", false},  {"198.51.100.9", true},     {"::ffff:198.51.100.9", true},
      {"::a00:1", false},  // IPv4-compatible, not mapped: an IPv6 address
  };
  for (const Probe& p : probes) {
    EXPECT_EQ(set.contains(*IpAddress::parse(p.address)), p.trusted) << p.address;
  }
  EXPECT_TRUE(parse_ok({"0.0.0.0/0"}).contains(*IpAddress::parse("203.0.113.1")));
  // An IPv4 /0 network still matches no IPv6 address, and a default-constructed set matches
  // nothing.
  EXPECT_FALSE(parse_ok({"0.0.0.0/0"}).contains(*IpAddress::parse("2001:db8::1")));
  EXPECT_TRUE(parse_ok({"::/0"}).contains(*IpAddress::parse("2001:db8::1")));
  EXPECT_FALSE(CidrSet().contains(*IpAddress::parse("127.0.0.1")));
}

TEST(CidrSet, RefusesMalformedNetworksNamingTheText) {
  // A leading zero, a sign or a second slash in the prefix is refused as a prefix-length error,
  // while stray spaces fail address parsing.
  const std::pair<const char*, const char*> bad[] = {
      {"10.0.0.0/33", "invalid network `10.0.0.0/33`: invalid prefix length"},
      {"2001:db8::/129", "invalid network `2001:db8::/129`: invalid prefix length"},
      {"10.0.0.0/", "invalid network `10.0.0.0/`: invalid prefix length"},
      {"10.0.0.0/08", "invalid network `10.0.0.0/08`: invalid prefix length"},
      {"10.0.0.0/-1", "invalid network `10.0.0.0/-1`: invalid prefix length"},
      {"10.0.0.0/8/8", "invalid network `10.0.0.0/8/8`: invalid prefix length"},
      {"10.0.0.1/8", "invalid network `10.0.0.1/8`: bits set after the prefix"},
      {"10.0.0/8", "invalid network `10.0.0/8`: expected an IPv4 or IPv6 address"},
      {"localhost", "invalid network `localhost`: expected an IPv4 or IPv6 address"},
      {"", "invalid network ``: expected an IPv4 or IPv6 address"},
      {" 10.0.0.0/8", "invalid network ` 10.0.0.0/8`: expected an IPv4 or IPv6 address"},
  };
  for (const auto& [text, message] : bad) {
    // A valid entry comes first, so the failure must come from the bad entry, quoted verbatim with
    // its leading space.
    auto set = CidrSet::parse(std::vector<std::string>{"127.0.0.1", text});
    ASSERT_FALSE(set.ok()) << text;
    EXPECT_EQ(set.error().message(), message);
  }
}

}  // namespace
}  // namespace korvu::network
